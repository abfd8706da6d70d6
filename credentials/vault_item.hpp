#pragma once
// The stored form of a vault item, its opened form inside a backup, its listing view, and the
// records the vault produces besides items: audit entries, the password health report, encrypted
// backups and share envelopes. JSON keys are camelCase; timestamps stay text and are written back as
// read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "credentials/item_secret.hpp"
#include "credentials/scope.hpp"
#include "credentials/vault_crypto.hpp"

namespace qv::credentials {

// An item as the vault payload keeps it: descriptive fields readable while unlocked, the secret
// sealed under the item's own key, which is itself sealed under the vault's user key.
struct VaultItem {
  std::string id;
  ItemKind kind = ItemKind::Login;
  std::string name;
  Scope scope;
  std::optional<std::string> folder;
  std::vector<std::string> uris;
  bool favorite = false;
  std::optional<std::string> sharedFrom;  // fromUser of the share it was accepted from
  Sealed wrappedItemKey;
  Sealed secret;
  std::string createdAt;
  std::string updatedAt;
};

// An item with its secret opened; exists only inside the sealed contents of a backup.
struct PlainItem {
  ItemKind kind = ItemKind::Login;
  std::string name;
  Scope scope;
  std::optional<std::string> folder;
  std::vector<std::string> uris;
  bool favorite = false;
  ItemSecret secret;
  std::string createdAt;
  std::string updatedAt;
};

// What a listing shows of an item; made without opening any key, only ever written.
struct ItemSummary {
  std::string id;
  ItemKind kind = ItemKind::Login;
  std::string name;
  std::string scope;
  std::optional<std::string> folder;  // null when none
  std::vector<std::string> uris;
  bool favorite = false;
  std::optional<std::string> sharedFrom;  // null when none
  std::string updatedAt;
};

ItemSummary summarize(const VaultItem& item);

// One line of the vault's audit log. Never holds a secret, a key or a passphrase.
struct AuditEntry {
  std::string at;
  std::string action;  // "item.created", "secret.set", …
  std::optional<std::string> detail;
};

// One finding of the health report; only ever written.
struct ItemFlag {
  std::string id;
  std::string name;
  std::string scope;
  std::string detail;
};

struct HealthReport {
  uint64_t totalWithPasswords = 0;
  std::vector<ItemFlag> weak;
  std::vector<ItemFlag> reused;
  std::vector<ItemFlag> stale;
  uint8_t score = 100;
};

inline constexpr std::string_view kVaultExportFormat = "quorvessan/vault-export";

// An encrypted backup of a whole vault; opens with its passphrase alone.
struct VaultExport {
  std::string format;
  uint32_t version = 0;
  std::string createdAt;
  uint64_t itemCount = 0;  // informative only
  KdfParams kdf;
  Sealed payload;  // the sealed plain contents
};

// One item handed from one vault to another: its secret still sealed under the item key, and the
// item key sealed to the receiving vault's public key.
struct ShareEnvelope {
  std::string shareId;
  std::optional<std::string> scenario;
  std::string fromUser;
  std::string toPublicKeyB64;
  ItemKind kind = ItemKind::Login;
  std::string name;
  std::vector<std::string> uris;
  SealedBox sealedItemKey;
  Sealed secret;
  std::string createdAt;
  std::optional<std::string> expiresAt;  // RFC 3339, any offset; checked only on acceptance
};

}  // namespace qv::credentials

template <>
struct qv::json::RecordFields<qv::credentials::VaultItem> {
  using T = qv::credentials::VaultItem;
  static constexpr std::string_view name = "VaultItem";
  static constexpr bool array_form = true;
  static constexpr bool array_length_counts_values = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), required("name", &T::name), defaulted("scope", &T::scope),
      optional("folder", &T::folder), omit_empty("uris", &T::uris), defaulted("favorite", &T::favorite),
      optional("sharedFrom", &T::sharedFrom), required("wrappedItemKey", &T::wrappedItemKey),
      required("secret", &T::secret), required("createdAt", &T::createdAt), required("updatedAt", &T::updatedAt));
};

template <>
struct qv::json::RecordFields<qv::credentials::PlainItem> {
  using T = qv::credentials::PlainItem;
  static constexpr std::string_view name = "PlainItem";
  static constexpr bool array_form = true;
  static constexpr bool array_length_counts_values = true;
  static constexpr auto fields = std::make_tuple(
      required("kind", &T::kind), required("name", &T::name), defaulted("scope", &T::scope),
      optional("folder", &T::folder), omit_empty("uris", &T::uris), defaulted("favorite", &T::favorite),
      required("secret", &T::secret), required("createdAt", &T::createdAt), required("updatedAt", &T::updatedAt));
};

template <>
struct qv::json::RecordFields<qv::credentials::ItemSummary> {
  using T = qv::credentials::ItemSummary;
  static constexpr std::string_view name = "ItemSummary";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("kind", &T::kind), required("name", &T::name), required("scope", &T::scope),
      nullable("folder", &T::folder), required("uris", &T::uris), required("favorite", &T::favorite),
      nullable("sharedFrom", &T::sharedFrom), required("updatedAt", &T::updatedAt));
};

template <>
struct qv::json::RecordFields<qv::credentials::AuditEntry> {
  using T = qv::credentials::AuditEntry;
  static constexpr std::string_view name = "AuditEntry";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("at", &T::at), required("action", &T::action), optional("detail", &T::detail));
};

template <>
struct qv::json::RecordFields<qv::credentials::ItemFlag> {
  using T = qv::credentials::ItemFlag;
  static constexpr std::string_view name = "ItemFlag";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                 required("scope", &T::scope), required("detail", &T::detail));
};

template <>
struct qv::json::RecordFields<qv::credentials::HealthReport> {
  using T = qv::credentials::HealthReport;
  static constexpr std::string_view name = "HealthReport";
  static constexpr auto fields =
      std::make_tuple(required("totalWithPasswords", &T::totalWithPasswords), required("weak", &T::weak),
                      required("reused", &T::reused), required("stale", &T::stale), required("score", &T::score));
};

template <>
struct qv::json::RecordFields<qv::credentials::VaultExport> {
  using T = qv::credentials::VaultExport;
  static constexpr std::string_view name = "VaultExport";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("format", &T::format), required("version", &T::version), required("createdAt", &T::createdAt),
      defaulted("itemCount", &T::itemCount), required("kdf", &T::kdf), required("payload", &T::payload));
};

template <>
struct qv::json::RecordFields<qv::credentials::ShareEnvelope> {
  using T = qv::credentials::ShareEnvelope;
  static constexpr std::string_view name = "ShareEnvelope";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("shareId", &T::shareId), optional("scenario", &T::scenario), required("fromUser", &T::fromUser),
      required("toPublicKeyB64", &T::toPublicKeyB64), required("kind", &T::kind), required("name", &T::name),
      omit_empty("uris", &T::uris), required("sealedItemKey", &T::sealedItemKey), required("secret", &T::secret),
      required("createdAt", &T::createdAt), optional("expiresAt", &T::expiresAt));
};
