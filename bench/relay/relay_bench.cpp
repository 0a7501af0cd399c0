// Shot relay cost: from a notification handed to the engine (Bridge::on_shot,
// the path every Bluetooth notification takes) to its bytes arriving at a
// simulator socket on loopback. The baseline hands the same bytes to one
// coroutine that writes them straight to a socket: the floor on this machine
// for "another thread's bytes onto a loopback socket through an event loop".
//
// The engine runs with the product's settings, so with its write gap: one
// message per write, never two writes closer than Settings::write_gap.
//
//   lone         each shot is handed over once the previous one has arrived
//                and a gap has passed, so it goes at once with nothing in
//                flight, as a golfer's shots do; each latency is the path's
//                own cost (both paths wait the same, so both start cold);
//   paced burst  --burst shots handed over as fast as a producer thread can:
//                the time until the simulator has read the last one, and the
//                reads it took (one per shot when every write stood alone).
//
// The whole set runs --rounds times, interleaved, and each figure printed is
// the median over the rounds, so one noisy moment on a shared machine does
// not decide it.
//
// Usage: relay_bench [--shots N] [--burst N] [--size BYTES] [--rounds R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/bridge.hpp"
#include "engine/engine_host.hpp"
#include "tests/support/bridge_seam.hpp"
#include "tests/support/wait.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Swallows the screen redraws but counts them, so they still cost what
// building them costs.
class CountingNullBuf : public std::streambuf {
 public:
  std::atomic<std::size_t> bytes{0};

 protected:
  int overflow(int c) override {
    bytes.fetch_add(1, std::memory_order_relaxed);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* /*s*/, std::streamsize n) override {
    bytes.fetch_add(static_cast<std::size_t>(n), std::memory_order_relaxed);
    return n;
  }
};

// Shot i: its index in the first 8 bytes, then a pattern, so the receiver can
// prove each one arrived whole and in order.
std::string make_shot(std::size_t i, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k) {
    s[k] = static_cast<char>((i * 31 + k * 7) & 0xFF);
  }
  std::memcpy(s.data(), &i, std::min(size, sizeof i));
  return s;
}

// The path under test: takes shot bytes on the calling (producer) thread.
struct Path {
  const char* name;
  std::function<void(std::string)> hand_over;
};

// One coroutine that owns a socket and writes whatever is queued, one write
// per shot. Shots reach it the way they reach the engine: posted from the
// producer thread.
class DirectWriter {
 public:
  DirectWriter(asio::io_context& io, tcp::socket socket)
      : io_{io}, socket_{std::move(socket)}, wake_{io, Clock::time_point::max()} {
    asio::co_spawn(io_, loop(), asio::detached);
  }
  void hand_over(std::string data) {
    asio::post(io_, [this, data = std::move(data)]() mutable {
      queue_.push_back(std::move(data));
      wake_.cancel_one();
    });
  }

