#include "gateway/src/api/entities/entity_workspace_api.hpp"

#include <memory>

#include "common/json/value.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/entities/entities_api.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/task_index.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/workspace_decision.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

Response workspace_err(int status, std::string_view message) {
  const Json body{{"ok", false}, {"error", std::string(message)}};
  return json_response(status, body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

awaitable<Response> get_entity_workspace(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, "control state unavailable");
  auto entity = co_await visible_entity(*state.control_state, *id, ctx);
  if (!entity) co_return error_response(404, "entity not found");
  co_return json_ok(workspace_status(co_await with_usable_folders(state, std::move(*entity))));
}

awaitable<Response> set_entity_workspace(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto decision = json_body<WorkspaceDecision>(req);
  if (!decision) co_return std::move(decision.error());
  if (!state.control_state) co_return workspace_err(503, "control state unavailable");
  auto entity = co_await visible_entity(*state.control_state, *id, ctx);
  if (!entity) co_return workspace_err(404, "entity not found");
  auto done = co_await apply_workspace_decision(state, *state.control_state, std::move(*entity),
                                                std::move(*decision));
  if (!done) {
    const auto& failure = done.error();
    const int status = failure.host_refusal ? host_refusal_status(*failure.host_refusal) : failure.status;
    co_return workspace_err(status, failure.message);
  }
  co_return json_ok(*done);
}

awaitable<Response> list_pending_entity_workspaces(const ServerState& state, TaskIndexCache& index_cache,
                                                   Request&, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "control state unavailable");
  const ControlState& world = *state.control_state;
  const std::optional<std::string> actor = ctx.actor;
  std::vector<Entity> candidates = world.entities.read([&](const std::vector<Entity>& entities) {
    std::vector<Entity> out;
    for (const auto& e : entities) {
      if (is_entity_visible(e, ctx.workspace_id, actor)) out.push_back(e);
    }
    return out;
  });
  // Whether an entity has work not started yet is counted by the task list's index (kept up to date
  // from what its writes did): the entities are few, the tasks are a year's.
  world.tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        const std::shared_ptr<const TaskIndex> index = index_cache.get(
            version, [&](const TaskIndex* previous) { return TaskIndex(tasks, previous); },
            [&](TaskIndex& kept, unsigned long long at) { return kept.follow(tasks, at, journal); });
        std::erase_if(candidates, [&](const Entity& e) {
          for (uint8_t s = 0; is_not_started(static_cast<TaskStatus>(s)); ++s) {
            if (index->count_of_entity(e.id, static_cast<TaskStatus>(s)) != 0) return false;
          }
          return true;
        });
      });
  std::vector<PendingWorkspaceQuestion> pending;
  for (auto& candidate : candidates) {
    // What the entity's record decides alone is answered from it: one that chose the vault is
    // never asked, and one that names no folder has nothing on disk to look at. Only a folder it
    // names is put to the host gate and looked for.
    const std::optional<std::string> choice = trimmed_or_none(candidate.setup.workspace_choice);
    if (choice && ascii_lower(*choice) == "vault_only") continue;
    const bool names_folder = trimmed_or_none(candidate.setup.repo_path) ||
                              trimmed_or_none(candidate.local_path) ||
                              trimmed_or_none(candidate.default_workspace_root);
    // Not a conditional expression: g++ 12 miscompiles a co_await inside one.
    Entity e = std::move(candidate);
    if (names_folder) e = co_await with_usable_folders(state, std::move(e));
    WorkspaceStatus status = names_folder ? workspace_status(e) : workspace_status_with(e, {});
    if (!status.needs_decision) continue;
    PendingWorkspaceQuestion q;
    q.entity_id = e.id;
    q.entity_name = e.name;
    q.question = status.question.value_or(workspace_question(e));
    q.asked_at = status.asked_at;
    q.status = std::move(status);
    pending.push_back(std::move(q));
  }
  co_return json_ok(pending);
}

}  // namespace

void register_entity_workspace_routes(ApiRouter& api, const ServerState& state) {
  api.get("/api/entities/{id}/workspace", Access::SignedIn,
          WorkspaceHandler([state](Request& req, const WorkspaceCtx& ctx) {
            return get_entity_workspace(state, req, ctx);
          }));
  api.post("/api/entities/{id}/workspace", Access::SignedIn,
           WorkspaceHandler([state](Request& req, const WorkspaceCtx& ctx) {
             return set_entity_workspace(state, req, ctx);
           }));
  auto index_cache = std::make_shared<TaskIndexCache>();
  api.get("/api/entity-workspace/pending", Access::SignedIn,
          WorkspaceHandler([state, index_cache](Request& req, const WorkspaceCtx& ctx) {
            return list_pending_entity_workspaces(state, *index_cache, req, ctx);
          }));
}

}  // namespace qv::gateway::api
