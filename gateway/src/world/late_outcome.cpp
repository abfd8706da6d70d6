/*
 * Brings the world's entities, missions and tasks in line with rows read again from their tables.
 * Each kind takes the same path: ids_to_read gets the ids from the store's sync, the store reads
 * those rows, rows that must not come back are dropped, and put_records merges the rest into the
 * list. A kind with no store or no ids is skipped; a failed read is logged and leaves that list as
 * it was, while the later kinds still run.
 */
#include "gateway/src/world/late_outcome.hpp"

#include <set>

#include <spdlog/logger.h>

#include "common/digest.hpp"
#include "common/json/record.hpp"
#include "gateway/src/store/entity_deletion_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Puts each stored record in the list: in place of the record with its id, or at the end. A record
// the world changed since its row was last known to hold it (a change on its way to the table) keeps
// that change: its write, after this read, is the newer.
template <class T>
size_t put_records(Guarded<std::vector<T>>& list, const ListSync& sync, std::vector<T> stored) {
  size_t put = 0;
  for (auto& record : stored) {
    const std::string id = record.id;
    // The lookup, the comparison and the replacement share one write of the list, so the position
    // stays right throughout. The 0 or 1 returned adds up to the count of records added or
    // replaced.
    put += list.write_noted_at(id, [&](std::vector<T>& records, ListEdits& edits, size_t at) -> size_t {
      if (at == Guarded<std::vector<T>>::npos) {
        records.push_back(std::move(record));
        return 1;
      }
      if (records[at] == record) return 0;
      // Say the row was last known to hold A and the table now gives B: a world still holding A
      // takes B, while a world holding C keeps C, because the ledger does not hold C's digest.
      if (!sync.ledger.holds(id, digest_text(json::to_json(records[at])))) return 0;
      records[at] = std::move(record);
      edits.changed(at);
      return 1;
    });
  }
  return put;
}

template <class Store>
asio::awaitable<std::optional<std::vector<std::string>>> ids_to_read(Store* store, bool none_left) {
  if (!store) co_return std::nullopt;
  std::vector<std::string> ids = store->sync().rows_to_read_back(none_left);
  if (ids.empty()) co_return std::nullopt;
  co_return ids;
}

void log_unread(const char* what, const Error& error) {
  state_log()->error("the {} rows whose commit's outcome was learned late could not be read back: {}", what,
                     error.joined());
}

}  // namespace

asio::awaitable<void> read_back_unknown_rows(ControlState& world, const WorldServices& services,
                                             bool none_left) {
  // Entities first: a task or a mission of an entity read back finds it in the world.
  if (auto ids = co_await ids_to_read(services.entities.get(), none_left)) {
    // An entity whose deletion is pending can still have its row, and merging that row would put
    // the entity back in the world.
    std::set<std::string> deleting;
    if (services.entity_deletions) {
      if (auto pending = co_await services.entity_deletions->pending())
        deleting.insert(pending->begin(), pending->end());
    }
    auto stored = co_await services.entities->read_rows(std::move(*ids));
    if (!stored) {
      log_unread("entity", stored.error());
    } else {
      std::erase_if(*stored, [&](const Entity& e) { return deleting.contains(e.id); });
      const size_t put = put_records(world.entities, services.entities->sync(), std::move(*stored));
      if (put > 0)
        state_log()->info("entities read back from their table after a late outcome count={}", put);
    }
  }
  // An empty id means the record belongs to no entity, so it is kept. The lookup runs after the
  // entity merge above, so an entity just put back counts as present.
  auto entity_gone = [&world](const std::string& entity_id) {
    if (entity_id.empty()) return false;
    return world.entities.read_at(entity_id, [](const std::vector<Entity>&, size_t at) {
      return at == Guarded<std::vector<Entity>>::npos;
    });
  };
  if (auto ids = co_await ids_to_read(services.missions.get(), none_left)) {
    auto stored = co_await services.missions->read_rows(std::move(*ids));
    if (!stored) {
      log_unread("mission", stored.error());
    } else {
      std::erase_if(*stored, [&](const Mission& m) { return entity_gone(m.entity_id); });
      const size_t put = put_records(world.missions, services.missions->sync(), std::move(*stored));
      if (put > 0)
        state_log()->info("missions read back from their table after a late outcome count={}", put);
    }
  }
  if (auto ids = co_await ids_to_read(services.tasks.get(), none_left)) {
    auto stored = co_await services.tasks->read_rows(std::move(*ids));
    if (!stored) {
      log_unread("task", stored.error());
    } else {
      // A task without an entity id becomes the empty string here and is therefore kept.
      std::erase_if(*stored, [&](const Task& t) { return entity_gone(t.entity_id.value_or("")); });
      const size_t put = put_records(world.tasks, services.tasks->sync(), std::move(*stored));
      if (put > 0) state_log()->info("tasks read back from their table after a late outcome count={}", put);
    }
  }
}

}  // namespace qv::gateway
