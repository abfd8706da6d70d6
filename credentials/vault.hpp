#pragma once
// One encrypted credentials file and, while it is open, its decrypted payload and user key.
//
// Every change to the payload goes through one write cycle (`mutate`): under the vault's exclusive
// lock, change a copy, re-read the file, reseal, replace the file atomically, and only then swap the
// copy in; a failure leaves memory and file as they were. Changes of the unlock methods rewrite the
// file whole. Both kinds hold the process-wide lock of the vault file across their read-modify-write,
// so no change is lost to a concurrent one, even between two Vault objects of one path.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "credentials/item_secret.hpp"
#include "credentials/scope.hpp"
#include "credentials/vault_crypto.hpp"
#include "credentials/vault_file.hpp"
#include "credentials/vault_item.hpp"

namespace qv::credentials {

inline constexpr std::string_view kVaultLocked = "Vault is locked; call unlock() first";

struct VaultOptions {
  std::shared_ptr<Clock> clock = system_clock();
  // Costs of new password keys (creation, password change, export, format-1 migration); a fresh
  // salt is drawn each time. Tests lower them; files keep whatever costs they were written with.
  KdfParams password_kdf = KdfParams::recommended();
};

// One password to look up in a breached-password range service: its SHA-1 split in two, no password.
struct BreachTarget {
  std::string id;
  std::string name;
  std::string scope;
  std::string prefix;
  std::string suffix;
};

// Item metadata changes; an absent member keeps its field. `folder` given as nullopt clears it.
struct ItemMetadataChange {
  std::optional<std::string> name;
  std::optional<std::optional<std::string>> folder;
  std::optional<std::vector<std::string>> uris;
  std::optional<bool> favorite;
};

struct ImportCounts {
  uint64_t items = 0;
  uint64_t variables = 0;
};

class Vault {
 public:
  // A locked vault for `path`; touches no file.
  explicit Vault(std::filesystem::path path, VaultOptions options = {});
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;
  ~Vault();

  const std::filesystem::path& path() const { return path_; }

  // ---- lifecycle and unlock methods ----

  // Creates the vault file (master password and one recovery code) and leaves the vault unlocked.
  // Returns the recovery code, which is stored nowhere: the caller must show it now. Fails, touching
  // nothing, when anything exists at the path, also when another creator wins the race.
  Result<std::string> init(std::string_view master_password);
  bool exists() const;
  // Whether the file, when there is one, can be what it should (vault_file_damage) and is in a format
  // this build reads: the error naming the damage and what to do about it, the format's
  // (unsupported_vault_format), or the one reading it, when not. No password needed.
  Status check_file() const;
  // Unlocks with the master password; a format-1 file is migrated to format 3 on the way. A failed
  // unlock leaves the earlier state (locked or unlocked) as it was. A damaged file is refused as
  // damaged whatever the password.
  Status unlock(std::string_view master_password);
  // Unlocks with the 32-byte key of a passkey, device-key or recovery-key method.
  Status unlock_with_key(std::string_view method_id, const SecretKey& key);
  Status unlock_with_recovery_code(std::string_view code);
  // Wipes the user key and drops the payload. Never fails.
  void lock();
  bool is_unlocked() const;
  Result<SecretKey> user_key() const;
  Result<std::string> public_key_b64() const;
  Result<std::vector<UnlockMethodInfo>> unlock_methods() const;
  Status change_master_password(std::string_view current, std::string_view replacement);
  // Adds a key-based method (not master-password); returns its id.
  Result<std::string> add_key_unlock_method(UnlockKind kind, std::string label, const SecretKey& key,
                                            std::map<std::string, std::string> params);
  // Adds a recovery-code method; returns the code, shown once.
  Result<std::string> add_recovery_code();
  // Refuses to remove the only method.
  Status remove_unlock_method(std::string_view id);

  // The write cycle. `change` edits a copy of the payload as the file holds it and appends its own
  // audit entry; its error cancels the cycle. Memory changes only after the file was replaced.
  using Change = std::function<Status(Payload&)>;
  Status mutate(const Change& change);

  // ---- items (each change appends one audit entry) ----

