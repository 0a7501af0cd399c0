/*
 * Turns shot records and the simulator's state into JSON text. shots_json builds one object per
 * record, in the order given, taking the time from utc_text, the outcome word from outcome_text
 * and the nested reading from ball_json. simulator_json makes a single flat object and shares
 * utc_text, so times look the same in both. No state is kept between calls.
 */
#include "engine/shot_log.hpp"

#include <array>
#include <cstdio>

#include "engine/json.hpp"

namespace lofthaven {

std::string utc_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past, also before 1970, so the time of day is never negative: 1 ms
  // before the epoch gives the previous day at 23:59:59.999.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss clock{ms - day};
  std::array<char, 32> text{};
  // A four-digit year makes 24 characters, well within the 32 of the buffer; a negative return
  // from snprintf gives an empty string below.
  const int n =
      std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                    static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return {text.data(), n > 0 ? static_cast<std::size_t>(n) : 0};
}

const char* outcome_text(ShotOutcome outcome) {
  switch (outcome) {
    case ShotOutcome::accepted:
      return "accepted";
    case ShotOutcome::rejected:
      return "rejected";
    case ShotOutcome::no_reply:
      return "no reply";
    // Leaves the switch for the final return, which also answers for a value outside the
    // enumerators.
    case ShotOutcome::sent:
      break;
  }
  return "sent";
}

namespace {

JsonObject ball_json(const BallReading& ball) {
  JsonObject o;
  // units_text runs only when a unit is present; the explicit optional gives both branches of the
  // conditional one type.
  o.add("speed", ball.speed)
      .add("vla", ball.vla)
      .add("hla", ball.hla)
      .add("spin", ball.spin)
      .add("spinAxis", ball.spin_axis)
      .add("carry", ball.carry)
      .add("units", ball.units ? std::optional<std::string>{units_text(*ball.units)} : std::nullopt);
  return o;
}

}  // namespace

std::string shots_json(const std::vector<ShotRecord>& newest_first) {
  JsonArray shots;
  for (const auto& s : newest_first) {
    JsonObject o;
    o.add("number", static_cast<std::int64_t>(s.number))
        .add("time", std::string_view{utc_text(s.time)})
        .add("sim", std::string_view{s.sim})
        .add("bytes", static_cast<std::int64_t>(s.bytes))
        .add("outcome", outcome_text(s.result.outcome))
        .add("code", s.result.code)
        .add("message", s.result.message)
        .add("carry", s.result.carry_m)
        .add("total", s.result.total_m);
    // A shot without a reading still gets a "ball" key, set to null.
    if (s.ball) {
      o.add("ball", ball_json(*s.ball));
    } else {
      o.add("ball", nullptr);
    }
    shots.add(o);
  }
  JsonObject o;
  o.add("shots", shots);
  return o.str();
}

std::string simulator_json(const SimulatorView& v) {
  JsonObject o;
  // The time is formatted only once a reply has set it; before that an empty optional is passed.
  o.add("sim", v.sim)
      .add("code", v.code)
      .add("message", v.message)
      .add("time", v.time ? std::optional{utc_text(*v.time)} : std::nullopt)
      .add("ready", v.ready)
      .add("roundEnded", v.round_ended)
      .add("handed", v.handed)
      .add("club", v.club);
  return o.str();
}

}  // namespace lofthaven
