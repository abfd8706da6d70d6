#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway {

namespace {

bool usable_file_name(std::string_view principal) {
  return !principal.empty() && principal != "." && principal != ".." &&
         principal.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

VaultManager::VaultManager(std::filesystem::path dir, credentials::VaultOptions options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

std::shared_ptr<credentials::Vault> VaultManager::vault(std::string_view principal) {
  if (!usable_file_name(principal)) return nullptr;
  std::lock_guard guard(mutex_);
  auto it = entries_.find(principal);
  if (it == entries_.end()) {
    auto v = std::make_shared<credentials::Vault>(dir_ / (std::string(principal) + ".json"), options_);
    it = entries_.emplace(std::string(principal), Entry{std::move(v), options_.clock->now()}).first;
  }
  return it->second.vault;
}

std::shared_ptr<credentials::Vault> VaultManager::unlocked(std::string_view principal) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(principal);
  if (it == entries_.end()) return nullptr;
  const Timestamp now = options_.clock->now();
  if (idle(it->second, now)) {
    it->second.vault->lock();
    return nullptr;
  }
  if (!it->second.vault->is_unlocked()) return nullptr;
  it->second.last_used = now;
  return it->second.vault;
}

void VaultManager::touch(std::string_view principal) {
  std::lock_guard guard(mutex_);
  auto it = entries_.find(principal);
  if (it != entries_.end()) it->second.last_used = options_.clock->now();
}

void VaultManager::lock_idle() {
  std::lock_guard guard(mutex_);
  const Timestamp now = options_.clock->now();
  for (auto& [name, entry] : entries_) {
    if (idle(entry, now)) entry.vault->lock();
  }
}

}  // namespace qv::gateway
