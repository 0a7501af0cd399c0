#include "engine/json_stream.hpp"

namespace lofthaven {

void JsonObjectScanner::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_object) {
  // Where the current object starts in `bytes`; 0 when it began in an
  // earlier part and its head is in buffer_.
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (mode_ == Mode::between) {
      if (c == '{') {
        mode_ = Mode::object;
        depth_ = 1;
        in_string_ = false;
        escaped_ = false;
        malformed_ = false;
        start = i;
      }
      continue;
    }

    bool ended = false;
    if (in_string_) {
      if (c == '\n') {
        // A line-delimited sender's object cut off mid-string: the next
        // line starts afresh.
        ++dropped_;
        buffer_.clear();
        mode_ = Mode::between;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        // Not valid JSON, but the quotes and braces around it still are:
        // follow them so the object ends where its sender ended it, and
        // give up only this one.
        malformed_ = true;
      }
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        in_string_ = false;
      }
    } else if (c == '"') {
      in_string_ = true;
    } else if (c == '{') {
      ++depth_;
    } else if (c == '}') {
      ended = --depth_ == 0;
    }

    if (mode_ == Mode::skipping) {
      if (ended) {
        mode_ = Mode::between;
      }
      continue;
    }
    const std::size_t length = i - start + 1;
    if (buffer_.size() + length > max_object_) {
      // Too long to be a reply: follow it to its end without keeping it.
      ++dropped_;
      buffer_.clear();
      mode_ = ended ? Mode::between : Mode::skipping;
      continue;
    }
    if (ended && malformed_) {
      ++dropped_;
      buffer_.clear();
      mode_ = Mode::between;
      continue;
    }
    if (ended) {
      mode_ = Mode::between;
      if (buffer_.empty()) {
        on_object(bytes.substr(start, length));
      } else {
        buffer_.append(bytes.substr(start, length));
        on_object(buffer_);
        buffer_.clear();
      }
    }
  }
  if (mode_ == Mode::object) {
    buffer_.append(bytes.substr(start));
  }
}

}  // namespace lofthaven
