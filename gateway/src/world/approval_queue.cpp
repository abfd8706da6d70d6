/*
 * Trims the world's approval requests per workspace and carries them to and from their table.
 * Writes are handed to the stores as functions that look the record up by id when called, so a row
 * gets the state of that moment rather than of the call. The in-memory list therefore has to be
 * changed before a persist function is called. At start-up the hydrate function picks one
 * direction, table to memory or memory to table, depending on whether rows exist.
 */
#include "gateway/src/world/approval_queue.hpp"

#include <spdlog/logger.h>

#include "gateway/src/state/retention.hpp"
#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/held_in_rows.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

}  // namespace

// Holds the entities lock only while the overload taking the plain list builds the map.
EntityWorkspaces entity_workspaces(const ControlState& world) {
  return world.entities.read([](const std::vector<Entity>& entities) { return entity_workspaces(entities); });
}

std::vector<std::string> trim_approvals(std::vector<ApprovalRequest>& list, size_t limit,
                                        const EntityWorkspaces& workspaces) {
  // No workspace is named by the empty text (a blank owner means "default"), so it stands for the
  // requests whose entity is unknown.
  static const std::string kUnknown;
  // The explicit reference return type avoids copying a string per request; `kUnknown` is static,
  // so a reference to it stays valid.
  auto workspace_of = [&](const ApprovalRequest& r) -> const std::string& {
    auto found = workspaces.find(r.entityId);
    return found == workspaces.end() ? kUnknown : found->second;
  };
  // A pending request is still waiting for its user.
  auto decided = [](const ApprovalRequest& r) { return r.status != ApprovalStatus::Pending; };
  // With a limit of 1000 and 1001 requests in one workspace, one decided request goes; if all 1001
  // are pending, none does.
  return trim_per_workspace(list, limit, workspace_of, decided);
}

asio::awaitable<Status> persist_approval(const ControlState& world, const WorldServices& services,
                                         std::string id) {
  auto store = services.approvals;
  if (!store) co_return Status{};
  // `id` is captured by copy because the call below and the warning use it too, while `world` is
  // captured by reference and must outlive the write.
  std::function<std::optional<ApprovalRequest>()> latest = [&world, id]() -> std::optional<ApprovalRequest> {
    return world.approvals.read(
        [&](const std::vector<ApprovalRequest>& list) -> std::optional<ApprovalRequest> {
          for (const auto& r : list) {
            if (r.id == id) return r;
          }
          // An id missing from the list answers none, which makes the store delete the row.
          return std::nullopt;
        });
  };
  auto s = co_await store->write_latest(id, std::move(latest));
  if (!s) {
    state_log()->warn(
        "approval write-through failed; the next change of the request retries approval_id={} error={}", id,
        s.error().joined());
  }
  co_return s;
}

asio::awaitable<Status> persist_decision(const ControlState& world, const WorldServices& services,
                                         std::string id, std::optional<std::string> task_id) {
  auto store = services.approvals;
  auto tasks = services.tasks;
  // Collects what `latest_task` notes about pending tasks while it reads the task. Each path that
  // writes the task must afterwards settle it with the outcome of that write.
  RowTakings takings;
  // Dereferences `task_id` without a check, so it may only run past the test below that a task id
  // was given.
  std::function<std::optional<Task>()> latest_task = [&world, &task_id, &takings]() -> std::optional<Task> {
    return world.tasks.read([&](const std::vector<Task>& list) -> std::optional<Task> {
      for (const auto& t : list) {
        if (t.id != *task_id) continue;
        takings.note(world.pending_tasks, t);
        return t;
      }
      return std::nullopt;
    });
  };
  if (!task_id || !tasks) {
    if (!store) co_return Status{};
    co_return co_await persist_approval(world, services, std::move(id));
  }
  // Two databases cannot share a transaction, so the request's row goes first and its failure
  // returns before the task's row is touched. Without an approval store only the task is written.
  if (!store || store->database() != tasks->database()) {
    if (store) {
      if (Status s = co_await persist_approval(world, services, id); !s) co_return s;
    }
    Status task_saved = co_await tasks->upsert_latest(std::move(latest_task));
    takings.settle(static_cast<bool>(task_saved));
    if (!task_saved) {
      state_log()->warn("the task of a decision was not written task_id={} error={}", *task_id,
                        task_saved.error().joined());
    }
    co_return task_saved;
  }
  // Prepares the task's row without committing it; the write runs later, inside the approval
  // store's transaction.
  std::unique_ptr<TaskRowWrite> row = co_await tasks->prepare_latest(std::move(latest_task));
  std::function<std::optional<ApprovalRequest>()> latest = [&world, id]() -> std::optional<ApprovalRequest> {
    return world.approvals.read(
        [&](const std::vector<ApprovalRequest>& list) -> std::optional<ApprovalRequest> {
          for (const auto& r : list) {
            if (r.id == id) return r;
          }
          return std::nullopt;
        });
  };
  // Runs the task's row on the connection the approval store hands over, which puts both rows in
  // one transaction. It refers to `row`, so `row` must stay until the store's call has returned.
  std::function<Status(memory::DbConnection&)> with_task = [&row](memory::DbConnection& c) {
    return row->run(c);
  };
  Status committed = co_await store->write_latest_with(id, std::move(latest), std::move(with_task));
  Status saved = row->settle(committed);
  // Settling the row can itself report an error; that turns a committed result into a failure, and
  // `takings` is settled with the combined outcome.
  if (committed && !saved) committed = saved;
  takings.settle(static_cast<bool>(committed));
  row.reset();
  if (!committed) {
    state_log()->warn("approval decision write-through failed approval_id={} task_id={} error={}", id,
                      *task_id, committed.error().joined());
  }
  co_return committed;
}

asio::awaitable<Status> hydrate_approvals_from_store(ControlState& world, const WorldServices& services) {
  // Needs the entities already loaded: with an empty map, requests of all workspaces would be
  // trimmed together as one unknown group.
  const EntityWorkspaces workspaces = entity_workspaces(world);
  auto store = services.approvals;
  if (!store) {
    world.approvals.write(
        [&](std::vector<ApprovalRequest>& list) { trim_approvals(list, kApprovalRetention, workspaces); });
    co_return Status{};
  }
  auto stored = co_await store->list_all();
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (!stored->empty()) {
    std::vector<ApprovalRequest> rows = std::move(*stored);
    const std::vector<std::string> trimmed = trim_approvals(rows, kApprovalRetention, workspaces);
    world.approvals.write([&](std::vector<ApprovalRequest>& list) { list = std::move(rows); });
    // Must come after the list is replaced: the trimmed ids are then no longer found in memory, so
    // persisting them deletes their rows.
    for (const auto& id : trimmed) co_await persist_approval(world, services, id);
    co_return Status{};
  }
  // Trims and copies in one step under the list's lock, so that the lock is not held during the
  // awaited upserts.
  const std::vector<ApprovalRequest> current = world.approvals.write([&](std::vector<ApprovalRequest>& list) {
    trim_approvals(list, kApprovalRetention, workspaces);
    return list;
  });
  for (const auto& r : current) {
    if (auto s = co_await store->upsert(r); !s) co_return s;
  }
  co_return Status{};
}

}  // namespace qv::gateway
