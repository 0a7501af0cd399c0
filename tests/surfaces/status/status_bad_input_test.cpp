// The status endpoint against misbehaving local clients: each gets the
// server's standard answer or is dropped, the endpoint keeps answering
// normal requests meanwhile, its threads and descriptors stay bounded, and
// nothing is printed.
#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "surfaces/status/status_handler.hpp"
#include "surfaces/status/status_server.hpp"
#include "tests/surfaces/status/endpoint_support.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr std::size_t REQUEST_THREADS = 2;
constexpr std::size_t MAX_CONNECTIONS = 64;

StatusServerLimits test_limits() {
  StatusServerLimits limits;
  limits.header_timeout = 500ms;
  limits.max_request_threads = REQUEST_THREADS;
  limits.max_connections = MAX_CONNECTIONS;
  return limits;
}

std::string standard(std::string_view status_line_rest, std::string_view body) {
  return "HTTP/1.0 " + std::string{status_line_rest} +
         "\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string{body};
}

std::string oversized_header() {
  std::string request = "GET /status HTTP/1.0\r\n";
  for (int i = 0; request.size() < 12000; ++i) {
    request += "X-Filler-" + std::to_string(i) + ": " + std::string(60, 'f') + "\r\n";
  }
  return request + "\r\n";
}

std::string oversized_request_line() { return "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n"; }

const std::string GARBAGE{"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\x00\xff\r\n\r\n", 17};

TEST(StatusEndpointBadInput, GetsTheStandardAnswerAndTheConnectionClosed) {
  static StatusRecord& record = test::lasting_record();
  const auto port = start_status_server_with_limits(record, 0, test_limits());
  ASSERT_TRUE(port);
  const std::string bad_request = standard("400 Bad Request", "400 Bad Request\n");

  const struct Row {
    std::string_view name;
    std::string request;
    std::string response;
  } rows[] = {
      {"oversized request line", oversized_request_line(), standard("414 URI Too Long", "414 URI Too Long\n")},
      {"oversized header block", oversized_header(),
       standard("431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n")},
      {"one oversized header field",
       "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       standard("431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n")},
      {"HTTP/1.1 without Host", "GET /status HTTP/1.1\r\n\r\n", bad_request},
      {"garbage bytes", GARBAGE, bad_request},
      {"no version", "GET /status\r\n\r\n", bad_request},
      {"header line without colon", "GET /status HTTP/1.0\r\nno colon here\r\n\r\n", bad_request},
      {"bare line feeds", "GET /status HTTP/1.0\n\n", bad_request},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(test::fetch(*port, row.request), row.response);
  }
}

TEST(StatusEndpointBadInput, DropsAClientThatNeverFinishesItsHeader) {
  static StatusRecord& record = test::lasting_record();
  const auto port = start_status_server_with_limits(record, 0, test_limits());
  ASSERT_TRUE(port);
  RawConnection slow{*port};
  ASSERT_TRUE(slow.send("GET /status HTTP/1.0\r\nX-Slow: "));
  // Keeps sending a byte now and then, well within any per-read timeout.
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !slow.send("a") || slow.readable_within(50ms);
  }
  ASSERT_TRUE(closed);
  const auto rest = slow.read_to_close(1s);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.bytes, "");  // dropped without an answer
}

// An answer far larger than any socket buffer reaches a client that is slow
// to read it whole; one that takes none of it is cut off at the time limit;
// and neither holds up the one request thread meanwhile.
TEST(StatusEndpointBadInput, WritesALargeAnswerWholeWithinItsTimeLimit) {
  static StatusRecord& record = test::lasting_record();
  for (std::uint64_t n = 1; n <= SHOT_HISTORY; ++n) {
    record.add_shot({n, std::chrono::system_clock::now(), "GSPro", 100, {}});
    record.settle_shot(n, {ShotOutcome::rejected, 501, std::string(100000, 'm'), std::nullopt, std::nullopt});
  }
  StatusServerLimits limits = test_limits();
  limits.max_request_threads = 1;
  limits.answer_timeout = 2s;
  const auto port = start_status_server_with_limits(record, 0, limits);
  ASSERT_TRUE(port);
  const std::string request = "GET /shots HTTP/1.0\r\n\r\n";
  const std::string whole = test::answer_without_network(StatusHandler{record}, request);
  ASSERT_GT(whole.size(), std::size_t{4} << 20);  // past the largest send buffer Linux gives

  RawConnection slow{*port};
  ASSERT_TRUE(slow.send(request));
  RawConnection stuck{*port};
  ASSERT_TRUE(stuck.send(request));
  // The slow client starts reading once the answer has filled every buffer.
  RawConnection::Received received;
  std::thread reader{[&] {
    std::this_thread::sleep_for(300ms);
    received = slow.read_to_close(10s);
  }};
  // While both hold answers unread, others are still answered.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(test::fetch(*port, "GET /status HTTP/1.0\r\n\r\n", 10s), test::ok_response(test::INITIAL_JSON));
  reader.join();
  EXPECT_TRUE(received.closed);
  EXPECT_EQ(received.bytes.size(), whole.size());
  EXPECT_TRUE(received.bytes == whole);

  // Both answers were ready before that of "/status": the stuck one's time is up.
  std::this_thread::sleep_for(limits.answer_timeout + 1500ms);
  const auto cut_off = stuck.read_to_close(10s);
  EXPECT_TRUE(cut_off.closed);
  EXPECT_LT(cut_off.bytes.size(), whole.size());
}

