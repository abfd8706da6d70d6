#include "gateway/src/world/personal_space.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/async_rwlock.hpp"
#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "gateway/src/mirror/text_util.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

void append_mapped(std::string& out, std::string_view id) {
  for (size_t i = 0; i < id.size();) {
    const char32_t c = mirror::next_code_point(id, i);
    const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    out += keep ? static_cast<char>(c) : '_';
  }
}

// Stable across restarts, distinct per pair: the separator cannot occur in a trimmed id.
std::string pair_suffix(std::string_view workspace_id, std::string_view principal_id) {
  const std::string input = std::string(workspace_id) + '\n' + std::string(principal_id);
  return sha256_hex(input).substr(0, 8);
}

const Entity* find_space(const std::vector<Entity>& list, const std::string& principal,
                         const std::string& workspace) {
  for (const auto& e : list)
    if (is_personal_space_of(e, principal, workspace)) return &e;
  return nullptr;
}

bool id_taken(const std::vector<Entity>& list, const std::string& id) {
  for (const auto& e : list)
    if (e.id == id) return true;
  return false;
}

Entity new_space(const std::string& principal, const std::string& workspace) {
  Entity e;
  e.id = personal_space_id(workspace, principal);
  e.name = "Personal";
  e.description =
      "Your private space — loose thoughts, questions, and anything not yet filed under an entity.";
  e.owner = workspace;
  e.status = "Active";
  e.type = "personal";
  e.dept = "";
  e.file_count = 0;
  e.workspace_id = workspace;
  e.visibility = EntityVisibility::Private;
  e.is_personal = true;
  e.personal_user_id = principal;
  e.readiness.percent = 0;
  e.colour = "#8b5cf6";
  return e;
}

std::string key_of(const void* world, const std::string& workspace, const std::string& principal) {
  return fmt::format("{}\x1f{}\x1f{}", world, workspace, principal);
}

// One lock per (world, workspace, user) for as long as some call holds it.
class PairLocks {
 public:
  std::shared_ptr<AsyncRwLock> lock_for(const void* world, const std::string& workspace,
                                        const std::string& principal) {
    const std::string key = key_of(world, workspace, principal);
    std::lock_guard guard(mutex_);
    for (auto it = locks_.begin(); it != locks_.end();)
      it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[key];
    auto lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<AsyncRwLock>();
      slot = lock;
    }
    return lock;
  }

  // The pair's lock while some call holds it (a creation is under way); none otherwise.
  std::shared_ptr<AsyncRwLock> in_use(const void* world, const std::string& workspace,
                                      const std::string& principal) {
    const std::string key = key_of(world, workspace, principal);
    std::lock_guard guard(mutex_);
    auto it = locks_.find(key);
    return it == locks_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<AsyncRwLock>> locks_;
};

PairLocks& pair_locks() {
  static PairLocks locks;
  return locks;
}

// The version of a world's entities at which a pair's space was last seen there, complete. Every
// signed-in request asks for its caller's space; while the entities have not changed since, the
// answer is the same, and the list is not walked again. Any change to the entities (a space
// removed, another entity added) moves the version, and the next request looks again.
class KnownSpaces {
 public:
  bool known(const std::string& key, unsigned long long version) {
    std::shared_lock guard(mutex_);
    auto it = seen_.find(key);
    return it != seen_.end() && it->second == version;
  }
  void note(std::string key, unsigned long long version) {
    std::unique_lock guard(mutex_);
    // One entry per caller who signed in; a bound keeps a process that meets very many of them
    // from holding every one.
    if (seen_.size() >= kMaxPairs) seen_.clear();
    seen_[std::move(key)] = version;
  }

 private:
  static constexpr size_t kMaxPairs = 4096;
  std::shared_mutex mutex_;  // every signed-in request reads it; only a first sighting writes
  std::unordered_map<std::string, unsigned long long> seen_;
};

KnownSpaces& known_spaces() {
  static KnownSpaces known;
  return known;
}

}  // namespace

std::string personal_space_id(std::string_view workspace_id, std::string_view principal_id) {
  std::string out = "personal_";
  append_mapped(out, workspace_id);
  out += '_';
  append_mapped(out, principal_id);
  return out;
}

