#include "gateway/src/world/write_through.hpp"

#include <mutex>
#include <unordered_set>

#include <boost/asio/thread_pool.hpp>

#include "common/digest.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/state/world_text.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/held_in_rows.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// The changes held for each list's records.
const PendingChanges<Task>& pending_of(const ControlState& world, const Task*) {
  return world.pending_tasks;
}
const PendingChanges<Entity>& pending_of(const ControlState& world, const Entity*) {
  return world.pending_entities;
}
const PendingChanges<Mission>& pending_of(const ControlState& world, const Mission*) {
  return world.pending_missions;
}
RowKind kind_of(const Task*) {
  return RowKind::Task;
}
RowKind kind_of(const Entity*) {
  return RowKind::Entity;
}
RowKind kind_of(const Mission*) {
  return RowKind::Mission;
}

// A row composed from `record` while a change of it is held: noted, with the digest the ledger files
// the row under when `with_digest`.
template <class T>
void note_taking(RowTakings& takings, const ControlState& world, const T& record, bool with_digest) {
  std::function<uint64_t()> digest;
  if (with_digest) digest = [&record] { return digest_text(json::to_json(record)); };
  takings.note(pending_of(world, &record), record, digest);
}

// What one look over a list of the world found.
struct ListScan {
  std::vector<RowRef> changed;        // records whose rows do not hold them
  std::unordered_set<uint64_t> seen;  // the keys of the ids seen, when the table is pruned
  bool whole = true;  // false: the list was reshaped under the look, which may have missed records
};

// Reads the list one record at a time, digesting each record's compact JSON and asking the ledger
// whether its row holds it. The list's digest, the snapshot's for this collection, is left with the
// world under `version` (the list's before the look), so the snapshot step need not read it again.
template <class T>
ListScan scan_list(const ControlState& world, const Guarded<std::vector<T>>& list, unsigned long long version,
                   const RowLedger& ledger, bool keep_seen) {
  ListScan scan;
  std::string text;
  size_t position = 0;
  ListDigest digest;
  scan.whole = visit_rows(list, [&](const T& record) {
    text.clear();
    json::JsonWriter writer(text);
    json::write(writer, record);
    digest.add(text);
    if (!ledger.holds(record.id, digest_text(text))) scan.changed.push_back({record.id, position});
    if (keep_seen) scan.seen.insert(RowLedger::key_of(record.id));
    ++position;
  });
  if (scan.whole) world.remember_digest(version, digest.value());
  return scan;
}

// The record `ref` names as the list holds it now: at the position the pass saw it when it is still
// there, else the last record with its id; none when it is gone. What the row takes of the changes
// held for it is noted under the list's lock, so that a take-back after it knows.
template <class T>
std::optional<T> current_record(const ControlState& world, const Guarded<std::vector<T>>& list,
                                const RowRef& ref, RowTakings& takings) {
  return list.read([&](const std::vector<T>& records) -> std::optional<T> {
    const T* found = nullptr;
    if (ref.position < records.size() && records[ref.position].id == ref.id) {
      found = &records[ref.position];
    } else {
      for (auto r = records.rbegin(); r != records.rend() && !found; ++r) {
        if (r->id == ref.id) found = &*r;
      }
    }
    if (!found) return std::nullopt;
    note_taking(takings, world, *found, true);
    return *found;
  });
}

template <class T>
bool holds_id(const Guarded<std::vector<T>>& list, const std::string& id) {
  return list.read([&](const std::vector<T>& records) {
    for (const auto& r : records) {
      if (r.id == id) return true;
    }
    return false;
  });
}

