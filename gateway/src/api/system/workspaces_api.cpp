/*
 * Lists and creates workspaces and serves the department list. The workspace list joins two
 * sources: the owners found on the world's entities and the rows of the tenant store, with the
 * store's row winning where both know an id. Creation checks the request, hands the work to
 * internal_create_workspace and turns its error kinds into status codes. Departments are the same
 * for every caller and come from a cached JSON text tied to the version of the list.
 */
#include "gateway/src/api/system/workspaces_api.hpp"

#include <map>

#include <fmt/format.h>
#include <boost/asio/thread_pool.hpp>

#include "common/async_rwlock.hpp"
#include "common/blocking_pools.hpp"
#include "common/logging.hpp"
#include "common/page_index.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::api {
namespace {

// One line of the list; its name and status come from the tenant store where it has a row, and are
// otherwise filled in from the id.
struct WorkspaceSummary {
  std::string id;
  std::string name;
  std::string status;
  uint64_t entityCount = 0;
};

// The id is only a wish: it is passed through safe_workspace_id, and a missing or blank one gives
// way to the name.
struct CreateWorkspaceRequest {
  std::string name;
  std::optional<std::string> id;
};

// Shows the workspace as the store returned it, so the id may differ from the one asked for.
struct CreateWorkspaceResponse {
  std::string id;
  std::string name;
  std::string status;
  std::string localPath;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::WorkspaceSummary> {
  using T = qv::gateway::api::WorkspaceSummary;
  static constexpr std::string_view name = "WorkspaceSummary";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("status", &T::status),
                      required("entityCount", &T::entityCount));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateWorkspaceRequest> {
  using T = qv::gateway::api::CreateWorkspaceRequest;
  static constexpr std::string_view name = "CreateWorkspaceRequest";
  static constexpr auto fields = std::make_tuple(required("name", &T::name), optional("id", &T::id));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateWorkspaceResponse> {
  using T = qv::gateway::api::CreateWorkspaceResponse;
  static constexpr std::string_view name = "CreateWorkspaceResponse";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("status", &T::status),
                      required("localPath", &T::localPath));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// In bytes; a body of exactly 16384 passes and one of 16385 is refused.
constexpr size_t kCreateBodyLimit = 16384;

// An entity's workspace as the visibility rules read it.
std::string workspace_of(const Entity& e) {
  // Trimmed, so " acme " and "acme" count as one workspace; a missing or blank owner counts as
  // "default".
  std::string_view owner = e.owner ? trim_ascii(*e.owner) : std::string_view();
  return owner.empty() ? "default" : std::string(owner);
}

// Non-personal entities per workspace (deleted ones included); "default" always present.
std::map<std::string, uint64_t> entity_counts(const ControlState& world) {
  // Counted in place under the read guard, so the entities are not copied; only the finished map
  // leaves it.
  std::map<std::string, uint64_t> counts = world.entities.read([](const std::vector<Entity>& entities) {
    std::map<std::string, uint64_t> out;
    for (const auto& e : entities) {
      if (!e.is_personal) ++out[workspace_of(e)];
    }
    return out;
  });
  // Adds a zero only where no entity was counted, and leaves an existing count alone.
  counts.try_emplace("default", 0);
  return counts;
}

awaitable<Response> list_workspaces(const ServerState& state, const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto counts = entity_counts(*state.control_state);
  std::map<std::string, WorkspaceSummary> summaries;
  for (const auto& [id, count] : counts) {
    // Stands for a workspace known only through its entities: it is shown as "active" with its id
    // for a name, until a row from the store replaces it.
    summaries[id] = WorkspaceSummary{id, id == "default" ? "Default" : id, "active", count};
  }
  if (state.tenant_store) {
    auto rows = co_await state.tenant_store->list_workspaces();
    // A failed store read does not fail the request: it is logged, and the list drawn from the
    // entities is still answered.
    if (!rows) {
      control_api_log()->warn("list workspaces from tenant store failed error={}", rows.error().joined());
    } else {
      for (const auto& row : *rows) {
        auto count = counts.find(row.id);
        // Replaces the entity-based entry but keeps its count. A row "acme" with a blank name and
        // 3 entities gives "Untitled workspace" with 3; a row without entities gives 0.
        summaries[row.id] =
            WorkspaceSummary{row.id, trim_ascii(row.name).empty() ? "Untitled workspace" : row.name,
                             row.status, count == counts.end() ? 0 : count->second};
      }
    }
  }
  std::vector<WorkspaceSummary> out;
  for (auto& [id, summary] : summaries) {
    // Everyone but the operator sees at most their own workspace, and gets an empty list when
    // neither source knows it. The map is sorted, so the answer is in id order.
    if (is_operator(ctx) || id == ctx.workspace_id) out.push_back(std::move(summary));
  }
  co_return json_ok(out);
}

awaitable<Response> create_workspace(const ServerState& state, Request& req) {
  std::optional<std::string> primary_user;
  // Left empty when the request carries no credentials record, and passed on that way.
  if (req.auth) primary_user = req.auth->principal;
  if (auto refused = json_body_precheck(req)) co_return std::move(*refused);
  // Checked before decoding, so an oversized body is not parsed.
  if (req.body.size() > kCreateBodyLimit) {
    co_return text_response(400, fmt::format("The request body is over {} bytes", kCreateBodyLimit));
  }
  auto body = json::decode<CreateWorkspaceRequest>(req.body);
  if (!body) {
    // Every unreadable body is a 400 here, one that does not fit the record included.
    Response refused = json_body_rejection(body.error());
    refused.status = 400;
    co_return refused;
  }
  std::string_view wanted = body->id ? trim_ascii(*body->id) : std::string_view();
  // With id "  " and name "Acme Lab", the id is derived from "Acme Lab".
  if (wanted.empty()) wanted = body->name;
  std::string id = safe_workspace_id(wanted);
  if (!state.tenant_store || !state.blocking_pools) {
    co_return text_response(503, "Workspaces are not available: the gateway has no tenant store");
  }
  // Checked even when an id was given, since the name is stored in its own right. It follows the
  // store check, so a gateway without a store answers 503 to a blank name too.
  if (trim_ascii(body->name).empty()) co_return text_response(400, "`name` must not be blank");
  // The world may be null here, unlike in the list routes: creation insists only on the store and
  // the pools.
  auto created = co_await internal_create_workspace(*state.tenant_store, state.control_state.get(), id,
                                                    body->name, primary_user, state.blocking_pools->io());
  if (!created) {
    switch (created.error().kind) {
      case CreateWorkspaceError::Kind::Exists:
        co_return text_response(409, created.error().error.message());
      case CreateWorkspaceError::Kind::Invalid:
        co_return text_response(422, created.error().error.message());
      case CreateWorkspaceError::Kind::Store:
        // Leaves the switch for the general store refusal below; the other two kinds are the
        // caller's to put right and return directly.
        break;
    }
    co_return store_refused("workspace", created.error().error.joined());
  }
  // A path need not be valid UTF-8 while JSON text must be, hence the lossy conversion. It is
  // built from the id the store returned, not from the one requested.
  std::string local_path = lossy_utf8(mirror::workspace_root(created->id).string());
  co_return json_ok(CreateWorkspaceResponse{created->id, created->name, created->status, local_path});
}

// The departments change only with the settings, and every signed-in page asks for them: their
// JSON is kept per version of the list instead of copying and writing the list on each request.
using DepartmentsBody = VersionedIndex<std::string>;

awaitable<Response> list_departments(const ServerState& state, DepartmentsBody& cache) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  // The list and its version are read together, so a text cannot be stored under a version it does
  // not belong to.
  std::shared_ptr<const std::string> body = state.control_state->departments.read_versioned(
      [&](const std::vector<Department>& departments, unsigned long long version) {
        // Ignores the previous text it is offered: a new version is written out in full.
        return cache.get(version, [&](const std::string*) { return json::to_json(departments); });
      });
  // The shared pointer keeps this text alive even if another request replaces the cached one
  // meanwhile.
  co_return json_response(200, *body);
}

}  // namespace

void register_workspaces_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler list = [state](Request&, const WorkspaceCtx& ctx) { return list_workspaces(state, ctx); };
  Handler create = [state](Request& req) { return create_workspace(state, req); };
  // The cache belongs to the handler and is shared by all its requests and callers; being behind a
  // shared pointer, it stays the same one if the handler is copied.
  Handler departments = [state, cache = std::make_shared<DepartmentsBody>()](Request&) {
    return list_departments(state, *cache);
  };
  api.get("/api/workspaces", Access::SignedIn, std::move(list));
  api.post("/api/workspaces", Access::SignedIn, std::move(create));
  api.get("/api/departments", Access::SignedIn, std::move(departments));
}

}  // namespace qv::gateway::api
