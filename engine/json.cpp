#include "engine/json.hpp"

#include <array>
#include <charconv>
#include <cmath>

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
  constexpr std::uint32_t replacement = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1FU, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0FU, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07U, min = 0x10000;
  } else {
    ++i;
    return replacement;
  }
  if (i + len > text.size()) {
    ++i;
    return replacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0U) != 0x80U) {
      ++i;
      return replacement;
    }
    cp = (cp << 6) | (b & 0x3FU);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return replacement;
  }
  i += len;
  return cp;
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
  std::array<char, 32> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), rounded);
  if (ec != std::errc{}) {
    return add(k, nullptr);
  }
  key(k);
  body_.append(text.data(), end);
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
