#pragma once
// Where the golfer's page is: on the bridge's own endpoint, opened in a
// browser by its address so the page and what it reads share one origin.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/constants.hpp"

namespace lofthaven {

// The page's path on the endpoint; its files are under PAGE_PATH + "/".
inline constexpr std::string_view PAGE_PATH = "/dashboard";

// "http://127.0.0.1:8421/dashboard" for the endpoint on `port`.
[[nodiscard]] inline std::string page_address(std::uint16_t port = STATUS_HTTP_PORT) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string{PAGE_PATH};
}

}  // namespace lofthaven
