// The status endpoint over real loopback sockets: every answer byte for
// byte, the bodies a running bridge serves, a second listener on a port in
// use, and consistency while the engine refreshes the record.
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "surfaces/status/status_handler.hpp"
#include "surfaces/status/status_server.hpp"
#include "tests/support/bridge_seam.hpp"
#include "tests/surfaces/status/endpoint_support.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::answer_without_network;
using test::fetch;
using test::INITIAL_JSON;
using test::NOT_FOUND;
using test::ok_response;
using test::PREFLIGHT;

// The head stands alone because a HEAD request gets exactly this and no body, though
// Content-Length still says 20, the size of the text a POST receives: 19 characters and the
// newline.
const std::string NOT_IMPLEMENTED_HEAD =
    "HTTP/1.0 501 Not Implemented\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n"
    "\r\n";
const std::string NOT_IMPLEMENTED = NOT_IMPLEMENTED_HEAD + "501 Not Implemented\n";

// Every request is answered twice, once over a socket and once by a handler on the same record
// without any network, and both must give the same bytes. A difference between the two points at
// the connection code rather than at the handler.
TEST(StatusEndpoint, AnswersEveryKindOfRequestExactly) {
  static StatusRecord& record = test::lasting_record();  // the endpoint lives as long as the process
  const auto port = start_status_server_with_limits(record, 0, {});
  ASSERT_TRUE(port);
  const StatusHandler handler{record};
  const std::string ok = ok_response(INITIAL_JSON);

  // The rows fix how a target is matched: the query is dropped first, so /status?x=1 is found, but
  // the path must then match exactly, so /status/ is not. OPTIONS gets the preflight answer
  // whatever the path, and the method's case counts, so "get" is refused as not implemented.
  const struct Row {
    std::string_view name;
    std::string request;
    std::string response;
  } rows[] = {
      {"root", "GET / HTTP/1.0\r\n\r\n", ok},
      {"status", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:8421\r\nOrigin: http://example.test\r\n\r\n", ok},
      {"query ignored", "GET /status?x=1 HTTP/1.0\r\n\r\n", ok},
      {"trailing slash", "GET /status/ HTTP/1.0\r\n\r\n", NOT_FOUND},
      {"other path", "GET /other HTTP/1.0\r\n\r\n", NOT_FOUND},
      {"preflight", "OPTIONS /status HTTP/1.1\r\nHost: 127.0.0.1:8421\r\nAccess-Control-Request-Method: GET\r\n\r\n",
       PREFLIGHT},
      {"options any path", "OPTIONS /anything?y HTTP/1.0\r\n\r\n", PREFLIGHT},
      {"head", "HEAD /status HTTP/1.0\r\n\r\n", NOT_IMPLEMENTED_HEAD},
      {"post", "POST /status HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", NOT_IMPLEMENTED},
      {"lower-case method", "get /status HTTP/1.0\r\n\r\n", NOT_IMPLEMENTED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fetch(*port, row.request), row.response);
    EXPECT_EQ(answer_without_network(handler, row.request), row.response);
  }
}

// Services for a bridge whose endpoint binds the port the settings name
// (0: any free one) and reports where through `bound`.
Services endpoint_services(StatusRecord& record, std::ostream& screen,
                           std::promise<std::optional<std::uint16_t>>& bound) {
  Services services;
  services.status = &record;
  services.out = &screen;
  // The hook keeps a reference to the caller's promise, so the promise must outlive the engine. It
  // can also run only once per promise, since a second set_value throws.
  services.start_status_server = [&bound](StatusRecord& r, std::uint16_t port) {
    bound.set_value(start_status_server_with_limits(r, port, {}));
  };
  return services;
}

// The future blocks until the engine has called the hook, so the port is known before anything is
// fetched. The wait for the screen text then makes sure that the search for a simulator is under
// way.
TEST(StatusEndpoint, ServesTheInitialRecordBeforeAnySimulator) {
  static StatusRecord& record = test::lasting_record();
  std::promise<std::optional<std::uint16_t>> bound;
  std::ostringstream screen;
  Services services = endpoint_services(record, screen, bound);
  const Settings settings = test::fast_settings();
  // Declared after the stream and the promise it refers to, so it is destroyed before them.
  test::EngineThread running{settings, std::move(services)};
  const auto port = bound.get_future().get();
  ASSERT_TRUE(port);
  ASSERT_TRUE(test::wait_until(
      [&] { return running.call([&] { return screen.str().find("Waiting for") != std::string::npos; }); }));
  // The record must stay as it began while the monitor finds nothing, which
  // only time can show: a few of its rounds.
  std::this_thread::sleep_for(3 * settings.monitor_period);
  EXPECT_EQ(fetch(*port, "GET /status HTTP/1.0\r\n\r\n"), ok_response(INITIAL_JSON));
}

TEST(StatusEndpoint, ServesTheRecordOfAnEngineThatFoundASimulator) {
  static StatusRecord& record = test::lasting_record();
  const test::LoopbackSimThread gspro;
  std::promise<std::optional<std::uint16_t>> bound;
  std::ostringstream screen;
  Services services = endpoint_services(record, screen, bound);
  auto settings = test::fast_settings();
  // Points the GSPro entry at the test's own listener, so the monitor finds a simulator on
  // whatever port the system gave; the expected body below is built from the same number.
  settings.simulator("GSPro").port = gspro.port();
  test::EngineThread running{settings, std::move(services)};
  const auto port = bound.get_future().get();
  ASSERT_TRUE(port);

  const std::string found = R"({"running": true, "sim": "GSPro", "simFound": true, "bleConnected": false, )"
                            R"("ready": false, "port": )" +
                            std::to_string(gspro.port()) + R"(, "shots": 0})";
  // Kept outside the lambda so that a timeout can print the last answer. A failed fetch leaves it
  // empty, which equals no response, so the poll simply goes on.
  std::optional<std::string> last;
  EXPECT_TRUE(test::wait_until([&] {
    last = fetch(*port, "GET / HTTP/1.0\r\n\r\n");
    return last == ok_response(found);
  })) << last.value_or("(no answer)");

  // A relayed shot shows on the next read.
  running.bridge().phone().on_shot(SHOT_UUID, Bytes{'{', '}'});
  // Cuts the final "0}" and appends "1}", so the expected body ends in "shots": 1} and is
  // otherwise unchanged.
  const std::string one_shot = found.substr(0, found.size() - 2) + "1}";
  EXPECT_TRUE(test::wait_until([&] {
    last = fetch(*port, "GET /status?fresh HTTP/1.0\r\n\r\n");
    return last == ok_response(one_shot);
  })) << last.value_or("(no answer)");
}

TEST(StatusEndpoint, SecondListenerOnAPortInUseFailsSilently) {
  static StatusRecord& first = test::lasting_record();
  static StatusRecord& second = test::lasting_record();
  // The second record is given contents unlike the initial ones, so the fetch at the end would
  // reveal it if the second listener had taken over the port.
  StatusSnapshot other;
  other.sim = "OpenGolfSim";
  other.sim_found = true;
  other.port = 3111;
  second.publish(other);

  const auto port = start_status_server_with_limits(first, 0, {});
  ASSERT_TRUE(port);
  // Counted once the first endpoint is up, so that its own threads are part of the baseline and
  // only threads started by the two failing calls could change the number.
  const auto threads = test::thread_count();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Both ways of starting are tried on the taken port: this one must stay silent, and the one
  // below must also report the failure as nullopt.
  start_status_server(second, *port);
  const auto again = start_status_server_with_limits(second, *port, {});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(again, std::nullopt);
  EXPECT_EQ(test::thread_count(), threads);  // nothing was started
  EXPECT_EQ(fetch(*port, "GET /status HTTP/1.0\r\n\r\n"), ok_response(INITIAL_JSON));
}

// Two bridges that differ only in whether their endpoint could bind print
// the same screens and both find the simulator.
TEST(StatusEndpoint, BridgeGoesOnQuietlyWithoutItsEndpoint) {
  static StatusRecord& with_endpoint = test::lasting_record();
  static StatusRecord& without_endpoint = test::lasting_record();
  const test::LoopbackSimThread gspro;
  static StatusRecord& holder = test::lasting_record();
  // Holds a port for the whole test, which makes the bind of the second bridge fail.
  const auto taken = start_status_server_with_limits(holder, 0, {});
  ASSERT_TRUE(taken);

  // Runs one bridge until it scans for the phone and returns everything it printed. The two runs
  // differ only in record and HTTP port, so any mention of the endpoint's failure would make their
  // screens unequal.
  const auto screen_of = [&](StatusRecord& record, std::uint16_t http_port) {
    std::ostringstream screen;
    Services services;
    services.status = &record;
    services.out = &screen;
    services.start_status_server = start_status_server;
    auto settings = test::fast_settings();
    settings.simulator("GSPro").port = gspro.port();
    settings.status_http_port = http_port;
    test::EngineThread running{settings, std::move(services)};
    EXPECT_TRUE(test::wait_until(
        [&] { return running.call([&] { return screen.str().find("Scanning for") != std::string::npos; }); }));
    EXPECT_TRUE(record.snapshot().sim_found);
    return running.call([&] { return screen.str(); });
  };
  const auto free_port = test::unused_port();
  const std::string normal = screen_of(with_endpoint, free_port);
  EXPECT_EQ(screen_of(without_endpoint, *taken), normal);
  // Without this, two screens that both lacked the simulator would still compare equal.
  EXPECT_NE(normal.find("GSPro"), std::string::npos);
}

// Many concurrent GETs while the engine republishes values that must stay
// paired: GSPro goes with port 921 and odd shot counts, OpenGolfSim with
// 3111 and even ones; the phone is connected and ready on multiples of 3.
TEST(StatusEndpointThreads, EveryBodyComesFromOneRefresh) {
  static StatusRecord& record = test::lasting_record();
  const auto port = start_status_server_with_limits(record, 0, {});
  ASSERT_TRUE(port);

  boost::asio::io_context unused;
  std::ostream discard{nullptr};
  Services services;
  services.status = &record;
  services.out = &discard;
  // Nothing runs this io_context, so the record changes only when the engine thread below calls
  // refresh_status. The output stream has no buffer and drops whatever is written.
  Bridge bridge{unused.get_executor(), Settings{}, services};

  std::atomic<bool> clients_done{false};
  std::atomic<std::uint64_t> refreshes{0};
  std::thread engine{[&] {
    auto& sim = BridgeTestSeam::sim_state(bridge);
    auto& phone = BridgeTestSeam::phone_state(bridge);
    // Goes on until the clients have finished and at least 5000 refreshes are done, whichever
    // comes later. Round 3 gives GSPro with the phone connected and 3 shots; round 4 gives
    // OpenGolfSim with the phone away and 4 shots.
    for (std::uint64_t i = 1; !clients_done || i <= 5000; ++i) {
      const bool gspro = i % 2 == 1;
      sim.detected = bridge.settings().simulator_on(gspro ? GSPRO_PORT : OGS_PORT);
      phone.ble_connected = i % 3 == 0;
      phone.ble_ready = phone.ble_connected;
      sim.shot_count = i;
      bridge.refresh_status();
      refreshes = i;
    }
  }};

  // The groups are 1 the simulator, 2 bleConnected, 3 ready, 4 the port and 5 the shots; the
  // checks below use these numbers.
  const std::regex form{
      R"re(\{"running": true, "sim": "(GSPro|OpenGolfSim)", "simFound": true, "bleConnected": (true|false), )re"
      R"re("ready": (true|false), "port": (921|3111), "shots": (\d+)\})re"};
  constexpr int clients = 8;
  constexpr int requests = 150;
  std::atomic<int> inconsistent{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // One per client: its requests follow one another, so the shot count it sees may stay the
      // same but must never go back.
      std::uint64_t previous = 0;
      for (int r = 0; r < requests; ++r) {
        const auto response = fetch(*port, "GET /status HTTP/1.0\r\n\r\n");
        // A missing answer is passed over here but still fails the test, because the total at the
        // end must be 8 * 150 = 1200.
        if (!response) {
          continue;
        }
        ++answered;
        const auto body = test::body_of(*response);
        std::smatch m;
        if (body == INITIAL_JSON) {
          continue;  // before the first refresh
        }
        if (*response != ok_response(body) || !std::regex_match(body, m, form)) {
          ++inconsistent;
          ADD_FAILURE() << *response;
          continue;
        }
        const bool gspro = m[1] == "GSPro";
        const std::uint64_t shots = std::stoull(m[5]);
        // A body mixing two refreshes breaks at least one of these ties. GSPro, 921, 9 shots,
        // connected and ready passes; the same body with 4 shots fails, since 4 is even and no
        // multiple of 3.
        const bool paired = (m[4] == "921") == gspro && (shots % 2 == 1) == gspro &&
                            (m[2] == "true") == (shots % 3 == 0) && m[3] == m[2] && shots >= previous;
        if (!paired) {
          ++inconsistent;
          ADD_FAILURE() << body << " after shots " << previous;
        }
        previous = shots;
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // Must come after the clients are joined and before the engine is: the engine's loop does not
  // end until this is set.
  clients_done = true;
  engine.join();
  EXPECT_EQ(answered, clients * requests);
  EXPECT_EQ(inconsistent, 0);
  EXPECT_GE(refreshes, 5000U);
}

}  // namespace
}  // namespace lofthaven
