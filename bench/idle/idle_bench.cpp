// Idle cost and start-up of the real bridge program.
//
// It runs in a network namespace of its own (it creates one: run as root),
// so the bridge uses its real ports without meeting anything else, and
// measures:
//   - start-up: from exec to the first complete status screen on stdout;
//   - binary size;
//   - for each state a golfer leaves the bridge in, over --seconds: CPU time
//     (all threads, from /proc/<pid>/task/*/schedstat), wake-ups per second
//     (voluntary context switches: each one ends a wake-up), peak resident
//     memory (VmHWM) and thread count. The states:
//       linked  simulator linked with heartbeats, phone connected through
//               the BlueZ double on a private bus;
//       no-phone  simulator linked, no Bluetooth service (scan errors every 3 s);
//       alone   no simulator and no Bluetooth service.
//
// Usage: idle_bench --bridge B --fake-sim S --fake-phone P [--seconds 60] [--starts 20]
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "idle_bench: %s\n", why.c_str());
  std::exit(1);
}

void enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) {
    die("cannot create a network namespace (run as root)");
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    die("cannot read the loopback interface");
  }
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
    die("cannot bring the loopback interface up");
  }
  ::close(fd);
}

using lofthaven::test::read_file;

// A child process with stdin and stderr on /dev/null, stdout to `out_fd` (or
// /dev/null); the benchmark cannot go on without it.
class Child : public lofthaven::test::ChildProcess {
 public:
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int out_fd = -1)
      : ChildProcess{args, env, out_fd} {
    if (!started()) {
      die("cannot start " + args.front());
    }
  }
};

long status_field(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + key.size() + 1, nullptr, 10);
}

struct Sample {
  double cpu_ns = 0;
  long switches = 0;
  long threads = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  const auto dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator{dir}) {
    std::istringstream sched{read_file(task.path() / "schedstat")};
    double run_ns = 0;
    sched >> run_ns;
    s.cpu_ns += run_ns;
    s.switches += status_field(read_file(task.path() / "status"), "voluntary_ctxt_switches");
    ++s.threads;
  }
  return s;
}

// The status record from the bridge's own endpoint, to confirm the state.
std::string status_json() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(8421);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /status HTTP/1.0\r\n\r\n";
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? "(no answer)" : reply.substr(body + 4);
}

const char* const first_screen_end = "Waiting for GSPro or OpenGolfSim on this computer\xE2\x80\xA6\n";

// Exec to the end of the first status screen, read from a pipe.
double start_up_ms(const std::string& bridge) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const auto t0 = Clock::now();
  Child child{{bridge}, {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}}, fds[1]};
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  std::optional<Clock::time_point> t1;
  while (!t1) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) die("no first screen within 5 s");
    const auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) die("bridge ended before its first screen");
    out.append(buf, static_cast<std::size_t>(n));
    if (out.find(first_screen_end) != std::string::npos) t1 = Clock::now();
  }
  ::close(fds[0]);
  return std::chrono::duration<double, std::milli>(*t1 - t0).count();
}

struct Idle {
  double cpu_ms_per_min, cpu_percent, wakeups_per_s, peak_rss_mib;
  long threads;
  std::string status;
};

Idle measure(pid_t pid, int seconds) {
  const Sample a = sample(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds{seconds});
  const Sample b = sample(pid);
  const double wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
  Idle r{};
  const double cpu_ns = b.cpu_ns - a.cpu_ns;
  r.cpu_ms_per_min = cpu_ns / 1e6 / wall_s * 60;
  r.cpu_percent = cpu_ns / 1e9 / wall_s * 100;
  r.wakeups_per_s = static_cast<double>(b.switches - a.switches) / wall_s;
  r.peak_rss_mib =
      static_cast<double>(status_field(read_file("/proc/" + std::to_string(pid) + "/status"), "VmHWM")) / 1024;
  r.threads = b.threads;
  return r;
}

