#include "engine/json_stream.hpp"

namespace lofthaven {

void JsonObjectScanner::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_object) {
  // Where the current object starts in `bytes`; 0 when it began in an
  // earlier part and its head is in buffer_.
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (mode_ == Mode::to_line_end) {
      if (c == '\n') {
        mode_ = Mode::between;
      }
      continue;
    }
    if (mode_ == Mode::between) {
      if (c == '{') {
        mode_ = Mode::object;
        depth_ = 1;
        in_string_ = false;
        escaped_ = false;
        start = i;
      }
      continue;
    }

    bool ended = false;
    if (in_string_) {
      if (static_cast<unsigned char>(c) < 0x20) {
        // Cut off mid-string: give the object up with the rest of its line.
        // What follows on that line is text of the broken message, which
        // must not be read as a reply of its own.
        ++dropped_;
        buffer_.clear();
        mode_ = c == '\n' ? Mode::between : Mode::to_line_end;
        continue;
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
