#pragma once
// Simulators made of plain blocking loopback sockets, driven from the test's
// own thread, so a test controls exactly when a simulator reads, stalls,
// resets or goes away. test::LoopbackSim cannot stand in here: it reads all
// the time on a loop of its own, so it could never stall. Linux only.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace lofthaven::fault {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_{fd} {}
  Fd(Fd&& o) noexcept : fd_{std::exchange(o.fd_, -1)} {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Listens on 127.0.0.1:port (0: any free port).
inline Fd listen_on(std::uint16_t port) {
  Fd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0) {
    throw std::runtime_error{"cannot listen on loopback port " + std::to_string(port)};
  }
  return fd;
}

inline std::uint16_t port_of(const Fd& fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

inline Fd accept_within(const Fd& listener, std::chrono::milliseconds limit) {
  if (!readable_within(listener.get(), limit)) {
    return Fd{};
  }
  return Fd{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
}

// Reads what is there within `limit`: empty on time-out, nullopt at end of stream or error.
inline std::optional<std::string> read_within(const Fd& fd, std::chrono::milliseconds limit) {
  if (!readable_within(fd.get(), limit)) {
    return std::string{};
  }
  std::string buf(65536, '\0');
  const auto n = ::recv(fd.get(), buf.data(), buf.size(), 0);
  if (n <= 0) {
    return std::nullopt;
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Ends a connection with a reset instead of an orderly close.
inline void reset_connection(Fd& fd) {
  const linger hard{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  fd.reset();
}

}  // namespace lofthaven::fault
