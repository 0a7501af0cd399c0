/*
 * Turns the JSON text of one shot into a reading for display. ball_of checks the size, parses, and
 * needs a top-level object that holds a BallData object; failing any of these gives no reading at
 * all. Past that point number_in and units_in judge each value alone, so a bad one empties only
 * its own member.
 */
#include "engine/ball.hpp"

#include <algorithm>
#include <cmath>

// Boost.JSON itself is compiled into the engine once, in replies.cpp.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace lofthaven {

namespace {

namespace json = boost::json;

std::optional<double> number_in(const json::object& data, std::string_view key, BallBounds bounds) {
  const auto* value = data.if_contains(key);
  if (value == nullptr || !value->is_number()) {
    return std::nullopt;  // missing, null, or a string, a boolean, an object
  }
  boost::system::error_code ec;
  const auto number = value->to_number<double>(ec);
  // Both ends are inside the range: a Speed of 250 is kept and 250.1 is dropped, as is a number
  // that overflowed to infinity.
  if (ec || !std::isfinite(number) || number < bounds.low || number > bounds.high) {
    return std::nullopt;
  }
  return number;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so "yard" does not match "yards".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<BallUnits> units_in(const json::object& shot) {
  const auto* value = shot.if_contains("Units");
  if (value == nullptr || !value->is_string()) {
    return std::nullopt;
  }
  const std::string_view text = value->get_string();
  if (equal_ignoring_case(text, "yards")) {
    return BallUnits::yards;
  }
  if (equal_ignoring_case(text, "meters")) {
    return BallUnits::meters;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BallReading> ball_of(std::string_view shot) {
  // Checked before parsing, so an oversized shot costs no parse; exactly BALL_SHOT_LIMIT bytes
  // still passes.
  if (shot.size() > BALL_SHOT_LIMIT) {
    return std::nullopt;
  }
  // The parser's own depth limit ends deep nesting early; a parse error is
  // just a shot with no reading.
  boost::system::error_code ec;
  const json::value parsed = json::parse(shot, ec);
  if (ec || !parsed.is_object()) {
    return std::nullopt;
  }
  const json::object& top = parsed.get_object();
  const auto* ball_data = top.if_contains("BallData");
  if (ball_data == nullptr || !ball_data->is_object()) {
    return std::nullopt;
  }
  const json::object& data = ball_data->get_object();
  // Units sits beside BallData, not inside it, hence `top`. A BallData with no usable value still
  // gives a reading, with its numbers empty.
  return BallReading{
      .speed = number_in(data, "Speed", BALL_BOUNDS.speed),
      .vla = number_in(data, "VLA", BALL_BOUNDS.vla),
      .hla = number_in(data, "HLA", BALL_BOUNDS.hla),
      .spin = number_in(data, "TotalSpin", BALL_BOUNDS.spin),
      .spin_axis = number_in(data, "SpinAxis", BALL_BOUNDS.spin_axis),
      .carry = number_in(data, "CarryDistance", BALL_BOUNDS.carry),
      .units = units_in(top),
  };
}

}  // namespace lofthaven
