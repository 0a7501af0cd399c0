// The command line, the LaunchAgent and systemd user service installers,
// and the waits for the programs they run, in process.
#include <fstream>
#include <functional>
#include <sstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "startup/install_file.hpp"
#include "startup/macos/app_location.hpp"
#include "startup/startup.hpp"
#include "tests/support/child_process.hpp"

namespace lofthaven::startup {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Expected under the default program name: calls that leave out the fifth argument of
// parse_command_line must print "bridge" here and in each error. HELP is built from this string,
// so it has to stay above HELP; strings at namespace scope in one file are initialised from top to
// bottom.
const std::string USAGE = "Usage: bridge [-h] [--version] [--setup-startup] [--diagnose]\n";
const std::string HELP = USAGE +
                         "\n"
                         "Lofthaven BLE→TCP Bridge\n"
                         "\n"
                         "Options:\n"
                         "  -h,--help         Show this help message and exit\n"
                         "  --version         Show the version and exit\n"
                         "  --setup-startup   Install as an auto-start service, then run normally\n"
                         "  --diagnose        Check the phone link step by step, then exit\n"
                         "\n"
                         "While it runs, the bridge shows your shots at http://127.0.0.1:8421/dashboard\n";

// The version macro is joined by literal concatenation, so it has to expand to a quoted string,
// not to bare digits.
const std::string VERSION = "Lofthaven Bridge " LOFTHAVEN_VERSION "\n";

// One command line and what it must lead to. A status of nullopt means the program goes on to run;
// a number is the exit status to end with at once, 0 after help or version and 2 after an error.
struct CommandLineCase {
  std::vector<std::string> args;
  std::optional<int> status;
  bool setup_startup;
  std::string out;
  std::string err;
};

TEST(CommandLine, Table) {
  // An option may be shortened as long as it stays clear: "--s" and "--setup" both mean
  // --setup-startup, and errors about "--setup=no" still give the full name. After "--" even a
  // known option counts as an unrecognised argument. Rows that end with a status expect
  // setup_startup to be false even where --setup-startup came first, so a line that stops the
  // program must leave that flag unset.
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
    // Fresh options and streams for each row, so a flag or text from one command line cannot
    // satisfy the next.
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    // The comparison is between optionals, so "carry on" (nullopt) and "exit with 0" are different
    // results and cannot pass for each other.
    EXPECT_EQ(parse_command_line(c.args, options, out, err), c.status);
    EXPECT_EQ(options.setup_startup, c.setup_startup);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Kept apart from the table above because --diagnose does not end parsing with a status: it sets a
// flag and the caller goes on. It may be combined with --setup-startup, and then both flags are
// set. An error beside it, as in "--diagnose now", must leave the flag false.
TEST(CommandLine, DiagnoseTable) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    bool diagnose;
    bool setup_startup;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--diagnose"}, std::nullopt, true, false, ""},
      {{"--d"}, std::nullopt, true, false, ""},
      {{"--setup-startup", "--diagnose"}, std::nullopt, true, true, ""},
      {{"--diagnose=yes"}, 2, false, false, USAGE + "bridge: error: option --diagnose takes no value\n"},
      {{"--diagnose", "now"}, 2, false, false, USAGE + "bridge: error: unrecognised argument: now\n"},
  };
  for (const auto& c : cases) {
    // Reads the first argument without a check, so a row added here needs at least one.
    SCOPED_TRACE("args: " + c.args.front());
    Options options;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(parse_command_line(c.args, options, out, err), c.status);
    EXPECT_EQ(options.diagnose, c.diagnose);
    EXPECT_EQ(options.setup_startup, c.setup_startup);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(CommandLine, HelpAndErrorsNameTheProgramAsStarted) {
  // The name is what follows the last slash or backslash, with a final ".exe" removed. The dot in
  // "v1.2" is in a folder and does not matter, and ".hidden" is kept whole instead of being cut to
  // nothing. An empty or null argv[0] falls back to "bridge".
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
  // The name passed last must replace "bridge" in both places, the usage line and the prefix of
  // the error.
  EXPECT_EQ(parse_command_line({"--bogus"}, options, out, err, "lofthaven-bridge"), 2);
  EXPECT_EQ(err.str(),
            "Usage: lofthaven-bridge [-h] [--version] [--setup-startup] [--diagnose]\n"
            "lofthaven-bridge: error: unrecognised argument: --bogus\n");
}

TEST(LaunchAgent, XmlEscapeTable) {
  // Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so a path must be escaped exactly
  // once, from its raw form. Quotes and non-ASCII text pass through unchanged.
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
  // A fixture without the marker cannot slip through: the expectation fails but does not stop the
  // function, and replace then throws std::out_of_range for npos. The 5 in that call is the length
  // of "@DIR@", and dir is put in as it stands, with no XML escaping.
  const auto at = text.find("@DIR@");
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, 5, dir);
}

TEST(LaunchAgent, PlistMatchesFixtureByteForByte) {
  EXPECT_EQ(launch_agent_plist("/Users/golfer/R&D <tools>/bridge"), expected_plist("/Users/golfer"));
}

// Gives each test an empty folder to act as the home. The installers receive it as an argument, so
// HOME is left alone. The aliases of this class further down only give the tests a suite name that
// says what they cover.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name and process id together keep tests apart when several test processes run at once.
    home_ = fs::temp_directory_path() / ("lofthaven-startup-" + std::string{info->name()} + "-" +
                                         std::to_string(static_cast<long long>(::getpid())));
    // A killed run can leave its folder behind and the process id can come round again, so old
    // contents are cleared before the folder is made.
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override {
    // The overload with an error code does not throw on a failed removal, so cleaning up cannot
    // turn a passed test into a failed one.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  [[nodiscard]] fs::path agents() const { return home_ / "Library" / "LaunchAgents"; }
  [[nodiscard]] fs::path plist() const { return agents() / "app.lofthaven.bridge.plist"; }

  fs::path home_;
};

using InstallFile = TempHome;

// An entry is replaced in one step: whoever has the old one open still reads
// it whole, and no half-written file is left beside it, whether or not the
// write succeeds.
TEST_F(InstallFile, ReplacesAnEntryWholeAndLeavesNothingBeside) {
  const auto entry = home_ / "entry.desktop";
  std::ofstream{entry} << "old entry\n";
  // Opened before the replacement but not read until after it. If install_file truncated and
  // rewrote the file in place, this reader would see the new text; it sees the old text only if a
  // new file takes over the name.
  std::ifstream reader{entry};
  std::ostringstream err;
  ASSERT_EQ(install_file(home_, "entry.desktop", "new entry\n", err, ""), entry);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(read_file(entry), "new entry\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>{reader}, {}), "old entry\n");

  fs::remove(entry);
  // A folder with something in it cannot be replaced by a file, which forces the failure after the
  // point where a temporary file may already exist. The listing below then shows whether it was
  // cleaned up. The stream err is still empty from the first call, so it holds just this one
  // message.
  fs::create_directories(entry / "inside");
  EXPECT_EQ(install_file(home_, "entry.desktop", "new entry\n", err, "failed: "), std::nullopt);
  EXPECT_EQ(err.str(), "failed: cannot write " + entry.string() + ": Is a directory\n");
  std::vector<fs::path> left;
  for (const auto& file : fs::directory_iterator{home_}) {
    left.push_back(file.path());
  }
  EXPECT_EQ(left, std::vector<fs::path>{entry});
}

// The permission bits of `path`.
unsigned mode_of(const fs::path& path) {
  // stat follows links, so the mode is that of the target. The mask 07777 keeps the setuid, setgid
  // and sticky bits as well, so a stray one makes a comparison with 0644 fail.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<unsigned>(st.st_mode) & 07777U;
}

// Sets the umask for one scope.
class UmaskFor {
 public:
  // umask sets the new mask and returns the old one in a single call, which is what gets saved.
  // The mask belongs to the whole process, so it must be put back even when an ASSERT leaves the
  // test early; the destructor sees to that. A copy would restore it a second time, hence no
  // copying.
  explicit UmaskFor(mode_t mask) : saved_{::umask(mask)} {}
  ~UmaskFor() { ::umask(saved_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t saved_;
};

// launchd skips a property list the group or others may write, so an entry
// is 0644 under any umask, and replacing a looser file tightens it.
TEST_F(InstallFile, EntriesAre0644WhateverTheUmask) {
  const auto entry = home_ / "entry.plist";
  // Creating with a requested mode is not enough: 0644 under umask 077 gives 0600, and 0666 under
  // umask 0 stays 0666. The three masks together pass only if the mode is set explicitly. The
  // trace prints them in decimal, so 077 shows as 63 and 022 as 18.
  for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Each round has to create the file anew; otherwise the mode could be left over from the round
    // before.
    fs::remove(entry);
    std::ostringstream err;
    {
      UmaskFor umask{mask};
      ASSERT_EQ(install_file(home_, "entry.plist", "entry\n", err, ""), entry);
    }
    EXPECT_EQ(mode_of(entry), 0644U);
  }
  // Now the looser file: 0777 on disk and a umask that takes nothing away, so 0644 can only come
  // from the installer.
  fs::permissions(entry, fs::perms::all);
  std::ostringstream err;
  UmaskFor umask{0};
  ASSERT_EQ(install_file(home_, "entry.plist", "again\n", err, ""), entry);
  EXPECT_EQ(mode_of(entry), 0644U);
}

// Another local user may plant a link where the entry is written; what runs
// at login must never be written through it, nor become it.
TEST_F(InstallFile, NeverWritesThroughAPlantedLink) {
  // Two victims, so a failure tells which way the write went: through a guessed temporary name or
  // through the entry itself.
  const auto victim = home_ / "victim";
  const auto other_victim = home_ / "other victim";
  std::ofstream{victim} << "victim\n";
  std::ofstream{other_victim} << "other victim\n";
  const auto folder = home_ / "autostart";
  fs::create_directories(folder);
  // The names a writer with fixed names would use, and the entry itself.
  for (const char* name : {".entry.desktop.partial", "entry.desktop.partial", "entry.desktop.tmp", "entry.desktop~"}) {
    fs::create_symlink(victim, folder / name);
  }
  const auto entry = folder / "entry.desktop";
  fs::create_symlink(other_victim, entry);

  std::ostringstream err;
  ASSERT_EQ(install_file(folder, "entry.desktop", "new entry\n", err, ""), entry);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(read_file(victim), "victim\n");
  EXPECT_EQ(read_file(other_victim), "other victim\n");
  // The link must be gone, not followed: the name now belongs to a regular file, while the file it
  // pointed to keeps its text.
  EXPECT_FALSE(fs::is_symlink(entry));
  EXPECT_TRUE(fs::is_regular_file(entry));
  EXPECT_EQ(read_file(entry), "new entry\n");
  EXPECT_EQ(mode_of(entry), 0644U);
}

// Folders the installer creates are 0755 under any umask: under umask 000 a
// world-writable folder would let another user swap the entry. A folder that
// exists keeps its mode.
TEST_F(InstallFile, FoldersItCreatesAre0755WhateverTheUmask) {
  // 0700 differs from the 0755 given to new folders, so the last check can tell an untouched
  // folder from one that was reset.
  fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
  for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // A tree of its own for each mask ("config 0", "config 63", "config 18"), as only folders
    // created in this round show what the mask does to them.
    const auto top = home_ / ("config " + std::to_string(mask));
    std::ostringstream err;
    {
      UmaskFor umask{mask};
      ASSERT_EQ(install_file(top / "systemd" / "user", "entry.service", "entry\n", err, ""),
                top / "systemd" / "user" / "entry.service")
          << err.str();
    }
    // The one call creates all three levels, and each is checked: a parent that others may write
    // to is enough to swap everything below it.
    for (const auto& folder : {top, top / "systemd", top / "systemd" / "user"}) {
      EXPECT_EQ(mode_of(folder), 0755U) << folder;
    }
    EXPECT_EQ(mode_of(top / "systemd" / "user" / "entry.service"), 0644U);
  }
  EXPECT_EQ(mode_of(home_), 0700U);
}

using LaunchAgentInstall = TempHome;

TEST_F(LaunchAgentInstall, ThePropertyListIs0644UnderUmaskZero) {
  std::ostringstream out;
  std::ostringstream err;
  UmaskFor umask{0};
  // Nothing is created at this path; the installer is expected to write the property list without
  // the program being there.
  ASSERT_TRUE(
      install_launch_agent(home_, fs::path{"/Applications/Lofthaven Bridge.app/Contents/MacOS/bridge"}, out, err));
  EXPECT_EQ(mode_of(plist()), 0644U);
}

// One text for both refusals, the translocated path and the read-only volume, so they must stay
// worded alike.
const std::string MOVE_FIRST =
    "move Lofthaven Bridge to your Applications folder first and open it from there (it is running from a "
    "read-only place that is gone after a restart, as when opened straight from Downloads or a disk image)";

// App Translocation runs a downloaded app from a random path under
// /private/var/folders/.../AppTranslocation/<id>/d/, gone after a restart.
TEST(AppLocation, TranslocatedPathsTable) {
  // What counts is a whole path component named exactly "AppTranslocation", with or without
  // "/private" in front. "AppTranslocation notes" and "MyAppTranslocation" merely contain the word
  // and are ordinary folders.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/private/var/folders/x1/2k_9r7/T/AppTranslocation/6F1E2D3C-AAAA-4B5C-9D8E-0123456789AB/d/"
       "Lofthaven Bridge.app/Contents/MacOS/Lofthaven Bridge",
       true},
      {"/var/folders/x1/2k_9r7/T/AppTranslocation/6F1E/d/Lofthaven Bridge.app/Contents/MacOS/bridge", true},
      {"/Applications/Lofthaven Bridge.app/Contents/MacOS/Lofthaven Bridge", false},
      {"/Users/golfer/Downloads/Lofthaven Bridge.app/Contents/MacOS/bridge", false},
      {"/Users/golfer/AppTranslocation notes/bridge", false},
      {"/Users/golfer/MyAppTranslocation/bridge", false},
      {"AppTranslocation", true},
      {"", false},
  };
  for (const auto& [path, translocated] : cases) {
    EXPECT_EQ(is_translocated(path), translocated) << path;
    EXPECT_EQ(transient_location_reason(path).has_value(), translocated) << path;
  }
}

