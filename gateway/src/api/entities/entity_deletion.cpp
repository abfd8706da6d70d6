/*
 * Removes an entity in two halves: first from the world's collections, then from the database
 * stores, the scheduler, the memory store and the credential store. The first half hands over the
 * ids of removed approvals, connections and session secrets, which the second needs to find what
 * they left elsewhere. The order of calls is `begin_entity_deletion`, `remove_entity_from_world`,
 * `cascade_entity_cloud_delete`. One `Steps` value runs through the second half and decides
 * whether it goes on and whether the deletion's record is struck off. `finish_entity_deletions`
 * puts the recorded ones through both halves again.
 */
#include "gateway/src/api/entities/entity_deletion.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/canvas_store.hpp"
#include "gateway/src/store/entity_deletion_store.hpp"
#include "gateway/src/store/entity_docs_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Whether every step of one deletion went through; the first failure, for the answer. A step the
// database server did not answer (its bounded wait ran out) ends the deletion there: every later step
// would wait out its own bound in turn, and the deletion is recorded, so the next start finishes it.
struct Steps {
  // Starts as success; once it holds an error, later failures do not replace it.
  Status first;
  bool unanswered = false;
  // If the canvas delete fails with an ordinary error A and the feed delete then goes unanswered
  // with B, `first` stays A while `unanswered` becomes true: B ends the run, but the caller is
  // told A.
  void failed(const Error& error) {
    if (first) first = tl::unexpected(error);
    if (server_did_not_answer(error)) unanswered = true;
  }
};

// Logging and recording go together, because the deletion's record is struck off when
// `steps.first` is still a success. A failure that was logged but not recorded would make an
// incomplete deletion count as finished.
void warn(Steps& steps, std::string_view message, const std::string& entity_id, const Error& error) {
  control_api_log()->warn("entity delete: {} entity_id={} error={}", message, entity_id, error.joined());
  steps.failed(error);
}

// The same with the id of the item that failed, under `field`.
void warn_item(Steps& steps, std::string_view message, const std::string& entity_id, std::string_view field,
               const std::string& item_id, const Error& error) {
  control_api_log()->warn("entity delete: {} entity_id={} {}={} error={}", message, entity_id, field, item_id,
                          error.joined());
  steps.failed(error);
}

// Two overloads, chosen by the list's type, let `remove_entity_from_world` treat both kinds of
// collection alike. The predicate runs while the list is open for writing, so it must not reach
// for the same list. Some callers also gather ids in it.
template <class T, class Names>
void drop_naming(Guarded<std::vector<T>>& list, Names&& names) {
  list.write([&](std::vector<T>& items) { std::erase_if(items, names); });
}
// Erasing through the editor leaves the row changes queued in the world's journal;
// `cascade_entity_cloud_delete` commits them as its first step.
template <class T, class Names>
void drop_naming(DurableList<T>& list, Names&& names) {
  list.write([&](RowEditor<T>& items) { items.erase_if(names); });
}

awaitable<void> delete_heartbeats(Steps& steps, const WorldServices& services, const std::string& id) {
  if (!services.heartbeats) co_return;
  auto beats = co_await services.heartbeats->list_all();
  // Without the list there is nothing to choose from, so the step ends here. The failure it
  // records keeps the deletion's record in place, and the next start lists again.
  if (!beats) co_return warn(steps, "heartbeat list failed", id, beats.error());
  for (const auto& beat : *beats) {
    // Kind and id must both match: a heartbeat aimed at something of another kind that happens to
    // have the same id is left alone.
    if (beat.target_kind != "entity" || beat.target_id != id) continue;
    // With three matching heartbeats and an ordinary failure on the second, the third is still
    // tried; if the second went unanswered, the loop ends there. The loops over tasks, missions,
    // documents, scheduled tasks and approvals follow the same rule.
    if (auto s = co_await services.heartbeats->remove(beat.id); !s) {
      warn_item(steps, "heartbeat delete failed", id, "heartbeat_id", beat.id, s.error());
      if (steps.unanswered) co_return;
    }
  }
}

