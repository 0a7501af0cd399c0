// Outside text on one line: what a terminal, a log or a menu is given.
#include <gtest/gtest.h>

#include "engine/display_text.hpp"

namespace lofthaven {
namespace {

// The limit counts characters, not bytes, and the ellipsis comes on top of it: the flag's three
// bytes, a space and "g" make three. Each control character gives its own space, so a CR LF pair
// gives two.
TEST(OneLine, ControlsBecomeSpacesBadBytesBecomeReplacementsAndLongTextIsCut) {
  // Some literals are split because a hex escape would otherwise swallow a following letter such
  // as "b".
  const struct {
    const char* name;
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"plain", "Lofthaven", 40, "Lofthaven"},
      {"escape sequences", "\x1b]2;pwned\x07\x1b[2J", 40, " ]2;pwned  [2J"},
      {"line breaks and tabs", "a\r\nb\tc", 40, "a  b c"},
      {"DEL and C1 controls (CSI as U+009B)",
       "a\x7f"
       "b\xc2\x9b"
       "2Jc\xc2\xa0",
       40, "a b 2Jc\xc2\xa0"},
      {"not UTF-8", "caf\xe9 \xed\xa0\x80", 40, "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut between characters", "\xe2\x9b\xb3 golf", 3, "\xe2\x9b\xb3 g\xe2\x80\xa6"},
      {"no trailing space before the ellipsis", "ab  cd", 3, "ab\xe2\x80\xa6"},
      {"exactly the limit", "abc", 3, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(one_line(c.in, c.max), c.out);
  }
}

}  // namespace
}  // namespace lofthaven
