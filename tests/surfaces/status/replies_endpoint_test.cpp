// "/shots" and "/simulator" byte for byte, over loopback and through the
// handler alone; "/status" beside them unchanged; and every "/shots" body
// one consistent picture while the engine adds and settles shots.
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "engine/scope_exit.hpp"
#include "surfaces/status/status_handler.hpp"
#include "surfaces/status/status_server.hpp"
#include "tests/surfaces/status/endpoint_support.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::INITIAL_JSON;
using test::ok_response;
using test::product_only_response;

// Reads `ms` as milliseconds since the Unix epoch, which is what system_clock counts from.
// 1797334895123 is the time the bodies below show as 2026-12-15T11:41:35.123Z.
std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point{std::chrono::milliseconds{ms}};
}

// With nothing recorded, the shot list is an empty array, and the simulator's unknown fields are
// null while its two flags are plain false.
TEST(RepliesEndpoint, StartsEmpty) {
  static StatusRecord& record = test::lasting_record();
  // The port asked for is 0, so the requests below must go to the port that comes back. The ASSERT
  // stops the test before an empty optional is dereferenced.
  const auto port = start_status_server_with_limits(record, 0, {});
  ASSERT_TRUE(port);
  EXPECT_EQ(fetch(*port, "GET /shots HTTP/1.0\r\n\r\n"), product_only_response(R"({"shots": []})"));
  EXPECT_EQ(fetch(*port, "GET /simulator HTTP/1.0\r\n\r\n"),
            product_only_response(R"({"sim": null, "code": null, "message": null, "time": null, "ready": false, )"
                                  R"("roundEnded": false, "handed": null, "club": null})"));
}

