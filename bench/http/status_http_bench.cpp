// Load on the status endpoint: GET /status, one connection per request, from
// many concurrent clients for a fixed time; the same load against a minimal
// single-threaded responder that sends the same bytes gives the baseline, so
// the endpoint's figure can be read as a ratio on any machine.
//
// Usage: status_http_bench [seconds=10] [clients=32] [generator_threads=1]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/message.hpp>

#include "surfaces/status/status_handler.hpp"
#include "surfaces/status/status_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Completions yield a tuple that starts with the error code instead of throwing, so a failed
// connect, read or write is an ordinary value in the coroutines below.
constexpr auto AS_RESULT = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view REQUEST = "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

// The baseline: one thread, read the request header, write fixed bytes, close.
class Baseline {
 public:
  // Port 0 lets the system pick a free port, read back into port_ after the bind. Listening starts
  // before the constructor returns, so a client may connect as soon as it has port().
  explicit Baseline(std::string response) : response_{std::move(response)} {
    const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), 0};
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread{[this] { io_.run(); }};
  }
  // The coroutines and the thread hold `this`, so the object must stay where it was built.
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;
  // accept() loops forever, so run() returns only after stop(); joining first would hang.
  ~Baseline() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      // A failed accept is dropped and the loop waits for the next connection.
      auto [ec, socket] = co_await acceptor_.async_accept(AS_RESULT);
      if (!ec) {
        asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
      }
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    // Caps the request header at 8192 bytes; a longer one makes the read fail, and the connection
    // closes unanswered.
    asio::streambuf request{8192};
    auto [ec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", AS_RESULT);
    if (!ec) {
      // The socket lives in this coroutine's frame, so returning after the write closes it, and
      // that close tells the client the response is complete.
      co_await asio::async_write(socket, asio::buffer(response_), AS_RESULT);
    }
  }

  std::string response_;
  // Declared before the acceptor that is built on it, and after response_, which pending writes
  // still point into. The hint 1 matches the single thread that runs it.
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Result {
  double requests_per_second = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t errors = 0;
};

// One client: connect, send, read to the server's close, again, until the end.
asio::awaitable<void> client(tcp::endpoint server, std::size_t expected_size, clock_type::time_point end,
                             std::vector<double>& latencies_ms, std::size_t& errors) {
  auto executor = co_await asio::this_coro::executor;
  std::array<char, 1024> chunk{};
  // The deadline is tested between requests only, so one already under way finishes after `end`.
  while (clock_type::now() < end) {
    const auto start = clock_type::now();
    tcp::socket socket{executor};
    auto [ec] = co_await socket.async_connect(server, AS_RESULT);
    std::size_t received = 0;
    if (!ec) {
      auto [wec, written] = co_await asio::async_write(socket, asio::buffer(REQUEST), AS_RESULT);
      ec = wec;
      // Once connected, this loop can only end with an error code, and the server's orderly close
      // arrives as eof.
      while (!ec) {
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk), AS_RESULT);
        ec = rec;
        received += n;
      }
    }
    // Success needs both eof and the full length: with 300 bytes expected, a close after 299
    // counts as an error. Failed passes leave no latency behind.
    if (ec != asio::error::eof || received != expected_size) {
      ++errors;
      continue;
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
  }
}