// Chosen on the rows as the table holds them, not on the tasks that were in memory.
awaitable<void> delete_task_rows(Steps& steps, const WorldServices& services, const std::string& id) {
  if (!services.tasks) co_return;
  auto tasks = co_await services.tasks->list_all();
  if (!tasks) co_return warn(steps, "task list failed", id, tasks.error());
  for (const auto& task : *tasks) {
    // The listing is not limited to one entity, so this test is what spares the rows of the
    // others.
    if (task.entity_id != id) continue;
    if (auto s = co_await services.tasks->remove(task.id); !s) {
      warn_item(steps, "task row delete failed", id, "task_id", task.id, s.error());
      if (steps.unanswered) co_return;
    }
  }
}

awaitable<void> delete_missions(Steps& steps, const WorldServices& services, const std::string& id) {
  if (!services.missions) co_return;
  // The store is asked for this entity's missions, so the loop needs no filter of its own.
  auto missions = co_await services.missions->list_by_entity(id);
  if (!missions) co_return warn(steps, "mission list failed", id, missions.error());
  for (const auto& mission : *missions) {
    if (auto s = co_await services.missions->remove(mission.id); !s) {
      warn_item(steps, "mission delete failed", id, "mission_id", mission.id, s.error());
      if (steps.unanswered) co_return;
    }
  }
}

awaitable<void> delete_documents(Steps& steps, const ServerState& state, const std::string& id) {
  // The copied pointer keeps the store alive across the awaits below.
  std::shared_ptr<EntityDocsStore> docs = state.entity_docs_store;
  if (!docs) co_return;
  auto listed = co_await docs->list_for_entity(id);
  if (!listed) co_return warn(steps, "entity doc list failed", id, listed.error());
  for (const auto& doc : *listed) {
    if (auto s = co_await docs->remove(doc.id); !s) {
      warn_item(steps, "entity doc delete failed", id, "doc_id", doc.id, s.error());
      if (steps.unanswered) co_return;
    }
  }
}

awaitable<void> delete_scheduled_tasks(Steps& steps, const ServerState& state, const std::string& id) {
  std::shared_ptr<Scheduler> scheduler = state.scheduler;
  if (!scheduler) co_return;
  auto scheduled = co_await scheduler->list_tasks();
  if (!scheduled) co_return warn(steps, "scheduled task list failed", id, scheduled.error());
  for (const auto& task : *scheduled) {
    // As with the task rows, the list covers other entities too and is narrowed here.
    if (task.entity_id != id) continue;
    if (auto s = co_await scheduler->remove_task(task.id); !s) {
      warn_item(steps, "scheduled task delete failed", id, "scheduled_task_id", task.id, s.error());
      if (steps.unanswered) co_return;
    }
  }
}

// Both namespaces are tried: a short-term namespace that cannot be deleted is no reason to keep the
// long-term one, and each failure is its own warning.
awaitable<void> delete_memories(Steps& steps, const ServerState& state, const std::string& id) {
  std::shared_ptr<memory::MemoryStore> memory = state.memory;
  if (!memory) co_return;
  for (const char* span : {"short", "long"}) {
    // For the id e1 the two namespaces are entity_mem:e1:short and entity_mem:e1:long.
    if (auto s = co_await memory->delete_memories_for_agent("entity_mem:" + id + ":" + span); !s) {
      warn_item(steps, "memory namespace delete failed", id, "namespace", span, s.error());
    }
  }
}

awaitable<void> delete_approval_rows(Steps& steps, const WorldServices& services, const std::string& id,
                                     const std::vector<std::string>& approval_ids) {
  if (!services.approvals) co_return;
  // Goes by the ids that `remove_entity_from_world` gathered; with none, the step does nothing.
  for (const auto& approval_id : approval_ids) {
    if (auto s = co_await services.approvals->remove(approval_id); !s) {
      warn_item(steps, "approval row delete failed", id, "approval_id", approval_id, s.error());
      if (steps.unanswered) co_return;
    }
  }
}

}  // namespace