// Fills one record with shots that differ in outcome and in ball values, then compares whole
// answers. Key order, spacing, number formatting and headers are therefore all part of what is
// checked.
TEST(RepliesEndpoint, AnswersExactly) {
  static StatusRecord& record = test::lasting_record();
  // A shot starts with an empty settlement, the `{}`, which is reported as "sent" until
  // settle_shot fills it in. Leaving out the ball after it gives `"ball": null`, as for shots 2, 3
  // and 5.
  record.add_shot({1,
                   at_ms(1797334895123),
                   "GSPro",
                   312,
                   {},
                   BallReading{140.2, 12.4, -1.25, 2650, -3.1, 231.5, BallUnits::yards}});
  record.add_shot({2, at_ms(1797334900000), "GSPro", 298, {}});
  record.add_shot({3, at_ms(1797334901005), "GSPro", 305, {}});
  // Missing ball values must come out as null and a real zero as 0: here "hla" is 0 while "vla",
  // "spin", "spinAxis" and "carry" are null.
  record.add_shot({4,
                   at_ms(1797334902250),
                   "OpenGolfSim",
                   120,
                   {},
                   BallReading{101, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, BallUnits::meters}});
  record.add_shot({5, at_ms(1797334903999), "OpenGolfSim", 121, {}});
  record.settle_shot(1, {ShotOutcome::accepted, 200, "Ball Data received", std::nullopt, std::nullopt});
  record.settle_shot(2, {ShotOutcome::rejected, 501, "Bad \"Speed\" – é", std::nullopt, std::nullopt});
  record.settle_shot(3, {ShotOutcome::no_reply, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // Accepted without a code or message, but with distances. 182.437 is reported as 182.44, rounded
  // to two decimals, while 194.4 gets no padding zero.
  record.settle_shot(4, {ShotOutcome::accepted, std::nullopt, std::nullopt, 182.437, 194.4});
  EXPECT_FALSE(record.settle_shot(4, {ShotOutcome::no_reply, {}, {}, {}, {}}));  // an outcome never changes
  // `roundEnded` is left at its default and is expected as false. Publishing this view must not
  // change "/status", which the rows below still compare with INITIAL_JSON.
  SimulatorView view;
  view.sim = "GSPro";
  view.code = 201;
  view.message = "GSPro Player Information";
  view.time = at_ms(1797334904000);
  view.ready = true;
  view.handed = "LH";
  view.club = "7I";
  record.publish_simulator(view);

  // Shots were added 1 to 5 and are listed 5 to 1. Times carry three decimals even when they are
  // zero, as in 11:41:40.000Z for shot 2. Shot 4 still reads "accepted", so the refused second
  // settlement left no trace.
  const std::string shots =
      R"({"shots": [)"
      R"({"number": 5, "time": "2026-12-15T11:41:43.999Z", "sim": "OpenGolfSim", "bytes": 121, "outcome": "sent", "code": null, "message": null, "carry": null, "total": null, "ball": null}, )"
      R"({"number": 4, "time": "2026-12-15T11:41:42.250Z", "sim": "OpenGolfSim", "bytes": 120, "outcome": "accepted", "code": null, "message": null, "carry": 182.44, "total": 194.4, )"
      R"("ball": {"speed": 101, "vla": null, "hla": 0, "spin": null, "spinAxis": null, "carry": null, "units": "meters"}}, )"
      R"({"number": 3, "time": "2026-12-15T11:41:41.005Z", "sim": "GSPro", "bytes": 305, "outcome": "no reply", "code": null, "message": null, "carry": null, "total": null, "ball": null}, )"
      R"({"number": 2, "time": "2026-12-15T11:41:40.000Z", "sim": "GSPro", "bytes": 298, "outcome": "rejected", "code": 501, "message": "Bad \"Speed\" \u2013 \u00e9", "carry": null, "total": null, "ball": null}, )"
      R"({"number": 1, "time": "2026-12-15T11:41:35.123Z", "sim": "GSPro", "bytes": 312, "outcome": "accepted", "code": 200, "message": "Ball Data received", "carry": null, "total": null, )"
      R"("ball": {"speed": 140.2, "vla": 12.4, "hla": -1.25, "spin": 2650, "spinAxis": -3.1, "carry": 231.5, "units": "yards"}}]})";
  const std::string simulator =
      R"({"sim": "GSPro", "code": 201, "message": "GSPro Player Information", "time": "2026-12-15T11:41:44.000Z", )"
      R"("ready": true, "roundEnded": false, "handed": "LH", "club": "7I"})";

  const auto port = start_status_server_with_limits(record, 0, {});
  ASSERT_TRUE(port);
  // Reads the same record as the server, so one expected string serves both ways of asking.
  // Nothing changes the record from here on.
  const StatusHandler handler{record};
  // The Origin in the first row is not the product's page: the body is still sent, but the
  // expected answer names no allowed origin.
  const struct Row {
    std::string_view name;
    std::string request;
    std::string response;
  } rows[] = {
      {"shots", "GET /shots HTTP/1.1\r\nHost: 127.0.0.1:8421\r\nOrigin: http://example.test\r\n\r\n",
       product_only_response(shots)},
      {"shots, query ignored", "GET /shots?since=3 HTTP/1.0\r\n\r\n", product_only_response(shots)},
      {"simulator", "GET /simulator HTTP/1.0\r\n\r\n", product_only_response(simulator)},
      {"status unchanged beside them", "GET /status HTTP/1.0\r\n\r\n", ok_response(INITIAL_JSON)},
      {"root unchanged beside them", "GET / HTTP/1.0\r\n\r\n", ok_response(INITIAL_JSON)},
      {"trailing slash", "GET /shots/ HTTP/1.0\r\n\r\n", test::NOT_FOUND},
      {"case matters", "GET /Simulator HTTP/1.0\r\n\r\n", test::NOT_FOUND},
      {"preflight", "OPTIONS /shots HTTP/1.1\r\nHost: 127.0.0.1:8421\r\nAccess-Control-Request-Method: GET\r\n\r\n",
       test::PREFLIGHT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fetch(*port, row.request), row.response);
    EXPECT_EQ(test::answer_without_network(handler, row.request), row.response);
  }
}