// One pass of a list over its store: see write_through.hpp. `kPrune`: rows of records gone from the
// list are deleted.
template <bool kPrune, class T, class Store>
asio::awaitable<Status> sync_list(const ControlState& world, const Guarded<std::vector<T>>& list,
                                  Store& store, PassRounds rounds) {
  ListSync& sync = store.sync();
  const int looks = rounds == PassRounds::One ? 1 : 4;
  Status outcome;
  for (int look = 0; look < looks; ++look) {
    const CleanMark before{list.version(), sync.ledger.generation()};
    if (sync.clean.copy() == std::optional<CleanMark>(before)) co_return outcome;

    std::function<Result<ListScan>()> scan_job = [&world, &list, &sync, &before]() -> Result<ListScan> {
      return scan_list(world, list, before.version, sync.ledger, kPrune);
    };
    // Reading a large list is slow enough to keep off the coroutine threads.
    Result<ListScan> scan = co_await run_blocking_or_inline(world.file_pool.load(), std::move(scan_job));
    if (!scan) co_return fail(std::move(scan.error()));

    Status written;
    if (!scan->changed.empty()) {
      RowTakings takings;
      std::function<std::optional<T>(const RowRef&)> current = [&world, &list, &takings](const RowRef& ref) {
        return current_record(world, list, ref, takings);
      };
      written = co_await store.write_rows(std::move(scan->changed), std::move(current));
      takings.settle(static_cast<bool>(written), [&sync](const std::string& id, uint64_t digest) {
        return sync.ledger.holds(id, digest);
      });
    }
    Status pruned;
    if constexpr (kPrune) {
      if (scan->whole && sync.ledger.knows_beyond(scan->seen)) {
        std::function<bool(const std::string&)> in_world = [&list](const std::string& id) {
          return holds_id(list, id);
        };
        pruned = co_await store.prune(std::move(scan->seen), std::move(in_world));
      }
    }
    outcome = !written ? written : pruned;
    if (outcome && scan->whole) sync.clean.write([&](auto& mark) { mark = before; });
    if (!outcome) co_return outcome;
    // Settled when nothing was written to the list during the look; else another look catches what
    // changed after it passed.
    if (scan->whole && list.version() == before.version) co_return outcome;
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<void> persist_task_row(const ControlState& world, const WorldServices& services,
                                       const Task& task) {
  (void)co_await persist_current_task_row(world, services, task);
}

asio::awaitable<Status> persist_current_task_row(const ControlState& world, const WorldServices& services,
                                                 const Task& changed) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  // Asked inside the database's job, in the order the writes run.
  RowTakings takings;
  std::function<std::optional<Task>()> latest = [&world, &changed, &takings]() -> std::optional<Task> {
    return world.tasks.read_at(changed.id, [&](const std::vector<Task>& tasks, size_t at) {
      // Deleted meanwhile (with its entity, say): writing the caller's copy would bring the row back.
      if (at == Guarded<std::vector<Task>>::npos) return std::optional<Task>();
      note_taking(takings, world, tasks[at], false);
      return std::optional<Task>(tasks[at]);
    });
  };
  auto s = co_await store->upsert_latest(std::move(latest));
  takings.settle(static_cast<bool>(s));
  if (!s) {
    state_log()->warn("task write-through failed; periodic sync will retry task_id={} error={}", changed.id,
                      s.error().joined());
  }
  co_return s;
}

asio::awaitable<Status> persist_current_entity_row(const ControlState& world, const WorldServices& services,
                                                   const Entity& changed) {
  auto store = services.entities;
  if (!store) co_return Status{};
  RowTakings takings;
  std::function<std::optional<Entity>()> latest = [&world, &changed, &takings]() -> std::optional<Entity> {
    return world.entities.read_at(changed.id, [&](const std::vector<Entity>& entities, size_t at) {
      // Deleted meanwhile: writing the caller's copy would bring the row back.
      if (at == Guarded<std::vector<Entity>>::npos) return std::optional<Entity>();
      note_taking(takings, world, entities[at], false);
      return std::optional<Entity>(entities[at]);
    });
  };
  auto s = co_await store->upsert_latest(std::move(latest));
  takings.settle(static_cast<bool>(s));
  if (!s) {
    state_log()->warn("entity write-through failed; periodic sync will retry entity_id={} error={}",
                      changed.id, s.error().joined());
  }
  co_return s;
}

asio::awaitable<Status> persist_mission_with_tasks(const ControlState& world, const WorldServices& services,
                                                   const Mission& changed,
                                                   std::vector<std::string> task_ids) {
  auto missions = services.missions;
  auto tasks = services.tasks;
  RowTakings takings;
  const Mission latest = world.missions.read([&](const std::vector<Mission>& list) {
    for (const auto& m : list) {
      if (m.id != changed.id) continue;
      note_taking(takings, world, m, false);
      return m;
    }
    return changed;
  });
  auto task_now = [&world, &takings](const std::string& id) -> std::optional<Task> {
    return world.tasks.read([&](const std::vector<Task>& list) -> std::optional<Task> {
      for (auto t = list.rbegin(); t != list.rend(); ++t) {
        if (t->id != id) continue;
        note_taking(takings, world, *t, false);
        return *t;
      }
      return std::nullopt;
    });
  };
  Status outcome;
  if (!missions || !tasks || missions->database() != tasks->database()) {
    if (missions) outcome = co_await missions->upsert(latest);
    for (const auto& id : task_ids) {
      if (!outcome || !tasks) break;
      std::function<std::optional<Task>()> one = [&task_now, &id] { return task_now(id); };
      outcome = co_await tasks->upsert_latest(std::move(one));
    }
  } else {
    std::vector<std::function<std::optional<Task>()>> latest_tasks;
    for (const auto& id : task_ids) latest_tasks.push_back([&task_now, &id] { return task_now(id); });
    std::vector<std::unique_ptr<TaskRowWrite>> rows =
        co_await tasks->prepare_latest_rows(std::move(latest_tasks));
    std::function<Status(memory::DbConnection&)> with_tasks = [&rows](memory::DbConnection& c) -> Status {
      for (auto& row : rows) {
        if (Status s = row->run(c); !s) return s;
      }
      return {};
    };
    outcome = co_await missions->upsert_with(latest, std::move(with_tasks));
    for (auto& row : rows) {
      if (Status s = row->settle(outcome); !s && outcome) outcome = s;
    }
  }
  takings.settle(static_cast<bool>(outcome));
  if (!outcome) {
    state_log()->warn("mission write-through failed mission_id={} tasks={} error={}", changed.id,
                      task_ids.size(), outcome.error().joined());
  }
  co_return outcome;
}

asio::awaitable<Status> remove_entity_row(const WorldServices& services, std::string entity_id) {
  auto store = services.entities;
  if (!store) co_return Status{};
  co_return co_await store->remove(std::move(entity_id));
}

asio::awaitable<void> persist_mission(const WorldServices& services, const Mission& mission) {
  auto store = services.missions;
  if (!store) co_return;
  auto s = co_await store->upsert(mission);
  if (!s) {
    state_log()->warn("mission write-through failed; periodic sync will retry mission_id={} error={}",
                      mission.id, s.error().joined());
  }
}

asio::awaitable<Status> sync_tasks_to_store(ControlState& world, const WorldServices& services,
                                            PassRounds rounds) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  Status outcome = co_await sync_list<false>(world, world.tasks, *store, rounds);
  // While the table is behind the list, the snapshot carries the tasks again.
  store->set_behind(!outcome);
  co_return outcome;
}

