#pragma once
// Text from outside (a simulator's message, a name a device advertises) made
// fit to show on one line of a terminal, a log or a menu. Anyone in radio
// range can advertise a name, so it must not reach a terminal as escape
// sequences that retitle the window, clear the screen or draw lines of
// their own.
//
// Pure function; any thread. Never throws except std::bad_alloc.

#include <cstddef>
#include <string>
#include <string_view>

namespace lofthaven {

// `text` with every control character (C0, DEL and C1) shown as a space and
// every byte that is not UTF-8 as U+FFFD, cut after `max_characters`
// characters (never inside one) and then ended with "…".
[[nodiscard]] std::string one_line(std::string_view text, std::size_t max_characters);

}  // namespace lofthaven
