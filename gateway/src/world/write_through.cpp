/*
 * Copies changed records from the world into their tables and reports how that went. The task and
 * entity writers give their store a function that looks the record up again by id, so the caller's
 * argument serves mainly as the key. What a lookup takes is noted in a RowTakings, which is
 * settled with the outcome of the write. A mission is written alone or together with its tasks. A
 * null store leaves its step out without an error.
 */
#include "gateway/src/world/write_through.hpp"

#include <boost/asio/thread_pool.hpp>

#include "common/logging.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/state/world_text.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/row_writes.hpp"

namespace qv::gateway {

namespace asio = boost::asio;
using row_writes::note_taking;

// The status can be dropped here because the called writer has already logged a failure.
asio::awaitable<void> persist_task_row(const ControlState& world, const WorldServices& services,
                                       const Task& task) {
  (void)co_await persist_current_task_row(world, services, task);
}

// The world and the changed record are held by reference across the wait, so the caller must keep
// both alive until this finishes.
asio::awaitable<Status> persist_current_task_row(const ControlState& world, const WorldServices& services,
                                                 const Task& changed) {
  auto store = services.tasks;
  if (!store) co_return Status{};
  // Asked inside the database's job, in the order the writes run.
  RowTakings takings;
  // Capturing locals by reference works because this coroutine's frame stays alive while it waits
  // for the store.
  std::function<std::optional<Task>()> latest = [&world, &changed, &takings]() -> std::optional<Task> {
    return world.tasks.read_at(changed.id, [&](const std::vector<Task>& tasks, size_t at) {
      // Deleted meanwhile (with its entity, say): writing the caller's copy would bring the row back.
      if (at == Guarded<std::vector<Task>>::npos) return std::optional<Task>();
      // Noted in the same read that makes the copy, so the note and the row stand for the same
      // state of the record.
      note_taking(takings, world, tasks[at], false);
      return std::optional<Task>(tasks[at]);
    });
  };
  auto s = co_await store->upsert_latest(std::move(latest));
  // Settled on success and failure alike, before the error is logged or answered.
  takings.settle(static_cast<bool>(s));
  if (!s) {
    state_log()->warn("task write-through failed; periodic sync will retry task_id={} error={}", changed.id,
                      s.error().joined());
  }
  co_return s;
}

// Takes the same course as the task writer: look up by id at write time, note the taking, settle
// it with the result.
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
  // Reads the task when called, not when the functions below are built, so a change made in
  // between is picked up. A task that is gone gives none.
  auto task_now = [&world, &takings](const std::string& id) -> std::optional<Task> {
    return world.tasks.read([&](const std::vector<Task>& list) -> std::optional<Task> {
      // Searched from the back, so a recently appended task is found early.
      for (auto t = list.rbegin(); t != list.rend(); ++t) {
        if (t->id != id) continue;
        note_taking(takings, world, *t, false);
        return *t;
      }
      return std::nullopt;
    });
  };
  Status outcome;
  // One transaction cannot span two databases, so here the rows go one after another. With tasks
  // a, b and c, if b fails, the mission and a stay written, c is not tried and b's error is the
  // outcome. If the mission itself fails, no task is written.
  if (!missions || !tasks || missions->database() != tasks->database()) {
    if (missions) outcome = co_await missions->upsert(latest);
    for (const auto& id : task_ids) {
      if (!outcome || !tasks) break;
      std::function<std::optional<Task>()> one = [&task_now, &id] { return task_now(id); };
      outcome = co_await tasks->upsert_latest(std::move(one));
    }
  } else {
    std::vector<std::function<std::optional<Task>()>> latest_tasks;
    // Each function refers to its id inside task_ids, which must therefore stay unchanged until
    // the rows are prepared.
    for (const auto& id : task_ids) latest_tasks.push_back([&task_now, &id] { return task_now(id); });
    std::vector<std::unique_ptr<TaskRowWrite>> rows =
        co_await tasks->prepare_latest_rows(std::move(latest_tasks));
    // Runs on the connection of the mission's write. The first failing row ends the loop, and its
    // error goes back to upsert_with so that the mission is not kept without its tasks.
    std::function<Status(memory::DbConnection&)> with_tasks = [&rows](memory::DbConnection& c) -> Status {
      for (auto& row : rows) {
        if (Status s = row->run(c); !s) return s;
      }
      return {};
    };
    outcome = co_await missions->upsert_with(latest, std::move(with_tasks));
    // Each prepared row is settled, even after a failure. A settling error becomes the outcome
    // only if there was none before, so the first error is the one answered.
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

// Writes the mission exactly as passed in, without looking it up in the world, so the caller
// should pass its current state.
asio::awaitable<void> persist_mission(const WorldServices& services, const Mission& mission) {
  auto store = services.missions;
  if (!store) co_return;
  auto s = co_await store->upsert(mission);
  if (!s) {
    state_log()->warn("mission write-through failed; periodic sync will retry mission_id={} error={}",
                      mission.id, s.error().joined());
  }
}

// A failure is passed to note_store_failure as well as answered, so the caller need not report it
// there again.
asio::awaitable<Status> commit_journal_now(ControlState& world) {
  Status committed = co_await world.journal.commit_own();
  if (!committed) note_store_failure(committed.error().joined());
  co_return committed;
}

}  // namespace qv::gateway
