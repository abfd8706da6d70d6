#include "gateway/src/api/entities/entities_api.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "common/page_index.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/committed_page.hpp"
#include "gateway/src/api/durable_layer.hpp"
#include "gateway/src/api/entities/entity_deletion.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/engine/entity_agent_runs.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"
#include "memory/database.hpp"

namespace qv::gateway::api {
namespace {

// Every key optional; an absent key and a null leave the field as it is. The three records are
// replaced whole, as their own readers make them.
struct UpdateEntityRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> department;
  std::optional<std::string> status;
  std::optional<std::string> entity_type;
  std::optional<std::string> stage;
  std::optional<std::string> goals;
  std::optional<std::string> profile;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  std::optional<std::string> notes;
  std::optional<std::string> content_pipeline;
  std::optional<EntitySetup> setup;
  std::optional<EntityRuntimeConfig> entity_runtime;
  std::optional<std::string> preferred_model_tier;
  std::optional<std::string> local_path;
  std::optional<EntityFlowDiagrams> flow_diagrams;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateEntityRequest> {
  using T = qv::gateway::api::UpdateEntityRequest;
  static constexpr std::string_view name = "UpdateEntityRequest";
  static constexpr auto fields = std::make_tuple(
      optional("name", &T::name), optional("description", &T::description),
      optional("department", &T::department), optional("status", &T::status),
      optional("entityType", &T::entity_type), optional("stage", &T::stage), optional("goals", &T::goals),
      optional("profile", &T::profile), optional("activeContext", &T::active_context),
      optional("operatingRules", &T::operating_rules), optional("notes", &T::notes),
      optional("contentPipeline", &T::content_pipeline), optional("setup", &T::setup),
      optional("entityRuntime", &T::entity_runtime), optional("preferredModelTier", &T::preferred_model_tier),
      optional("localPath", &T::local_path), optional("flowDiagrams", &T::flow_diagrams));
};

namespace qv::gateway::api {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr std::string_view kEntitiesNoWorld = "The world state is not loaded yet";
constexpr std::string_view kEntitiesNoEntity = "No entity with this id in your workspace";

// ---- run folders ----

// A stored run folder is the host gate's (gateway/src/policy/host_gate.hpp) for the entity's
// workspace: the gate's refusal as the answer, else the folder it resolved, as stored.
Response folder_refusal(const policy::HostRefusal& refusal) {
  return host_refusal_text(refusal);
}

policy::HostGate host_gate(const ServerState& state) {
  return policy::HostGate(state.app_config ? state.app_config->host : config::HostSettings{});
}

// ---- create ----

awaitable<Response> create_entity(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<CreateEntityRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, kEntitiesNoWorld);
  if (body->setup) {
    auto folder = co_await checked_repo_path(state, ctx.workspace_id, body->setup->repo_path, std::nullopt);
    if (!folder) co_return std::move(folder.error());
    body->setup->repo_path = std::move(*folder);
  }
  // A key sent with the create commits with the entity's row (see idempotency.hpp).
  std::shared_ptr<CreateKeyRow> key = CreateKeyRow::of(req);
  EntityCreationSteps steps;
  if (key)
    steps.with_row = [key](memory::DbConnection& c, const std::string& id) { return key->write(c, id); };
  auto created = co_await internal_create_entity(state, *state.control_state, ctx.workspace_id,
                                                 std::move(*body), std::move(steps));
  if (created && key) key->kept(*state.control_state);
  if (!created && created.error() == kEntityNotSaved) co_return not_made_response("entity");
  if (!created && created.error() == 403) co_return error_response(403, "owner must be your own workspace");
  if (!created) co_return error_response(created.error(), "The entity could not be created");
  co_return json_ok(*created);
}

// ---- list ----

// The entity list keyed by what visibility reads (deleted or not, the owning workspace, the
// personal space's user), kept until the list changes: a page then costs the keys and its own
// length, however many entities there are.
using EntityListCache = VersionedIndex<PageIndex>;

PageIndex entity_keys(const std::vector<Entity>& entities) {
  KeyNumbers numbers;
  std::vector<uint32_t> keys(entities.size());
  std::string key;
  for (size_t i = 0; i < entities.size(); ++i) {
    const Entity& e = entities[i];
    // Finer than visibility needs (the owner as stored, untrimmed), never coarser; lengths keep the
    // parts apart whatever bytes they hold.
    key.clear();
    key += ascii_lower(e.status) == "deleted" ? 'D' : 'L';
    const auto part = [&](const std::optional<std::string>& text) {
      if (!text) {
        key += '-';
        return;
      }
      key += std::to_string(text->size()) + ':';
      key += *text;
    };
    part(e.owner);
    key += e.is_personal ? 'P' : 'S';
    if (e.is_personal) part(e.personal_user_id);
    keys[i] = numbers(key);
  }
  return PageIndex(std::move(keys), numbers.count());
}

awaitable<Response> list_entities(const ServerState& state, EntityListCache& cache, Request& req,
                                  const WorkspaceCtx& ctx) {
  auto query = query_params<PageQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, kEntitiesNoWorld);
  const ControlState& world = *state.control_state;
  const std::optional<std::string> actor = ctx.actor;
  PaginatedResponse<Entity> page;
  world.entities.read_indexed([&](const std::vector<Entity>& entities, unsigned long long version,
                                  const ListJournal&, const auto& find) {
    const std::shared_ptr<const PageIndex> index =
        cache.get(version, [&](const PageIndex*) { return entity_keys(entities); });
    const auto passes = [&](const Entity& e) { return is_entity_visible(e, ctx.workspace_id, actor); };
    // Every entity of one key is visible or not alike, so one of them answers for all.
    const std::vector<char> admitted = index->admit([&](uint32_t i) { return passes(entities[i]); });
    const uint64_t live_total = index->count(admitted);
    std::vector<uint32_t> served;
    if (world.pending_entities.empty()) {
      page.total = live_total;
      const PageWindow w = page_window(page.total, *query);
      page.limit = w.limit;
      page.offset = w.offset;
      page.hasMore = w.has_more;
      served = index->slice(admitted, w.begin, w.end);
    } else {
      // Some change is not committed yet: the entities are judged, counted and paged as committed
      // (a look-up per change held, not a walk of the list).
      const CommittedShift shift = committed_shift(
          world.pending_entities.ids(), find, [&](size_t at) { return passes(entities[at]); },
          [&](size_t at) {
            const std::optional<Entity> shown = committed_entity(world, entities[at]);
            return shown && passes(*shown);
          });
      const CommittedWindow plan = committed_window(live_total, shift, *query);
      page.total = plan.total;
      page.limit = plan.window.limit;
      page.offset = plan.window.offset;
      page.hasMore = plan.window.has_more;
      served = committed_positions(plan, live_total, shift,
                                   index->slice(admitted, plan.live_begin, plan.live_end));
    }
    for (uint32_t i : served) {
      // As committed: a change still on its way to the database is not shown to others.
      std::optional<Entity> shown = committed_entity(world, entities[i]);
      if (!shown) continue;
      page.items.push_back(std::move(*shown));
      refresh_entity_readiness(page.items.back());
    }
  });
  co_return json_ok(page);
}

// ---- read ----

awaitable<Response> get_entity(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kEntitiesNoWorld);
  const ControlState& world = *state.control_state;
  const std::optional<std::string> actor = ctx.actor;
  // As committed: a change still on its way to the database is not shown to others.
  std::optional<Entity> found = world.entities.read_at(
      *id, [&](const std::vector<Entity>& entities, size_t at) -> std::optional<Entity> {
        if (at == Guarded<std::vector<Entity>>::npos) return std::nullopt;
        std::optional<Entity> shown = committed_entity(world, entities[at]);
        if (!shown || !is_entity_visible(*shown, ctx.workspace_id, actor)) return std::nullopt;
        return shown;
      });
  if (!found) co_return error_response(404, kEntitiesNoEntity);
  co_return json_ok(*found);
}

