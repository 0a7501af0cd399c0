#pragma once
// How the real simulators take what they are sent, for their doubles (the
// loopback simulator and fake_sim). Each parses every read as one message:
// a read holding more or less than one JSON object is refused whole, and a
// shot inside it is lost. GSPro answers a refused read with 501 "Bad format",
// a shot with 200 and then 201 with the player, a keepalive with 201 and
// 202, and a shot while no round is in play with nothing. OpenGolfSim
// answers a read it cannot parse with 400 and echoes an accepted shot back.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json_stream.hpp"

namespace lofthaven::test {

enum class SimulatorKind { gspro, opengolfsim };

// What a simulator made of one read.
struct ReadVerdict {
  std::optional<std::string> accepted;  // the one message the read held, when it was taken
  std::vector<std::string> answers;     // in order; a simulator sends each a moment after the one before
};

// The one JSON object that `read` holds with nothing but white space around
// it, else nothing.
inline std::optional<std::string> one_object(std::string_view read) {
  std::vector<std::string> objects;
  JsonObjectScanner scanner;
  scanner.feed(read, [&](std::string_view object) { objects.emplace_back(object); });
  const auto first = read.find_first_not_of(" \t\r\n");
  const auto last = read.find_last_not_of(" \t\r\n");
  if (objects.size() != 1 || scanner.buffered() != 0 || first == std::string_view::npos ||
      read.substr(first, last + 1 - first) != objects.front()) {
    return std::nullopt;
  }
  return objects.front();
}

inline const std::string GSPRO_RECEIVED = R"({"Code":200,"Message":"Ball Data received"})";
inline const std::string GSPRO_PLAYER =
    R"({"Code":201,"Message":"GSPro Player Information","Player":{"Handed":"RH","Club":"DR"}})";
inline const std::string GSPRO_READY = R"({"Code":202,"Message":"GSPro ready"})";
inline const std::string GSPRO_BAD_FORMAT = R"({"Code":501,"Message":"Bad format"})";
inline const std::string OGS_UNPARSED = R"({"status":400,"error":"Unable to parse payload"})";

inline ReadVerdict judge_read(SimulatorKind kind, std::string_view read, bool round_in_play = true) {
  ReadVerdict verdict;
  verdict.accepted = one_object(read);
  if (kind == SimulatorKind::opengolfsim) {
    verdict.answers = {verdict.accepted ? *verdict.accepted : OGS_UNPARSED};
    return verdict;
  }
  if (!verdict.accepted) {
    verdict.answers = {GSPRO_BAD_FORMAT};
  } else if (verdict.accepted->find(R"("BallData")") == std::string::npos &&
             verdict.accepted->find(R"("IsHeartBeat")") != std::string::npos) {
    verdict.answers = {GSPRO_PLAYER, GSPRO_READY};  // the ready message or a heartbeat
  } else if (round_in_play) {
    verdict.answers = {GSPRO_RECEIVED, GSPRO_PLAYER};
  }
  return verdict;
}

}  // namespace lofthaven::test