  Result<std::string> add_item(const NewItem& item);
  // Adds every item, in order, in one write cycle with one "item.created" entry each: either all of
  // them land or none does. Returns their ids in the same order.
  Result<std::vector<std::string>> add_items(const std::vector<NewItem>& items);
  Result<ItemSecret> item_secret(std::string_view id) const;
  // Keeps the password history (the stored list, newest first, at most 20); the caller's list is ignored.
  Status update_item_secret(std::string_view id, ItemSecret secret);
  Status update_item_metadata(std::string_view id, const ItemMetadataChange& change);
  Status set_item_scope(std::string_view id, const Scope& scope);
  Status delete_item(std::string_view id);
  Result<std::vector<ItemSummary>> list_items(const std::optional<Scope>& scope = std::nullopt) const;
  Result<std::vector<std::pair<Scope, uint64_t>>> list_item_scopes() const;
  // Newest first.
  Result<std::vector<AuditEntry>> audit_log() const;
  Result<HealthReport> health_report() const;
  Result<std::vector<BreachTarget>> breach_scan_targets() const;

  // ---- scoped secrets ----

  // Exactly that scope and name; "Key not found: <name>" otherwise.
  Result<std::string> get_scoped(const Scope& scope, std::string_view name) const;
  Result<std::string> get(std::string_view name) const { return get_scoped(Scope::global(), name); }
  // The scope, then global.
  Result<std::string> resolve(const Scope& scope, std::string_view name) const;
  // Every global secret and every secret of the scope, the scope's value winning.
  Result<std::map<std::string, std::string>> env_for(const Scope& scope) const;
  Result<std::vector<Scope>> list_scopes() const;
  Result<std::vector<std::string>> list_scoped_keys(const Scope& scope) const;
  Status set_scoped(const Scope& scope, std::string_view name, std::string_view value);
  // Succeeds (and is audited) also when nothing was stored under the name.
  Status delete_scoped(const Scope& scope, std::string_view name);

  // ---- shares, export and import ----

  Result<ShareEnvelope> create_share(std::string_view item_id, std::string_view recipient_public_b64,
                                     std::string_view from_user, std::optional<std::string> scenario,
                                     std::optional<std::string> expires_at);
  // Opens the item key and the secret now, so a damaged envelope is refused here and not at first use.
  Result<std::string> accept_share(const ShareEnvelope& envelope);
  Result<VaultExport> export_vault(std::string_view passphrase);
  // All or nothing: every item and secret of the backup lands in one write cycle, or none does.
  // Key-derivation costs beyond 1 GiB, 10 passes or 16 lanes, or a salt outside 16-64 bytes, fail
  // with "unsupported key-derivation parameters" before any derivation.
  Result<ImportCounts> import_vault(const VaultExport& backup, std::string_view passphrase);

 private:
  struct Unlocked {
    Payload payload;
    SecretKey user_key;
  };

  Status finish_unlock(const VaultFile& file, std::string_view method_id, const SecretKey& wrap_key);
  void set_unlocked(Payload payload, SecretKey user_key);
  // Runs `f(const Unlocked&)` under the shared lock; the locked error when there is no state.
  template <class F>
  auto read_unlocked(F&& f) const -> decltype(f(std::declval<const Unlocked&>()));
  // Reads the file, lets `edit` change it, writes it back, all under the file lock.
  Status rewrite_file(const std::function<Status(VaultFile&)>& edit);
  const Clock& clock() const { return *options_.clock; }
  Result<VaultItem> seal_new_item(const NewItem& item, const SecretKey& user_key) const;

  std::filesystem::path path_;
  VaultOptions options_;
  std::shared_ptr<std::mutex> file_lock_;
  mutable std::shared_mutex state_mutex_;
  std::optional<Unlocked> unlocked_;
};

template <class F>
auto Vault::read_unlocked(F&& f) const -> decltype(f(std::declval<const Unlocked&>())) {
  std::shared_lock guard(state_mutex_);
  if (!unlocked_) return fail(std::string(kVaultLocked));
  return f(*unlocked_);
}

}  // namespace qv::credentials