// Every path, from no page, the product's page and another site's, under
// this computer's name and another's: the shot history and the simulator's
// state go to the product's page and to clients outside any browser, the
// golfer's page and its files to a browser on the bridge's own origin, and
// none of them to anyone who reached this computer under a foreign name.
TEST(RepliesEndpoint, OnlyTheProductPageOnThisComputerReadsThem) {
  static StatusRecord& record = test::lasting_record();
  // Server and handler must be given this same origin, because the expected answers are shared
  // between them. The default origin is checked separately below.
  const std::string product = "http://127.0.0.1:4000";  // as a test serves it
  const auto port = start_status_server_with_limits(record, 0, {}, EndpointSettings{product});
  ASSERT_TRUE(port);
  const StatusHandler handler{record, EndpointSettings{product}};
  EXPECT_EQ(EndpointSettings{}.product_origin, "https://" LOFTHAVEN_BRIDGE_PAGE_HOST);

  const std::string shots = R"({"shots": []})";
  const std::string simulator = R"({"sim": null, "code": null, "message": null, "time": null, "ready": false, )"
                                R"("roundEnded": false, "handed": null, "club": null})";
  const std::string html = test::page_response("text/html; charset=utf-8", test::page_file("index.html"));
  // open: the JSON, to everyone; guarded: the JSON, to the product's page;
  // page: this whole answer, under this computer's name; anywhere: this whole answer.
  enum class Kind : std::uint8_t { open, guarded, page, anywhere };
  // What `body` holds depends on `kind`: for open and guarded paths it is the JSON alone, and
  // expected_for adds the headers; for the other two it is the complete answer, headers included.
  // "/dashboard/../status" expects the page's 404, so the dots must not lead to the status body.
  const struct Path {
    std::string_view path;
    std::string body;
    Kind kind;
  } paths[] = {{"/", std::string{INITIAL_JSON}, Kind::open},
               {"/status", std::string{INITIAL_JSON}, Kind::open},
               {"/shots", shots, Kind::guarded},
               {"/simulator?t=1", simulator, Kind::guarded},
               {"/dashboard", html, Kind::page},
               {"/dashboard?from=menu", html, Kind::page},
               {"/dashboard/index.html", html, Kind::page},
               {"/dashboard/", test::PAGE_MOVED, Kind::page},
               {"/dashboard/dashboard.js",
                test::page_response("text/javascript; charset=utf-8", test::page_file("dashboard.js")), Kind::page},
               {"/dashboard/dashboard.css",
                test::page_response("text/css; charset=utf-8", test::page_file("dashboard.css")), Kind::page},
               {"/dashboard/nope", test::PAGE_NOT_FOUND, Kind::page},
               {"/dashboard/../status", test::PAGE_NOT_FOUND, Kind::page},
               {"/dashboard/Index.html", test::PAGE_NOT_FOUND, Kind::page},
               {"/dashboardx", test::NOT_FOUND, Kind::anywhere}};
  // Works out the one right answer for a combination. "/shots" under localhost from the product's
  // page gives the JSON naming that origin; from another site it gives the same JSON naming none;
  // under a foreign host it gives the 421, whatever the origin. Pages depend on the host alone,
  // and open paths on neither.
  const auto expected_for = [](const Path& path, bool local, const std::string& allowed) {
    switch (path.kind) {
      case Kind::open:
        return ok_response(path.body);
      case Kind::guarded:
        return local ? product_only_response(path.body, allowed) : test::MISDIRECTED;
      case Kind::page:
        return local ? path.body : test::MISDIRECTED;
      case Kind::anywhere:
        break;
    }
    return path.body;
  };
  // An origin is allowed only when it is sent once and matches as a whole. The lookalike begins
  // with the product's origin and must still be refused, and so must two identical headers.
  const struct Origin {
    std::string_view name;
    std::string header;
    std::string allowed;  // what a guarded answer allows
  } origins[] = {{"no origin", "", ""},
                 {"product origin", "Origin: " + product + "\r\n", product},
                 {"foreign origin", "Origin: https://evil.example\r\n", ""},
                 {"product origin twice", "Origin: " + product + "\r\nOrigin: " + product + "\r\n", ""},
                 {"lookalike origin", "Origin: " + product + ".evil.example\r\n", ""},
                 {"null origin", "Origin: null\r\n", ""}};
  // Names are compared without regard to case, and the port may be absent. If a colon is there,
  // digits must follow it. The handler is never told the server's port, so 8421 counts as local
  // whatever port was bound. An absent Host passes, but an empty or repeated one does not.
  const struct Host {
    std::string_view header;
    bool local;
  } hosts[] = {{"Host: 127.0.0.1:8421\r\n", true},
               {"Host: 127.0.0.1\r\n", true},
               {"Host: localhost:8421\r\n", true},
               {"Host: LocalHost\r\n", true},
               {"Host: [::1]:8421\r\n", true},
               {"Host: [::1]\r\n", true},
               {"", true},  // an HTTP/1.0 client that names no host
               {"Host: evil.example:8421\r\n", false},
               {"Host: evil.example\r\n", false},
               {"Host: 127.0.0.1.evil.example:8421\r\n", false},
               {"Host: localhost.evil.example\r\n", false},
               {"Host: 127.0.0.2:8421\r\n", false},
               {"Host: [::1]evil:8421\r\n", false},
               {"Host: 127.0.0.1:\r\n", false},
               {"Host: 127.0.0.1:84x1\r\n", false},
               {"Host: \r\n", false},
               {"Host: 127.0.0.1\r\nHost: evil.example\r\n", false}};
  // Runs the full product through the handler: 14 paths, 6 origins and 17 hosts make 1428
  // requests. The network repeats only two hosts, 168 requests, since each of those needs a
  // connection of its own.
  for (const auto& path : paths) {
    for (const auto& origin : origins) {
      for (const auto& host : hosts) {
        // HTTP/1.1 requires Host; only an HTTP/1.0 client leaves it out.
        const std::string version = host.header.empty() ? "HTTP/1.0" : "HTTP/1.1";
        const std::string request = "GET " + std::string{path.path} + " " + version + "\r\n" +
                                    std::string{host.header} + origin.header + "\r\n";
        SCOPED_TRACE(request);
        EXPECT_EQ(test::answer_without_network(handler, request), expected_for(path, host.local, origin.allowed));
      }
      // Over the network, one host of each kind.
      for (const auto& host : {hosts[0], hosts[7]}) {
        // The two hosts are picked by position: 0 is local and 7 is foreign. When adding rows to
        // `hosts`, keep one of each kind here; the expectation follows `host.local`, so two local
        // hosts would pass unnoticed.
        const std::string request =
            "GET " + std::string{path.path} + " HTTP/1.0\r\n" + std::string{host.header} + origin.header + "\r\n";
        SCOPED_TRACE(request);
        EXPECT_EQ(fetch(*port, request), expected_for(path, host.local, origin.allowed));
      }
    }
  }
  // The preflight stays open: what it allows is only sending the request.
  for (const auto& origin : origins) {
    // A GET of "/shots" under this foreign host gets the 421, but the preflight gets its usual 204
    // for each origin in the table.
    const std::string request = "OPTIONS /shots HTTP/1.1\r\nHost: evil.example\r\n" + origin.header +
                                "Access-Control-Request-Method: GET\r\n\r\n";
    EXPECT_EQ(test::answer_without_network(handler, request), test::PREFLIGHT);
  }
}