// In a mount namespace of the child's own (root only), `folder` bound onto
// itself read-only, as a disk image or a translocated copy is mounted; then
// `check`, whose result is the child's exit status.
int in_read_only_mount(const fs::path& folder, const std::function<bool()>& check) {
  // The order matters. The new namespace comes first, so that the mounts belong to this process;
  // marking everything private then stops them from spreading back to the parent namespace. A bind
  // mount ignores the read-only flag when it is made, so that takes the second, remounting call.
  // Status 2 for a failed step stands apart from 1 for a failed check; both fail the test.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return 2;
  }
  return check() ? 0 : 1;
}

TEST_F(LaunchAgentInstall, RefusesAProgramThatIsGoneAfterARestart) {
  const fs::path translocated{
      "/private/var/folders/x1/T/AppTranslocation/6F1E/d/Lofthaven Bridge.app/Contents/MacOS/bridge"};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_FALSE(install_launch_agent(home_, translocated, out, err));
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "❌  LaunchAgent not installed: " + MOVE_FIRST + "\n");
  // Not even the folder is created, so the location must be judged before anything is written.
  EXPECT_FALSE(fs::exists(agents()));
}

TEST_F(LaunchAgentInstall, RefusesAProgramOnAReadOnlyVolume) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a read-only mount needs root";
  }
  const auto volume = home_ / "Volumes" / "Lofthaven Bridge";
  const auto program = volume / "Lofthaven Bridge.app" / "Contents" / "MacOS" / "bridge";
  fs::create_directories(program.parent_path());
  std::ofstream{program} << "program";
  // The same program is accepted while the folder is writable, so the refusal in the child can
  // only come from the mount. A path that does not exist does not count as read-only.
  EXPECT_FALSE(on_read_only_volume(program));
  EXPECT_FALSE(on_read_only_volume(home_ / "missing"));
  EXPECT_EQ(transient_location_reason(program), std::nullopt);
  // Forked, so the child sees this test's files; nothing else runs beside it.
  GTEST_FLAG_SET(death_test_style, "fast");
  // _Exit ends the child without running destructors or the fixture's TearDown, so home_ is left
  // for the parent to remove. The mounts disappear with the child's namespace.
  EXPECT_EXIT(std::_Exit(in_read_only_mount(volume,
                                            [&] {
                                              std::ostringstream out;
                                              std::ostringstream err;
                                              // Only the volume is read-only; home_ stays
                                              // writable, so a missing agents folder shows a
                                              // refusal and not a write that failed. The && chain
                                              // fixes the order: err is read after the installer
                                              // has filled it.
                                              return on_read_only_volume(program) &&
                                                     !install_launch_agent(home_, program, out, err) &&
                                                     err.str() ==
                                                         "❌  LaunchAgent not installed: " + MOVE_FIRST + "\n" &&
                                                     !fs::exists(agents());
                                            })),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(LaunchAgentInstall, RepeatedInstallationReplacesWithIdenticalContent) {
  fs::create_directories(agents());
  {
    std::ofstream old{plist()};
    old << std::string(4096, 'x');  // longer than the property list: must not linger
  }
  const fs::path program = "/Users/golfer/R&D <tools>/bridge";
  std::string first;
  // The first round replaces foreign content, the second the installer's own file; both must end
  // in the same bytes and the same confirmation.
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
  // One obstacle for each row: prepare sets it up on disk, or a nullopt stands for a home or
  // program path that could not be found out.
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
    // Emptied before prepare runs, since the file named Library from one row would block the
    // folder that the next row creates.
    fs::remove_all(home_);
    fs::create_directories(home_);
    c.prepare();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_FALSE(install_launch_agent(c.home, c.program, out, err));
    // The confirmation goes to out, so an empty out proves that a failed installation was not also
    // reported as done.
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
  }
}