// The id is taken by value because the coroutine can be suspended at the feed, and the predicates
// after it still read the id.
awaitable<RemovedEntityItems> remove_entity_from_world(ControlState& world, std::string id) {
  RemovedEntityItems removed;
  drop_naming(world.entities, [&](const Entity& e) { return e.id == id; });
  drop_naming(world.tasks, [&](const Task& t) { return t.entity_id == id; });
  drop_naming(world.missions, [&](const Mission& m) { return m.entity_id == id; });
  // The ids are gathered in the pass that erases, under one write lock, so they match exactly what
  // was taken out.
  world.approvals.write([&](std::vector<ApprovalRequest>& items) {
    std::erase_if(items, [&](const ApprovalRequest& a) {
      if (a.entityId != id) return false;
      removed.approval_ids.push_back(a.id);
      return true;
    });
  });
  {
    // Access to the feed is awaited, unlike the other collections, and the braces give it up
    // before the connections are edited.
    auto feed = co_await world.operator_feed.write();
    std::erase_if(*feed, [&](const OperatorFeedEvent& e) { return e.entityId == id; });
  }
  drop_naming(world.entity_connections, [&](const EntityConnection& c) {
    if (c.entity_id != id) return false;
    removed.connection_ids.push_back(c.id);
    return true;
  });
  drop_naming(world.entity_connection_events,
              [&](const EntityConnectionEvent& e) { return e.entity_id == id; });
  drop_naming(world.entity_connection_sessions, [&](const EntityConnectionSession& s) {
    if (s.entity_id != id) return false;
    // A session without a verifier reference is erased like the others but adds nothing to the
    // list of secrets.
    if (s.pkce_verifier_ref) removed.session_secret_refs.push_back(*s.pkce_verifier_ref);
    return true;
  });
  drop_naming(world.entity_files, [&](const UploadedEntityFile& f) { return f.entity_id == id; });
  co_return removed;
}

awaitable<Status> cascade_entity_cloud_delete(const ServerState& state, std::string id,
                                              RemovedEntityItems removed) {
  const WorldServices& services = services_or_none(state.world_services);
  Steps steps;
  // Moves two of the three lists out of `removed`; `approval_ids` stays behind for
  // `delete_approval_rows` near the end.
  ConnectionSecretKeys secrets{std::move(removed.connection_ids), std::move(removed.session_secret_refs)};
  ConnectionKeyring keyring = connection_keyring(state);
  // The collections kept row by row first: their rows commit now, not after the answer, so none is
  // left behind should the process end before it.
  bool rows_committed = true;
  // With no world there are no queued rows to commit, and `rows_committed` stays true.
  if (ControlState* world = state.control_state.get()) {
    if (Status s = co_await world->journal.commit_all(); !s) {
      rows_committed = false;
      warn(steps, "world rows not committed", id, s.error());
      co_await world->journal.settle();
    }
  }
  // Each step below is a wait on the database: once one was not answered, the rest are left to the
  // next start. The secrets of connections that left the world go in any case, as they leave with
  // the rows committed above; with those rows taken back the connections are back, and so stay theirs.
  auto stop_unanswered = [&]() -> awaitable<Status> {
    // The keyring and secrets are moved from the enclosing function, which moves them again near
    // its end. Callers return right after this lambda, so the two moves do not both happen in one
    // run.
    if (rows_committed) co_await forget_connection_secrets(std::move(keyring), std::move(secrets));
    control_api_log()->warn(
        "entity delete: the database server does not answer; the rest of the deletion is left to the next "
        "start entity_id={}",
        id);
    // This is an error by now, since `Steps::failed` fills `first` before it sets `unanswered`.
    co_return steps.first;
  };
  // The helpers return no result, so this flag is how they say that the run must end. A new step
  // that waits on the database needs the same test after it.
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_heartbeats(steps, services, id);
  if (steps.unanswered) co_return co_await stop_unanswered();
  if (std::shared_ptr<HeartbeatResultsStore> results = state.heartbeat_results_store) {
    if (auto s = co_await results->delete_for_entity(id); !s)
      warn(steps, "heartbeat results delete failed", id, s.error());
  }
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_task_rows(steps, services, id);
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_missions(steps, services, id);
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_documents(steps, state, id);
  if (steps.unanswered) co_return co_await stop_unanswered();
  if (std::shared_ptr<CanvasStore> canvas = state.canvas_store) {
    if (auto s = co_await canvas->delete_for_entity(id); !s)
      warn(steps, "canvas delete failed", id, s.error());
  }
  if (steps.unanswered) co_return co_await stop_unanswered();
  if (services.feed) {
    if (auto s = co_await services.feed->delete_for_entity(id); !s)
      warn(steps, "feed rows delete failed", id, s.error());
  }
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_scheduled_tasks(steps, state, id);
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_memories(steps, state, id);
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await delete_approval_rows(steps, services, id, removed.approval_ids);
  if (steps.unanswered) co_return co_await stop_unanswered();
  co_await forget_connection_secrets(std::move(keyring), std::move(secrets));
  // The entity's own row last: while it is there, a deletion cut off midway is still recorded and
  // is finished by the next start.
  if (const Status row = co_await remove_entity_row(services, id); !row)
    warn(steps, "entity row prune failed", id, row.error());
  // Ordinary failures let the run come this far, so reaching this point does not mean success.
  // With a failure in `first` the record stays and `pending` can list the id at the next start. A
  // failure of `finish` itself goes through `warn` too, so the caller gets an error even though
  // the other steps went through.
  if (steps.first && services.entity_deletions) {
    if (auto s = co_await services.entity_deletions->finish(id); !s)
      warn(steps, "deletion record not struck off", id, s.error());
  }
  co_return steps.first;
}