bool is_personal_space_of(const Entity& e, std::string_view principal_id, std::string_view workspace_id) {
  return e.is_personal && e.personal_user_id && *e.personal_user_id == principal_id && e.owner &&
         *e.owner == workspace_id;
}

std::optional<std::string> find_personal_space(ControlState& world, std::string_view principal_id,
                                               std::string_view workspace_id) {
  const std::string principal = mirror::trim_text(principal_id);
  const std::string workspace = mirror::trim_text(workspace_id);
  return world.entities.read([&](const std::vector<Entity>& list) -> std::optional<std::string> {
    if (const Entity* e = find_space(list, principal, workspace)) return e->id;
    return std::nullopt;
  });
}

bool personal_space_settled(ControlState& world, std::string_view principal_id,
                            std::string_view workspace_id) {
  const std::string principal = mirror::trim_text(principal_id);
  const std::string workspace = mirror::trim_text(workspace_id);
  if (principal.empty() || workspace.empty()) return true;
  const std::string key = key_of(&world, workspace, principal);
  return world.entities.read_versioned(
      [&](const std::vector<Entity>&, unsigned long long v) { return known_spaces().known(key, v); });
}

asio::awaitable<void> ensure_personal_space(ControlState& world, const WorldServices& services,
                                            std::string principal_id, std::string workspace_id,
                                            const Clock& clock) {
  // The frequent case: the space exists, and nothing in the entities changed since it was seen.
  if (personal_space_settled(world, principal_id, workspace_id)) co_return;
  const std::string principal = mirror::trim_text(principal_id);
  const std::string workspace = mirror::trim_text(workspace_id);
  std::string key = key_of(&world, workspace, principal);
  const auto [exists, version] =
      world.entities.read_versioned([&](const std::vector<Entity>& list, unsigned long long v) {
        return std::pair{find_space(list, principal, workspace) != nullptr, v};
      });
  if (exists) {
    // The space may have just been appended by a call still writing it through and provisioning its
    // beats: wait for that call, so no caller returns before the space is complete.
    if (auto creating = pair_locks().in_use(&world, workspace, principal)) {
      auto done = co_await creating->read();
    }
    known_spaces().note(std::move(key), version);
    co_return;
  }

  // Concurrent first calls for one pair queue here, so each returns only once the space and its
  // heartbeats are in place.
  auto pair_lock = pair_locks().lock_for(&world, workspace, principal);
  auto held = co_await pair_lock->write();

  Entity space = new_space(principal, workspace);
  const std::string suffixed = space.id + "_" + pair_suffix(workspace, principal);
  enum class Outcome { Exists, Appended, NoFreeId };
  // Not shown to other readers until the write below has answered; the space stands whatever it
  // answers (a later pass writes a refused row), as every later call finds it made.
  PendingHold<Entity> made;
  const Outcome outcome = world.entities.write([&](std::vector<Entity>& list) {
    if (find_space(list, principal, workspace)) return Outcome::Exists;
    // The computed id can belong to another pair's space (the "_" mapping is not one-to-one).
    if (id_taken(list, space.id)) {
      if (id_taken(list, suffixed)) return Outcome::NoFreeId;
      space.id = suffixed;
    }
    list.push_back(space);
    made = PendingHold<Entity>::take(world.pending_entities, std::nullopt, space);
    return Outcome::Appended;
  });
  if (outcome == Outcome::Exists) co_return;
  if (outcome == Outcome::NoFreeId) {
    state_log()->warn("personal space not created: its id is taken principal_id={} entity_id={}", principal,
                      suffixed);
    co_return;
  }

  auto synced = co_await sync_entities_to_store(world, services);
  made.release();
  if (!synced) {
    state_log()->warn("failed to persist personal space error={} principal_id={}", synced.error().joined(),
                      principal);
  }

  auto store = services.heartbeats;
  if (!store) co_return;
  auto provisioned = co_await provision_default_heartbeats(store, space, workspace, clock);
  if (!provisioned) {
    state_log()->warn("failed to provision personal space heartbeats error={} principal_id={}",
                      provisioned.error().joined(), principal);
  }
}

}  // namespace qv::gateway
