#pragma once
// The vault file: in plain, what is needed to open it (unlock methods, public key); sealed, the payload
// with everything it holds. Members this build does not know, at the top of the file and of the
// payload, are kept and written back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "credentials/scope.hpp"
#include "credentials/vault_crypto.hpp"
#include "credentials/vault_item.hpp"

namespace qv::credentials {

inline constexpr uint32_t kVaultFormatVersion = 3;
inline constexpr size_t kAuditLogLimit = 500;

enum class UnlockKind { MasterPassword, Passkey, RecoveryKey, DeviceKey };

// One way into the vault: the user key sealed under this method's wrap key.
struct UnlockMethod {
  std::string id;  // "master-password", or a random UUID
  UnlockKind kind = UnlockKind::MasterPassword;
  std::string label;
  Sealed wrapped_user_key;
  std::optional<KdfParams> kdf;  // master password only
  std::map<std::string, std::string> params;
  std::string created_at;
  std::optional<std::string> last_used_at;
};

// The public view of an unlock method: no wrapped key, no KDF parameters.
struct UnlockMethodInfo {
  std::string id;
  UnlockKind kind = UnlockKind::MasterPassword;
  std::string label;
  std::map<std::string, std::string> params;
  std::string createdAt;
  std::optional<std::string> lastUsedAt;

  static UnlockMethodInfo of(const UnlockMethod& method);
};

// The sealed contents of a vault.
struct Payload {
  std::map<std::string, std::string> secrets;  // legacy flat secrets; folded into envs at unlock
  ScopedSecrets envs;
  std::vector<VaultItem> items;
  std::vector<std::string> folders;
  std::vector<AuditEntry> audit;  // oldest first, at most kAuditLogLimit
  Json unknown = Json::object();

  // Appends an audit entry stamped with the clock's time and keeps kAuditLogLimit entries: beyond it
  // the oldest item or secret entry is dropped, a security event (vault.*, unlock-method.*, share.*)
  // only when nothing else is left.
  void record(std::string action, std::optional<std::string> detail, const Clock& clock);
};

struct VaultFile {
  uint32_t version = kVaultFormatVersion;
  std::vector<UnlockMethod> unlock_methods;
  std::string public_key_b64;
  Sealed wrapped_private_key;
  Sealed payload;
  Json unknown = Json::object();
};

// The payload as compact JSON sealed under the user key's payload sub-key.
Result<Sealed> seal_payload(const SecretKey& user_key, const Payload& payload);
// The reverse; a JSON failure is reported under "parse vault payload".
Result<Payload> open_payload(const SecretKey& user_key, const Sealed& sealed);
// The pretty-printed file text.
std::string serialize_vault_file(const VaultFile& file);
// Parses the file text without checking its version.
Result<VaultFile> parse_vault_file(std::string_view text);

}  // namespace qv::credentials

template <>
struct qv::json::EnumWire<qv::credentials::UnlockKind> {
  static constexpr std::string_view type_name = "UnlockKind";
  static constexpr std::array<std::string_view, 4> wire = {"master-password", "passkey", "recovery-key",
                                                           "device-key"};
  static constexpr std::array<std::string_view, 4> names = {"MasterPassword", "Passkey", "RecoveryKey",
                                                            "DeviceKey"};
};

QV_JSON_CODEC(qv::credentials::UnlockMethod);
QV_JSON_CODEC(qv::credentials::UnlockMethodInfo);
QV_JSON_CODEC(qv::credentials::Payload);
QV_JSON_CODEC(qv::credentials::VaultFile);
