/*
 * Answers the two task-kind routing requests from two sources: the routes in the configuration,
 * which are only read here, and the override map in the control state, which is the only thing
 * changed. The list lays the overrides on a copy of the configured map at each request, so no
 * merged result is stored. The change edits one map entry, then waits for the journal commit
 * before it answers. Both send their result through the same record type.
 */
#include "gateway/src/api/models/routing_api.hpp"

#include <map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

// One kind as both routes answer it. The member order matters, since recommendation() fills it by
// position.
struct TaskKindRecommendation {
  std::string taskKind;
  std::optional<std::string> directorId;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> generationTier;
  std::optional<std::string> reviewTier;
  std::optional<std::vector<std::string>> fallbackTiers;
};

// The body of a change. An empty member means that the stored override field stays as it is; the
// kind comes from the path.
struct UpdateTaskKindRoutingOverrideRequest {
  std::optional<std::string> directorId;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> mode;
  std::optional<std::string> generationTier;
  std::optional<std::string> reviewTier;
  std::optional<std::vector<std::string>> fallbackTiers;
};

}  // namespace
}  // namespace qv::gateway::api

// The JSON field tables are specializations of a template in qv::json, so they cannot stand inside
// qv::gateway::api. They come before the handlers because a specialization must be declared before
// its first use.
template <>
struct qv::json::RecordFields<qv::gateway::api::TaskKindRecommendation> {
  using T = qv::gateway::api::TaskKindRecommendation;
  static constexpr std::string_view name = "TaskKindRecommendation";
  static constexpr auto fields =
      std::make_tuple(required("taskKind", &T::taskKind), nullable("directorId", &T::directorId),
                      nullable("provider", &T::provider), nullable("model", &T::model),
                      nullable("mode", &T::mode), nullable("generationTier", &T::generationTier),
                      nullable("reviewTier", &T::reviewTier), nullable("fallbackTiers", &T::fallbackTiers));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateTaskKindRoutingOverrideRequest> {
  using T = qv::gateway::api::UpdateTaskKindRoutingOverrideRequest;
  static constexpr std::string_view name = "UpdateTaskKindRoutingOverrideRequest";
  static constexpr auto fields =
      std::make_tuple(optional("directorId", &T::directorId), optional("provider", &T::provider),
                      optional("model", &T::model), optional("mode", &T::mode),
                      optional("generationTier", &T::generationTier), optional("reviewTier", &T::reviewTier),
                      optional("fallbackTiers", &T::fallbackTiers));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;
using config::TaskKindRoutingEntry;

// The values are matched by position: swapping two of the optional strings would still compile and
// answer under the wrong names.
TaskKindRecommendation recommendation(const std::string& kind, const TaskKindRoutingEntry& e) {
  return {kind,   e.director_id,     e.provider,    e.model,
          e.mode, e.generation_tier, e.review_tier, e.fallback_tiers};
}

// Each field of the override when it has one, else the configured one.
TaskKindRoutingEntry merged(const TaskKindRoutingEntry& configured,
                            const TaskKindRoutingEntry& override_entry) {
  // Tests whether the override holds a value, not what the value is, so an empty string or an
  // empty fallback list still wins over the configured one. Generic because the fallback tiers are
  // a list and the other fields are strings.
  auto pick = [](const auto& over, const auto& base) { return over ? over : base; };
  // By position again, in the member order of TaskKindRoutingEntry. With provider "a" and model
  // "m1" configured and an override of model "m2" alone, the result is provider "a" and model
  // "m2".
  return {pick(override_entry.director_id, configured.director_id),
          pick(override_entry.provider, configured.provider),
          pick(override_entry.model, configured.model),
          pick(override_entry.mode, configured.mode),
          pick(override_entry.generation_tier, configured.generation_tier),
          pick(override_entry.review_tier, configured.review_tier),
          pick(override_entry.fallback_tiers, configured.fallback_tiers)};
}

awaitable<Response> list_task_kind_recommendations(const ServerState& state) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  if (!state.app_config) co_return error_response(503, "The gateway's configuration is not loaded yet");
  const TaskKindOverrideMap overrides = state.control_state->routing_task_kind_overrides.committed_copy();
  // A map keyed by the kind is already in ascending byte order, each kind once.
  std::map<std::string, TaskKindRoutingEntry> effective = state.app_config->task_kinds;
  for (const auto& [kind, over] : overrides) {
    auto it = effective.find(kind);
    if (it == effective.end()) {
      // A kind with no configured route is listed from its override alone, and its unset fields
      // stay empty.
      effective.emplace(kind, over);
    } else {
      it->second = merged(it->second, over);
    }
  }
  std::vector<TaskKindRecommendation> out;
  out.reserve(effective.size());
  for (const auto& [kind, entry] : effective) out.push_back(recommendation(kind, entry));
  co_return json_ok(out);
}

// The workspace context is there to fit the handler type and is left unnamed, as the override
// belongs to no workspace.
awaitable<Response> update_task_kind_routing_override(const ServerState& state, Request& req,
                                                      const WorkspaceCtx&) {
  auto kind = path_value(req, "task_kind");
  if (!kind) co_return std::move(kind.error());
  auto body = json_body<UpdateTaskKindRoutingOverrideRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  ControlState& world = *state.control_state;
  const TaskKindRoutingEntry stored =
      world.routing_task_kind_overrides.write([&](MapEditor<config::TaskKindRoutingEntry>& map) {
        // The kind is not compared with the configured ones: the first change of a kind starts
        // from an empty entry, and a later one adds to what is stored.
        TaskKindRoutingEntry& e = map[*kind];
        if (body->directorId) e.director_id = body->directorId;
        if (body->provider) e.provider = body->provider;
        if (body->model) e.model = body->model;
        if (body->mode) e.mode = body->mode;
        if (body->generationTier) e.generation_tier = body->generationTier;
        if (body->reviewTier) e.review_tier = body->reviewTier;
        if (body->fallbackTiers) e.fallback_tiers = body->fallbackTiers;
        // Returned as a copy, so the answer shows the entry as this change left it, even if
        // another change edits it during the commit below.
        return e;
      });
  // Saved before it is acknowledged; a refused one is taken back with its commit.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    co_return not_made_response("routing override", saved.error().joined());
  }
  // Answers the stored override, not the merged route: after a first change that sets only the
  // model, the other fields are empty here while the list shows their configured values.
  co_return json_ok(recommendation(*kind, stored));
}

}  // namespace

// Each handler keeps its own copy of the state, and the coroutines refer to that copy, so a
// handler has to outlive the requests it is running.
void register_routing_routes(ApiRouter& api, const ServerState& state) {
  Handler list = [state](Request&) { return list_task_kind_recommendations(state); };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_task_kind_routing_override(state, req, ctx);
  };
  api.get("/api/routing/task-kinds", Access::SignedIn, std::move(list));
  api.patch("/api/routing/task-kinds/{task_kind}", Access::Operator, std::move(update));
}

}  // namespace qv::gateway::api
