/*
 * Compile-time constants, each `inline` so that all source files including this header share one
 * object.
 */
#pragma once
// The product's fixed ports, host and Bluetooth identifiers.

#include <cstdint>
#include <string_view>

namespace lofthaven {

inline constexpr std::uint16_t GSPRO_PORT = 921;
inline constexpr std::uint16_t OGS_PORT = 3111;
inline constexpr std::uint16_t STATUS_HTTP_PORT = 8421;
inline constexpr std::string_view SIM_HOST = "127.0.0.1";

// These three differ only in the last digit of the first group: 7, 8 and 9.
inline constexpr std::string_view SERVICE_UUID = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
inline constexpr std::string_view SHOT_UUID = "12e61728-b41a-436e-a1a4-bf0a6c7ec7bc";
inline constexpr std::string_view STATUS_UUID = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";

}  // namespace lofthaven
