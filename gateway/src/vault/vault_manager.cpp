/*
 * Keeps one vault object per principal in a table split into shards, and applies the idle lock
 * each time a vault is requested or the table is swept. The principal's hash picks the shard,
 * whose mutex guards its map and the last_touch of its entries. Of the lookups, handle and
 * unlocked make a missing entry, while the others only read or update one. Because handle leaves
 * the idle clock alone, a caller that unlocks a vault it got there has to call touch, or the next
 * check can find the old time expired and lock the vault again.
 */
#include "gateway/src/vault/vault_manager.hpp"

#include "common/crypto.hpp"

namespace qv::gateway {

namespace {

bool plain_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Long principals keep a readable start; the hash alone tells them apart.
constexpr size_t kReadablePrefix = 64;
constexpr size_t kHashChars = 16;

}  // namespace

VaultManager::VaultManager(std::filesystem::path dir, credentials::VaultOptions options, SteadyNow now)
    : dir_(std::move(dir)), options_(std::move(options)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

VaultManager::~VaultManager() = default;

std::optional<std::filesystem::path> VaultManager::path_for(std::string_view principal) const {
  if (principal.empty()) return std::nullopt;
  bool plain = true;
  for (char c : principal) plain = plain && plain_name_char(c);
  // "ann-1" becomes "ann-1.json", while "a.b" goes on to the hashed form "a_b-<16 hex
  // digits>.json".
  if (plain) return dir_ / (std::string(principal) + ".json");
  // One '_' per character, whatever its UTF-8 length: a continuation byte adds nothing.
  std::string stem;
  for (char c : principal) {
    if (stem.size() >= kReadablePrefix) break;
    if (plain_name_char(c)) {
      stem.push_back(c);
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      // A two-byte "é" (C3 A9) gives one '_': C3 & C0 is C0, so it counts, and A9 & C0 is 80, so
      // it is skipped.
      stem.push_back('_');
    }
  }
  // A plain principal never holds '_', so no hashed name can equal a plain one.
  if (stem.find('_') == std::string::npos) stem.push_back('_');
  // The hash covers the whole principal, so two that share their first 64 characters still get
  // different names.
  return dir_ / (stem + "-" + sha256_hex(principal).substr(0, kHashChars) + ".json");
}

VaultManager::Shard& VaultManager::shard_for(std::string_view principal) {
  return shards_[std::hash<std::string_view>{}(principal) % kShards];
}

VaultManager::Entry& VaultManager::entry_locked(Shard& shard, std::string_view principal, SteadyTime now) {
  auto it = shard.entries.find(principal);
  if (it == shard.entries.end()) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): callers refuse "", the one principal without.
    auto v = std::make_shared<credentials::Vault>(*path_for(principal), options_);
    it = shard.entries.emplace(std::string(principal), Entry{std::move(v), now}).first;
  }
  // The reference outlives later insertions, since a std::map never moves its nodes and no entry
  // is erased.
  return it->second;
}

std::shared_ptr<credentials::Vault> VaultManager::handle(std::string_view principal) {
  if (principal.empty()) return nullptr;
  Shard& shard = shard_for(principal);
  std::lock_guard guard(shard.mutex);
  const SteadyTime now = now_();
  auto it = shard.entries.find(principal);
  if (it != shard.entries.end()) {
    if (idle(it->second, now)) it->second.vault->lock();
    return it->second.vault;
  }
  return entry_locked(shard, principal, now).vault;
}

std::shared_ptr<credentials::Vault> VaultManager::unlocked(std::string_view principal) {
  if (principal.empty()) return nullptr;
  Shard& shard = shard_for(principal);
  std::lock_guard guard(shard.mutex);
  const SteadyTime now = now_();
  auto it = shard.entries.find(principal);
  Entry& entry = it != shard.entries.end() ? it->second : entry_locked(shard, principal, now);
  // Runs before the state is read, so an expired vault is never handed out: last used at 100 s and
  // asked for at 1000 s, it is locked.
  if (idle(entry, now)) entry.vault->lock();
  if (!entry.vault->is_unlocked()) return nullptr;
  entry.last_touch = now;
  return entry.vault;
}

void VaultManager::touch(std::string_view principal) {
  Shard& shard = shard_for(principal);
  std::lock_guard guard(shard.mutex);
  if (auto it = shard.entries.find(principal); it != shard.entries.end()) it->second.last_touch = now_();
}

std::optional<uint64_t> VaultManager::seconds_until_lock(std::string_view principal) {
  Shard& shard = shard_for(principal);
  std::lock_guard guard(shard.mutex);
  auto it = shard.entries.find(principal);
  if (it == shard.entries.end() || !it->second.vault->is_unlocked()) return std::nullopt;
  const auto elapsed = now_() - it->second.last_touch;
  // Keeps the unsigned cast below from seeing a negative duration. The vault may still be unlocked
  // at 0, until a sweep or lookup locks it.
  if (elapsed >= kVaultIdleLimit) return 0;
  return static_cast<uint64_t>(std::chrono::floor<std::chrono::seconds>(kVaultIdleLimit - elapsed).count());
}

std::shared_ptr<credentials::Vault> VaultManager::existing(std::string_view principal) {
  Shard& shard = shard_for(principal);
  std::lock_guard guard(shard.mutex);
  auto it = shard.entries.find(principal);
  return it == shard.entries.end() ? nullptr : it->second.vault;
}

size_t VaultManager::sweep() {
  throttle_.sweep();
  size_t locked = 0;
  for (Shard& shard : shards_) {
    std::lock_guard guard(shard.mutex);
    // Read under the mutex that touch also takes, so no last_touch in this shard is later than
    // this time.
    const SteadyTime now = now_();
    for (auto& [principal, entry] : shard.entries) {
      if (entry.vault->is_unlocked() && idle(entry, now)) {
        entry.vault->lock();
        ++locked;
      }
    }
  }
  return locked;
}

}  // namespace qv::gateway
