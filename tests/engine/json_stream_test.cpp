// The reply stream scanner: every row is fed whole, split in two at every
// byte position, and one byte at a time, and must yield the same objects.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/json_stream.hpp"

namespace lofthaven {
namespace {

using namespace std::string_literals;
using Objects = std::vector<std::string>;

// The scanner belongs to the caller, so its state carries over from part to part and dropped() can
// be asked afterwards. Objects are copied into strings that do not depend on the scanner's buffer.
Objects scan(JsonObjectScanner& scanner, const std::vector<std::string_view>& parts) {
  Objects found;
  for (const auto part : parts) {
    scanner.feed(part, [&](std::string_view object) { found.emplace_back(object); });
  }
  return found;
}

// A string member that makes the object exactly `size` bytes long, with
// braces and an escaped quote inside the string to be skipped over.
std::string object_of_size(std::size_t size) {
  // Counting the braces inside this string would end the object early, at the second closing one.
  const std::string head = R"({"s": "{\"}})";
  const std::string tail = R"("})";
  // Head and tail take 14 bytes, so a size of 40 gets 26 letters; a size below 14 would wrap
  // around.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The defaults suit a row that loses nothing and needs no special limit.
struct Row {
  const char* name;
  std::string stream;
  Objects expected;
  std::uint64_t dropped = 0;
  std::size_t limit = JsonObjectScanner::MAX_OBJECT;
};

TEST(JsonObjectScanner, FindsTheSameObjectsHoweverTheStreamIsCut) {
  // A small limit keeps every cut of these rows quick; the default limit
  // has a test of its own below.
  constexpr std::size_t small = 40;
  const std::string at_limit = object_of_size(small);
  const std::string over_limit = object_of_size(small + 1);
  // The garbage row needs the s suffix, since its stream holds a NUL that would otherwise end it.
  // An object still open when the stream stops, as in the last row, is neither reported nor
  // counted as dropped.
  const Row rows[] = {
      {"glued",
       R"({"Code":200,"Message":"Ball Data received"}{"Code":202,"Message":"GSPro ready"})",
       {R"({"Code":200,"Message":"Ball Data received"})", R"({"Code":202,"Message":"GSPro ready"})"}},
      {"line feeds between", "{\"a\": 1}\n{\"b\": 2}\r\n\n  {}\n", {R"({"a": 1})", R"({"b": 2})", "{}"}},
      {"braces and escaped quotes in strings",
       R"({"Message":"} { \" \\"}{"x":"\\\"}\\"})",
       {R"({"Message":"} { \" \\"})", R"({"x":"\\\"}\\"})"}},
      {"nested",
       R"({"type":"result","data":{"result":{"carry":182.4},"club":{"name":"7I"}},"k":[{"a":{}}]})",
       {R"({"type":"result","data":{"result":{"carry":182.4},"club":{"name":"7I"}},"k":[{"a":{}}]})"}},
      {"garbage between", "HTTP}]x\"{\"a\":1}\x00\xff]}garbage{\"b\":2}"s, {R"({"a":1})", R"({"b":2})"}},
      {"object at the limit", at_limit + "{}", {at_limit, "{}"}, 0, small},
      {"oversized object", over_limit + "\n{\"after\":1}", {R"({"after":1})"}, 1, small},
      {"object cut off mid-string by a line feed",
       "{\"type\":\"result\",\"data\":\"ab\n{\"type\":\"ready\"}\n",
       {R"({"type":"ready"})"},
       1},
      {"text after a raw control character in a string is not an object",
       "{\"type\":\"x\t{\"type\":\"result\"}\"}\r\n{\"type\":\"ready\"}\n",
       {R"({"type":"ready"})"},
       1},
      {"raw tab in a glued reply drops that reply alone",
       "{\"Code\":201,\"Message\":\"a\tb\"}{\"Code\":201,\"Player\":{\"Club\":\"7I\"}}{\"Code\":202}{\"Code\":200}",
       {R"({"Code":201,"Player":{"Club":"7I"}})", R"({"Code":202})", R"({"Code":200})"},
       1},
      {"truncated stream", R"({"Code":201}{"Code":202,"Mess)", {R"({"Code":201})"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string_view s = row.stream;
    {
      // A new scanner for each pass, as leftovers and the dropped count would carry into the next.
      JsonObjectScanner scanner{row.limit};
      EXPECT_EQ(scan(scanner, {s}), row.expected);
      EXPECT_EQ(scanner.dropped(), row.dropped);
    }
    // Runs from 0 up to and including the size, so an empty part is fed both first and last.
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      JsonObjectScanner scanner{row.limit};
      const auto found = scan(scanner, {s.substr(0, cut), s.substr(cut)});
      // ASSERT stops at the first bad cut instead of repeating the failure for those after it.
      ASSERT_EQ(found, row.expected) << "cut at " << cut;
      ASSERT_EQ(scanner.dropped(), row.dropped) << "cut at " << cut;
    }
    JsonObjectScanner scanner{row.limit};
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // These views point into the row's own stream, which outlives them.
      bytes.push_back(s.substr(i, 1));
    }
    EXPECT_EQ(scan(scanner, bytes), row.expected);
  }
}

TEST(JsonObjectScanner, KeepsObjectsUpTo64KiB) {
  const std::string at_limit = object_of_size(64 * 1024);
  const std::string over_limit = object_of_size(64 * 1024 + 1);
  JsonObjectScanner scanner;
  // One scanner takes all three, so the last object also shows that it recovers after dropping the
  // one a byte too long.
  EXPECT_EQ(scan(scanner, {at_limit, over_limit, "{}"}), (Objects{at_limit, "{}"}));
  EXPECT_EQ(scanner.dropped(), 1U);
}

TEST(JsonObjectScanner, AHugeObjectNeverGrowsMemoryAndTheNextOneStillArrives) {
  JsonObjectScanner scanner;
  Objects found;
  const auto keep = [&](std::string_view object) { found.emplace_back(object); };
  // This object stays open until the feed after the loop, so every chunk adds to the same one.
  scanner.feed(R"({"huge": [)", keep);
  // The braces in the string must not count towards nesting. At 17 bytes a chunk after the opening
  // 10, the 3855th chunk takes the object past 64 KiB.
  const std::string chunk = R"({"k": "}}}{{{"}, )";
  std::size_t most = 0;
  for (int i = 0; i < 100000; ++i) {  // about 1.8 MB
    scanner.feed(chunk, keep);
    // Measured after every feed, since the final figure alone would hide a peak.
    most = std::max(most, scanner.buffered());
  }
  // Closes the array and the huge object, with a reply glued on to show that the scanner found the
  // true end.
  scanner.feed(R"({}]}{"Code":200})", keep);
  EXPECT_LE(most, JsonObjectScanner::MAX_OBJECT);
  EXPECT_EQ(scanner.buffered(), 0U);
  EXPECT_EQ(found, Objects{R"({"Code":200})"});
  // Dropped objects are counted, not chunks or bytes: the whole of it counts once.
  EXPECT_EQ(scanner.dropped(), 1U);
}

}  // namespace
}  // namespace lofthaven
