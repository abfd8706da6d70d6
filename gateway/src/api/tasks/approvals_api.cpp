#include "gateway/src/api/tasks/approvals_api.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/text.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/engine/task_run_outcome.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/entity_memory.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct ApprovalListQuery {
  std::optional<std::string> entity_id;
  std::optional<std::string> status;
};

struct CreateApprovalRequestBody {
  std::string entityId;
  std::optional<std::string> connectionId;
  std::optional<std::string> taskId;
  std::string action;
  std::optional<std::string> detail;
  std::optional<std::string> createdBy;
};

struct PatchApprovalRequestBody {
  ApprovalStatus status = ApprovalStatus::Pending;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::ApprovalListQuery> {
  using T = qv::gateway::api::ApprovalListQuery;
  static constexpr std::string_view name = "ApprovalListQuery";
  static constexpr auto fields =
      std::make_tuple(optional("entity_id", &T::entity_id), optional("status", &T::status));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateApprovalRequestBody> {
  using T = qv::gateway::api::CreateApprovalRequestBody;
  static constexpr std::string_view name = "CreateApprovalRequestBody";
  static constexpr auto fields =
      std::make_tuple(required("entityId", &T::entityId), optional("connectionId", &T::connectionId),
                      optional("taskId", &T::taskId), required("action", &T::action),
                      optional("detail", &T::detail), optional("createdBy", &T::createdBy));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::PatchApprovalRequestBody> {
  using T = qv::gateway::api::PatchApprovalRequestBody;
  static constexpr std::string_view name = "PatchApprovalRequestBody";
  static constexpr auto fields = std::make_tuple(required("status", &T::status));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kDeclined = "Cancelled: the operator declined the approval.";
// An approval line seen this many times in the entity's recent memory is kept in its long memory.
constexpr uint64_t kPromotionThreshold = 3;

awaitable<Response> list_approvals(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<ApprovalListQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const VisibleIds visible = visible_ids(world, ctx);
  std::vector<ApprovalRequest> all = world.approvals.copy();
  const std::optional<std::string> status =
      query->status ? std::optional<std::string>(ascii_lower(*query->status)) : std::nullopt;
  std::vector<ApprovalRequest> out;
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (!visible.contains(it->entityId)) continue;
    if (query->entity_id && it->entityId != *query->entity_id) continue;
    if (status && json::to_wire(it->status) != *status) continue;
    out.push_back(std::move(*it));
  }
  co_return json_ok(out);
}

enum class Lookup { Missing, Hidden, Visible };

awaitable<Response> create_approval(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateApprovalRequestBody>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  const std::optional<std::string> actor = ctx.actor;
  const Lookup entity = world.entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities) {
      if (e.id != body->entityId) continue;
      return is_entity_visible(e, ctx.workspace_id, actor) ? Lookup::Visible : Lookup::Hidden;
    }
    return Lookup::Missing;
  });
  if (entity == Lookup::Missing) co_return error_response(400, "No entity with this entityId");
  if (entity == Lookup::Hidden) co_return error_response(403, "The entity is not visible to your workspace");
  // A decision moves the named task, so the task must be one of this entity's: otherwise a caller
  // could reach a task of another workspace through an entity of its own.
  if (body->taskId) {
    const bool owned = world.tasks.read([&](const std::vector<Task>& tasks) {
      for (const auto& t : tasks) {
        if (t.id == *body->taskId) return t.entity_id == body->entityId;
      }
      return false;
    });
    if (!owned) co_return error_response(400, "taskId must name a task of this entity");
  }

  ApprovalRequest request;
  request.id = new_uuid();
  request.createdAt = now_rfc3339(*system_clock());
  request.updatedAt = request.createdAt;
  request.entityId = std::move(body->entityId);
  request.connectionId = std::move(body->connectionId);
  request.taskId = std::move(body->taskId);
  request.action = std::move(body->action);
  request.status = ApprovalStatus::Pending;
  request.detail = std::move(body->detail);
  // Who asks is who signed the request, not what the body claims.
  request.createdBy = ctx.actor;

  const Status saved =
      co_await enqueue_approval_request(world, services_or_none(state.world_services), request);
  if (!saved) co_return not_made_response("approval request", saved.error().joined());
  co_return json_ok(request);
}

// The decision's effect on the linked task, in place. False when nothing is to be written.
bool apply_decision(Task& t, ApprovalStatus status, const std::string& now) {
  switch (status) {
    case ApprovalStatus::Pending:
      return false;
    case ApprovalStatus::Approved:
      t.requires_human_approval = false;
      write_meta(t, {{"approvedAt", now}});
      if (task_executor::is_executable(t) && t.status == TaskStatus::Backlog)
        set_task_status(t, TaskStatus::Queued);
      return true;
    case ApprovalStatus::Rejected:
    case ApprovalStatus::Expired:
      if (t.status == TaskStatus::Backlog || t.status == TaskStatus::Queued ||
          t.status == TaskStatus::InProgress) {
        set_task_status(t, TaskStatus::Cancelled);
        t.result = std::string(kDeclined);
      }
      return true;
  }
  return false;
}

