#pragma once
// Splits a byte stream from a simulator into whole top-level JSON objects.
//
// Simulators send replies glued together ("{...}{...}"), split across reads
// and with or without line feeds between them, so the reader cannot rely on
// reads or lines lining up with objects. The scanner only follows strings,
// escapes and brace depth; it does not validate JSON, which is left to the
// parser that receives each object.
//
// Memory stays bounded whatever arrives: an object longer than the limit is
// skipped to its end without being kept, and bytes outside any object are
// dropped. A raw control character inside a string, which valid JSON never
// has, drops only its own object: the scanner follows its quotes and braces
// to its end, as senders that glue objects together need. A raw line feed
// there is a line-delimited sender's object cut off mid-string; the next
// line starts afresh.
//
// Plain value type, one per connection; not thread-safe. Never throws
// except std::bad_alloc.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lofthaven {

class JsonObjectScanner {
 public:
  static constexpr std::size_t MAX_OBJECT = std::size_t{64} * 1024;

  explicit JsonObjectScanner(std::size_t max_object = MAX_OBJECT) : max_object_{max_object} {}

  // Scans `bytes`, the next part of the stream, and calls `on_object` with
  // each top-level object completed in it, braces included, in stream order.
  // The view is valid only during the call.
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_object);

  // Bytes of an unfinished object held until its end arrives (never more
  // than the limit).
  [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }
  // Objects given up so far, as oversized or malformed.
  [[nodiscard]] std::uint64_t dropped() const { return dropped_; }

 private:
  // skipping: an oversized object, followed to its end.
  enum class Mode : std::uint8_t { between, object, skipping };

  std::size_t max_object_;
  Mode mode_ = Mode::between;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool malformed_ = false;  // a raw control character in one of its strings
  std::string buffer_;
  std::uint64_t dropped_ = 0;
};

}  // namespace lofthaven