// Decides by the error's text: either the commit's outcome is unknown, or the cause equals the
// sentence below word for word. That sentence must stay the same as the one
// `memory::failure_cause` gives, or an unanswered step would count as an ordinary failure and the
// deletion would go on to wait at the next one.
bool server_did_not_answer(const Error& error) {
  const std::string text = error.joined();
  return memory::commit_outcome_unknown(text) ||
         memory::failure_cause(text, "") == std::string_view("the database server does not answer");
}

awaitable<Status> begin_entity_deletion(const ServerState& state, std::string entity_id) {
  const WorldServices& services = services_or_none(state.world_services);
  // Without a store for the records this is a success and nothing is recorded, so
  // `finish_entity_deletions` would not take up such a deletion.
  if (!services.entity_deletions) co_return Status{};
  co_return co_await services.entity_deletions->begin(std::move(entity_id));
}

awaitable<void> finish_entity_deletions(const ServerState& state) {
  const WorldServices& services = services_or_none(state.world_services);
  // Both are needed: the records say which entities to finish, and the world is what the first
  // half works on.
  if (!services.entity_deletions || !state.control_state) co_return;
  auto pending = co_await services.entity_deletions->pending();
  if (!pending) {
    control_api_log()->warn("entity deletions begun earlier could not be listed error={}",
                            pending.error().joined());
    co_return;
  }
  // A deletion that fails again is logged and the loop moves on, so one stuck entity does not hold
  // up the others.
  for (const std::string& id : *pending) {
    control_api_log()->info("finishing the deletion of an entity begun before the last stop entity_id={}",
                            id);
    // The ids are gathered anew from the world, because the record is begun with the entity's id
    // alone and the earlier run's lists were held in memory.
    RemovedEntityItems removed = co_await remove_entity_from_world(*state.control_state, id);
    if (Status s = co_await cascade_entity_cloud_delete(state, id, std::move(removed)); !s) {
      control_api_log()->warn("the deletion of an entity is still not finished entity_id={} error={}", id,
                              s.error().joined());
    }
  }
}

}  // namespace qv::gateway::api
