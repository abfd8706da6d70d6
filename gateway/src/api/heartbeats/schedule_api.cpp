/*
 * Lists, adds and removes the agents' cron schedules on behalf of a signed-in caller. The tasks
 * live in the scheduler, which each handler asks anew; nothing is kept here. An add first checks
 * against the control state that the caller may name the entity or connection in the body, then
 * stamps the task with the caller's workspace. That stamp is what listing and removal later
 * compare to decide whose schedule it is. Failures of the scheduler's store are turned into
 * answers by shared helpers, while a bad cron expression is reported to the caller.
 */
#include "gateway/src/api/heartbeats/schedule_api.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

// The body as the client sends it. It has no workspace field, since the owner is taken from the
// caller's sign-in.
struct AddScheduleRequest {
  std::string cronExpression;
  std::string agentId;
  std::string taskDescription;
  std::optional<std::string> entityId;
  std::optional<std::string> connectionId;
};

// What a client sees of a task: the next run is text, and the owning workspace is left out.
struct ScheduleTaskResponse {
  std::string id;
  std::string cronExpression;
  std::string nextRun;
  std::string agentId;
  std::string taskDescription;
  std::optional<std::string> entityId;
  std::optional<std::string> connectionId;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::AddScheduleRequest> {
  using T = qv::gateway::api::AddScheduleRequest;
  static constexpr std::string_view name = "AddScheduleRequest";
  static constexpr bool array_form = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields =
      std::make_tuple(required("cronExpression", &T::cronExpression), required("agentId", &T::agentId),
                      required("taskDescription", &T::taskDescription), optional("entityId", &T::entityId),
                      optional("connectionId", &T::connectionId));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::ScheduleTaskResponse> {
  using T = qv::gateway::api::ScheduleTaskResponse;
  static constexpr std::string_view name = "ScheduleTaskResponse";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("cronExpression", &T::cronExpression),
                      required("nextRun", &T::nextRun), required("agentId", &T::agentId),
                      required("taskDescription", &T::taskDescription), nullable("entityId", &T::entityId),
                      nullable("connectionId", &T::connectionId));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Filled by position, so the order here must follow the members of ScheduleTaskResponse; most are
// strings, and a swap would compile.
ScheduleTaskResponse to_response(const ScheduledTask& t) {
  return {t.id,        t.cron_expression, format_rfc3339(t.next_run), t.agent_id, t.task_description,
          t.entity_id, t.connection_id};
}

// The operator passes for every task, others only for tasks stamped with their own workspace.
bool in_scope(const ScheduledTask& task, const AuthContext& auth) {
  return is_operator(auth) || task.workspace_id == auth.workspace_id;
}

// Whether the caller may name what the request names: its entity, and the entity behind its
// connection, must be visible in the caller's workspace, and a connection named beside an entity
// must be that entity's.
awaitable<bool> may_name(const ControlState& world, const AddScheduleRequest& body, const AuthContext& auth) {
  // visible_entity takes a workspace context, while these routes carry an AuthContext, so one is
  // built from the same workspace and principal.
  WorkspaceCtx ctx{auth.workspace_id, auth.principal};
  if (body.entityId) {
    auto entity = co_await visible_entity(world, *body.entityId, ctx);
    if (!entity) co_return false;
  }
  if (body.connectionId) {
    // The owner's id is copied out of the read, so the lookup that may suspend comes after the
    // read has ended. An unknown connection gives nullopt, which is refused like one the caller
    // cannot see.
    auto owner = world.entity_connections.read([&](const auto& connections) -> std::optional<std::string> {
      for (const auto& c : connections) {
        if (c.id == *body.connectionId) return c.entity_id;
      }
      return std::nullopt;
    });
    if (!owner) co_return false;
    // A run about one entity may use only that entity's own connections.
    if (body.entityId && *body.entityId != *owner) co_return false;
    // Needed when the body names only a connection: the entity behind it has not been looked at
    // yet. With entity "e1" and a connection of "e2", the line above has already refused.
    auto entity = co_await visible_entity(world, *owner, ctx);
    if (!entity) co_return false;
  }
  co_return true;
}

// For adding and removing only; a list without a scheduler is simply empty.
Response no_scheduler() {
  return text_response(503, "Schedules are not available: the scheduler is not running");
}

// Store failures are logged whole and answered without the store's details.
Response unreadable_schedules(const Error& error) {
  return store_unreadable("schedules", error.joined());
}

awaitable<Response> list_schedule(const ServerState& state, const AuthContext& auth) {
  if (!state.scheduler) co_return json_response(200, "[]");
  auto tasks = co_await state.scheduler->list_tasks();
  if (!tasks) co_return unreadable_schedules(tasks.error());
  std::vector<ScheduleTaskResponse> out;
  for (const auto& t : *tasks) {
    // The scheduler returns the tasks of all workspaces, so this filter is what keeps other
    // workspaces' schedules out of the answer.
    if (in_scope(t, auth)) out.push_back(to_response(t));
  }
  co_return json_ok(out);
}

awaitable<Response> add_schedule(const ServerState& state, Request& req, const AuthContext& auth) {
  auto body = json_body<AddScheduleRequest>(req);
  if (!body) co_return std::move(body.error());
  // Comes after the body is parsed, so a malformed body gets its own error even with no scheduler
  // running.
  if (!state.scheduler) co_return no_scheduler();
  // A schedule hands its prompt to a runtime agent, whose shell, system and coding-agent tools run
  // on this machine.
  if (body->entityId || body->connectionId) {
    // Only a request that names something needs the control state; a schedule with neither id is
    // added without it.
    if (!state.control_state) {
      co_return text_response(503, "Schedules cannot name entities: the world is not loaded");
    }
    bool allowed = co_await may_name(*state.control_state, *body, auth);
    if (!allowed) {
      // One answer covers an unknown id, an entity out of sight and a connection of another
      // entity, so the caller does not learn which it was.
      co_return text_response(403, "`entityId` or `connectionId` names nothing in the caller's workspace");
    }
  }
  ScheduledTask task;
  task.id = new_uuid();
  task.cron_expression = body->cronExpression;
  task.next_run = system_clock()->now();  // replaced by the scheduler
  task.agent_id = body->agentId;
  task.task_description = body->taskDescription;
  task.entity_id = body->entityId;
  task.connection_id = body->connectionId;
  // Taken from the sign-in and never from the body, so a caller cannot file a schedule under
  // another workspace.
  task.workspace_id = auth.workspace_id;
  auto added = co_await state.scheduler->add_task(std::move(task));
  if (!added) {
    // The expression's own error tells the caller which field to fix; store failures stay opaque.
    if (added.error().kind == AddScheduleError::Kind::InvalidExpression) {
      co_return text_response(400, added.error().error.message());
    }
    co_return store_refused("schedule", added.error().error.joined());
  }
  // Built from the task the scheduler hands back: `task` was moved away, and its next run was only
  // a placeholder.
  co_return json_ok(to_response(*added));
}

awaitable<Response> remove_schedule(const ServerState& state, Request& req, const AuthContext& auth) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.scheduler) co_return no_scheduler();
  // The operator may remove any schedule, so the listing is skipped and the id goes straight to
  // the scheduler.
  if (!is_operator(auth)) {
    // Another workspace's schedule is, to this caller, no schedule at all: nothing to remove.
    auto tasks = co_await state.scheduler->list_tasks();
    if (!tasks) co_return unreadable_schedules(tasks.error());
    // Only an id found under another workspace counts as foreign. If "a" belongs to "w1" and a
    // caller of "w2" deletes it, the answer is 204 and remove_task is not reached; an id found
    // nowhere goes on to remove_task.
    bool foreign = std::any_of(tasks->begin(), tasks->end(), [&](const ScheduledTask& t) {
      return t.id == *id && t.workspace_id != auth.workspace_id;
    });
    if (foreign) co_return status_response(204);
  }
  auto removed = co_await state.scheduler->remove_task(*id);
  if (!removed) co_return store_refused("schedule's removal", removed.error().joined());
  co_return status_response(204);
}

}  // namespace

void register_schedule_routes(ApiRouter& api, const ServerState& state) {
  // Each closure holds its own copy of the state, and the coroutine gets a reference to that copy,
  // so the stored handler must outlive the calls it starts.
  AuthHandler list = [state](Request&, const AuthContext& auth) { return list_schedule(state, auth); };
  AuthHandler add = [state](Request& req, const AuthContext& auth) { return add_schedule(state, req, auth); };
  AuthHandler remove = [state](Request& req, const AuthContext& auth) {
    return remove_schedule(state, req, auth);
  };
  api.get("/api/schedule", Access::SignedIn, std::move(list));
  api.post("/api/schedule", Access::Host, std::move(add));
  // Open to every signed-in caller because remove_schedule checks the workspace itself; adding has
  // no such check and relies on the stricter level above.
  api.del("/api/schedule/{id}", Access::SignedIn, std::move(remove));
}

}  // namespace qv::gateway::api
