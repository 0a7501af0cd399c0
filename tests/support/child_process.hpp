#pragma once
// Other programs for tests and benchmarks: started from an argument vector,
// never through a shell, and never left running. Also the whole of a file
// such a program writes. POSIX only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace lofthaven::test {

// The file's bytes; empty if it cannot be read (yet).
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in{path, std::ios::binary};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ChildProcess {
 public:
  // Output to files (stdout truncated, stderr the same open file when the
  // names are equal); /dev/null where a name is empty.
  explicit ChildProcess(std::vector<std::string> argv, const std::string& out_file = {},
                        const std::string& err_file = {}) {
    start(std::move(argv), out_file, err_file, -1, {});
  }
  // Stdout to `out_fd` (or /dev/null), stderr to /dev/null, and `env` set or
  // replaced in the inherited environment.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env, int out_fd = -1) {
    start(std::move(argv), {}, {}, out_fd, env);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill9(); }

  // Whether it could be started; stdin is /dev/null.
  [[nodiscard]] bool started() const { return pid_ > 0 || exited_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int number) const {
    if (pid_ > 0) {
      ::kill(pid_, number);
    }
  }
  // Whether it has ended; reaps it once.
  bool exited() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      exited_ = true;
    }
    return exited_;
  }
  // Waits for it to end and returns its wait status.
  int wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) {
      pid_ = -1;
      exited_ = true;
    }
    return status_;
  }
  [[nodiscard]] int status() const { return status_; }
  void kill9() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

 private:
  void start(std::vector<std::string> argv, const std::string& out_file, const std::string& err_file, int out_fd,
             const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry{*e};
      if (overrides.count(entry.substr(0, entry.find('='))) == 0) {
        env.push_back(entry);
      }
    }
    for (const auto& [name, value] : overrides) {
      env.push_back(name + "=" + value);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);  // dup2 clears close-on-exec
    } else {
      open_output(&actions, 1, out_file);
    }
    if (!err_file.empty() && err_file == out_file) {
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
      open_output(&actions, 2, err_file);
    }
    const auto args = pointers(argv);
    const auto envp = pointers(env);
    if (::posix_spawn(&pid_, argv.front().c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  static void open_output(posix_spawn_file_actions_t* actions, int fd, const std::string& file) {
    if (file.empty()) {
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(actions, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
  }
  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) {
      p.push_back(s.data());
    }
    p.push_back(nullptr);
    return p;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace lofthaven::test