// systemd reads ExecStart= back into the path only with its own quoting:
// "%" doubled everywhere; the executable name taken literally ("$" as is)
// but refusing backslashes, quotes and control characters, so such paths go
// to env as an argument, where C escapes apply and "$" is doubled.
TEST(SystemdUnit, ExecStartTable) {
  // The same character is treated differently in the two forms. Run directly, "$HOME" stays as it
  // is; through env, the path /opt/"Pro" 5$ 1%/bridge becomes /opt/\"Pro\" 5$$ 1%%/bridge. Env
  // takes a leading argument with "=" in it for a variable assignment, so a path that needs env
  // and also holds "=" has no valid form and gives nullopt, while a plain a=b goes direct. In
  // these literals a \x escape runs on over hex digits, so the character after it must not be one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/usr/local/bin/bridge", R"("/usr/local/bin/bridge")"},
      {"/home/golfer/Golf Club/bridge", R"("/home/golfer/Golf Club/bridge")"},
      {"/home/golfer/100% golf/%h%n", R"("/home/golfer/100%% golf/%%h%%n")"},
      {"/home/golfer/$HOME ${X}/bridge", R"("/home/golfer/$HOME ${X}/bridge")"},
      {"/opt/ünï ⛳;x/bridge", R"("/opt/ünï ⛳;x/bridge")"},
      {R"(/opt/a\b/bridge)", R"(/usr/bin/env "/opt/a\\b/bridge")"},
      {R"(/opt/"Pro" 5$ 1%/bridge)", R"(/usr/bin/env "/opt/\"Pro\" 5$$ 1%%/bridge")"},
      {"/opt/it's/bridge", R"(/usr/bin/env "/opt/it's/bridge")"},
      {"/opt/line\nbreak\t\x7f/bridge", R"(/usr/bin/env "/opt/line\x0abreak\x09\x7f/bridge")"},
      {"/opt/a=b/bridge", R"("/opt/a=b/bridge")"},
      {R"(/opt/a=b "c"/bridge)", std::nullopt},
      // systemd ignores a line that is not UTF-8 text, however it is quoted.
      {"/opt/Gr\xfcn/bridge", std::nullopt},
      {"/opt/Gr\xfcn \"x\"/bridge", std::nullopt},
      {"/opt/overlong \xc0\xaf/bridge", std::nullopt},
  };
  for (const auto& [program, line] : cases) {
    EXPECT_EQ(systemd_exec_start(program), line) << program;
  }
}