asio::awaitable<Status> sync_entities_to_store(ControlState& world, const WorldServices& services,
                                               PassRounds rounds) {
  auto store = services.entities;
  if (!store) co_return Status{};
  co_return co_await sync_list<true>(world, world.entities, *store, rounds);
}

asio::awaitable<Status> sync_missions_to_store(ControlState& world, const WorldServices& services,
                                               PassRounds rounds) {
  auto store = services.missions;
  if (!store) co_return Status{};
  co_return co_await sync_list<true>(world, world.missions, *store, rounds);
}

asio::awaitable<Status> commit_journal_now(ControlState& world) {
  Status committed = co_await world.journal.commit_own();
  if (!committed) note_store_failure(committed.error().joined());
  co_return committed;
}

namespace {

// Takes back what one change did to `record`, field by field: each field the change set (before and
// after differ) that still holds what the change left goes back to what it was before; a field
// another change has set since keeps that change's value. So two changes of one record refused
// together are both undone, whichever is taken back first, and a refused change beside a kept one
// takes nothing of the kept one's with it. `was` and `left` are `before` and `after` as JSON.
template <class T>
bool take_back_record(T& record, const T& before, const T& after, const Json& was, const Json& left) {
  if (record == after) {
    record = before;
    return true;
  }
  if (!was.is_object() || !left.is_object()) return false;
  Json current = Json::parse(json::to_json(record), nullptr, false);
  if (!current.is_object()) return false;
  bool restored = false;
  for (const auto& [key, value] : left.items()) {
    const bool had = was.contains(key);
    if (had && was[key] == value) continue;                         // not this change's
    if (!current.contains(key) || current[key] != value) continue;  // set again since
    if (had)
      current[key] = was[key];
    else
      current.erase(key);
    restored = true;
  }
  // Fields the change took away come back where nothing has set them since.
  for (const auto& [key, value] : was.items()) {
    if (left.contains(key) || current.contains(key)) continue;
    current[key] = value;
    restored = true;
  }
  if (!restored) return false;
  auto back = json::from_json<T>(current.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!back) return false;
  record = std::move(*back);
  return true;
}

template <class T>
Json json_of(const T& record) {
  return Json::parse(json::to_json(record), nullptr, false);
}

// Takes `after`'s change back in the list (take_back_record) and, in the same write, releases its
// hold: no reader sees the refused value once the hold is gone.
template <class T>
bool take_back_fields(const ControlState& world, Guarded<std::vector<T>>& list, const T& before,
                      const T& after, PendingHold<T>* hold = nullptr) {
  const Json was = json_of(before);
  const Json left = json_of(after);
  return list.write_noted([&](std::vector<T>& records, ListEdits& edits) {
    struct Release {
      PendingHold<T>* hold;
      ~Release() {
        if (hold) hold->release();
      }
    } release{hold};
    // Another's row took this change with it: the row is made again from the record once it is
    // taken back, before the refusal is answered.
    if (hold && hold->held() && held_change_reached_row(pending_of(world, &after), after))
      ask_row_restore(kind_of(&after), after.id);
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].id != after.id) continue;
      if (!take_back_record(records[i], before, after, was, left)) return false;
      edits.changed(i);
      return true;
    }
    return false;
  });
}

