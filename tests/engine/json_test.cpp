#include <limits>

#include <gtest/gtest.h>

#include "engine/json.hpp"
#include "engine/status.hpp"

namespace lofthaven {
namespace {

TEST(JsonText, StringsAreEscapedToPureAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {std::string{"nul\0x", 5}, R"("nul\u0000x")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},                  // two-byte UTF-8
      {"\xe2\x9b\xb3\xef\xb8\x8e", R"("\u26f3\ufe0e")"},  // flag + text selector
      {"\xf0\x9f\x8f\x8c", R"("\ud83c\udfcc")"},          // beyond U+FFFF: surrogate pair
      {"bad \xff byte", R"("bad \ufffd byte")"},          // invalid UTF-8 never leaks through
      {"cut \xe2\x9b", R"("cut \ufffd\ufffd")"},          // truncated sequence
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},        // encoded surrogate is invalid
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                  // overlong form
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(JsonText, MembersKeepOrderAndSeparators) {
  JsonObject inner;
  inner.add("b", false).add("n", nullptr);
  JsonObject o;
  o.add("z", 1).add("a", "x").add("nested", inner).add("neg", -5).add("none", std::optional<std::string>{});
  EXPECT_EQ(o.str(), R"({"z": 1, "a": "x", "nested": {"b": false, "n": null}, "neg": -5, "none": null})");
  EXPECT_EQ(JsonObject{}.str(), "{}");
}

TEST(StatusJson, InitialAndFoundRecords) {
  EXPECT_EQ(
      status_json(StatusSnapshot{}),
      R"({"running": true, "sim": null, "simFound": false, "bleConnected": false, "ready": false, "port": null, "shots": 0})");
  StatusSnapshot s;
  s.sim = "OpenGolfSim";
  s.sim_found = true;
  s.ble_connected = true;
  s.ready = true;
  s.port = 3111;
  s.shots = 42;
  EXPECT_EQ(
      status_json(s),
      R"({"running": true, "sim": "OpenGolfSim", "simFound": true, "bleConnected": true, "ready": true, "port": 3111, "shots": 42})");
}

TEST(StatusRecord, RunningNeverChanges) {
  StatusRecord record;
  StatusSnapshot next;
  next.running = false;
  next.shots = 3;
  record.publish(next);
  EXPECT_TRUE(record.snapshot().running);
  EXPECT_EQ(record.snapshot().shots, 3);
}

TEST(JsonText, DistancesToTwoDecimalsInShortestFormAndArrays) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {182.437, "182.44"},
      {194.4, "194.4"},
      {101.0, "101"},
      {-3.207, "-3.21"},
      {-0.004, "0"},
      {0.006, "0.01"},
      {1e300, "1e+300"},
      // The shortest form wherever it lies: fixed unless scientific is shorter,
      // large integers written exactly, and just above a power of two, where
      // the nearest digits of the shortest length do not read back.
      {0.01, "0.01"},
      {-1234567.891, "-1234567.89"},
      {1e16, "1e+16"},
      {-2.5e17, "-2.5e+17"},
      {1e21, "999999999999999868928"},  // its rounding lands one below
      {1e22, "1e+22"},
      {123456789012345680000.0, "123456789012345683968"},
      {1152921504606846976.0, "1152921504606846976"},
      {618970019642690137449562112.0, "6.189700196426902e+26"},
      {9.5367431640625e-07, "0"},
      // Finite, but not once multiplied for rounding: never "inf" in the output.
      {1e307, "null"},
      {-1e307, "null"},
      {std::numeric_limits<double>::max(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonObject{}.add("m", c.in).str(), std::string{R"({"m": )"} + c.out + "}");
  }
  JsonArray list;
  EXPECT_EQ(JsonObject{}.add("a", list).add("n", std::optional<double>{}).str(), R"({"a": [], "n": null})");
  list.add(JsonObject{}.add("x", 1)).add(JsonObject{});
  EXPECT_EQ(JsonObject{}.add("a", list).str(), R"({"a": [{"x": 1}, {}]})");
}

}  // namespace
}  // namespace lofthaven
