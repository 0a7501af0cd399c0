// The menu bar's start-at-login entry as a LaunchAgent, in a home folder of
// the test's own: the exact property list, turning it on and off, and the
// reasons given when the folder refuses.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "startup/login_item.hpp"
#include "tests/support/child_process.hpp"

namespace lofthaven::startup {
namespace {

namespace fs = std::filesystem;
using test::read_file;

const fs::path PROGRAM = "/Applications/R&D <golf>/Lofthaven Bridge.app/Contents/MacOS/Lofthaven Bridge";

class LoginItemLaunchAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::temp_directory_path() /
            ("lofthaven-login-item-" + std::string{info->name()} + "-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    const char* saved = std::getenv("HOME");
    saved_home_ = saved != nullptr ? saved : "";
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", saved_home_.c_str(), 1);
    std::error_code ignored;
    fs::permissions(agents(), fs::perms::owner_all, ignored);
    fs::remove_all(home_, ignored);
  }
  [[nodiscard]] fs::path agents() const { return home_ / "Library" / "LaunchAgents"; }
  [[nodiscard]] fs::path plist() const { return agents() / "app.lofthaven.menubar.plist"; }

  fs::path home_;
  std::string saved_home_;
};

TEST_F(LoginItemLaunchAgent, OnWritesTheAgentAndOffRemovesIt) {
  EXPECT_FALSE(login_item_enabled());
  set_login_item(true, PROGRAM);
  EXPECT_TRUE(login_item_enabled());
  EXPECT_EQ(read_file(plist()), read_file(fs::path{LOFTHAVEN_STARTUP_FIXTURES} / "app.lofthaven.menubar.plist"));

  // The console program's agent beside it is never touched.
  { std::ofstream{agents() / "app.lofthaven.bridge.plist"} << "console"; }
  set_login_item(false, PROGRAM);
  EXPECT_FALSE(login_item_enabled());
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_EQ(read_file(agents() / "app.lofthaven.bridge.plist"), "console");

  // Off when already off is no failure.
  EXPECT_NO_THROW(set_login_item(false, PROGRAM));
}

TEST_F(LoginItemLaunchAgent, TurningOnAgainReplacesAnOlderEntry) {
  fs::create_directories(agents());
  { std::ofstream{plist()} << std::string(4096, '#'); }  // longer than the new one: must not linger
  set_login_item(true, "/Applications/Lofthaven Bridge.app/Contents/MacOS/Lofthaven Bridge");
  const std::string text = read_file(plist());
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_NE(text.find("<array><string>/Applications/Lofthaven Bridge.app/Contents/MacOS/Lofthaven Bridge</string>"),
            std::string::npos);
}

// The entry's path taken by a folder: neither state can be reached, and the
// reason names the path; a folder is not an entry that is on.
TEST_F(LoginItemLaunchAgent, FailuresSayWhatAndWhere) {
  fs::create_directories(plist() / "inside");
  EXPECT_FALSE(login_item_enabled());
  for (const bool enabled : {true, false}) {
    try {
      set_login_item(enabled, PROGRAM);
      ADD_FAILURE() << "no failure reported for " << enabled;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_EQ(
          what.rfind(enabled ? "Start at login could not be turned on: " : "Start at login could not be turned off: ",
                     0),
          0u)
          << what;
      EXPECT_NE(what.find(plist().string()), std::string::npos) << what;
    }
  }
}

// An app run where it is gone after a restart (translocated, or on a disk
// image) is refused with what to do, so the menu's notification tells the
// golfer; nothing is written, and turning it off still works.
TEST_F(LoginItemLaunchAgent, RefusesAnAppThatMustBeMovedFirst) {
  const fs::path translocated{
      "/private/var/folders/x1/2k_9r7/T/AppTranslocation/6F1E2D3C-AAAA-4B5C-9D8E-0123456789AB/d/"
      "Lofthaven Bridge.app/Contents/MacOS/Lofthaven Bridge"};
  try {
    set_login_item(true, translocated);
    ADD_FAILURE() << "a translocated app was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string{e.what()},
              "Start at login could not be turned on: move Lofthaven Bridge to your Applications folder first and "
              "open it from there (it is running from a read-only place that is gone after a restart, as when "
              "opened straight from Downloads or a disk image)");
  }
  EXPECT_FALSE(fs::exists(agents()));
  EXPECT_FALSE(login_item_enabled());

  fs::create_directories(agents());
  { std::ofstream{plist()} << "from an earlier copy"; }
  EXPECT_NO_THROW(set_login_item(false, translocated));
  EXPECT_FALSE(fs::exists(plist()));
}

}  // namespace
}  // namespace lofthaven::startup
