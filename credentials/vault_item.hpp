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

QV_JSON_CODEC(qv::credentials::VaultItem);
QV_JSON_CODEC(qv::credentials::PlainItem);
QV_JSON_CODEC(qv::credentials::ItemSummary);
QV_JSON_CODEC(qv::credentials::AuditEntry);
QV_JSON_CODEC(qv::credentials::ItemFlag);
QV_JSON_CODEC(qv::credentials::HealthReport);
QV_JSON_CODEC(qv::credentials::VaultExport);
QV_JSON_CODEC(qv::credentials::ShareEnvelope);
