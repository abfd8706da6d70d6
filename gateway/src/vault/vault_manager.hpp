#pragma once
// One credentials vault per principal for the whole process, each in its own file of one folder, the
// idle lock (900 s without use) and the unlock throttle of the vault API.
//
// Every operation is short and touches no file: a vault object is bound to its path on first use
// and starts locked. Entries are never removed; locking only drops a vault's unlocked state. The
// lock of a shard of the table is taken before a vault's own lock, never the other way round.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure_throttle.hpp"
#include "credentials/vault.hpp"

namespace qv::gateway {

inline constexpr std::chrono::seconds kVaultIdleLimit{900};

class VaultManager {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using SteadyNow = std::function<SteadyTime()>;

  // `now` reads the monotonic clock the idle lock is measured on (tests hand in their own).
  explicit VaultManager(std::filesystem::path dir, credentials::VaultOptions options = {},
                        SteadyNow now = {});
  ~VaultManager();
  VaultManager(const VaultManager&) = delete;
  VaultManager& operator=(const VaultManager&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::chrono::seconds idle_timeout() const { return kVaultIdleLimit; }
  FailureThrottle& throttle() { return throttle_; }

  // The principal's vault file. A principal of ASCII letters, digits and '-' keeps its own name
  // (`<principal>.json`); any other gets its other characters replaced by '_' and a hash of the
  // whole principal appended, so that principals that differ never share a file. None for the empty
  // principal, which names no vault.
  std::optional<std::filesystem::path> path_for(std::string_view principal) const;

  // The principal's vault, made on first use; a vault idle for the limit is locked first (its idle
  // clock is not restarted). Null only for the empty principal.
  std::shared_ptr<credentials::Vault> handle(std::string_view principal);
  // The principal's vault only when it is unlocked (after the idle check of `handle`); restarts its
  // idle clock. Null when locked, when its file does not exist, or for the empty principal.
  std::shared_ptr<credentials::Vault> unlocked(std::string_view principal);
  // Restarts the idle clock of a principal that has an entry; never makes one.
  void touch(std::string_view principal);
  // Whole seconds (rounded down, at least 0) until the idle lock; none without an entry or while the
  // vault is locked.
  std::optional<uint64_t> seconds_until_lock(std::string_view principal);
  // The principal's vault when it already has an entry, else null; never makes one (locking a vault
  // that was never opened has nothing to do).
  std::shared_ptr<credentials::Vault> existing(std::string_view principal);
  // Forgets throttle records older than an hour, then locks every unlocked vault idle for the limit
  // or longer. Answers how many it locked.
  size_t sweep();

 private:
  struct Entry {
    std::shared_ptr<credentials::Vault> vault;
    SteadyTime last_touch;
  };
  struct Shard {
    std::mutex mutex;
    std::map<std::string, Entry, std::less<>> entries;
  };
  static constexpr size_t kShards = 16;

  Shard& shard_for(std::string_view principal);
  bool idle(const Entry& e, SteadyTime now) const { return now - e.last_touch >= kVaultIdleLimit; }
  // The entry of the principal, made when absent; the shard's lock must be held.
  Entry& entry_locked(Shard& shard, std::string_view principal, SteadyTime now);

  std::filesystem::path dir_;
  credentials::VaultOptions options_;
  SteadyNow now_;
  FailureThrottle throttle_;
  std::array<Shard, kShards> shards_;
};

}  // namespace qv::gateway