awaitable<Response> patch_approval(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<PatchApprovalRequestBody>(req);
  if (!body) co_return std::move(body.error());
  // A decision lets work go ahead in the user's name: only a person signed in to an account makes
  // it, never a script holding the gateway's token.
  auto auth = auth_context(req);
  if (!auth) co_return std::move(auth.error());
  if (auth->kind != AuthKind::Account) {
    co_return error_response(403, "Only a person signed in to an account can decide an approval");
  }
  // A decision is made once: going back to pending would let it be made again.
  if (body->status == ApprovalStatus::Pending) {
    co_return error_response(422,
                             "status: a decision is \"approved\", \"rejected\" or \"expired\"; an approval "
                             "is not set back to pending");
  }
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);
  const VisibleIds visible = visible_ids(world, ctx);
  const std::string now = now_rfc3339(*system_clock());

  ApprovalRequest was;
  auto decided =
      world.approvals.write([&](std::vector<ApprovalRequest>& list) -> tl::expected<ApprovalRequest, int> {
        for (auto& r : list) {
          if (r.id != *id) continue;
          if (!visible.contains(r.entityId)) return tl::unexpected(403);
          was = r;
          // Checked and set under the one lock: of two devices deciding at once, one decides, and the
          // other is told what was decided; the task follows the one decision.
          if (r.status != ApprovalStatus::Pending) return tl::unexpected(409);
          r.status = body->status;
          r.updatedAt = now;
          return r;
        }
        return tl::unexpected(404);
      });
  if (!decided && decided.error() == 404) co_return error_response(404, "No approval with this id");
  if (!decided && decided.error() == 409) {
    Json answer = Json::object();
    json::set_member(answer, "error",
                     fmt::format("This approval was already decided: {} at {}. A decision is made once.",
                                 json::to_wire(was.status), was.updatedAt));
    json::set_member(answer, "approval", json::to_json_value(was));
    co_return json_ok(answer, 409);
  }
  if (!decided)
    co_return error_response(decided.error(), "The approval's entity is not visible to your workspace");

  std::optional<Task> changed;
  Task task_was;
  PendingHold<Task> task_hold;
  if (decided->taskId) {
    // Noted: what follows the task list (the daily review's index, the paged lists) takes the one
    // change instead of deriving everything again.
    changed = world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<Task> {
      for (size_t i = 0; i < tasks.size(); ++i) {
        Task& t = tasks[i];
        if (t.id != *decided->taskId) continue;
        // Checked again here: the task may have moved to another entity since the request was made.
        if (t.entity_id != decided->entityId) return std::nullopt;
        task_was = t;
        if (!apply_decision(t, decided->status, now)) return std::nullopt;
        edits.changed(i);
        task_hold = PendingHold<Task>::take(world.pending_tasks, task_was, t);
        return t;
      }
      return std::nullopt;
    });
  }
  // The decision and the task it moves are kept together, or neither is: a refusal puts both back
  // before anything is announced or remembered.
  std::optional<std::string> moved_task;
  if (changed) moved_task = changed->id;
  const Status saved = co_await persist_decision(world, services, decided->id, std::move(moved_task));
  if (!saved) {
    take_back_change(world.approvals, was, *decided);
    if (changed) take_back_task_change(world, task_was, *changed, task_hold);
    co_return not_made_response("approval decision", saved.error().joined());
  }
  task_hold.release();

  std::optional<std::string> detail = "status=" + std::string(json::enumerator_name(decided->status));
  co_await push_approval_feed(world, services, OperatorFeedKind::ApprovalRequestResolved, *decided,
                              std::move(detail));

  if (decided->status == ApprovalStatus::Approved && state.memory) {
    const std::string line = "approval:" + decided->action + ":" + decided->id;
    (void)co_await entity_memory::append_entity_short_line(*state.memory, decided->entityId, line);
    co_await entity_memory::promote_repeated_short_to_long(*state.memory, decided->entityId, line,
                                                           kPromotionThreshold);
  }
  co_return json_ok(*decided);
}

}  // namespace

void register_approvals_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_approvals(state, req, ctx);
  };
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_approval(state, req, ctx);
  };
  WorkspaceHandler patch = [state](Request& req, const WorkspaceCtx& ctx) {
    return patch_approval(state, req, ctx);
  };
  api.get("/api/approvals", Access::SignedIn, std::move(list));
  api.post("/api/approvals", Access::SignedIn, std::move(create));
  api.patch("/api/approvals/{id}", Access::SignedIn, std::move(patch));
}

}  // namespace qv::gateway::api
