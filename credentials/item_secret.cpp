#include "credentials/item_secret.hpp"

namespace qv::credentials {

std::string_view item_kind_label(ItemKind kind) {
  switch (kind) {
    case ItemKind::Login: return "Login";
    case ItemKind::SecureNote: return "Secure note";
    case ItemKind::ApiCredential: return "API credential";
    case ItemKind::Card: return "Card";
  }
  return "Login";
}

}  // namespace qv::credentials

namespace qv::json {

namespace {

bool kind_from_text(JsonReader& r, std::string_view s, credentials::ItemKind& out) {
  if (auto v = from_wire<credentials::ItemKind>(s)) {
    out = *v;
    return true;
  }
  return r.fail(fmt::format("unknown variant `{}`, expected one of `login`, `secure-note`, `api-credential`, `card`", s));
}

}  // namespace

bool Codec<credentials::ItemKind>::read(JsonReader& r, credentials::ItemKind& out) {
  switch (r.peek()) {
    case TokenKind::String: {
      std::string_view s;
      if (!r.read_string_view(s)) return false;
      return kind_from_text(r, s, out);
    }
    case TokenKind::Object: {
      if (!r.begin_object()) return false;
      std::string_view key;
      bool more = true;
      if (!r.next_member(key, more)) return false;
      if (!more) return r.fail_syntax("expected value");
      if (!kind_from_text(r, std::string(key), out)) return false;
      if (!r.read_null()) return false;
      if (!r.next_member(key, more)) return false;
      if (more) return r.fail_syntax("expected value");
      return true;
    }
    default:
      return r.fail_syntax("expected value");
  }
}

}  // namespace qv::json
