#pragma once
// Reads the keepalive messages a simulator received, exactly as the bridge
// must write them: any other byte in their place is a fault.

#include <cstddef>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

namespace lofthaven::test {

struct Keepalive {
  long number;
  bool heartbeat;
  std::size_t length;  // bytes, line feed included
};

// The keepalive message at the start of `bytes`: nullopt when `bytes` starts
// with anything else, or with a message that has not arrived whole.
inline std::optional<Keepalive> keepalive_at(std::string_view bytes) {
  static const std::regex message{
      R"(\{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": (\d+), "APIversion": "1", "ShotDataOptions": \{"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": (true|false)\}\}\n)"};
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(bytes.cbegin(), bytes.cend(), m, message, std::regex_constants::match_continuous)) {
    return std::nullopt;
  }
  return Keepalive{std::stol(m[1].str()), m[2] == "true", static_cast<std::size_t>(m.length(0))};
}

}  // namespace lofthaven::test