// The fixture names the program as @DIR@/Golf Club 100%h/bridge ("%h" alone
// would be the home folder to systemd).
std::string expected_unit(const std::string& dir) {
  auto text = read_file(fs::path{LOFTHAVEN_STARTUP_FIXTURES} / "app.lofthaven.bridge.service");
  const auto at = text.find("@DIR@");
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, 5, dir);
}

TEST(SystemdUnit, MatchesFixtureByteForByte) {
  EXPECT_EQ(systemd_user_service_unit("/home/golfer/Golf Club 100%h/bridge"), expected_unit("/home/golfer"));
  // Without a valid ExecStart= line there is no unit at all, rather than one with a broken line.
  EXPECT_EQ(systemd_user_service_unit(R"(/x/a=b "c"/bridge)"), std::nullopt);
}

// An absolute configuration path wins, and then the home is not needed at all. Null, empty and
// relative values all fall back to .config in the home; with no home either, the answer is
// nullopt, which the installer reports as an unknown home directory.
TEST(SystemdUnit, ConfigFolderTable) {
  const std::optional<fs::path> home{"/home/golfer"};
  EXPECT_EQ(user_config_folder(nullptr, home), fs::path{"/home/golfer/.config"});
  EXPECT_EQ(user_config_folder("", home), fs::path{"/home/golfer/.config"});
  EXPECT_EQ(user_config_folder("relative/config", home), fs::path{"/home/golfer/.config"});
  EXPECT_EQ(user_config_folder("/srv/golfer config", home), fs::path{"/srv/golfer config"});
  EXPECT_EQ(user_config_folder("/srv/cfg", std::nullopt), fs::path{"/srv/cfg"});
  EXPECT_EQ(user_config_folder(nullptr, std::nullopt), std::nullopt);
}

