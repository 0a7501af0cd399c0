#pragma once
// Reply objects as GSPro sends them, shared by the reply and tracker tests.
#include <string>

namespace lofthaven::test {

inline const std::string PLAYER_DR =
    R"({"Code":201,"Message":"GSPro Player Information","Player":{"Handed":"RH","Club":"DR"}})";
inline const std::string PLAYER_7I =
    R"({"Code":201,"Message":"GSPro Player Information","Player":{"Handed":"RH","Club":"7I"}})";
inline const std::string RECEIVED = R"({"Code":200,"Message":"Ball Data received"})";
inline const std::string READY = R"({"Code":202,"Message":"GSPro ready"})";
inline const std::string ROUND_ENDED = R"({"Code":203,"Message":"GSPro round ended"})";
inline const std::string BAD_FORMAT = R"({"Code":501,"Message":"Bad format"})";

}  // namespace lofthaven::test
