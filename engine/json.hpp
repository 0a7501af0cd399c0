#pragma once
// The one JSON text form every message of the bridge uses: members in the
// order they are added, ", " between members, ": " after keys, no other
// spaces, non-ASCII escaped as \uXXXX (surrogate pairs past U+FFFF), so the
// output is pure ASCII and therefore also valid UTF-8.
//
// Plain value type; not thread-safe, use one writer per thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lofthaven {

class JsonArray;

class JsonObject {
 public:
  JsonObject& add(std::string_view key, std::string_view text);
  JsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view{text}); }
  JsonObject& add(std::string_view key, bool value);
  JsonObject& add(std::string_view key, std::int64_t value);
  JsonObject& add(std::string_view key, int value) { return add(key, static_cast<std::int64_t>(value)); }
  JsonObject& add(std::string_view key, std::nullptr_t);
  JsonObject& add(std::string_view key, const JsonObject& nested);
  JsonObject& add(std::string_view key, const std::optional<std::string>& text);
  JsonObject& add(std::string_view key, const std::optional<std::int64_t>& value);
  // A fractional number rounded to two decimals in its shortest form
  // ("182.4", "0", "-3.25"); null when it, or its rounding, is not finite.
  JsonObject& add(std::string_view key, double value);
  JsonObject& add(std::string_view key, const std::optional<double>& value);
  JsonObject& add(std::string_view key, const JsonArray& array);

  // The finished object, braces included.
  [[nodiscard]] std::string str() const { return "{" + body_ + "}"; }

 private:
  void key(std::string_view k);
  std::string body_;
};

// A list of objects in the same form: "[", elements separated by ", ", "]".
class JsonArray {
 public:
  JsonArray& add(const JsonObject& element);
  [[nodiscard]] std::string str() const { return "[" + body_ + "]"; }

 private:
  std::string body_;
};

// Appends `text` as a JSON string literal (quotes included). Invalid UTF-8
// bytes are replaced by U+FFFD so the output is always well formed.
void append_json_string(std::string& out, std::string_view text);

}  // namespace lofthaven