// A systemctl stand-in on PATH: records each call's arguments as one line
// and exits with the status the test chose for that subcommand.
class SystemdInstall : public TempHome {
 protected:
  void SetUp() override {
    // Has to come first: bin() lies inside home_, which the base class sets and creates.
    TempHome::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    // PATH is then replaced by this one folder, not extended by it, so the machine's real
    // systemctl cannot be found. The case without any systemctl depends on that.
    fs::create_directories(bin());
    ::setenv("PATH", bin().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    TempHome::TearDown();
  }
  [[nodiscard]] fs::path bin() const { return home_ / "bin"; }
  [[nodiscard]] fs::path config() const { return home_ / "config"; }
  [[nodiscard]] fs::path unit() const { return config() / "systemd" / "user" / "app.lofthaven.bridge.service"; }
  // Tests that expect no calls compare this with "", so they rely on read_file giving an empty
  // string when the file was not created.
  [[nodiscard]] std::string calls() const { return read_file(home_ / "calls"); }

  void fake_systemctl(int reload_status, int enable_status) const {
    const auto script = bin() / "systemctl";
    // The subcommand is $2 because $1 is --user; anything but daemon-reload and enable ends with
    // 99, so an unexpected call shows up as a failure. Calls are appended, which keeps their
    // order. The log's path stands between single quotes, so home_ must not contain one.
    std::ofstream{script} << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$*\" >>'" << (home_ / "calls").string() << "'\n"
                          << "case \"$2\" in daemon-reload) exit " << reload_status << ";; enable) exit "
                          << enable_status << ";; esac\nexit 99\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  std::string saved_path_;
};

// The space and the "%h" make each installation below go through the quoting as well, not just the
// exec table.
const fs::path PROGRAM = "/home/golfer/Golf Club 100%h/bridge";
const std::string CONFIRMED = "✅  Login service installed: ";
const std::string AUTOMATIC = "    Lofthaven Bridge will now start automatically at login.\n";
const std::string ENABLE = "systemctl --user enable app.lofthaven.bridge.service";

TEST_F(SystemdInstall, RepeatedInstallationGivesTheSameFileAndEnablesEachTime) {
  fake_systemctl(0, 0);
  fs::create_directories(unit().parent_path());
  std::ofstream{unit()} << std::string(4096, 'x');  // longer than the unit: must not linger
  for (int round = 0; round < 2; ++round) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_TRUE(install_systemd_user_service(config(), PROGRAM, out, err));
    EXPECT_EQ(out.str(), CONFIRMED + unit().string() + "\n" + AUTOMATIC);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read_file(unit()), expected_unit("/home/golfer"));
  }
  // Reload comes before enable, so that the manager knows the new unit file, and a second
  // installation repeats both calls instead of skipping them.
  const std::string one = "--user daemon-reload\n--user enable app.lofthaven.bridge.service\n";
  EXPECT_EQ(calls(), one + one);
}