 private:
  asio::awaitable<void> loop() {
    for (;;) {
      while (queue_.empty()) {
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto data = std::move(queue_.front());
      queue_.pop_front();
      co_await asio::async_write(socket_, asio::buffer(data), asio::use_awaitable);
    }
  }
  asio::io_context& io_;
  tcp::socket socket_;
  asio::steady_timer wake_;
  std::deque<std::string> queue_;
};

struct Result {
  double p50_us, p99_us, max_us, shots_per_s;
};

Result summarise(std::vector<double> latencies_us, double seconds) {
  std::sort(latencies_us.begin(), latencies_us.end());
  const auto n = latencies_us.size();
  const auto at = [&](double q) {
    return latencies_us[std::min(n - 1, static_cast<std::size_t>(q * static_cast<double>(n)))];
  };
  return {at(0.50), at(0.99), latencies_us.back(), static_cast<double>(n) / seconds};
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Reads exactly shots.size() * size bytes, time-stamping the moment each
// shot's last byte arrives, and checks every byte.
// Returns the reads it took.
std::size_t receive(tcp::socket& sim, const std::vector<std::string>& shots, std::vector<Clock::time_point>& arrived,
                    std::size_t first, std::size_t count) {
  const std::size_t size = shots.front().size();
  std::vector<char> got(count * size);
  std::size_t total = 0;
  std::size_t next = 0;
  std::size_t reads = 0;
  while (total < got.size()) {
    total += sim.read_some(asio::buffer(got.data() + total, got.size() - total));
    ++reads;
    const auto now = Clock::now();
    while (next < count && (next + 1) * size <= total) {
      arrived[first + next++] = now;
    }
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (std::memcmp(got.data() + k * size, shots[first + k].data(), size) != 0) {
      std::fprintf(stderr, "shot %zu arrived corrupted or out of order\n", first + k);
      std::exit(1);
    }
  }
  return reads;
}

Result lone(const Path& path, tcp::socket& sim, const std::vector<std::string>& shots, Clock::duration gap) {
  std::vector<Clock::time_point> sent(shots.size()), arrived(shots.size());
  for (std::size_t i = 0; i < shots.size(); ++i) {
    std::this_thread::sleep_for(gap + std::chrono::milliseconds{5});  // the last write is a gap behind
    auto copy = shots[i];
    sent[i] = Clock::now();
    path.hand_over(std::move(copy));
    receive(sim, shots, arrived, i, 1);
  }
  std::vector<double> lat(shots.size());
  for (std::size_t i = 0; i < shots.size(); ++i) lat[i] = us(arrived[i] - sent[i]);
  return summarise(std::move(lat), std::chrono::duration<double>(arrived.back() - sent.front()).count());
}

struct Burst {
  double last_ms;  // from the first hand-over to the last shot read
  double reads;
};

Burst paced_burst(const Path& path, tcp::socket& sim, const std::vector<std::string>& shots, Clock::duration gap) {
  std::this_thread::sleep_for(gap + std::chrono::milliseconds{5});
  std::vector<Clock::time_point> arrived(shots.size());
  std::vector<std::string> copies = shots;
  Clock::time_point first;
  std::thread producer{[&] {
    first = Clock::now();
    for (auto& copy : copies) {
      path.hand_over(std::move(copy));
    }
  }};
  const auto reads = receive(sim, shots, arrived, 0, shots.size());
  producer.join();
  return {std::chrono::duration<double, std::milli>(arrived.back() - first).count(), static_cast<double>(reads)};
}

// Each figure's median over the rounds.
Result median(std::vector<Result> runs) {
  const auto mid = [&](double Result::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {mid(&Result::p50_us), mid(&Result::p99_us), mid(&Result::max_us), mid(&Result::shots_per_s)};
}

Burst median(const std::vector<Burst>& runs) {
  const auto mid = [&](double Burst::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {mid(&Burst::last_ms), mid(&Burst::reads)};
}

void print_row(const char* path, const char* mode, const Result& r) {
  std::printf("%-9s %-11s %9.1f %9.1f %9.1f\n", path, mode, r.p50_us, r.p99_us, r.max_us);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = 20;
  std::size_t burst_count = 20;
  std::size_t size = 200;
  std::size_t rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--shots") {
      count = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (arg == "--burst") {
      burst_count = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (arg == "--size") {
      size = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (arg == "--rounds") {
      rounds = std::strtoul(argv[i + 1], nullptr, 10);
    }
  }
  if (count == 0 || burst_count == 0 || size < sizeof(std::size_t) || rounds == 0) {
    std::fprintf(stderr, "usage: relay_bench [--shots N>0] [--burst N>0] [--size BYTES>=8] [--rounds R>0]\n");
    return 2;
  }
  std::vector<std::string> shots;
  for (std::size_t i = 0; i < count; ++i) shots.push_back(make_shot(i, size));
  std::vector<std::string> burst_shots;
  for (std::size_t i = 0; i < burst_count; ++i) burst_shots.push_back(make_shot(i, size));
  const std::vector<std::string> warmup(
      shots.begin(), shots.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(count), 3));

  // Two simulators on loopback, one per path, read by this thread.
  asio::io_context sim_io;
  tcp::acceptor for_bridge{sim_io, {asio::ip::make_address("127.0.0.1"), 0}};
  tcp::acceptor for_direct{sim_io, {asio::ip::make_address("127.0.0.1"), 0}};

  CountingNullBuf screen_buf;
  std::ostream screen{&screen_buf};
  lofthaven::StatusRecord status;

  // The engine thread.
  lofthaven::EngineHost host;
  auto& io = host.io();
  auto work = asio::make_work_guard(io);
  std::thread engine{[&] { io.run(); }};

  lofthaven::Settings settings;
  settings.simulator("OpenGolfSim").port = for_bridge.local_endpoint().port();
  const Clock::duration gap = settings.write_gap;
  lofthaven::Services services;
  services.status = &status;
  services.out = &screen;
  auto& bridge = host.make(settings, services);

  // Link the engine the way its monitor would find OpenGolfSim (no keepalives).
  std::promise<bool> linked;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto& state = lofthaven::BridgeTestSeam::sim_state(bridge);
        const auto& ogs = bridge.settings().simulators.back();
        const bool ok = co_await bridge.sim().ensure_tcp(ogs.port);
        state.detected = &ogs;
        linked.set_value(ok);
      },
      asio::detached);
  tcp::socket bridge_sim = for_bridge.accept();
  if (!linked.get_future().get()) {
    std::fprintf(stderr, "the engine could not link to the simulator\n");
    return 1;
  }

  tcp::socket direct_client{io};
  direct_client.connect(for_direct.local_endpoint());
  direct_client.set_option(tcp::no_delay{true});
  tcp::socket direct_sim = for_direct.accept();
  DirectWriter direct{io, std::move(direct_client)};

  const Path via_bridge{"bridge", [&](std::string s) { bridge.phone().on_shot(lofthaven::SHOT_UUID, std::move(s)); }};
  const Path via_direct{"baseline", [&](std::string s) { direct.hand_over(std::move(s)); }};

  lone(via_direct, direct_sim, warmup, gap);
  lone(via_bridge, bridge_sim, warmup, gap);
  const auto redraw_before = screen_buf.bytes.load();

  std::vector<Result> runs[2];
  std::vector<Burst> bursts;
  for (std::size_t r = 0; r < rounds; ++r) {
    runs[0].push_back(lone(via_direct, direct_sim, shots, gap));
    runs[1].push_back(lone(via_bridge, bridge_sim, shots, gap));
    bursts.push_back(paced_burst(via_bridge, bridge_sim, burst_shots, gap));
  }
  const Result base_single = median(runs[0]);
  const Result bridge_single = median(runs[1]);
  const Burst burst = median(bursts);

  // Every relayed shot is counted and redraws the screen. A shot's bytes
  // arrive a moment before its relay task counts it, so wait for the count.
  const auto handed = (count + burst_count) * rounds;
  const auto expected = handed + warmup.size();
  std::uint64_t shot_count = 0;
  lofthaven::test::wait_until(
      [&] {
        std::promise<std::uint64_t> counted;
        asio::post(io, [&] { counted.set_value(bridge.sim().state().shot_count); });
        shot_count = counted.get_future().get();
        return shot_count == expected;
      },
      std::chrono::seconds{5});
  const auto redraw_bytes = screen_buf.bytes.load() - redraw_before;

  const auto gap_ms = std::chrono::duration<double, std::milli>(gap).count();
  std::printf(
      "relay: %zu lone shots and a burst of %zu, %zu bytes each, loopback, write gap %.0f ms, "
      "%u hardware threads, median of %zu rounds\n",
      count, burst_count, size, gap_ms, std::thread::hardware_concurrency(), rounds);
  std::printf("%-9s %-11s %9s %9s %9s\n", "path", "mode", "p50 us", "p99 us", "max us");
  print_row("baseline", "lone", base_single);
  print_row("bridge", "lone", bridge_single);
  std::printf("added p50 lone: %.1f us, added p99: %.1f us (target < 50)\n", bridge_single.p50_us - base_single.p50_us,
              bridge_single.p99_us - base_single.p99_us);
  std::printf("paced burst of %zu: last shot read after %.1f ms (%.1f gaps), in %.0f reads\n", burst_count,
              burst.last_ms, burst.last_ms / gap_ms, burst.reads);
  std::printf("screen: %.0f bytes redrawn per shot; shots counted %llu of %zu handed over\n",
              static_cast<double>(redraw_bytes) / static_cast<double>(handed),
              static_cast<unsigned long long>(shot_count), expected);

  work.reset();
  io.stop();
  engine.join();
  return shot_count == expected ? 0 : 1;
}
