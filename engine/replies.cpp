#include "engine/replies.hpp"

// Boost.JSON's compiled part, header-only: this is its one translation unit
// in the program, so it builds the same way for every target without a
// separate library.
#include <boost/json/src.hpp>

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

}  // namespace

std::optional<Reply> interpret_reply(ReplyDialect dialect, std::string_view object) {
  json::error_code ec;
  const json::value v = json::parse(object, ec);
  if (ec || !v.is_object()) {
    return std::nullopt;
  }
  return dialect == ReplyDialect::gspro ? gspro(v) : opengolfsim(v);
}

}  // namespace lofthaven
