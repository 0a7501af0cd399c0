// Fuzzes the reply stream scanner: arbitrary bytes with an arbitrary object
// limit, fed whole and in arbitrary pieces. Both must yield the same
// objects; each must be exactly one balanced object within the limit with no
// raw control character inside a string, and what the scanner holds between
// pieces must never pass the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json_stream.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s in: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_object(std::string_view o, std::size_t limit) {
  if (o.size() < 2 || o.front() != '{' || o.back() != '}' || o.size() > limit) {
    fail("not a whole object within the limit", o);
  }
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < o.size(); ++i) {
    const char c = o[i];
    if (in_string) {
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character inside a string", o);
      }
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (depth == 0 || (--depth == 0 && i + 1 != o.size())) {
        fail("more than one object", o);
      }
    }
  }
  if (depth != 0 || in_string) {
    fail("unbalanced object", o);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in{data, size};
  const auto limit = in.ConsumeIntegralInRange<std::size_t>(2, 300);
  std::vector<std::size_t> cuts;
  for (int i = 0; i < 8; ++i) {
    cuts.push_back(in.ConsumeIntegralInRange<std::size_t>(0, 64));
  }
  const std::string stream = in.ConsumeRemainingBytesAsString();

  std::vector<std::string> whole;
  lofthaven::JsonObjectScanner one{limit};
  one.feed(stream, [&](std::string_view o) {
    check_object(o, limit);
    whole.emplace_back(o);
  });
  if (one.buffered() > limit) {
    fail("held more than the limit", stream);
  }

  std::vector<std::string> pieces;
  lofthaven::JsonObjectScanner many{limit};
  const std::string_view rest = stream;
  std::size_t at = 0;
  for (std::size_t k = 0; at < rest.size(); ++k) {
    const std::size_t n = cuts[k % cuts.size()] + 1;
    many.feed(rest.substr(at, n), [&](std::string_view o) { pieces.emplace_back(o); });
    if (many.buffered() > limit) {
      fail("held more than the limit between pieces", stream);
    }
    at += n;
  }
  if (pieces != whole || many.dropped() != one.dropped()) {
    fail("pieces found other objects than the whole", stream);
  }
  return 0;
}
