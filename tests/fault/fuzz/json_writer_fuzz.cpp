// Fuzzes the JSON writer: objects of arbitrary keys and values (any bytes,
// invalid UTF-8 included, nested objects) must come out in the one text form
// the bridge uses and read back, through a strict parser of our own, as
// exactly what went in (invalid UTF-8 bytes each as U+FFFD); numbers must be
// written byte for byte as std::to_chars writes them.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/json.hpp"
#include "engine/status.hpp"

namespace {

struct Member;
using Members = std::vector<Member>;
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct Value {
  std::variant<Null, bool, std::int64_t, std::u32string, Members> v;
};
struct Member {
  std::u32string first;
  Value second;
};
bool operator==(const Value& a, const Value& b);
bool operator==(const Member& a, const Member& b) { return a.first == b.first && a.second == b.second; }
bool operator==(const Value& a, const Value& b) { return a.v == b.v; }

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "%s in: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

// What a string must read back as: its code points, each byte that does not
// start a well-formed UTF-8 sequence replaced by U+FFFD.
std::u32string expected_text(std::string_view raw) {
  std::u32string out;
  for (std::size_t i = 0; i < raw.size();) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    const std::size_t len = b >= 0xF8 ? 0 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    char32_t cp = len == 4 ? b & 0x07U : len == 3 ? b & 0x0FU : b & 0x1FU;
    bool ok = len != 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(raw[i + k]);
      ok = (c & 0xC0U) == 0x80U;
      cp = (cp << 6) | (c & 0x3FU);
    }
    static constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= shortest[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    out += ok ? cp : U'\uFFFD';
    i += ok ? len : 1;
  }
  return out;
}

// Reads exactly the writer's form: ", " and ": " separators, no other
// spaces, pure ASCII, only the escapes the writer uses.
class Parser {
 public:
  explicit Parser(std::string_view text) : t_{text} {}

  Members whole() {
    Members m = object();
    if (p_ != t_.size()) {
      fail("trailing bytes", t_);
    }
    return m;
  }

 private:
  Members object() {
    expect("{");
    Members members;
    if (take("}")) {
      return members;
    }
    for (;;) {
      auto key = string();
      expect(": ");
      members.push_back(Member{std::move(key), value()});
      if (take("}")) {
        return members;
      }
      expect(", ");
    }
  }

  Value value() {
    if (p_ >= t_.size()) {
      fail("value missing", t_);
    }
    const char c = t_[p_];
    if (c == '"') {
      return {string()};
    }
    if (c == '{') {
      return {object()};
    }
    if (take("true")) {
      return {true};
    }
    if (take("false")) {
      return {false};
    }
    if (take("null")) {
      return {Null{}};
    }
    return {integer()};
  }

