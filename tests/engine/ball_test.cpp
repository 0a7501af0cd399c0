// What the phone measured, read from a shot's bytes for display: every value
// the shot gives within its bounds, and nothing at all for whatever is not a
// shot, however it is malformed.
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/ball.hpp"

namespace lofthaven {

// For readable failures.
void PrintTo(const BallReading& b, std::ostream* out) {
  // Takes the key as well as the value, so that a failed row shows which field differs. The
  // trailing space separates one pair from the next.
  const auto put = [out](const char* key, const std::optional<double>& v) {
    *out << key << '=';
    // Tests whether a value is there, not what it is: a carry of 0 prints as 0, and only a missing
    // one prints as none.
    if (v) {
      *out << *v;
    } else {
      *out << "none";
    }
    *out << ' ';
  };
  // Printed in the order BallReading is initialised below, so a failure can be held against a
  // row's braces position by position.
  put("speed", b.speed);
  put("vla", b.vla);
  put("hla", b.hla);
  put("spin", b.spin);
  put("spinAxis", b.spin_axis);
  put("carry", b.carry);
  *out << "units=" << (b.units ? units_text(*b.units) : "none");
}

namespace {

// Both arguments are spliced in as raw JSON. A unit given as text must therefore bring its own
// quotes, while 1, null or broken text can be passed just as well to spoil that one spot.
std::string shot_with(std::string_view ball_data, std::string_view units = R"("Yards")") {
  return R"({"DeviceID":"Lofthaven","Units":)" + std::string{units} +
         R"(,"ShotNumber":3,"APIversion":"1","BallData":)" + std::string{ball_data} +
         R"(,"ShotDataOptions":{"ContainsBallData":true,"ContainsClubData":false}})";
}

// HLA stands before VLA here, and SpinAxis before TotalSpin, unlike in BallReading; values taken
// by position instead of by name would fail the comparison.
const std::string FULL =
    R"({"Speed":140.2,"SpinAxis":-3.1,"TotalSpin":2650,"HLA":1.2,"VLA":12.4,"CarryDistance":231.5})";
// Filled by position: speed, vla, hla, spin, spin axis, carry, units.
const BallReading FULL_READING{140.2, 12.4, 1.2, 2650, -3.1, 231.5, BallUnits::yards};

// The brackets balance, nested(2) being [[]], so a shot holding them is well-formed JSON and can
// be refused for its depth alone.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// A fault has one of two reaches. A member that is missing, not a number or out of bounds empties
// its own field and leaves the rest; text that does not parse, or has no BallData object, gives no
// reading at all. The bounds themselves are kept: a speed of 250 stays, 250.01 becomes none.
TEST(Ball, ReadsWhatIsThereAndNothingElse) {
  const std::optional<double> none;
  const struct Row {
    std::string_view name;
    std::string shot;
    std::optional<BallReading> reading;
  } rows[] = {
      {"a full shot", shot_with(FULL), FULL_READING},
      {"meters", shot_with(FULL, R"("Meters")"), BallReading{140.2, 12.4, 1.2, 2650, -3.1, 231.5, BallUnits::meters}},
      {"units in any case", shot_with(FULL, R"("mETERS")"),
       BallReading{140.2, 12.4, 1.2, 2650, -3.1, 231.5, BallUnits::meters}},
      {"units unknown", shot_with(FULL, R"("Metres")"), BallReading{140.2, 12.4, 1.2, 2650, -3.1, 231.5, std::nullopt}},
      {"units not text", shot_with(FULL, "1"), BallReading{140.2, 12.4, 1.2, 2650, -3.1, 231.5, std::nullopt}},
      {"units null", shot_with(FULL, "null"), BallReading{140.2, 12.4, 1.2, 2650, -3.1, 231.5, std::nullopt}},
      {"only a speed", shot_with(R"({"Speed":98})"), BallReading{98, none, none, none, none, none, BallUnits::yards}},
      {"empty ball data", shot_with("{}"), BallReading{none, none, none, none, none, none, BallUnits::yards}},
      {"numbers as text",
       shot_with(
           R"({"Speed":"140.2","SpinAxis":-3.1,"TotalSpin":"2650","HLA":true,"VLA":null,"CarryDistance":[231.5]})"),
       BallReading{none, none, none, none, -3.1, none, BallUnits::yards}},
      {"1e308 carry", shot_with(R"({"Speed":140.2,"CarryDistance":1e308})"),
       BallReading{140.2, none, none, none, none, none, BallUnits::yards}},
      {"-1e308 speed", shot_with(R"({"Speed":-1e308,"VLA":12.4})"),
       BallReading{none, 12.4, none, none, none, none, BallUnits::yards}},
      {"negative spin", shot_with(R"({"TotalSpin":-2650,"SpinAxis":-3.1})"),
       BallReading{none, none, none, none, -3.1, none, BallUnits::yards}},
      {"bounds kept",
       shot_with(R"({"Speed":250,"VLA":-90,"HLA":90,"TotalSpin":15000,"SpinAxis":-90,"CarryDistance":0})"),
       BallReading{250, -90, 90, 15000, -90, 0, BallUnits::yards}},
      {"just past them",
       shot_with(R"({"Speed":250.01,"VLA":-90.5,"HLA":91,"TotalSpin":15001,"SpinAxis":90.1,"CarryDistance":-0.1})"),
       BallReading{none, none, none, none, none, none, BallUnits::yards}},
      {"a huge integer", shot_with(R"({"Speed":18446744073709551615,"TotalSpin":-9223372036854775808})"),
       BallReading{none, none, none, none, none, none, BallUnits::yards}},
      {"NaN as a bare word", shot_with(R"({"Speed":NaN})"), std::nullopt},
      {"Infinity as a bare word", shot_with(R"({"CarryDistance":Infinity})"), std::nullopt},
      {"NaN as text", shot_with(R"({"Speed":"NaN","CarryDistance":"Infinity"})"),
       BallReading{none, none, none, none, none, none, BallUnits::yards}},
      {"no ball data", R"({"DeviceID":"Lofthaven","Units":"Yards","ShotNumber":3})", std::nullopt},
      {"ball data not an object", shot_with(R"([140.2,12.4])"), std::nullopt},
      {"ball data null", shot_with("null"), std::nullopt},
      {"not JSON", "<img src=x onerror=alert(1)>", std::nullopt},
      {"empty", "", std::nullopt},
      {"cut short", shot_with(FULL).substr(0, 60), std::nullopt},
      {"trailing bytes", shot_with(FULL) + "}", std::nullopt},
      {"a JSON array", "[" + shot_with(FULL) + "]", std::nullopt},
      {"a JSON string", R"("BallData")", std::nullopt},
      {"deep nesting beside the ball", R"({"Junk":)" + nested(100000) + R"(,"BallData":)" + FULL + "}", std::nullopt},
      {"deep nesting inside the ball", shot_with(R"({"Speed":140.2,"X":)" + nested(100000) + "}"), std::nullopt},
      {"invalid UTF-8 in a string",
       shot_with(FULL,
                 "\"Yar\xff\xfe"
                 "ds\""),
       std::nullopt},
      {"a lone surrogate escaped", shot_with(FULL, R"("\ud800")"), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // An absent reading and a reading with every field empty are not equal here, so "empty ball
    // data" must still yield a reading that carries its units.
    EXPECT_EQ(ball_of(row.shot), row.reading);
  }
}

// A shot is read up to BALL_SHOT_LIMIT bytes and not at all past it.
TEST(Ball, ReadsNoShotLargerThanTheLimit) {
  const std::string shot = shot_with(FULL);
  // Opens a string member and leaves it open; padded_to closes it.
  const std::string padding = R"(,"Pad":")";
  const auto padded_to = [&](std::size_t size) {
    // Drops the shot's closing brace, so that the padding becomes one more member of the same
    // object.
    std::string padded = shot.substr(0, shot.size() - 1) + padding;
    // The 2 is for the quote and brace added last. With a shot of 200 bytes and a size of 300, 199
    // + 8 = 207 bytes are there already, so 91 letters are added. A size too small for the shot
    // and its padding would wrap around, as the subtraction is unsigned.
    padded += std::string(size - padded.size() - 2, 'p');
    return padded + "\"}";
  };
  // Checks the helper first: the two cases below mean something only if the length is exact to the
  // byte.
  EXPECT_EQ(padded_to(BALL_SHOT_LIMIT).size(), BALL_SHOT_LIMIT);
  EXPECT_EQ(ball_of(padded_to(BALL_SHOT_LIMIT)), FULL_READING);
  // One more letter of padding is the only difference from the shot just read, so the size alone
  // decides.
  EXPECT_EQ(ball_of(padded_to(BALL_SHOT_LIMIT + 1)), std::nullopt);
}

}  // namespace
}  // namespace lofthaven