// ---- update ----

// A working folder set by hand is one the host gate admits for the entity's workspace and that exists:
// agents work inside it. Any other folder goes through the workspace binding, which asks for the
// user's decision and can make it. The folder as stored, or the refusal.
awaitable<tl::expected<std::string, Response>> checked_local_path(const ServerState& state,
                                                                  std::string workspace_id,
                                                                  std::string text) {
  const policy::HostGate gate = host_gate(state);
  auto folder = co_await gate.run_folder_on(state.io_pool(), std::move(workspace_id), std::move(text));
  if (!folder) co_return tl::unexpected(folder_refusal(folder.error()));
  std::function<Result<bool>()> is_folder = [path = *folder]() {
    std::error_code ec;
    return Result<bool>(fs::is_directory(path, ec));
  };
  auto exists = co_await run_blocking_or_inline(state.io_pool(), std::move(is_folder));
  if (!exists)
    co_return tl::unexpected(error_response(500, "localPath could not be checked on this gateway"));
  if (!*exists) {
    co_return tl::unexpected(text_response(400, "localPath must be an absolute path to an existing folder."));
  }
  co_return lossy_utf8(folder->string());
}

void apply_update(Entity& e, UpdateEntityRequest& body) {
  if (body.name) e.name = *body.name;
  if (body.description) e.description = body.description;
  if (body.department) {
    e.department = body.department;
    e.dept = *body.department;
  }
  if (body.status) e.status = *body.status;
  if (body.entity_type) e.type = body.entity_type;
  if (body.stage) e.stage = body.stage;
  if (body.goals) e.goals = body.goals;
  if (body.profile) e.profile = body.profile;
  if (body.active_context) e.active_context = body.active_context;
  if (body.operating_rules) e.operating_rules = body.operating_rules;
  if (body.notes) e.notes = body.notes;
  if (body.content_pipeline) e.content_pipeline = body.content_pipeline;
  if (body.setup) e.setup = *body.setup;
  if (body.entity_runtime) e.entity_runtime = body.entity_runtime;
  if (body.preferred_model_tier) e.preferred_model_tier = body.preferred_model_tier;
  if (body.local_path) e.local_path = body.local_path;
  if (body.flow_diagrams) e.flow_diagrams = body.flow_diagrams;
  refresh_entity_readiness(e);
}

