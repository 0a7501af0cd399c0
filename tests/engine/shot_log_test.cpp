// The shot history's texts: times in UTC to the millisecond.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lofthaven
