#pragma once
// The per-principal vault files of one folder (`<principal>.json`), one `Vault` object per principal,
// and the idle lock: a vault not used for 900 seconds counts as locked and is locked on next sight.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "credentials/vault.hpp"

namespace qv::gateway {

inline constexpr std::chrono::seconds kVaultIdleLimit{900};

class VaultManager {
 public:
  VaultManager(std::filesystem::path dir, credentials::VaultOptions options = {});

  const std::filesystem::path& dir() const { return dir_; }
  // The principal's vault object (made on first use; locked until unlocked). Null for a principal
  // that cannot name a file in the folder (empty, ".", "..", or holding "/" or a NUL).
  std::shared_ptr<credentials::Vault> vault(std::string_view principal);
  // The principal's vault only when it is unlocked and was used within the idle limit; an idle vault
  // is locked first. A hit restarts the idle clock. Never fails.
  std::shared_ptr<credentials::Vault> unlocked(std::string_view principal);
  // Records a use of the principal's vault now (after an unlock through the vault API, for example).
  void touch(std::string_view principal);
  // Locks every vault idle for the limit or longer; the periodic sweep calls this.
  void lock_idle();

 private:
  struct Entry {
    std::shared_ptr<credentials::Vault> vault;
    Timestamp last_used;
  };
  bool idle(const Entry& e, Timestamp now) const { return now - e.last_used >= kVaultIdleLimit; }

  std::filesystem::path dir_;
  credentials::VaultOptions options_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace qv::gateway
