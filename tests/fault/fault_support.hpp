#pragma once
// Helpers for the fault suite: the real engine on a thread of its own (as in
// the shipped programs), simulators made of plain blocking sockets on the
// test's thread, a checker for what a simulator receives, and process
// figures (descriptors, resident memory).

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/bridge.hpp"
#include "tests/support/process_figures.hpp"

namespace lofthaven::fault {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers keep freed memory in quarantine, so resident size says nothing
// about leaks there (LeakSanitizer covers those).
inline constexpr bool memory_figures_meaningful = false;
#else
inline constexpr bool memory_figures_meaningful = true;
#endif

// ---------------------------------------------------------------------------
// Process figures.

using test::open_descriptors;
using test::resident_kib;

// ---------------------------------------------------------------------------
// The engine on a thread of its own, running run() like the console program.

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

class EngineThread {
 public:
  // `screen`, when given, receives the status screen (engine thread only).
  explicit EngineThread(const Settings& settings, std::shared_ptr<BleCentral> central = nullptr,
                        std::ostream* screen = nullptr)
      : io_{std::make_unique<boost::asio::io_context>(1)}, work_{io_->get_executor()} {
    Services services;
    services.out = screen != nullptr ? screen : &out_;
    services.status = &status;
    services.central = std::move(central);
    bridge_.emplace(io_->get_executor(), settings, std::move(services));
    boost::asio::co_spawn(*io_, bridge_->run(),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [](const std::exception_ptr&) {}));
    thread_ = std::thread{[this] { io_->run(); }};
  }
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  ~EngineThread() {
    boost::asio::post(*io_, [this] { cancel_.emit(boost::asio::cancellation_type::all); });
    work_.reset();
    io_->stop();
    thread_.join();
    bridge_->release_links();  // sockets and timers must not outlive their loop
    io_.reset();               // suspended tasks go before the Bridge they refer to
  }

  // Runs `f` on the engine thread and returns its result.
  template <typename F>
  auto call(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task{std::move(f)};
    auto result = task.get_future();
    boost::asio::post(*io_, [&task] { task(); });
    if (result.wait_for(30s) != std::future_status::ready) {
      throw std::runtime_error{"engine thread did not answer"};
    }
    return result.get();
  }

  // Any thread, like the Bluetooth layer's.
  void shot(Bytes data) { bridge_->on_shot(SHOT_UUID, std::move(data)); }

  bool link_live() {
    return call([this] { return bridge_->link_live(); });
  }
  std::uint64_t shot_count() {
    return call([this] { return bridge_->state().shot_count; });
  }
  std::uint64_t gspro_seq() {
    return call([this] { return bridge_->state().gspro_seq; });
  }
  Bridge& bridge() { return *bridge_; }  // engine thread only, through call()

  StatusRecord status;

 private:
  NullBuf null_buf_;
  std::ostream out_{&null_buf_};
  std::optional<Bridge> bridge_;
  std::unique_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::cancellation_signal cancel_;
  std::thread thread_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Blocking loopback sockets for simulators on the test's thread.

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

// A loopback port on which nothing listens right now.
inline std::uint16_t free_port() { return port_of(listen_on(0)); }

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

// ---------------------------------------------------------------------------
// Shots the checker can recognise: a marker byte (never '{', which starts a
// keepalive line), the shot's index, then random bytes.

inline constexpr char shot_marker = static_cast<char>(0xA5);
inline constexpr std::size_t shot_header = 5;

inline std::vector<Bytes> make_shots(std::size_t n, std::size_t min_size, std::size_t max_size, unsigned seed) {
  std::mt19937 rng{seed};
  std::uniform_int_distribution<std::size_t> size{std::max(min_size, shot_header), max_size};
  std::uniform_int_distribution<int> byte{0, 255};
  std::vector<Bytes> shots;
  shots.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Bytes s(size(rng), '\0');
    for (auto& c : s) {
      c = static_cast<char>(byte(rng));
    }
    s[0] = shot_marker;
    for (std::size_t k = 0; k < 4; ++k) {
      s[1 + k] = static_cast<char>((i >> (8 * k)) & 0xFF);
    }
    shots.push_back(std::move(s));
  }
  return shots;
}

// Walks what one simulator connection received: whole keepalive lines and
// whole shots, nothing else. Shots must come in rising index order, each
// byte-exact and at most once across all connections fed to one checker.
class StreamChecker {
 public:
  explicit StreamChecker(const std::vector<Bytes>& shots) : shots_{shots} {}

  void feed(std::string_view bytes) {
    buf_.append(bytes);
    while (error.empty() && pos_ < buf_.size()) {
      if (!step()) {
        break;
      }
    }
    if (pos_ > 1 << 20) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // The connection ended. Only a connection the bridge gave up may end in
  // the middle of a message.
  void end_of_connection(bool may_be_cut) {
    if (error.empty() && pos_ < buf_.size() && !may_be_cut) {
      error = "connection ended inside a message";
    }
    ++connections;
    buf_.clear();
    pos_ = 0;
  }

  std::vector<std::size_t> shots_seen;
  std::vector<long> keepalive_numbers;
  std::vector<bool> keepalive_is_heartbeat;
  std::vector<std::size_t> keepalive_after_shots;  // shots seen before each keepalive
  std::string error;
  std::size_t connections = 0;

 private:
  bool step() {
    const char first = buf_[pos_];
    if (first == '{') {
      const auto end = buf_.find('\n', pos_);
      if (end == std::string::npos) {
        return false;
      }
      const std::string_view line{buf_.data() + pos_, end - pos_};
      const auto at = line.find("\"ShotNumber\": ");
      if (line.rfind("{\"DeviceID\": \"Lofthaven\"", 0) != 0 || at == std::string_view::npos) {
        error = "unexpected line: " + std::string{line.substr(0, 80)};
        return false;
      }
      keepalive_numbers.push_back(std::stol(std::string{line.substr(at + 14, 20)}));
      keepalive_after_shots.push_back(shots_seen.size());
      keepalive_is_heartbeat.push_back(line.find("\"IsHeartBeat\": true") != std::string_view::npos);
      pos_ = end + 1;
      return true;
    }
    if (first != shot_marker) {
      error = "stray byte at offset " + std::to_string(pos_);
      return false;
    }
    if (buf_.size() - pos_ < shot_header) {
      return false;
    }
    std::size_t index = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      index |= static_cast<std::size_t>(static_cast<unsigned char>(buf_[pos_ + 1 + k])) << (8 * k);
    }
    if (index >= shots_.size() || (!shots_seen.empty() && index <= shots_seen.back())) {
      error = "shot " + std::to_string(index) + " out of order or repeated";
      return false;
    }
    const auto& want = shots_[index];
    if (buf_.size() - pos_ < want.size()) {
      return false;
    }
    if (buf_.compare(pos_, want.size(), want) != 0) {
      error = "shot " + std::to_string(index) + " damaged";
      return false;
    }
    shots_seen.push_back(index);
    pos_ += want.size();
    return true;
  }

  const std::vector<Bytes>& shots_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace lofthaven::fault