TEST_F(SystemdInstall, WithoutAWorkingSystemctlTheUnitIsWrittenButNothingIsConfirmed) {
  struct Case {
    std::string name;
    // Exit statuses for daemon-reload and enable, in that order. With {1, 1} the reload fails and
    // enable must not be tried, so one call is recorded; with {0, 4} both are made and the message
    // carries the 4.
    std::optional<std::pair<int, int>> statuses;  // nullopt: no systemctl at all
    std::string calls;
    std::string err;
  };
  const std::string failed = "❌  Login service not enabled: ";
  const std::vector<Case> cases = {
      {"no systemctl", std::nullopt, "",
       failed + "systemctl could not be run (this system may not use systemd); " + unit().string() +
           " is written, so where systemd runs, enable it with: " + ENABLE + "\n"},
      {"no user manager", std::pair{1, 1}, "--user daemon-reload\n",
       failed + "systemctl --user daemon-reload failed (exit status 1); run \"" + ENABLE +
           "\" in a desktop session that has a systemd user manager\n"},
      {"enable fails", std::pair{0, 4}, "--user daemon-reload\n--user enable app.lofthaven.bridge.service\n",
       failed + ENABLE + " failed (exit status 4); run \"" + ENABLE +
           "\" in a desktop session that has a systemd user manager\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    fs::remove(bin() / "systemctl");
    fs::remove(home_ / "calls");
    if (c.statuses) {
      fake_systemctl(c.statuses->first, c.statuses->second);
    }
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_FALSE(install_systemd_user_service(config(), PROGRAM, out, err));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(calls(), c.calls);
    // The call returns false, yet the complete unit stays on disk, since the messages tell the
    // user to enable it by hand.
    EXPECT_EQ(read_file(unit()), expected_unit("/home/golfer"));
  }
}

TEST_F(SystemdInstall, FailuresToWriteSayWhatAndWhyAndRunNoSystemctl) {
  fake_systemctl(0, 0);
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::optional<fs::path> config;
    std::optional<fs::path> program;
    std::string err;
  };
  const std::string failed = "❌  Login service not installed: ";
  const std::vector<Case> cases = {
      {"home unknown", [] {}, std::nullopt, PROGRAM, failed + "the home directory is unknown (HOME is not set)\n"},
      {"program unknown", [] {}, config(), std::nullopt,
       failed + "the system did not tell the path of the running program\n"},
      {"program systemd cannot run", [] {}, config(), fs::path{R"(/x/a=b "c"/bridge)"},
       failed + R"(systemd cannot start a program from /x/a=b "c" (move the bridge to a folder whose name has )"
                R"(no "=" and install again))"
                "\n"},
      {"program path not UTF-8", [] {}, config(), fs::path{"/x/Gr\xfcn/bridge"},
       failed + "systemd cannot start a program whose path is not UTF-8 text (move the bridge to a folder whose "
                "name is, and install again)\n"},
      {"systemd is a file",
       [&] {
         // The loop has just removed this folder, so it is made again before a file can take the
         // place of "systemd" in it.
         fs::create_directories(config());
         std::ofstream{config() / "systemd"} << "x";
       },
       config(), PROGRAM, failed + "cannot create the folder " + unit().parent_path().string() + ": Not a directory\n"},
      {"unit path is a folder", [&] { fs::create_directories(unit()); }, config(), PROGRAM,
       failed + "cannot write " + unit().string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config());
    c.prepare();
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_FALSE(install_systemd_user_service(c.config, c.program, out, err));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    // The log is not cleared between rows, so a call made by one row would also show up in the
    // rows after it.
    EXPECT_EQ(calls(), "");
  }
}

