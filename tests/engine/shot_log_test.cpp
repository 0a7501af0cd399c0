// The shot history's texts: times in UTC to the millisecond, and "/shots" as
// strict JSON in its one key order whatever the simulator and the phone sent.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "engine/shot_log.hpp"

namespace lofthaven {
namespace {

using namespace std::chrono;

TEST(UtcText, Table) {
  struct Case {
    sys_time<microseconds> at;
    std::string expected;
  };
  const auto date = [](int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / std::chrono::day{d}}; };
  const std::vector<Case> cases{
      {sys_days{} + 0us, "1970-01-01T00:00:00.000Z"},
      {date(2026, 12, 15) + 11h + 41min + 35s + 123ms, "2026-12-15T11:41:35.123Z"},
      {date(2024, 2, 29) + 23h + 59min + 59s + 999999us, "2024-02-29T23:59:59.999Z"},  // cut, never rounded up
      {sys_days{} - 1us, "1969-12-31T23:59:59.999Z"},                                  // before the epoch: still down
      {date(2000, 3, 1) + 5ms, "2000-03-01T00:00:00.005Z"},
      {date(2100, 2, 28) + 24h, "2100-03-01T00:00:00.000Z"},  // 2100 has no 29 February
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utc_text(time_point_cast<system_clock::duration>(c.at)), c.expected) << c.expected;
  }
}

TEST(ShotsJson, KeysInOrderAndOnlyValidJsonWhateverTheTextsAndNumbers) {
  ShotRecord plain;
  plain.number = 1;
  plain.sim = "GSPro";
  plain.bytes = 312;
  plain.result = {ShotOutcome::accepted, 200, "Ball Data received", std::nullopt, std::nullopt};
  plain.ball = BallReading{140.2, 12.4, std::nullopt, 2650, -3.1, 231.5, BallUnits::yards};
  EXPECT_EQ(shots_json({plain}),
            R"({"shots": [{"number": 1, "time": "1970-01-01T00:00:00.000Z", "sim": "GSPro", "bytes": 312, )"
            R"("outcome": "accepted", "code": 200, "message": "Ball Data received", "carry": null, "total": null, )"
            R"("ball": {"speed": 140.2, "vla": 12.4, "hla": null, "spin": 2650, "spinAxis": -3.1, "carry": 231.5, )"
            R"("units": "yards"}}]})");

  // A simulator's message with markup, quotes, control characters and a
  // broken UTF-8 byte; distances too large to round; no reading at all.
  ShotRecord hostile;
  hostile.number = 2;
  hostile.sim = "OpenGolfSim";
  hostile.result = {ShotOutcome::rejected, 501, std::string{"<img src=x onerror=\"a()\">\x01\n\xff"}, 1e308, -1e308};
  ShotRecord waiting;
  waiting.number = 3;
  waiting.ball = BallReading{};
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(shots_json({waiting, hostile}), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto& shots = parsed.at("shots").as_array();
  ASSERT_EQ(shots.size(), 2U);
  EXPECT_EQ(shots[0].at("outcome"), "sent");
  EXPECT_TRUE(shots[0].at("ball").at("units").is_null());
  EXPECT_TRUE(shots[1].at("ball").is_null());
  EXPECT_TRUE(shots[1].at("carry").is_null());
  EXPECT_TRUE(shots[1].at("total").is_null());
  const std::string message{shots[1].at("message").as_string()};
  EXPECT_TRUE(message.starts_with("<img src=x onerror=\"a()\">\x01\n")) << message;
}

}  // namespace
}  // namespace lofthaven
