#include "engine/replies.hpp"

#include "engine/utf8.hpp"

// Boost.JSON's compiled part, header-only: this is its one translation unit
// in the program, so it builds the same way for every target without a
// separate library.
#include <boost/json/src.hpp>

#include <algorithm>

namespace lofthaven {

namespace json = boost::json;

namespace {

const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) {
    return nullptr;
  }
  return v->as_object().if_contains(key);
}

// A string member, at most MAX_REPLY_TEXT bytes. The parser has checked it
// is UTF-8, so stepping back over continuation bytes finds a character's start.
std::optional<std::string> text(const json::value* v) {
  if (v == nullptr || !v->is_string()) {
    return std::nullopt;
  }
  const std::string_view whole = v->as_string();
  if (whole.size() <= MAX_REPLY_TEXT) {
    return std::string{whole};
  }
  constexpr std::string_view ellipsis = "\u2026";
  std::size_t cut = MAX_REPLY_TEXT - ellipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(whole[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  std::string kept{whole.substr(0, cut)};
  kept += ellipsis;
  return kept;
}

std::optional<double> number(const json::value* v) {
  if (v == nullptr || !v->is_number()) {
    return std::nullopt;
  }
  return v->to_number<double>();
}

std::optional<std::int64_t> whole_number(const json::value* v) {
  if (v == nullptr) {
    return std::nullopt;
  }
  json::error_code ec;
  const auto n = v->to_number<std::int64_t>(ec);  // 200.0 is 200; 200.5 fails
  return ec ? std::nullopt : std::optional{n};
}

std::optional<Reply> gspro(const json::value& v) {
  Reply r;
  r.code = whole_number(member(&v, "Code"));
  if (!r.code) {
    return std::nullopt;
  }
  r.message = text(member(&v, "Message"));
  const std::int64_t code = *r.code;
  if (code == 200) {
    r.kind = Reply::Kind::shot_accepted;
  } else if (code == 201) {
    r.kind = Reply::Kind::player;
    const auto* player = member(&v, "Player");
    r.handed = text(member(player, "Handed"));
    r.club = text(member(player, "Club"));
  } else if (code == 202) {
    r.kind = Reply::Kind::ready;
  } else if (code == 203) {
    r.kind = Reply::Kind::round_ended;
  } else if (code >= 500 && code <= 599) {
    r.kind = Reply::Kind::shot_rejected;
  }
  return r;
}

std::optional<Reply> opengolfsim(const json::value& v) {
  Reply r;
  r.type = text(member(&v, "type"));
  if (!r.type) {
    return std::nullopt;
  }
  if (*r.type == "result") {
    r.kind = Reply::Kind::shot_accepted;
    const auto* result = member(member(&v, "data"), "result");
    r.carry_m = number(member(result, "carry"));
    r.total_m = number(member(result, "total"));
  }
  return r;
}

// The value of the \uXXXX escape at text[i], or -1.
long escape_at(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') {
    return -1;
  }
  long value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = text[k];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// The reply with what cannot be decoded replaced by U+FFFD: bytes that are
// not UTF-8 (a Latin-1 message, say) and \u escapes of half a surrogate
// pair. Simulators write such text now and then; the code and outcome
// around it still count.
std::string decodable(std::string_view object) {
  std::string out;
  out.reserve(object.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < object.size();) {
    const char c = object[i];
    const std::size_t len = utf8_length(object, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (!in_string || c != '\\') {
      in_string = in_string != (c == '"');
      out.append(object.substr(i, len));
      i += len;
      continue;
    }
    const long unit = escape_at(object, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escape_at(object, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(object.substr(i, 12));
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      // Any other escape: itself and the character it escapes.
      out.append(object.substr(i, std::min<std::size_t>(2, object.size() - i)));
      i += 2;
    }
  }
  return out;
}

}  // namespace

std::optional<Reply> interpret_reply(ReplyDialect dialect, std::string_view object) {
  json::error_code ec;
  json::value v = json::parse(object, ec);
  if (ec) {
    ec = {};
    v = json::parse(decodable(object), ec);
  }
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  return dialect == ReplyDialect::gspro ? gspro(v) : opengolfsim(v);
}

}  // namespace lofthaven
