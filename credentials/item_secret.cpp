/*
 * Turns item kinds into display labels and reads kinds and secret records from JSON. A kind comes
 * as a bare string or a one-key object, and both forms end in the same text lookup, so they accept
 * the same names. Each record table ties JSON names to struct members and stands before the codec
 * macro for its type, because a specialization must be declared before its first use.
 */
#include "credentials/item_secret.hpp"

namespace qv::credentials {

std::string_view item_kind_label(ItemKind kind) {
  switch (kind) {
    case ItemKind::Login:
      return "Login";
    case ItemKind::SecureNote:
      return "Secure note";
    case ItemKind::ApiCredential:
      return "API credential";
    case ItemKind::Card:
      return "Card";
  }
  // Reached only for a value outside the four enumerators, such as one made by a cast.
  return "Login";
}

}  // namespace qv::credentials

namespace qv::json {

namespace {

bool kind_from_text(JsonReader& r, std::string_view s, credentials::ItemKind& out) {
  // `out` is written only on a match, so an unknown name leaves the caller's kind as it was. The
  // names in the message repeat EnumWire's `wire` list and have to change with it.
  if (auto v = from_wire<credentials::ItemKind>(s)) {
    out = *v;
    return true;
  }
  return r.fail(fmt::format(
      "unknown variant `{}`, expected one of `login`, `secure-note`, `api-credential`, `card`", s));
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
      // The kind is stored before the rest of the object is checked: {"card":1} sets Card and then
      // fails at the null.
      if (!kind_from_text(r, std::string(key), out)) return false;
      if (!r.read_null()) return false;
      if (!r.next_member(key, more)) return false;
      // Exactly one member is allowed, so {"card":null,"login":null} ends here.
      if (more) return r.fail_syntax("expected value");
      return true;
    }
    default:
      return r.fail_syntax("expected value");
  }
}

}  // namespace qv::json

template <>
struct qv::json::RecordFields<qv::credentials::CustomField> {
  using T = qv::credentials::CustomField;
  static constexpr std::string_view name = "CustomField";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // The order follows the struct's declaration, which the array form depends on:
  // ["pin","1234",true] gives name, value, hidden.
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("value", &T::value),
                                                 defaulted("hidden", &T::hidden));
};

QV_JSON_RECORD_CODEC(qv::credentials::CustomField)

template <>
struct qv::json::RecordFields<qv::credentials::PasswordHistoryEntry> {
  using T = qv::credentials::PasswordHistoryEntry;
  static constexpr std::string_view name = "PasswordHistoryEntry";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("password", &T::password), required("changedAt", &T::changedAt));
};

QV_JSON_RECORD_CODEC(qv::credentials::PasswordHistoryEntry)

template <>
struct qv::json::RecordFields<qv::credentials::ItemSecret> {
  using T = qv::credentials::ItemSecret;
  static constexpr std::string_view name = "ItemSecret";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      optional("username", &T::username), optional("password", &T::password),
      optional("totpSecret", &T::totpSecret), optional("notes", &T::notes),
      omit_empty("customFields", &T::customFields), omit_empty("passwordHistory", &T::passwordHistory));
};

QV_JSON_RECORD_CODEC(qv::credentials::ItemSecret)