Result load(std::uint16_t port, std::size_t expected_size, std::chrono::seconds duration, int clients,
            int generator_threads) {
  const tcp::endpoint server{asio::ip::address_v4::loopback(), port};
  const auto begin = clock_type::now();
  const auto end = begin + duration;
  // One slot per client, sized before the threads start and never resized, so the threads write
  // without a lock and the references given to the clients stay valid.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<std::size_t> errors(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < generator_threads; ++t) {
    threads.emplace_back([&, t] {
      asio::io_context io{1};
      // Deals the clients out in strides: 32 clients on 3 threads gives 0, 3, ... 30 to the first,
      // 1, 4, ... 31 to the second and 2, 5, ... 29 to the third, or 11, 11 and 10.
      for (int c = t; c < clients; c += generator_threads) {
        const auto i = static_cast<std::size_t>(c);
        asio::co_spawn(io, client(server, expected_size, end, latencies[i], errors[i]), asio::detached);
      }
      // Returns once the last client of this thread has passed the deadline and finished.
      io.run();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Taken after the joins, so the rate is divided by the real time, including requests that ran
  // past the deadline.
  const double seconds = std::chrono::duration<double>(clock_type::now() - begin).count();

  std::vector<double> all;
  Result result;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    all.insert(all.end(), latencies[i].begin(), latencies[i].end());
    result.errors += errors[i];
  }
  std::sort(all.begin(), all.end());
  // With no successful request the figures stay 0, which the ratio in main checks for.
  if (!all.empty()) {
    result.requests_per_second = static_cast<double>(all.size()) / seconds;
    result.p50_ms = all[all.size() / 2];
    // An index into the sorted latencies: 1000 samples give all[990] here and all[500] for the
    // median.
    result.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

void print(const char* name, const Result& r) {
  std::printf("%-28s %12.0f %9.3f %9.3f %8zu\n", name, r.requests_per_second, r.p50_ms, r.p99_ms, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds duration{argc > 1 ? std::atoi(argv[1]) : 10};
  const int clients = argc > 2 ? std::atoi(argv[2]) : 32;
  const int generator_threads = argc > 3 ? std::atoi(argv[3]) : 1;

  // A record as it looks while relaying.
  static lofthaven::StatusRecord& record = *new lofthaven::StatusRecord;  // never destroyed: served until exit
  lofthaven::StatusSnapshot relaying;
  relaying.sim = "GSPro";
  relaying.sim_found = true;
  relaying.ble_connected = true;
  relaying.ready = true;
  relaying.port = 921;
  relaying.shots = 1234;
  // Published before the server starts and not changed again, so the response length computed
  // below holds for both loads.
  record.publish(relaying);

  const auto port = lofthaven::start_status_server_with_limits(record, 0, lofthaven::StatusServerLimits{});
  if (!port) {
    std::fprintf(stderr, "the status endpoint could not bind\n");
    return 1;
  }
  // The exact bytes the endpoint sends for this record.
  boost::beast::http::request_header<> get;
  get.method(boost::beast::http::verb::get);
  get.target("/status");
  const std::string response = lofthaven::wire_bytes(lofthaven::StatusHandler{record}.handle(get));
  const Baseline baseline{response};

  std::printf("GET /status, one connection per request, %d clients, %d generator thread(s), %lld s each, %u cores\n",
              clients, generator_threads, static_cast<long long>(duration.count()),
              std::thread::hardware_concurrency());
  std::printf("%-28s %12s %9s %9s %8s\n", "server", "requests/s", "p50 ms", "p99 ms", "errors");
  // The two loads run one after the other, so their clients do not compete for the same cores.
  const Result base = load(baseline.port(), response.size(), duration, clients, generator_threads);
  print("baseline (1-thread Asio)", base);
  const Result ours = load(*port, response.size(), duration, clients, generator_threads);
  print("status endpoint", ours);
  const double ratio = base.requests_per_second > 0 ? ours.requests_per_second / base.requests_per_second : 0;
  std::printf("ratio endpoint/baseline: %.2f\n", ratio);
  // All four must hold: 15000 requests/s against a baseline of 40000 is a ratio of 0.375, hence
  // NOT met. The verdict is only printed; the exit status stays 0.
  const bool met = ours.requests_per_second >= 10000 && ours.p99_ms < 5.0 && ratio >= 0.5 && ours.errors == 0;
  std::printf("targets (>= 10000 requests/s, p99 < 5 ms, ratio >= 0.5, no errors): %s\n", met ? "met" : "NOT met");
  return 0;
}