// Hostile shots go through the real engine to a simulator byte for byte,
// and "/shots" stays strict JSON with what could be read of each ball.
TEST(RepliesEndpoint, HostileShotsPassUnchangedAndShotsStaysStrictJson) {
  static StatusRecord& record = test::lasting_record();
  boost::asio::io_context sim_io;
  test::LoopbackSim ogs{sim_io};  // takes the shots alone: no greeting, no heartbeat
  // Keeps run() from returning while the simulator has nothing to do, for instance before the
  // engine has connected.
  auto sim_work = boost::asio::make_work_guard(sim_io);
  std::thread sim_thread{[&] { sim_io.run(); }};
  // Declared after the thread so that it runs first when the test ends, also when an ASSERT
  // returns early: destroying a thread that is still joinable would end the process. stop() makes
  // run() return even with operations pending, so the join can finish.
  const ScopeExit stop_sim{[&] {
    sim_work.reset();
    sim_io.stop();
    sim_thread.join();
  }};

  // Carries the bound port from the engine's start callback to this thread. It is declared before
  // the engine so that it outlives it, and it can be set only once: a second set_value would
  // throw.
  std::promise<std::optional<std::uint16_t>> bound;
  Services services;
  services.status = &record;
  services.start_status_server = [&bound](StatusRecord& r, std::uint16_t port) {
    bound.set_value(start_status_server_with_limits(r, port, {}));
  };
  auto settings = test::fast_settings();
  settings.simulator("OpenGolfSim").port = ogs.port();
  test::EngineThread running{settings, std::move(services)};
  // Blocks without a time limit until the engine has called the callback above. An empty optional
  // means that the server could not start.
  const auto port = bound.get_future().get();
  ASSERT_TRUE(port);
  ASSERT_TRUE(test::wait_until([&] { return running.link_live(); }));

  // The first and third contain bytes that are not UTF-8 and are not valid JSON, so no ball is
  // read from them even though a speed is visible. The second is valid JSON with markup in its
  // DeviceID and a carry of 1e308.
  const std::string shots[] = {
      "<img src=x onerror=alert(1)>\xff{\"BallData\":{\"Speed\":1}",
      R"({"DeviceID":"<img src=x onerror=alert(1)>","Units":"Yards","ShotNumber":3,"APIversion":"1",)"
      R"("BallData":{"Speed":140.2,"SpinAxis":-3.1,"TotalSpin":2650,"HLA":1.2,"VLA":12.4,"CarryDistance":1e308},)"
      R"("ShotDataOptions":{"ContainsBallData":true,"ContainsClubData":false}})",
      "{\"DeviceID\":\"\xc0\xaf</script>\",\"BallData\":{\"Speed\":99,\"VLA\":NaN}}",
  };
  std::string all;
  for (const auto& shot : shots) {
    running.shot(shot);
    all += shot;
  }
  // Waits for at least the expected length and then compares for equality, so surplus, missing or
  // reordered bytes all fail. The simulator's buffer is read through its own io_context, whose
  // thread fills it.
  std::string received;
  EXPECT_TRUE(test::wait_until([&] {
    received = test::run_on(sim_io, [&] { return ogs.all_received(); });
    return received.size() >= all.size();
  }));
  EXPECT_TRUE(received == all) << received;

  std::string body;
  // The simulator having the bytes does not prove that the record lists the shot yet, so this
  // polls until number 3 appears. A fetch without an answer counts as empty text.
  ASSERT_TRUE(test::wait_until([&] {
    body = test::body_of(fetch(*port, "GET /shots HTTP/1.0\r\n\r\n").value_or(""));
    return body.find(R"("number": 3)") != std::string::npos;
  })) << body;
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(body, ec);  // strict: no comments, no trailing commas, valid UTF-8
  ASSERT_FALSE(ec) << ec.message() << "\n" << body;
  const auto& listed = parsed.at("shots").as_array();
  ASSERT_EQ(listed.size(), 3U);
  // In the order the shots were sent. In the second, only the out-of-range carry becomes null; the
  // other values of that ball are kept, and "Yards" is reported in lower case.
  const boost::json::value expected_balls[] = {
      nullptr,
      boost::json::parse(R"({"speed": 140.2, "vla": 12.4, "hla": 1.2, "spin": 2650, "spinAxis": -3.1, )"
                         R"("carry": null, "units": "yards"})"),
      nullptr,
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // For i = 0 this is index 2, the oldest entry, which is shot 1.
    const auto& shot = listed.at(2 - i).as_object();  // newest first
    SCOPED_TRACE(i);
    // The size is that of the raw message, also for shots that could not be read as JSON.
    EXPECT_EQ(shot.at("bytes").to_number<std::size_t>(), shots[i].size());
    EXPECT_EQ(shot.at("ball"), expected_balls[i]);
  }
}