// The installers wait for launchctl and systemctl through run_program.
TEST(RunProgram, ExitStatusWithoutAShell) {
  EXPECT_EQ(platform::run_program({"sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(platform::run_program({"test", "a b;c", "=", "a b;c"}), 0);  // one argument each, unsplit
  // A program that cannot be started, and an empty argument list, both give -1, which lies outside
  // the 0 to 255 of a real exit status.
  EXPECT_EQ(platform::run_program({"/nonexistent/lofthaven-program"}), -1);
  EXPECT_EQ(platform::run_program({}), -1);
}

// Does nothing on purpose. A handler has to be there for the signal to interrupt the wait: an
// ignored SIGALRM would not, and the default action would kill the test.
extern "C" void ignore_alarm(int /*signal*/) {}

TEST(RunProgram, AnInterruptedWaitIsWaitedAgain) {
  struct sigaction action {};
  action.sa_handler = ignore_alarm;  // no SA_RESTART: the wait fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  // First after 20 ms and then every 20 ms, so a child that sleeps 0.3 s sees its parent
  // interrupted about 15 times, not just once. The handler is installed before the timer starts,
  // because an early alarm would otherwise end the process. A forked child does not inherit the
  // timer.
  itimerval every_20ms{{0, 20000}, {0, 20000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_20ms, nullptr), 0);
  const int status = platform::run_program({"sh", "-c", "sleep 0.3; exit 7"});
  // All zeros switches the timer off. This comes before the old handler is put back, as a late
  // alarm could otherwise meet the default action. The status is checked after the cleanup.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(status, 7);
}

// With SIGCHLD ignored the child is reaped by the system and the wait fails
// for good (ECHILD): it must return, not retry for ever.
TEST(RunProgramDeathTest, AWaitThatCannotSucceedReturns) {
  // In this style the child starts the test program afresh for this one test, so the ignored
  // SIGCHLD and the alarm stay out of the other tests. The child ends with 0 only if run_program
  // returned -1; death by the alarm is not an exit with 0 and fails the test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::signal(SIGCHLD, SIG_IGN);
        ::alarm(20);  // a wait that spins ends here, killed
        std::_Exit(platform::run_program({"true"}) == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lofthaven::startup
