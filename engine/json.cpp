#include "engine/json.hpp"

#include "engine/utf8.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lofthaven {
namespace {

void append_u16(std::string& out, std::uint32_t unit) {
  static constexpr std::array<char, 16> HEX_DIGITS{'0', '1', '2', '3', '4', '5', '6', '7',
                                                   '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += HEX_DIGITS[(unit >> shift) & 0xFU];
  }
}

void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    append_u16(out, 0xD800 + (cp >> 10));
    append_u16(out, 0xDC00 + (cp & 0x3FF));
  } else {
    append_u16(out, cp);
  }
}

// Decodes one UTF-8 sequence starting at text[i]; returns the code point and
// advances i. Malformed input yields U+FFFD and consumes one byte.
std::uint32_t decode_utf8(std::string_view text, std::size_t& i) {
  const std::size_t len = utf8_length(text, i);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  const auto lead = static_cast<unsigned char>(text[i]);
  std::uint32_t cp = len == 1 ? std::uint32_t{lead} : lead & (0xFFU >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3FU);
  }
  i += len;
  return cp;
}

// A positive finite number as its shortest decimal digits (no trailing zeros)
// and the power of ten of the first digit.
struct Decimal {
  std::string digits;
  int exponent = 0;
};

// Digits and exponent of printf's "%e" text. Only digits are kept, so the
// locale's decimal mark (and the number of exponent digits) does not matter.
Decimal decimal_of(const char* text) {
  Decimal d;
  const char* p = text;
  for (; *p != '\0' && *p != 'e' && *p != 'E'; ++p) {
    if (*p >= '0' && *p <= '9') {
      d.digits += *p;
    }
  }
  d.exponent = *p != '\0' ? std::atoi(p + 1) : 0;
  return d;
}

// Whether `d` reads back as exactly `value`. Written with no decimal mark
// ("1875e-1"), which strtod reads the same in every locale.
bool reads_back(const Decimal& d, double value) {
  std::array<char, 48> text{};
  const int scale = d.exponent - static_cast<int>(d.digits.size()) + 1;
  std::snprintf(text.data(), text.size(), "%se%d", d.digits.c_str(), scale);
  return std::strtod(text.data(), nullptr) == value;
}

// The next decimal of the same length up from `d` ("1.99" -> "2.00").
Decimal next_up(Decimal d) {
  auto i = d.digits.size();
  while (i > 0 && d.digits[i - 1] == '9') {
    d.digits[--i] = '0';
  }
  if (i == 0) {
    d.digits.insert(d.digits.begin(), '1');
    d.digits.pop_back();
    ++d.exponent;
  } else {
    ++d.digits[i - 1];
  }
  return d;
}

// The shortest digits that read back as `value`, closest to it where two of
// that length do. The correctly rounded candidate of each length is the one,
// except just above a power of two, where the gap below is half the gap
// above and only the next one up may still read back.
Decimal shortest_decimal(double value) {
  std::array<char, 48> text{};
  Decimal d;
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(text.data(), text.size(), "%.*e", precision, value);
    d = decimal_of(text.data());
    if (reads_back(d, value)) {
      break;
    }
    if (const Decimal up = next_up(d); reads_back(up, value)) {
      d = up;
      break;
    }
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
  }
  return d;
}

// A number in its shortest form: fixed notation unless scientific is shorter,
// integers beyond the shortest digits written exactly. This is what
// std::to_chars writes; its floating-point form is missing from the C++
// library of the older Macs the bridge supports.
std::string number_text(double value) {
  // Built by appending only: GCC 12 at -O3 reports a false -Wrestrict on
  // string sums here.
  const std::string_view sign = std::signbit(value) ? "-" : "";
  const Decimal d = shortest_decimal(std::fabs(value));
  const std::string_view digits = d.digits;
  const int n = static_cast<int>(digits.size());
  const int e = d.exponent;

  std::string scientific{sign};
  scientific.append(digits.substr(0, 1));
  if (n > 1) {
    scientific.append(".").append(digits.substr(1));
  }
  scientific.append(e < 0 ? "e-" : "e+");
  const int magnitude = std::abs(e);
  if (magnitude < 10) {
    scientific.append("0");
  }
  scientific.append(std::to_string(magnitude));

  std::string fixed{sign};
  if (e >= n - 1) {
    std::array<char, 48> whole{};
    std::snprintf(whole.data(), whole.size(), "%.0f", std::fabs(value));
    fixed.append(whole.data());
  } else if (e >= 0) {
    const auto point = static_cast<std::size_t>(e) + 1;
    fixed.append(digits.substr(0, point)).append(".").append(digits.substr(point));
  } else {
    fixed.append("0.").append(static_cast<std::size_t>(-e - 1), '0').append(digits);
  }
  return fixed.size() <= scientific.size() ? fixed : scientific;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            append_u16(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
    } else {
      append_code_point(out, decode_utf8(text, i));
    }
  }
  out += '"';
}

void JsonObject::key(std::string_view k) {
  if (!body_.empty()) {
    body_ += ", ";
  }
  append_json_string(body_, k);
  body_ += ": ";
}

JsonObject& JsonObject::add(std::string_view k, std::string_view text) {
  key(k);
  append_json_string(body_, text);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool value) {
  key(k);
  body_ += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::int64_t value) {
  key(k);
  body_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, std::nullptr_t) {
  key(k);
  body_ += "null";
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, const JsonObject& nested) {
  key(k);
  body_ += nested.str();
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, const std::optional<std::string>& text) {
  return text ? add(k, std::string_view{*text}) : add(k, nullptr);
}

JsonObject& JsonObject::add(std::string_view k, const std::optional<std::int64_t>& value) {
  return value ? add(k, *value) : add(k, nullptr);
}

JsonObject& JsonObject::add(std::string_view k, double value) {
  if (!std::isfinite(value)) {
    return add(k, nullptr);
  }
  double rounded = std::round(value * 100.0) / 100.0;
  if (!std::isfinite(rounded)) {
    return add(k, nullptr);  // so large that scaling it for rounding overflowed
  }
  if (rounded == 0.0) {
    rounded = 0.0;  // never "-0"
  }
  key(k);
  body_ += number_text(rounded);
  return *this;
}

JsonObject& JsonObject::add(std::string_view k, const std::optional<double>& value) {
  return value ? add(k, *value) : add(k, nullptr);
}

JsonObject& JsonObject::add(std::string_view k, const JsonArray& array) {
  key(k);
  body_ += array.str();
  return *this;
}

JsonArray& JsonArray::add(const JsonObject& element) {
  if (!body_.empty()) {
    body_ += ", ";
  }
  body_ += element.str();
  return *this;
}

}  // namespace lofthaven
