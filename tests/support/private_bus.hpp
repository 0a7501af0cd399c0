#pragma once
// A private D-Bus bus for one test: a dbus-daemon of its own in a temporary
// directory, stopped by its PID when the test ends. The constructor points
// DBUS_SYSTEM_BUS_ADDRESS at it, so the central under test (and anything the
// test starts) talks to this bus and never to a real BlueZ.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace lofthaven::test {

class PrivateBus {
 public:
  PrivateBus() {
    char dir_template[] = "/tmp/lofthaven-bus-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) {
      throw std::runtime_error{"mkdtemp failed"};
    }
    dir_ = dir_template;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      throw std::runtime_error{"pipe failed"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
    // Its complaints (e.g. about fd limits) are not the test's output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string address = "--address=unix:dir=" + dir_;
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", address, "--print-address=3"};
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error{"cannot start dbus-daemon"};
    }
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
      address_ += c;
    }
    ::close(fds[0]);
    if (address_.empty()) {
      stop();
      throw std::runtime_error{"dbus-daemon printed no address"};
    }
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    stop();
    // No later code may reach a real system bus by accident.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/lofthaven-test-bus", 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] const std::string& address() const { return address_; }

  // Stops the daemon now (the bus goes away under its clients).
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

}  // namespace lofthaven::test
