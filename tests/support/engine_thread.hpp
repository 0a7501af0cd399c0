#pragma once
// The real engine on a thread of its own, running run() as the shipped
// programs do, and the one way tests run code on a loop's thread.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/bridge.hpp"
#include "engine/engine_host.hpp"
#include "tests/support/bridge_seam.hpp"

namespace lofthaven::test {

// Runs `f` on the thread that runs `io` and returns its result (or throws
// what it threw). A loop that does not answer within `limit` is a failure.
template <typename F>
auto run_on(boost::asio::io_context& io, F f, std::chrono::milliseconds limit = std::chrono::seconds{30})
    -> decltype(f()) {
  std::packaged_task<decltype(f())()> task{std::move(f)};
  auto result = task.get_future();
  boost::asio::post(io, [&task] { task(); });
  if (result.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error{"the loop's thread did not answer"};
  }
  return result.get();
}

// Swallows the screen when a test does not read it.
class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override { return n; }
};

class EngineThread {
 public:
  // Services are used as given, except that a missing screen goes nowhere
  // and a missing status record is this object's own.
  explicit EngineThread(const Settings& settings, Services services = {}) : work_{host_.io().get_executor()} {
    if (services.out == nullptr) {
      services.out = &null_out_;
    }
    if (services.status == nullptr) {
      services.status = &status;
    }
    host_.make(settings, std::move(services));
    boost::asio::co_spawn(host_.io(), host_.bridge().run(),
                          boost::asio::bind_cancellation_slot(cancel_.slot(), [](const std::exception_ptr&) {}));
    thread_ = std::thread{[this] { host_.io().run(); }};
  }
  // The engine with `central` (none: the phone loop only waits) and `screen`
  // (none: the screen goes nowhere).
  explicit EngineThread(const Settings& settings, std::shared_ptr<BleCentral> central, std::ostream* screen = nullptr)
      : EngineThread(settings, services_with(std::move(central), screen)) {}
  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;
  ~EngineThread() {
    boost::asio::post(host_.io(), [this] { cancel_.emit(boost::asio::cancellation_type::all); });
    work_.reset();
    host_.io().stop();
    thread_.join();
  }

  // Runs `f` on the engine thread and returns its result.
  template <typename F>
  auto call(F f) -> decltype(f()) {
    return run_on(host_.io(), std::move(f));
  }

  // Any thread, like the Bluetooth layer's.
  void shot(Bytes data) { host_.bridge().phone().on_shot(SHOT_UUID, std::move(data)); }

  bool link_live() {
    return call([this] { return host_.bridge().sim().link_live(); });
  }
  std::uint64_t shot_count() {
    return call([this] { return host_.bridge().sim().state().shot_count; });
  }
  std::uint64_t gspro_seq() {
    return call([this] { return host_.bridge().sim().state().gspro_seq; });
  }
  Bridge& bridge() { return host_.bridge(); }  // engine thread only, through call()

  StatusRecord status;

 private:
  static Services services_with(std::shared_ptr<BleCentral> central, std::ostream* screen) {
    Services services;
    services.central = std::move(central);
    services.out = screen;
    return services;
  }

  NullBuf null_buf_;
  std::ostream null_out_{&null_buf_};
  EngineHost host_;  // after the screen and record it writes to, so it goes first
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::cancellation_signal cancel_;
  std::thread thread_;
};

}  // namespace lofthaven::test
