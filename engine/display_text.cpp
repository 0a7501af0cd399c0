/*
 * Copies text one UTF-8 character at a time, replacing what a single line cannot show, and stops
 * at the character limit.
 */
#include "engine/display_text.hpp"

#include "engine/utf8.hpp"

namespace lofthaven {

std::string one_line(std::string_view text, std::size_t max_characters) {
  std::string result;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Tested only while input remains, so text of exactly the limit gets no ellipsis: with 3,
    // "abc" stays whole and "ab cd" becomes "ab…".
    if (characters == max_characters) {
      while (!result.empty() && result.back() == ' ') {
        result.pop_back();
      }
      return result + "\u2026";
    }
    ++characters;
    const std::size_t len = utf8_length(text, i);
    const auto b = static_cast<unsigned char>(text[i]);
    if (len == 0) {
      result += "\uFFFD";
      ++i;
    } else if (b < 0x20 || b == 0x7F || (b == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      result += ' ';  // C0, DEL, and C1 (U+0080 to U+009F)
      i += len;
    } else {
      result.append(text.substr(i, len));
      i += len;
    }
  }
  return result;
}

}  // namespace lofthaven
