#pragma once
// What a vault item keeps secret, the item's kind, and the inputs of a new item. An `ItemSecret` is
// sealed at rest; in the clear it lives only for one operation (or inside a backup being built), and
// its secret texts are `SecretString`s that wipe themselves.
//
// JSON (camelCase): absent optionals and empty lists are left out; records also read from an array
// of their values in declaration order.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "credentials/scope.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {

enum class ItemKind { Login, SecureNote, ApiCredential, Card };

// "Login", "Secure note", "API credential", "Card".
std::string_view item_kind_label(ItemKind kind);

struct CustomField {
  std::string name;
  SecretString value;
  bool hidden = false;  // shown masked until the user reveals it
};

struct PasswordHistoryEntry {
  SecretString password;
  std::string changedAt;  // kept as text, never parsed
};

struct ItemSecret {
  std::optional<std::string> username;
  std::optional<SecretString> password;
  std::optional<SecretString> totpSecret;  // otpauth URI or bare Base32 secret
  std::optional<SecretString> notes;
  std::vector<CustomField> customFields;
  std::vector<PasswordHistoryEntry> passwordHistory;  // newest first, at most 20
};

// The inputs of a new item; the vault gives it an id, keys and timestamps.
struct NewItem {
  ItemKind kind = ItemKind::Login;
  std::string name;
  Scope scope;
  std::optional<std::string> folder;
  std::vector<std::string> uris;
  bool favorite = false;
  ItemSecret secret;
};

}  // namespace qv::credentials

template <>
struct qv::json::EnumWire<qv::credentials::ItemKind> {
  static constexpr std::string_view type_name = "ItemKind";
  static constexpr std::array<std::string_view, 4> wire{"login", "secure-note", "api-credential", "card"};
  static constexpr std::array<std::string_view, 4> names{"Login", "SecureNote", "ApiCredential", "Card"};
};

// Reads a kind string, or the one-key object form {"card":null}; any other JSON value is the syntax
// error "expected value".
template <>
struct qv::json::Codec<qv::credentials::ItemKind> {
  static void write(JsonWriter& w, qv::credentials::ItemKind v) { w.string(to_wire(v)); }
  static bool read(JsonReader& r, qv::credentials::ItemKind& out);
};

QV_JSON_CODEC(qv::credentials::CustomField);
QV_JSON_CODEC(qv::credentials::PasswordHistoryEntry);
QV_JSON_CODEC(qv::credentials::ItemSecret);