// Normal requests on one thread, all the way through every kind of abuse.
TEST(StatusEndpointBadInput, KeepsAnsweringThroughAbuseWithBoundedThreads) {
  static StatusRecord& record = test::lasting_record();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread{[] {}}.join();  // a sanitizer starts its helper thread on the first thread created
  const auto base_threads = test::thread_count();
  const auto port = start_status_server_with_limits(record, 0, test_limits());
  ASSERT_TRUE(port);

  std::atomic<bool> abuse_over{false};
  std::atomic<bool> flooding{false};
  std::atomic<int> probes{0};
  std::atomic<int> failed{0};
  std::atomic<int> answered_in_flood{0};
  std::vector<std::size_t> thread_samples;          // the endpoint's and ours
  std::vector<std::size_t> busiest_thread_samples;  // the same, during the burst below
  const auto sample_threads = [&](std::size_t burst) {
    (burst == 0 ? thread_samples : busiest_thread_samples).push_back(test::thread_count() - burst);
  };
  std::thread prober{[&] {
    const auto expected = test::ok_response(test::INITIAL_JSON);
    while (!abuse_over) {
      const bool flood_before = flooding;
      const auto answer = test::fetch(*port, "GET /status HTTP/1.0\r\n\r\n", 5s);
      const bool in_flood = flood_before || flooding;
      if (answer == expected) {
        answered_in_flood += in_flood ? 1 : 0;
      } else if (!(in_flood && answer.value_or("").empty())) {
        // A flood of idle connections past the limit may push out a probe
        // that has not sent its request yet (on a busy machine its thread
        // can stall between connect and send); it is dropped without a byte,
        // never answered wrongly. Anything else is a failure.
        ++failed;
      }
      ++probes;
      std::this_thread::sleep_for(5ms);
    }
  }};

  // Slow clients trickling a header that never ends, past the time limit.
  {
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<RawConnection>(*port));
      slow.back()->send("GET / HTTP/1.0\r\n");
    }
    for (int round = 0; round < 10; ++round) {
      for (auto& c : slow) {
        c->send("X: y\r\n");
      }
      sample_threads(0);
      std::this_thread::sleep_for(80ms);
    }
  }
  // A flood of idle connections, far more than the endpoint keeps open.
  {
    const auto base_descriptors = test::open_descriptors();
    std::vector<std::unique_ptr<RawConnection>> idle;
    flooding = true;
    for (int i = 0; i < 300; ++i) {
      idle.push_back(std::make_unique<RawConnection>(*port));
    }
    std::this_thread::sleep_for(300ms);
    flooding = false;
    sample_threads(0);
    // Our 300 client ends, the server's at most MAX_CONNECTIONS, the prober's few.
    EXPECT_LE(test::open_descriptors(), base_descriptors + 300 + MAX_CONNECTIONS + 4);
  }
  // Oversized requests, garbage and resets mid-request, in quick succession.
  for (int i = 0; i < 30; ++i) {
    RawConnection big{*port};
    big.send(i % 2 == 0 ? oversized_header() : oversized_request_line());
    RawConnection garbage{*port};
    garbage.send(GARBAGE);
    RawConnection rude{*port};
    rude.send("GET /status HTTP/1.0\r\nX-Half");
    rude.reset();
    sample_threads(0);
  }
  // Many complete requests at once, more than there are request threads.
  // The burst's own threads all stay alive while their count is subtracted.
  {
    constexpr int senders = 32;
    std::latch started{senders + 1};
    std::latch release{1};
    std::atomic<int> finished{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < senders; ++i) {
      burst.emplace_back([&] {
        started.arrive_and_wait();
        for (int r = 0; r < 20; ++r) {
          if (test::fetch(*port, "GET / HTTP/1.0\r\n\r\n", 5s) != test::ok_response(test::INITIAL_JSON)) {
            ++failed;
          }
        }
        ++finished;
        release.wait();
      });
    }
    started.arrive_and_wait();
    while (finished < senders) {
      sample_threads(senders);
      std::this_thread::sleep_for(1ms);
    }
    release.count_down();
    for (auto& t : burst) {
      t.join();
    }
  }
  std::this_thread::sleep_for(100ms);
  abuse_over = true;
  prober.join();

  EXPECT_GE(probes, 20);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(answered_in_flood, 0) << "no probe was answered while the flood held the connections";
  // Threads: this one and the prober, the listener and the request threads.
  thread_samples.insert(thread_samples.end(), busiest_thread_samples.begin(), busiest_thread_samples.end());
  ASSERT_FALSE(busiest_thread_samples.empty());
  EXPECT_LE(*std::max_element(thread_samples.begin(), thread_samples.end()), base_threads + 1 + 1 + REQUEST_THREADS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace lofthaven