  std::int64_t integer() {
    const std::size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') {
      ++p_;
    }
    const std::size_t digits = p_;
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') {
      ++p_;
    }
    if (p_ == digits || (t_[digits] == '0' && p_ - digits > 1) || (digits != start && t_[digits] == '0')) {
      fail("malformed integer", t_);
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + p_, v);
    if (ec != std::errc{} || end != t_.data() + p_) {
      fail("integer out of range", t_);
    }
    return v;
  }

  std::u32string string() {
    expect("\"");
    std::u32string out;
    for (;;) {
      if (p_ >= t_.size()) {
        fail("unterminated string", t_);
      }
      const auto c = static_cast<unsigned char>(t_[p_++]);
      if (c == '"') {
        return out;
      }
      if (c != '\\') {
        if (c < 0x20 || c >= 0x7F) {
          fail("raw control or non-ASCII byte", t_);
        }
        out += c;
        continue;
      }
      if (p_ >= t_.size()) {
        fail("dangling backslash", t_);
      }
      switch (t_[p_++]) {
        case '"':
          out += U'"';
          break;
        case '\\':
          out += U'\\';
          break;
        case 'n':
          out += U'\n';
          break;
        case 'r':
          out += U'\r';
          break;
        case 't':
          out += U'\t';
          break;
        case 'b':
          out += U'\b';
          break;
        case 'f':
          out += U'\f';
          break;
        case 'u':
          out += unicode();
          break;
        default:
          fail("unknown escape", t_);
      }
    }
  }

  // After "\u": one code point, from a surrogate pair when beyond U+FFFF.
  char32_t unicode() {
    const char32_t unit = hex4();
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      fail("lone low surrogate", t_);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      expect("\\u");
      const char32_t low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) {
        fail("high surrogate without low", t_);
      }
      return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    // The writer escapes only what must not appear raw.
    const bool has_short_form = unit == '\n' || unit == '\r' || unit == '\t' || unit == '\b' || unit == '\f';
    if ((unit >= 0x20 && unit < 0x7F) || has_short_form) {
      fail("needless escape", t_);
    }
    return unit;
  }

  char32_t hex4() {
    if (p_ + 4 > t_.size()) {
      fail("short escape", t_);
    }
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[p_++];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) {
        fail("bad hex digit", t_);
      }
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  }

  bool take(std::string_view s) {
    if (t_.substr(p_, s.size()) == s) {
      p_ += s.size();
      return true;
    }
    return false;
  }
  void expect(std::string_view s) {
    if (!take(s)) {
      fail("form broken", t_);
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

// Adds fuzzed members to `out` and returns what they must read back as.
Members build(FuzzedDataProvider& in, lofthaven::JsonObject& out, int depth) {
  Members expected;
  const auto count = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
    const std::string key = in.ConsumeRandomLengthString(48);
    auto want_key = expected_text(key);
    switch (in.ConsumeIntegralInRange<int>(0, depth < 3 ? 6 : 5)) {
      case 0: {
        const std::string text = in.ConsumeRandomLengthString(96);
        out.add(key, std::string_view{text});
        expected.push_back(Member{std::move(want_key), Value{expected_text(text)}});
        break;
      }
      case 1: {
        const bool b = in.ConsumeBool();
        out.add(key, b);
        expected.push_back(Member{std::move(want_key), Value{b}});
        break;
      }
      case 2: {
        const auto n = in.ConsumeIntegral<std::int64_t>();
        out.add(key, n);
        expected.push_back(Member{std::move(want_key), Value{n}});
        break;
      }
      case 3:
        out.add(key, nullptr);
        expected.push_back(Member{std::move(want_key), Value{Null{}}});
        break;
      case 4: {
        std::optional<std::string> text;
        if (in.ConsumeBool()) {
          text = in.ConsumeRandomLengthString(32);
        }
        out.add(key, text);
        expected.push_back(Member{std::move(want_key), text ? Value{expected_text(*text)} : Value{Null{}}});
        break;
      }
      case 5: {
        std::optional<std::int64_t> n;
        if (in.ConsumeBool()) {
          n = in.ConsumeIntegral<std::int64_t>();
        }
        out.add(key, n);
        expected.push_back(Member{std::move(want_key), n ? Value{*n} : Value{Null{}}});
        break;
      }
      default: {
        lofthaven::JsonObject nested;
        auto inner = build(in, nested, depth + 1);
        out.add(key, nested);
        expected.push_back(Member{std::move(want_key), Value{std::move(inner)}});
      }
    }
  }
  return expected;
}

// What the writer gave for a number before it formatted numbers itself: the
// rounded value as std::to_chars writes it, which Apple's older C++ library
// lacks. Any difference is a change to what readers of the record see.
std::string number_as_before(double value) {
  if (!std::isfinite(value)) {
    return "null";
  }
  double rounded = std::round(value * 100.0) / 100.0;
  if (!std::isfinite(rounded)) {
    return "null";
  }
  if (rounded == 0.0) {
    rounded = 0.0;
  }
  std::array<char, 32> text{};
  const auto end = std::to_chars(text.data(), text.data() + text.size(), rounded).ptr;
  return {text.data(), end};
}

void check_number(double value) {
  const std::string got = lofthaven::JsonObject{}.add("n", value).str();
  if (got != "{\"n\": " + number_as_before(value) + "}") {
    std::fprintf(stderr, "%.17g written as %s, before as %s\n", value, got.c_str(), number_as_before(value).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in{data, size};
  lofthaven::JsonObject object;
  const Members expected = build(in, object, 0);
  // Numbers: the input's bytes as a double, and as hundredths, the form the
  // bridge's own measurements take.
  std::uint64_t bits = 0;
  std::memcpy(&bits, data + size - std::min<std::size_t>(size, sizeof bits), std::min<std::size_t>(size, sizeof bits));
  double number = 0;
  std::memcpy(&number, &bits, sizeof number);
  check_number(number);
  check_number(static_cast<double>(static_cast<std::int64_t>(bits)) / 100.0);
  check_number(std::ldexp(1.0, static_cast<int>(bits % 2100) - 1074));

  const std::string text = object.str();
  if (!(Parser{text}.whole() == expected)) {
    fail("round trip changed the content", text);
  }

  // The status record's form: the same writer, seven members.
  lofthaven::StatusSnapshot s;
  s.sim = std::string{reinterpret_cast<const char*>(data), size};
  s.shots = static_cast<std::int64_t>(size);
  const auto members = Parser{lofthaven::status_json(s)}.whole();
  if (members.size() != 7 || members[1].second != Value{expected_text(*s.sim)}) {
    fail("status record damaged", lofthaven::status_json(s));
  }
  return 0;
}
