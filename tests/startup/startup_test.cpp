// The command line and the LaunchAgent installer, in process.
#include <fstream>
#include <functional>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "startup/startup.hpp"
#include "tests/support/child_process.hpp"

namespace lofthaven::startup {
namespace {

namespace fs = std::filesystem;
using test::read_file;

const std::string USAGE = "Usage: bridge [-h] [--version] [--setup-startup]\n";
const std::string HELP = USAGE +
                         "\n"
                         "Lofthaven BLE→TCP Bridge\n"
                         "\n"
                         "Options:\n"
                         "  -h,--help         Show this help message and exit\n"
                         "  --version         Show the version and exit\n"
                         "  --setup-startup   Install as an auto-start service, then run normally\n";

const std::string VERSION = "Lofthaven Bridge " LOFTHAVEN_VERSION "\n";

struct CommandLineCase {
  std::vector<std::string> args;
  std::optional<int> status;
  bool setup_startup;
  std::string out;
  std::string err;
};

TEST(CommandLine, Table) {
  const std::vector<CommandLineCase> cases = {
      {{}, std::nullopt, false, "", ""},
      {{"--setup-startup"}, std::nullopt, true, "", ""},
      {{"--setup"}, std::nullopt, true, "", ""},
      {{"--s"}, std::nullopt, true, "", ""},
      {{"--setup-startup", "--setup-startup"}, std::nullopt, true, "", ""},
      {{"--"}, std::nullopt, false, "", ""},
      {{"-h"}, 0, false, HELP, ""},
      {{"--help"}, 0, false, HELP, ""},
      {{"--he"}, 0, false, HELP, ""},
      {{"--setup-startup", "--help"}, 0, false, HELP, ""},
      {{"--version"}, 0, false, VERSION, ""},
      {{"--v"}, 0, false, VERSION, ""},
      {{"--version", "--setup-startup"}, 0, false, VERSION, ""},
      {{"--version=1"}, 2, false, "", USAGE + "bridge: error: option --version takes no value\n"},
      {{"--bogus"}, 2, false, "", USAGE + "bridge: error: unrecognised argument: --bogus\n"},
      {{"-x"}, 2, false, "", USAGE + "bridge: error: unrecognised argument: -x\n"},
      {{"now", "--bogus=1"}, 2, false, "", USAGE + "bridge: error: unrecognised arguments: now --bogus=1\n"},
      {{"--setup-startup", "later"}, 2, false, "", USAGE + "bridge: error: unrecognised argument: later\n"},
      {{"--", "--setup-startup"}, 2, false, "", USAGE + "bridge: error: unrecognised argument: --setup-startup\n"},
      {{"--setup=no"}, 2, false, "", USAGE + "bridge: error: option --setup-startup takes no value\n"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) {
      joined += " " + a;
    }
    SCOPED_TRACE("args:" + joined);
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(parse_command_line(c.args, options, out, err), c.status);
    EXPECT_EQ(options.setup_startup, c.setup_startup);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(CommandLine, HelpAndErrorsNameTheProgramAsStarted) {
  const std::vector<std::pair<const char*, std::string>> names = {
      {"/usr/bin/lofthaven-bridge", "lofthaven-bridge"},
      {"build/bin/bridge", "bridge"},
      {"C:\\Users\\golfer\\AppData\\Local\\Programs\\LofthavenBridge\\bridge.exe", "bridge"},
      {"lofthaven-bridge", "lofthaven-bridge"},
      {"/opt/R&D v1.2/.hidden", ".hidden"},
      {"", "bridge"},
      {nullptr, "bridge"},
  };
  for (const auto& [argv0, name] : names) {
    EXPECT_EQ(program_name(argv0), name) << (argv0 == nullptr ? "(null)" : argv0);
  }
  Options options;
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(parse_command_line({"--bogus"}, options, out, err, "lofthaven-bridge"), 2);
  EXPECT_EQ(err.str(),
            "Usage: lofthaven-bridge [-h] [--version] [--setup-startup]\n"
            "lofthaven-bridge: error: unrecognised argument: --bogus\n");
}

TEST(LaunchAgent, XmlEscapeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/Applications/Bridge/bridge", "/Applications/Bridge/bridge"},
      {"&", "&amp;"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"&amp;", "&amp;amp;"},
      {"\"quotes' and ünïcode ⛳\"", "\"quotes' and ünïcode ⛳\""},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(xml_escape(text), escaped) << text;
  }
}

// The fixture names the program as @DIR@/R&D <tools>/bridge.
std::string expected_plist(const std::string& dir) {
  auto text = read_file(fs::path{LOFTHAVEN_STARTUP_FIXTURES} / "app.lofthaven.bridge.plist");
  const auto at = text.find("@DIR@");
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, 5, dir);
}

TEST(LaunchAgent, PlistMatchesFixtureByteForByte) {
  EXPECT_EQ(launch_agent_plist("/Users/golfer/R&D <tools>/bridge"), expected_plist("/Users/golfer"));
}

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    home_ = fs::temp_directory_path() / ("lofthaven-startup-" + std::string{info->name()} + "-" +
                                         std::to_string(static_cast<long long>(::getpid())));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  [[nodiscard]] fs::path agents() const { return home_ / "Library" / "LaunchAgents"; }
  [[nodiscard]] fs::path plist() const { return agents() / "app.lofthaven.bridge.plist"; }

  fs::path home_;
};

using LaunchAgentInstall = TempHome;

TEST_F(LaunchAgentInstall, RepeatedInstallationReplacesWithIdenticalContent) {
  fs::create_directories(agents());
  {
    std::ofstream old{plist()};
    old << std::string(4096, 'x');  // longer than the property list: must not linger
  }
  const fs::path program = "/Users/golfer/R&D <tools>/bridge";
  std::string first;
  for (int round = 0; round < 2; ++round) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_TRUE(install_launch_agent(home_, program, out, err));
    EXPECT_EQ(out.str(), "✅  LaunchAgent installed: " + plist().string() +
                             "\n    Lofthaven Bridge will now start automatically at login.\n");
    EXPECT_EQ(err.str(), "");
    const auto text = read_file(plist());
    EXPECT_EQ(text, expected_plist("/Users/golfer"));
    if (round == 0) {
      first = text;
    } else {
      EXPECT_EQ(text, first);
    }
  }
}

TEST_F(LaunchAgentInstall, FailuresSayWhatAndWhyAndNeverConfirm) {
  const fs::path program = "/opt/bridge";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::optional<fs::path> home;
    std::optional<fs::path> program;
    std::string err;
  };
  const std::string failed = "❌  LaunchAgent not installed: ";
  const std::vector<Case> cases = {
      {"home unknown", [] {}, std::nullopt, program, failed + "the home directory is unknown (HOME is not set)\n"},
      {"program unknown", [] {}, home_, std::nullopt,
       failed + "the system did not tell the path of the running program\n"},
      {"Library is a file", [&] { std::ofstream{home_ / "Library"} << "not a folder"; }, home_, program,
       failed + "cannot create the folder " + agents().string() + ": Not a directory\n"},
      {"property list path is a folder", [&] { fs::create_directories(plist()); }, home_, program,
       failed + "cannot write " + plist().string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.prepare();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_FALSE(install_launch_agent(c.home, c.program, out, err));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(RunKey, ElsewhereSaysThereIsNoRegistry) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_FALSE(install_run_key(fs::path{"/opt/bridge"}, out, err));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "❌  Windows startup entry not added: this system has no Windows registry\n");
}

}  // namespace
}  // namespace lofthaven::startup