// `live` with every change `pending` holds for it taken back, newest first; none when its making is
// not committed. Called under the list's read lock, as the hold and the take-back are made under its
// write lock.
template <class T>
std::optional<T> committed_view(const PendingChanges<T>& pending, const T& live) {
  if (pending.empty()) return live;
  using Change = typename PendingChanges<T>::Change;
  std::vector<Change> changes = pending.with(
      live.id, [](const std::vector<Change>* held) { return held ? *held : std::vector<Change>{}; });
  if (changes.empty()) return live;
  T shown = live;
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    if (!c->before) return std::nullopt;
    take_back_record(shown, *c->before, c->after, json_of(*c->before), json_of(c->after));
  }
  return shown;
}

}  // namespace

bool take_back_task_change(ControlState& world, const Task& before, const Task& after) {
  return take_back_fields(world, world.tasks, before, after);
}

bool take_back_entity_change(ControlState& world, const Entity& before, const Entity& after) {
  return take_back_fields(world, world.entities, before, after);
}

bool take_back_mission_change(ControlState& world, const Mission& before, const Mission& after) {
  return take_back_fields(world, world.missions, before, after);
}

bool take_back_task_change(ControlState& world, const Task& before, const Task& after,
                           PendingHold<Task>& hold) {
  return take_back_fields(world, world.tasks, before, after, &hold);
}

bool take_back_entity_change(ControlState& world, const Entity& before, const Entity& after,
                             PendingHold<Entity>& hold) {
  return take_back_fields(world, world.entities, before, after, &hold);
}

bool take_back_mission_change(ControlState& world, const Mission& before, const Mission& after,
                              PendingHold<Mission>& hold) {
  return take_back_fields(world, world.missions, before, after, &hold);
}

std::optional<Task> committed_task(const ControlState& world, const Task& live) {
  return committed_view(world.pending_tasks, live);
}

std::optional<Entity> committed_entity(const ControlState& world, const Entity& live) {
  return committed_view(world.pending_entities, live);
}

std::optional<Mission> committed_mission(const ControlState& world, const Mission& live) {
  return committed_view(world.pending_missions, live);
}

}  // namespace qv::gateway
