#include "gateway/src/api/entities/entity_workspace_api.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json/value.hpp"
#include "common/page_index.hpp"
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

// Where each entity sits in the entity list, kept for the list's version: the pending list looks up
// the few entities with work waiting instead of walking every one.
using EntityPositions = std::unordered_map<std::string, uint32_t>;

struct PendingCaches {
  TaskIndexCache tasks;
  VersionedIndex<EntityPositions> positions;
};

awaitable<Response> list_pending_entity_workspaces(const ServerState& state, PendingCaches& caches, Request&,
                                                   const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "control state unavailable");
  const ControlState& world = *state.control_state;
  const std::optional<std::string> actor = ctx.actor;
  // The entities with a task not started yet come from the task list's index (kept up to date from
  // what its writes did): the entities are many, those with work waiting few, the tasks a year's.
  std::vector<std::string> waiting;
  world.tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        const std::shared_ptr<const TaskIndex> index = caches.tasks.get(
            version, [&](const TaskIndex* previous) { return TaskIndex(tasks, previous); },
            [&](TaskIndex& kept, unsigned long long at) { return kept.follow(tasks, at, journal); });
        waiting = index->entities_having([](TaskStatus s) { return is_not_started(s); });
      });
  // Only those are copied, in stored order. What the entity's record decides alone is answered from
  // it: one that chose the vault is never asked.
  std::vector<Entity> candidates =
      world.entities.read_versioned([&](const std::vector<Entity>& entities, unsigned long long version) {
        const auto positions = caches.positions.get(version, [&](const EntityPositions*) {
          EntityPositions made;
          made.reserve(entities.size());
          for (size_t i = 0; i < entities.size(); ++i)
            made.try_emplace(entities[i].id, static_cast<uint32_t>(i));
          return made;
        });
        std::vector<uint32_t> found;
        for (const auto& id : waiting) {
          auto it = positions->find(id);
          if (it == positions->end()) continue;
          const Entity& e = entities[it->second];
          if (!is_entity_visible(e, ctx.workspace_id, actor)) continue;
          const std::optional<std::string> choice = trimmed_or_none(e.setup.workspace_choice);
          if (choice && ascii_lower(*choice) == "vault_only") continue;
          found.push_back(it->second);
        }
        std::sort(found.begin(), found.end());
        std::vector<Entity> out;
        out.reserve(found.size());
        for (uint32_t p : found) out.push_back(entities[p]);
        return out;
      });
  // Only the folders they name go to the host gate and the disk, all in one trip to the pool.
  candidates = co_await with_usable_folders(state, std::move(candidates));
  std::vector<PendingWorkspaceQuestion> pending;
  for (auto& e : candidates) {
    // One that names no usable folder has nothing on disk to look at.
    const bool names_folder = trimmed_or_none(e.setup.repo_path) || trimmed_or_none(e.local_path) ||
                              trimmed_or_none(e.default_workspace_root);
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
  auto caches = std::make_shared<PendingCaches>();
  api.get("/api/entity-workspace/pending", Access::SignedIn,
          WorkspaceHandler([state, caches](Request& req, const WorkspaceCtx& ctx) {
            return list_pending_entity_workspaces(state, *caches, req, ctx);
          }));
}

}  // namespace qv::gateway::api
