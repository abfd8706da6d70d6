#pragma once
// The one creator of tasks that the task endpoint and the other creating paths share: it checks the
// mission and the entity against the caller's workspace, answers the existing task for a repeated
// outside reference, and otherwise appends, writes through, announces and mirrors a new task.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::memory {
class DbConnection;
}  // namespace qv::memory

namespace qv::gateway {

class ControlState;
struct WorldServices;

// The body of POST /api/tasks; every member but `title` is optional and null counts as absent.
struct CreateTaskRequest {
  std::string title;
  std::optional<std::string> dept;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> priority;
  std::optional<bool> requires_human_approval;
  std::optional<std::string> task_kind;
  std::optional<std::string> content;
  std::optional<std::string> director_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> external_source;
  std::optional<std::string> external_id;
  std::optional<Json> metadata;
  std::optional<std::string> due_at;
};

// The answer of a creator whose task row could not be written: the task and its feed events are
// taken out of the world again, so nothing of it is acknowledged, shown or written later.
inline constexpr int kTaskNotSaved = 500;

// The task (new, or the visible one already carrying the same trimmed outside source and id), or the
// HTTP status of a refusal: 400 for an unknown mission or entity, a mission of another entity, or no
// entity outside the workspace "default"; 403 for an entity the caller may not see. Nothing changes
// before the checks pass. The look-up of the outside reference and the append are one critical
// section of the task list, so concurrent retries of one reference make one task. The row is written
// through before this returns (`kTaskNotSaved` when that failed); feed and mirror failures are
// logged, never returned. `with_row`, when given, runs in the transaction of a new task's row, right
// after it, with the task's id (a create's Idempotency-Key joins its record there); it fails the row
// when it fails. With the task table and the feed table on different databases it is not run.
boost::asio::awaitable<tl::expected<Task, int>> internal_create_task(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CreateTaskRequest request,
    std::function<Status(memory::DbConnection&, const std::string&)> with_row = {});

// Takes a new task whose row was refused out of the world again, with its feed events, so that it
// neither shows nor is written by a later pass (its note in the mirror stays: a note names no task
// the world holds).
boost::asio::awaitable<void> take_back_unsaved_task(ControlState& world, const WorldServices& services,
                                                    const std::string& task_id);

// Takes back a new task whose row was written but whose change as a whole was refused (the run it was
// made for, the event of the order it came from): its row is deleted, then it leaves the world with its
// feed events. When the table refuses the deletion the task stays, in the world as in the table (the
// error is answered): the world never shows less than a restart would.
boost::asio::awaitable<Status> withdraw_created_task(ControlState& world, const WorldServices& services,
                                                     const std::string& task_id);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::CreateTaskRequest);
