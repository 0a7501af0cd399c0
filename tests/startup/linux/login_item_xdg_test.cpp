// The menu-bar program's start-at-login item on Linux: the XDG autostart
// entry it writes, byte for byte, and switching it on and off for real in a
// configuration folder of the test's own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "startup/login_item.hpp"
#include "tests/support/child_process.hpp"

namespace lofthaven::startup {
namespace {

namespace fs = std::filesystem;
using test::read_file;

TEST(AutostartEntry, ExecQuotesThePathAsOneWordTable) {
  // The path, and Exec= as the file holds it: quoted, '"', '`', '$' and '\'
  // escaped inside the quotes, '%' doubled (and the word handed to env, as
  // loaders look for the first word before undoing "%%"), then every '\'
  // doubled again and a tab written "\t".
  const std::vector<std::pair<std::string, std::string>> rows{
      {"/usr/bin/lofthaven-menubar", R"("/usr/bin/lofthaven-menubar")"},
      {"/opt/Golf Club/lofthaven-menubar", R"("/opt/Golf Club/lofthaven-menubar")"},
      {"/opt/100%/lofthaven-menubar", R"(/usr/bin/env "/opt/100%%/lofthaven-menubar")"},
      {"/opt/a=b/lofthaven-menubar", R"("/opt/a=b/lofthaven-menubar")"},
      {"/opt/tab\there/lofthaven-menubar", R"("/opt/tab\there/lofthaven-menubar")"},
      {"/opt/$HOME/lofthaven-menubar", R"("/opt/\\$HOME/lofthaven-menubar")"},
      {R"(/opt/say "fore"/lofthaven-menubar)", R"("/opt/say \\"fore\\"/lofthaven-menubar")"},
      {R"(/opt/back\slash/lofthaven-menubar)", R"("/opt/back\\\\slash/lofthaven-menubar")"},
      {"/opt/`tick`/lofthaven-menubar", R"("/opt/\\`tick\\`/lofthaven-menubar")"},
      {"/opt/Brücke ⛳/lofthaven-menubar", R"("/opt/Brücke ⛳/lofthaven-menubar")"},
  };
  for (const auto& [program, exec] : rows) {
    const std::string entry = autostart_entry(program);
    EXPECT_NE(entry.find("\nExec=" + exec + "\n"), std::string::npos) << program << "\n" << entry;
  }
}

TEST(AutostartEntry, RefusesWhatNoEntryCanHoldSayingWhyTable) {
  const std::vector<std::pair<std::string, std::string>> rows{
      {"/opt/two\nlines/lofthaven-menubar", "the program's path holds a line break"},
      {"/opt/two\rlines/lofthaven-menubar", "the program's path holds a line break"},
      {"/opt/bell\a/lofthaven-menubar", "the program's path holds a control character"},
      {"/opt/escape\x1b[1m/lofthaven-menubar", "the program's path holds a control character"},
      {"/opt/delete\x7f/lofthaven-menubar", "the program's path holds a control character"},
      {"/opt/Gr\xfcn/lofthaven-menubar", "the program's path is not UTF-8 text, which a desktop entry must be"},
      {"/opt/cut \xe2\x9b/lofthaven-menubar", "the program's path is not UTF-8 text, which a desktop entry must be"},
      {"/opt/overlong \xc0\xaf/lofthaven-menubar",
       "the program's path is not UTF-8 text, which a desktop entry must be"},
      {"/opt/surrogate \xed\xa0\x80/lofthaven-menubar",
       "the program's path is not UTF-8 text, which a desktop entry must be"},
      {"/opt/100%=b/lofthaven-menubar",
       R"(the program's path holds both "%" and "="; move it to a folder without them)"},
  };
  for (const auto& [program, reason] : rows) {
    try {
      (void)autostart_entry(program);
      ADD_FAILURE() << "not refused: " << program;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string{e.what()}, reason) << program;
    }
  }
}

TEST(AutostartEntry, MatchesFixtureByteForByte) {
  EXPECT_EQ(autostart_entry("/home/golfer/Golf Club 100%/lofthaven-menubar"),
            read_file(fs::path{LOFTHAVEN_STARTUP_FIXTURES} / "lofthaven-menubar.desktop"));
}

// XDG_CONFIG_HOME pointed into a folder of the test's own.
class LoginItem : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::temp_directory_path() / ("lofthaven-login-item-" + std::string{info->name()} + "-" +
                                         std::to_string(static_cast<long long>(::getpid())));
    fs::remove_all(home_);
    fs::create_directories(home_);
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    saved_ = saved != nullptr ? std::optional<std::string>{saved} : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  [[nodiscard]] fs::path entry() const { return home_ / "config" / "autostart" / "lofthaven-menubar.desktop"; }

  fs::path home_;
  std::optional<std::string> saved_;
};

TEST_F(LoginItem, SwitchingOnWritesTheEntryAndOffRemovesIt) {
  const fs::path program = "/opt/Golf Club/lofthaven-menubar";
  EXPECT_FALSE(login_item_enabled());
  set_login_item(true, program);
  EXPECT_TRUE(login_item_enabled());
  EXPECT_EQ(read_file(entry()), autostart_entry(program.string()));

  set_login_item(true, program);  // again: the same file
  EXPECT_EQ(read_file(entry()), autostart_entry(program.string()));

  set_login_item(false, program);
  EXPECT_FALSE(login_item_enabled());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_NO_THROW(set_login_item(false, program)) << "already off is no failure";
}

TEST_F(LoginItem, FailuresSayWhatAndWhy) {
  // A file where the autostart folder belongs: root or not, nothing can be created in it.
  fs::create_directories(home_ / "config");
  std::ofstream{home_ / "config" / "autostart"} << "not a folder";
  try {
    set_login_item(true, "/opt/lofthaven-menubar");
    FAIL() << "no failure reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string{e.what()},
              "cannot create the folder " + (home_ / "config" / "autostart").string() + ": Not a directory");
  }
  EXPECT_FALSE(login_item_enabled());

  // An entry that cannot be removed: a non-empty folder in its place.
  fs::remove(home_ / "config" / "autostart");
  fs::create_directories(entry() / "inside");
  try {
    set_login_item(false, "/opt/lofthaven-menubar");
    FAIL() << "no failure reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string{e.what()}.rfind("cannot remove " + entry().string() + ": ", 0), 0U) << e.what();
  }
}

}  // namespace
}  // namespace lofthaven::startup
