// The POSIX lock's file: what open_lock_file refuses, which place the first
// safe one is, and the lock itself between two holders in one process
// (flock belongs to the open file, so two opens of one file contend).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/instance_lock/instance_lock.hpp"
#include "platform/instance_lock/lock_file.hpp"

namespace lofthaven::platform {
namespace {

namespace fs = std::filesystem;

// Someone else: the account that owns nothing.
constexpr uid_t OTHER_USER = 65534;

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lofthaven-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file at `path` that belongs to another user; false when this test may
  // not give files away (not run as root).
  static bool plant_others_file(const fs::path& path) {
    std::ofstream{path} << "theirs";
    return ::chown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
  }

  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_mode;
  }

  fs::path dir_;
};

TEST_F(LockFileTest, CreatesAPlainFileOnlyItsUserMayReadOrWrite) {
  const auto path = dir_ / "lock";
  const auto opened = open_lock_file(path, ::geteuid());
  ASSERT_GE(opened.fd, 0) << opened.problem;
  EXPECT_TRUE(S_ISREG(mode_of(path)));
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  // Close-on-exec: a program the bridge starts (clear, systemctl) must not
  // carry the lock on after the bridge has gone.
  EXPECT_NE(::fcntl(opened.fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(opened.fd);
}

TEST_F(LockFileTest, TakesItsOwnOldFileAndMakesItPrivateAgain) {
  const auto path = dir_ / "lock";
  std::ofstream{path} << "";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const auto opened = open_lock_file(path, ::geteuid());
  ASSERT_GE(opened.fd, 0) << opened.problem;
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  ::close(opened.fd);
}

TEST_F(LockFileTest, RefusesWhatIsNotItsOwnPlainFile) {
  struct Case {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& dir);
    const char* reason;
  };
  const Case cases[] = {
      {"a symbolic link to a file",
       [](const fs::path& at, const fs::path& dir) {
         std::ofstream{dir / "target"} << "keep";
         fs::create_symlink(dir / "target", at);
       },
       "Too many levels of symbolic links"},
      {"a dangling symbolic link",
       [](const fs::path& at, const fs::path& dir) { fs::create_symlink(dir / "nowhere", at); },
       "Too many levels of symbolic links"},
      {"a folder", [](const fs::path& at, const fs::path& /*dir*/) { fs::create_directory(at); }, ""},
      {"a named pipe", [](const fs::path& at, const fs::path& /*dir*/) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "is not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_ / "lock";
    c.plant(path, dir_);
    const auto opened = open_lock_file(path, ::geteuid());
    EXPECT_EQ(opened.fd, -1);
    EXPECT_NE(opened.problem.find(c.reason), std::string::npos) << opened.problem;
    EXPECT_NE(opened.problem.find(path.string()), std::string::npos) << opened.problem;
    fs::remove_all(path);
  }
  // Nothing was written through the link.
  std::ifstream target{dir_ / "target"};
  std::string text;
  target >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(LockFileTest, RefusesAnotherUsersFile) {
  const auto path = dir_ / "lock";
  if (!plant_others_file(path)) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  const auto opened = open_lock_file(path, ::geteuid());
  EXPECT_EQ(opened.fd, -1);
  EXPECT_EQ(opened.problem, path.string() + " belongs to another user");
}

// The environment of a user whose every place lies under the test's folder.
LockEnvironment environment_under(const fs::path& dir) {
  LockEnvironment env;
  env.runtime_dir = (dir / "runtime").string();
  env.temp_dir = (dir / "temp").string();
  env.user_temp = (dir / "user-temp").string();
  env.uid = ::geteuid();
  env.session_runtime_root = dir / "run-user";
  env.shared_temp = dir / "tmp";
  return env;
}

TEST_F(LockFileTest, PassesOverAPlaceThatIsRefusedToTheNextOne) {
  auto env = environment_under(dir_);
  const auto places = lock_places(env);
  ASSERT_GE(places.size(), 2u);
  for (const auto& place : places) {
    fs::create_directories(place.parent_path());
  }
  if (!plant_others_file(places[0])) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  const auto opened = open_first_lock_file(env);
  ASSERT_GE(opened.fd, 0) << opened.problem;
  EXPECT_TRUE(fs::exists(places[1]));
  ::close(opened.fd);
}

TEST_F(LockFileTest, WithoutAnyUsablePlaceSaysWhyForEach) {
  auto env = environment_under(dir_);  // none of its folders exists
  const auto opened = open_first_lock_file(env);
  EXPECT_EQ(opened.fd, -1);
  for (const auto& place : lock_places(env)) {
    EXPECT_NE(opened.problem.find(place.string() + ": No such file or directory"), std::string::npos) << opened.problem;
  }
}

TEST_F(LockFileTest, EveryPlaceIsAbsoluteAndNamesOnlyThisUser) {
  auto env = environment_under(dir_);
  env.uid = 1234;
  for (const auto& place : lock_places(env)) {
    SCOPED_TRACE(place.string());
    EXPECT_TRUE(place.is_absolute());
    // A shared folder holds a name with the user's number; a folder of the
    // user's own needs none.
    const auto parent = place.parent_path();
    if (parent == env.shared_temp || parent == fs::path{*env.temp_dir}) {
      EXPECT_NE(place.filename().string().find("1234"), std::string::npos);
    }
  }
  // Relative folders from the environment are not used: they would depend
  // on where each program was started.
  env.runtime_dir = "runtime";
  env.temp_dir = "temp";
  env.user_temp = "user-temp";
  for (const auto& place : lock_places(env)) {
    EXPECT_TRUE(place.is_absolute()) << place;
  }
  EXPECT_EQ(lock_places(env).back(), env.shared_temp / ("lofthaven-bridge-1234.lock"));
}

// The lock between two holders. The environment's folders point at the
// test's own: the process's lock would otherwise be the user's real one.
class InstanceLockTest : public LockFileTest {
 protected:
  void SetUp() override {
    LockFileTest::SetUp();
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
    ::setenv("TMPDIR", dir_.c_str(), 1);           // NOLINT(concurrency-mt-unsafe)
  }
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndTheNextOnceItLetsGo) {
  auto first = std::make_unique<InstanceLock>();
  InstanceLock second;
  EXPECT_EQ(first->try_take(), LockState::held);
  EXPECT_EQ(first->try_take(), LockState::held);
  EXPECT_EQ(second.try_take(), LockState::elsewhere);
  EXPECT_EQ(second.try_take(), LockState::elsewhere);
  first.reset();
  EXPECT_EQ(second.try_take(), LockState::held);
  EXPECT_FALSE(InstanceLock{}.may_run(std::cerr));
}

}  // namespace
}  // namespace lofthaven::platform
