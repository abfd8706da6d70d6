/*
 * Decides which workspace a request acts for, then answers what that workspace may see or do. The
 * layer stores a WorkspaceCtx on the request before the wrapped handler runs, and the visibility
 * reads and operator checks take their workspace and actor from such a context. Entity reads go
 * through the entity list's guarded read and return copies, so callers hold no reference into the
 * shared list. The host rule's refusals are turned into HTTP answers here too.
 */
#include "gateway/src/api/workspace_context.hpp"

#include "common/ids.hpp"
#include "common/text.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
Middleware workspace_context_layer() {
  return [](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    // The header is consulted only without an AuthContext. An authenticated caller cannot switch
    // workspace by sending `x-workspace-id`.
    if (req.auth) {
      req.workspace = WorkspaceCtx{req.auth->workspace_id, req.auth->principal};
    } else {
      req.workspace = WorkspaceCtx{workspace_id_from_headers(req.headers), "anonymous"};
    }
    co_return co_await next(req);
  };
}

std::string workspace_id_from_headers(const Headers& headers) {
  if (!headers.contains("x-workspace-id")) return "default";
  std::string_view v = headers.get("x-workspace-id");
  // The whole value is checked before trimming. " acme\t" gives "acme", but one control or
  // non-ASCII byte anywhere gives "default". The unsigned cast keeps bytes from 0x80 up from
  // turning negative where char is signed.
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return "default";
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v.empty() ? std::string("default") : std::string(v);
}

bool is_operator(const AuthContext& auth) {
  return auth.workspace_id == config::kOperatorWorkspace;
}

bool is_operator(const WorkspaceCtx& ctx) {
  return ctx.workspace_id == config::kOperatorWorkspace;
}

int host_refusal_status(policy::HostRefusalKind kind) {
  switch (kind) {
    case policy::HostRefusalKind::HostClosed:
      return 403;
    case policy::HostRefusalKind::FolderRefused:
      return 400;
    case policy::HostRefusalKind::Unexaminable:
      return 500;
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return 500;
}

Response host_refusal_text(const policy::HostRefusal& refusal) {
  return text_response(host_refusal_status(refusal.kind), refusal.reason);
}

Response host_refusal_error(const policy::HostRefusal& refusal) {
  return error_response(host_refusal_status(refusal.kind), refusal.reason);
}

std::optional<Response> refuse_host_use(const ServerState& state, std::string_view workspace_id) {
  // Stands in when the server has no app config, so the rule is still asked, with default
  // settings.
  const config::HostSettings none;
  if (config::may_use_host(state.app_config ? state.app_config->host : none, workspace_id))
    return std::nullopt;
  return error_response(
      403, config::host_use_refusal(state.app_config ? state.app_config->host : none, workspace_id));
}

boost::asio::awaitable<std::optional<Entity>> visible_entity(const ControlState& world, std::string entity_id,
                                                             WorkspaceCtx ctx) {
  const std::optional<std::string> actor = ctx.actor;
  co_return world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
    for (const auto& e : entities) {
      if (e.id == entity_id && is_entity_visible(e, ctx.workspace_id, actor)) return e;
    }
    return std::nullopt;
  });
}

boost::asio::awaitable<std::vector<Entity>> visible_entities(const ControlState& world,
                                                             std::string workspace_id) {
  co_return world.entities.read([&](const std::vector<Entity>& entities) {
    std::vector<Entity> out;
    for (const auto& e : entities) {
      // Without an actor, a personal space matches nobody and is left out.
      if (is_entity_visible(e, workspace_id, std::nullopt)) out.push_back(e);
    }
    return out;
  });
}

VisibleIds visible_ids(const ControlState& world, const WorkspaceCtx& ctx) {
  const std::optional<std::string> actor = ctx.actor;
  // First takes the answer from the list as it stands in memory; the loop below then corrects it
  // for entities with a pending change.
  VisibleIds visible = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, ctx.workspace_id, actor);
  });
  // An entity's change not yet committed (its owner, its status, its making) moves none of its tasks
  // and missions in or out of anyone's lists: each entity with a change held counts as committed.
  if (world.pending_entities.empty()) return visible;
  for (const std::string& id : world.pending_entities.ids()) {
    const bool shown = world.entities.read_at(id, [&](const std::vector<Entity>& entities, size_t at) {
      if (at == Guarded<std::vector<Entity>>::npos) return false;
      // Visibility is judged on the committed form. If a pending change moves an entity from
      // workspace A to B, A still sees its id and B does not yet. An entity with no committed form
      // is shown to nobody.
      const std::optional<Entity> committed = committed_entity(world, entities[at]);
      return committed && is_entity_visible(*committed, ctx.workspace_id, actor);
    });
    if (shown)
      visible.insert(id);
    else
      visible.erase(id);
  }
  return visible;
}

bool filter_matches(const std::optional<std::string>& filter, const std::optional<std::string>& value) {
  // A filter that is set never matches an absent value.
  return !filter || (value && *value == *filter);
}

}  // namespace qv::gateway::api