void print_idle(const char* state, const Idle& r) {
  std::printf("%-9s %12.2f %9.4f %10.2f %11.2f %8ld  %s\n", state, r.cpu_ms_per_min, r.cpu_percent, r.wakeups_per_s,
              r.peak_rss_mib, r.threads, r.status.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"--seconds", "60"}, {"--starts", "20"}};
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* need : {"--bridge", "--fake-sim", "--fake-phone"}) {
    if (opt.count(need) == 0) die(std::string{"missing "} + need);
  }
  const std::string bridge = std::filesystem::absolute(opt["--bridge"]);
  const std::string fake_sim = std::filesystem::absolute(opt["--fake-sim"]);
  const std::string fake_phone = std::filesystem::absolute(opt["--fake-phone"]);
  const int seconds = std::stoi(opt["--seconds"]);
  const int starts = std::stoi(opt["--starts"]);
  enter_private_network();

  // Start-up and size.
  std::vector<double> starts_ms;
  for (int i = 0; i < starts; ++i) starts_ms.push_back(start_up_ms(bridge));
  std::sort(starts_ms.begin(), starts_ms.end());
  struct stat st {};
  ::stat(bridge.c_str(), &st);
  std::printf("start-up to first screen: median %.2f ms, max %.2f ms over %d starts (target < 20 ms)\n",
              starts_ms[starts_ms.size() / 2], starts_ms.back(), starts);
  // Shipped without debug information: the stripped size is the one users get.
  const std::string stripped =
      std::filesystem::temp_directory_path() / ("idle_bench_bridge_" + std::to_string(::getpid()));
  struct stat st_stripped {};
  Child strip{{"/usr/bin/strip", "-o", stripped, bridge}, {}};
  if (strip.wait() == 0 && ::stat(stripped.c_str(), &st_stripped) == 0) {
    std::filesystem::remove(stripped);
  }
  std::printf("binary: %.2f MiB as built (with debug information), %.2f MiB stripped\n",
              static_cast<double>(st.st_size) / (1 << 20), static_cast<double>(st_stripped.st_size) / (1 << 20));

  std::printf("\nidle over %d s (targets: < 12 ms CPU per minute = 0.02%% of a core, < 8 MiB resident)\n", seconds);
  std::printf("%-9s %12s %9s %10s %11s %8s  %s\n", "state", "CPU ms/min", "CPU %", "wakeups/s", "peak MiB", "threads",
              "status record");
  const std::map<std::string, std::string> no_bluetooth{{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  // Once the bridge's record shows `sign`: settle (links made, first
  // heartbeat out), then measure.
  const auto measure_state = [&](const char* label, const Child& process, const char* sign, const char* never) {
    if (!lofthaven::test::wait_until([&] { return status_json().find(sign) != std::string::npos; }, 30s)) {
      die(std::string{never} + ": " + status_json());
    }
    std::this_thread::sleep_for(7s);
    auto r = measure(process.pid(), seconds);
    r.status = status_json();
    print_idle(label, r);
  };

  {
    lofthaven::test::PrivateBus bus;  // points DBUS_SYSTEM_BUS_ADDRESS at itself
    Child phone{{fake_phone, "--bus", bus.address()}, {}};
    Child sim{{fake_sim, "--port", "921", "--quiet"}, {}};
    Child b{{bridge}, {{"DBUS_SYSTEM_BUS_ADDRESS", bus.address()}}};
    measure_state("linked", b, "\"ready\": true", "the bridge never became ready with the phone double");
  }
  {
    Child sim{{fake_sim, "--port", "921", "--quiet"}, {}};
    Child b{{bridge}, no_bluetooth};
    measure_state("no-phone", b, "\"simFound\": true", "the bridge never found the simulator");
  }
  {
    Child b{{bridge}, no_bluetooth};
    measure_state("alone", b, "\"running\": true", "the bridge's endpoint never answered");
  }
  return 0;
}