awaitable<Response> update_entity(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto body = json_body<UpdateEntityRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, kEntitiesNoWorld);
  ControlState& world = *state.control_state;

  if (body->local_path || body->setup) {
    // An entity the caller cannot see answers 404 before anything is said about the folder.
    const std::optional<Entity> stored = co_await visible_entity(world, *id, ctx);
    if (!stored) co_return error_response(404, kEntitiesNoEntity);
    if (body->local_path) {
      auto folder = co_await checked_local_path(state, entity_workspace(*stored), *body->local_path);
      if (!folder) co_return std::move(folder.error());
      body->local_path = std::move(*folder);
    }
    if (body->setup) {
      auto folder = co_await checked_repo_path(state, entity_workspace(*stored), body->setup->repo_path,
                                               stored->setup.repo_path);
      if (!folder) co_return std::move(folder.error());
      body->setup->repo_path = std::move(*folder);
    }
  }

  const std::optional<std::string> actor = ctx.actor;
  Entity before;
  PendingHold<Entity> hold;
  auto changed = world.entities.write_noted([&](std::vector<Entity>& entities,
                                                ListEdits& edits) -> tl::expected<Entity, Response> {
    for (size_t i = 0; i < entities.size(); ++i) {
      Entity& e = entities[i];
      if (e.id != *id || !is_entity_visible(e, ctx.workspace_id, actor)) continue;
      // A personal space keeps its name, status and type: it is the user's own, not a project.
      if (e.is_personal && (body->name || body->status || body->entity_type)) {
        return tl::unexpected(error_response(403, "A personal space keeps its name, status and entityType"));
      }
      before = e;
      apply_update(e, *body);
      edits.changed(i);
      hold = PendingHold<Entity>::take(world.pending_entities, before, e);
      return e;
    }
    return tl::unexpected(error_response(404, kEntitiesNoEntity));
  });
  if (!changed) co_return std::move(changed.error());
  const Status saved =
      co_await persist_current_entity_row(world, services_or_none(state.world_services), *changed);
  if (!saved) {
    take_back_entity_change(world, before, *changed, hold);
    co_return not_made_response("entity change", saved.error().joined());
  }
  hold.release();
  co_return json_ok(*changed);
}

// ---- delete ----

awaitable<Response> delete_entity(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kEntitiesNoWorld);
  ControlState& world = *state.control_state;
  std::optional<Entity> found = co_await visible_entity(world, *id, ctx);
  if (!found) co_return error_response(404, kEntitiesNoEntity);
  if (found->is_personal) co_return error_response(403, "A personal space cannot be deleted");

  // Recorded first: from here on the deletion is finished, by this request or by the next start.
  if (Status begun = co_await begin_entity_deletion(state, *id); !begun) {
    co_return not_saved_answer(begun.error().joined());
  }
  // Its coding agents stop with it: nothing is left working in the folder of an entity that is gone,
  // and the snapshot written below records them as cancelled.
  cancel_entity_agent_runs(world, *id);
  RemovedEntityItems removed = co_await remove_entity_from_world(world, *id);
  const Status steps = co_await cascade_entity_cloud_delete(state, *id, std::move(removed));
  // What left memory only (feed events, connections, uploads, and tasks the snapshot still holds)
  // would come back from the snapshot after a crash. Not while the server does not answer: the
  // answer would wait out another bound, and the recorded deletion takes them out again at the next
  // start.
  const bool unanswered = !steps && server_did_not_answer(steps.error());
  Status snapshot;
  if (!unanswered) snapshot = co_await write_world_through(world, services_or_none(state.world_services));
  if (!steps || !snapshot) {
    const std::string error = !steps ? steps.error().joined() : snapshot.error().joined();
    co_return error_response(
        503, fmt::format("The entity was taken out, but part of its removal could not be written "
                         "to the database ({}); the deletion is recorded and is finished when the "
                         "gateway next starts.",
                         memory::failure_cause(error)));
  }
  co_return status_response(204);
}

}  // namespace