// The engine's side adds shot n and settles shot n-1 in two steps; readers
// must see consecutive numbers, newest first, at most SHOT_HISTORY of them,
// every one settled but the newest two.
TEST(RepliesEndpointThreads, EveryShotsBodyIsOneConsistentPicture) {
  static StatusRecord& record = test::lasting_record();
  const auto port = start_status_server_with_limits(record, 0, {});
  ASSERT_TRUE(port);
  std::atomic<bool> clients_done{false};
  // Runs until the clients are done and at least 2000 shots were added, so the list keeps changing
  // under the requests. In the first round, settle_shot(0) names a shot that was never added, and
  // its result is ignored. After adding 7 and before settling 6, both are "sent", which is why two
  // unsettled shots are allowed.
  std::thread engine{[&] {
    for (std::uint64_t n = 1; !clients_done || n <= 2000; ++n) {
      record.add_shot({n, std::chrono::system_clock::now(), "GSPro", 100, {}});
      record.settle_shot(n - 1, {ShotOutcome::accepted, 200, "Ball Data received", std::nullopt, std::nullopt});
    }
  }};
  // Captures the number and the outcome. An entry that does not fit, say with another outcome, is
  // skipped rather than reported here; it then shows as a gap in the numbers or as a list that is
  // too short.
  const std::regex entry{
      R"re(\{"number": (\d+), "time": "[0-9T:.-]+Z", "sim": "GSPro", "bytes": 100, "outcome": "(sent|accepted)", )re"};
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&] {
      for (int r = 0; r < 100; ++r) {
        const auto response = fetch(*port, "GET /shots HTTP/1.0\r\n\r\n");
        // No close within fetch's limit counts as bad without a message of its own; the final
        // check on `bad` reports it.
        if (!response) {
          ++bad;
          continue;
        }
        const std::string body = test::body_of(*response);
        std::vector<std::pair<std::uint64_t, std::string>> seen;
        // The iterator points into `body`, which therefore has to be a named string that outlives
        // the loop.
        for (std::sregex_iterator it{body.begin(), body.end(), entry}, end; it != end; ++it) {
          seen.emplace_back(std::stoull((*it)[1]), (*it)[2]);
        }
        // Rebuilding the whole answer from its own body checks the headers, including that no
        // origin is allowed.
        bool ok = *response == product_only_response(body) && seen.size() <= SHOT_HISTORY;
        // Numbers must fall by exactly one, as in 12, 11, 10. Positions 0 and 1 may hold either
        // outcome, and from position 2 on it must be "accepted".
        for (std::size_t i = 0; ok && i < seen.size(); ++i) {
          ok = (i == 0 || seen[i].first + 1 == seen[i - 1].first) && (i < 2 || seen[i].second == "accepted");
        }
        // A list shorter than SHOT_HISTORY is right only while it still reaches back to shot 1. An
        // empty one is fine too, since a request can arrive before the first shot is added.
        if (!ok || (seen.size() < SHOT_HISTORY && !seen.empty() && seen.back().first != 1)) {
          ++bad;
          ADD_FAILURE() << body.substr(0, 300);
        }
      }
    });
  }
  // The clients are joined before the flag is set, so the engine is still adding shots during
  // their last requests. Setting the flag first would let it stop early.
  for (auto& t : clients) {
    t.join();
  }
  clients_done = true;
  engine.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace lofthaven
