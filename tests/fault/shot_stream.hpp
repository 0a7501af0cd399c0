#pragma once
// Recognisable shots and a checker of everything one simulator received.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ble.hpp"
#include "tests/support/keepalive.hpp"

namespace lofthaven::fault {

// Shots the checker can recognise: a marker byte (never '{', which starts a
// keepalive line), the shot's index, then random bytes.

inline constexpr char shot_marker = static_cast<char>(0xA5);
inline constexpr std::size_t shot_header = 5;

inline std::vector<Bytes> make_shots(std::size_t n, std::size_t min_size, std::size_t max_size, unsigned seed) {
  std::mt19937 rng{seed};
  std::uniform_int_distribution<std::size_t> size{std::max(min_size, shot_header), max_size};
  std::uniform_int_distribution<int> byte{0, 255};
  std::vector<Bytes> shots;
  shots.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Bytes s(size(rng), '\0');
    for (auto& c : s) {
      c = static_cast<char>(byte(rng));
    }
    s[0] = shot_marker;
    for (std::size_t k = 0; k < 4; ++k) {
      s[1 + k] = static_cast<char>((i >> (8 * k)) & 0xFF);
    }
    shots.push_back(std::move(s));
  }
  return shots;
}

// Walks what one simulator connection received: whole keepalive lines and
// whole shots, nothing else. Shots must come in rising index order, each
// byte-exact and at most once across all connections fed to one checker.
class StreamChecker {
 public:
  explicit StreamChecker(const std::vector<Bytes>& shots) : shots_{shots} {}

  void feed(std::string_view bytes) {
    buf_.append(bytes);
    while (error.empty() && pos_ < buf_.size()) {
      if (!step()) {
        break;
      }
    }
    if (pos_ > 1 << 20) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }

  // The connection ended. Only a connection the bridge gave up may end in
  // the middle of a message.
  void end_of_connection(bool may_be_cut) {
    if (error.empty() && pos_ < buf_.size() && !may_be_cut) {
      error = "connection ended inside a message";
    }
    ++connections;
    buf_.clear();
    pos_ = 0;
  }

  std::vector<std::size_t> shots_seen;
  std::vector<long> keepalive_numbers;
  std::vector<bool> keepalive_is_heartbeat;
  std::vector<std::size_t> keepalive_after_shots;  // shots seen before each keepalive
  std::string error;
  std::size_t connections = 0;

 private:
  bool step() {
    const char first = buf_[pos_];
    if (first == '{') {
      const auto end = buf_.find('\n', pos_);
      if (end == std::string::npos) {
        return false;
      }
      const std::string_view line{buf_.data() + pos_, end + 1 - pos_};
      const auto message = test::keepalive_at(line);
      if (!message) {
        error = "unexpected line: " + std::string{line.substr(0, 80)};
        return false;
      }
      keepalive_numbers.push_back(message->number);
      keepalive_after_shots.push_back(shots_seen.size());
      keepalive_is_heartbeat.push_back(message->heartbeat);
      pos_ = end + 1;
      return true;
    }
    if (first != shot_marker) {
      error = "stray byte at offset " + std::to_string(pos_);
      return false;
    }
    if (buf_.size() - pos_ < shot_header) {
      return false;
    }
    std::size_t index = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      index |= static_cast<std::size_t>(static_cast<unsigned char>(buf_[pos_ + 1 + k])) << (8 * k);
    }
    if (index >= shots_.size() || (!shots_seen.empty() && index <= shots_seen.back())) {
      error = "shot " + std::to_string(index) + " out of order or repeated";
      return false;
    }
    const auto& want = shots_[index];
    if (buf_.size() - pos_ < want.size()) {
      return false;
    }
    if (buf_.compare(pos_, want.size(), want) != 0) {
      error = "shot " + std::to_string(index) + " damaged";
      return false;
    }
    shots_seen.push_back(index);
    pos_ += want.size();
    return true;
  }

  const std::vector<Bytes>& shots_;
  std::string buf_;
  std::size_t pos_ = 0;
};

}  // namespace lofthaven::fault