awaitable<tl::expected<std::optional<std::string>, Response>> checked_repo_path(
    const ServerState& state, std::string workspace_id, std::optional<std::string> wanted,
    std::optional<std::string> stored) {
  const std::optional<std::string> text = trimmed_or_none(wanted);
  const bool unchanged = stored && trimmed_or_none(stored) == text;
  if (!text || policy::is_remote_repository(*text) || unchanged) co_return wanted;
  const policy::HostGate gate = host_gate(state);
  auto folder = co_await gate.run_folder_on(state.io_pool(), std::move(workspace_id), *text);
  if (!folder) co_return tl::unexpected(folder_refusal(folder.error()));
  co_return lossy_utf8(folder->string());
}

awaitable<Entity> with_usable_folders(const ServerState& state, Entity entity) {
  const policy::HostGate gate = host_gate(state);
  const std::string workspace = entity_workspace(entity);
  for (std::optional<std::string>* folder :
       {&entity.setup.repo_path, &entity.local_path, &entity.default_workspace_root}) {
    const std::optional<std::string> text = trimmed_or_none(*folder);
    if (!text || policy::is_remote_repository(*text)) continue;
    if (!co_await gate.run_folder_on(state.io_pool(), workspace, *text)) folder->reset();
  }
  co_return entity;
}

awaitable<std::vector<Entity>> with_usable_folders(const ServerState& state, std::vector<Entity> entities) {
  // Each local folder an entity names, with its text, in one order for the asking and the answer.
  const auto local_folders = [](Entity& e) {
    std::vector<std::pair<std::optional<std::string>*, std::string>> out;
    for (std::optional<std::string>* folder :
         {&e.setup.repo_path, &e.local_path, &e.default_workspace_root}) {
      std::optional<std::string> text = trimmed_or_none(*folder);
      if (text && !policy::is_remote_repository(*text)) out.emplace_back(folder, std::move(*text));
    }
    return out;
  };
  // Which folders pass, judged together on the pool: one hand-off instead of one per folder.
  std::vector<std::pair<std::string, std::string>> asked;  // (workspace, folder text)
  for (auto& e : entities) {
    for (auto& [folder, text] : local_folders(e)) asked.emplace_back(entity_workspace(e), std::move(text));
  }
  if (asked.empty()) co_return entities;
  auto judge = [gate = host_gate(state), asked = std::move(asked)]() -> Result<std::vector<char>> {
    std::vector<char> usable;
    usable.reserve(asked.size());
    for (const auto& [workspace, text] : asked) usable.push_back(gate.run_folder(workspace, text) ? 1 : 0);
    return usable;
  };
  const Result<std::vector<char>> usable = co_await run_blocking_or_inline(state.io_pool(), std::move(judge));
  size_t k = 0;
  for (auto& e : entities) {
    for (auto& [folder, text] : local_folders(e)) {
      if (!usable || k >= usable->size() || !(*usable)[k]) folder->reset();
      ++k;
    }
  }
  co_return entities;
}

void register_entities_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler create = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_entity(state, req, ctx);
  };
  auto list_cache = std::make_shared<EntityListCache>();
  WorkspaceHandler list = [state, list_cache](Request& req, const WorkspaceCtx& ctx) {
    return list_entities(state, *list_cache, req, ctx);
  };
  WorkspaceHandler get = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_entity(state, req, ctx);
  };
  WorkspaceHandler update = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_entity(state, req, ctx);
  };
  WorkspaceHandler remove = [state](Request& req, const WorkspaceCtx& ctx) {
    return delete_entity(state, req, ctx);
  };
  api.post("/api/entities", Access::SignedIn, std::move(create));
  api.get("/api/entities", Access::SignedIn, std::move(list));
  api.get("/api/entities/{id}", Access::SignedIn, std::move(get));
  api.patch("/api/entities/{id}", Access::SignedIn, std::move(update));
  api.del("/api/entities/{id}", Access::SignedIn, std::move(remove));
}

}  // namespace qv::gateway::api
