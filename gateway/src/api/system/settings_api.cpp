/*
 * Serves the cloud configuration and the storage lists from the world held in memory. A read
 * copies the value out under its guard and writes JSON from the copy. A change goes in three
 * steps: apply it in memory, wait for the world to be saved, then answer, undoing the change if
 * the save failed. Other requests can run during that wait, so an undo may touch only what its own
 * request did.
 */
#include "gateway/src/api/system/settings_api.hpp"

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

// An absent field means "leave as it is", so this request cannot clear a stored value.
struct UpdateCloudConfigRequest {
  std::optional<std::string> provider;
  std::optional<std::string> region;
  std::optional<std::string> compute_profile;
};

// Carries no id: the gateway makes one, and the caller learns it from the answer.
struct CreateStorageBackendRequest {
  std::string name;
  std::string backend_type;
  std::optional<std::map<std::string, std::string>> config;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::UpdateCloudConfigRequest> {
  using T = qv::gateway::api::UpdateCloudConfigRequest;
  static constexpr std::string_view name = "UpdateCloudConfigRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("provider", &T::provider), optional("region", &T::region),
                      optional("compute_profile", &T::compute_profile));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::CreateStorageBackendRequest> {
  using T = qv::gateway::api::CreateStorageBackendRequest;
  static constexpr std::string_view name = "CreateStorageBackendRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("name", &T::name), required("backend_type", &T::backend_type), optional("config", &T::config));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// Makes the change just applied to the world durable before it is acknowledged; when that fails,
// `take_back` puts the world back as it was and the answer says the change was not saved.
awaitable<std::optional<Response>> write_through(const ServerState& state, std::string_view what,
                                                 const std::function<void()>& take_back) {
  // Dereferences the world without a test, so callers must have passed refuse() first. The change
  // has to be in memory by now, because the world itself is what gets saved.
  auto saved = co_await write_world_through(*state.control_state, services_or_none(state.world_services));
  if (saved) co_return std::nullopt;
  // Runs before the answer is built, so a caller told of the failure no longer finds the change in
  // the world, unless a later one built on it.
  take_back();
  co_return not_made_response(what, saved.error().joined());
}

// The refusal a settings request gets before its handler works, if any (the router admits only the
// operator).
std::optional<Response> refuse(const ServerState& state) {
  // Every handler here calls this before it touches the world, which makes the later dereferences
  // valid.
  if (!state.control_state) return error_response(503, "The world state is not loaded yet");
  return std::nullopt;
}

awaitable<Response> get_cloud_config(const ServerState& state, const WorkspaceCtx&) {
  if (auto refused = refuse(state)) co_return std::move(*refused);
  co_return json_ok(state.control_state->cloud_config.copy());
}

awaitable<Response> update_cloud_config(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<UpdateCloudConfigRequest>(req);
  if (!body) co_return std::move(body.error());
  // The body is read first, so a malformed one gets its own error even when the world is not
  // loaded.
  if (auto refused = refuse(state)) co_return std::move(*refused);
  CloudConfig was;
  CloudConfig updated = state.control_state->cloud_config.write([&](CloudConfig& c) {
    // Kept inside the same write as the change, so no other request can slip in between the old
    // value and the new one.
    was = c;
    if (body->provider) c.provider = body->provider;
    if (body->region) c.region = body->region;
    if (body->compute_profile) c.compute_profile = body->compute_profile;
    // Returns the whole configuration as this request left it; the undo compares against it and
    // the answer shows it.
    return c;
  });
  // Example: this request moves the region from "a" to "b" and its save fails. If the region is
  // still "b", "a" comes back; if another request has set "c" meanwhile, the values differ and "c"
  // stays.
  std::function<void()> take_back = [&] {
    // Unless a later change overtook this one.
    state.control_state->cloud_config.write([&](CloudConfig& c) {
      if (c == updated) c = was;
    });
  };
  // The undo refers to locals of this coroutine, which is sound because the call is awaited here
  // and the frame stays alive until it returns.
  if (auto unsaved = co_await write_through(state, "cloud configuration", take_back))
    co_return std::move(*unsaved);
  co_return json_ok(updated);
}

awaitable<Response> list_storage_backends(const ServerState& state, const WorkspaceCtx&) {
  if (auto refused = refuse(state)) co_return std::move(*refused);
  co_return json_ok(state.control_state->storage_backends.copy());
}

awaitable<Response> create_storage_backend(const ServerState& state, Request& req, const WorkspaceCtx&) {
  auto body = json_body<CreateStorageBackendRequest>(req);
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse(state)) co_return std::move(*refused);
  // Names are not compared with the stored ones: two requests with the same name make two backends
  // with different ids.
  StorageBackend backend{new_uuid(), body->name, body->backend_type, body->config};
  state.control_state->storage_backends.write(
      [&](std::vector<StorageBackend>& list) { list.push_back(backend); });
  std::function<void()> take_back = [&] {
    state.control_state->storage_backends.write([&](std::vector<StorageBackend>& list) {
      // Finds the entry by id, not by position, since other requests may have added or removed
      // backends during the save.
      std::erase_if(list, [&](const StorageBackend& b) { return b.id == backend.id; });
    });
  };
  if (auto unsaved = co_await write_through(state, "storage backend", take_back))
    co_return std::move(*unsaved);
  // Sent from the local copy, so changes made to the list during the save do not show in the
  // answer.
  co_return json_ok(backend);
}

awaitable<Response> list_storage_items(const ServerState& state, const WorkspaceCtx&) {
  if (auto refused = refuse(state)) co_return std::move(*refused);
  co_return json_ok(state.control_state->storage_items.copy());
}

}  // namespace

// The coroutines take the state by reference to the copy inside each closure, so a registered
// handler must live until its requests are done.
void register_settings_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler get_cloud = [state](Request&, const WorkspaceCtx& ctx) {
    return get_cloud_config(state, ctx);
  };
  WorkspaceHandler patch_cloud = [state](Request& req, const WorkspaceCtx& ctx) {
    return update_cloud_config(state, req, ctx);
  };
  WorkspaceHandler list_backends = [state](Request&, const WorkspaceCtx& ctx) {
    return list_storage_backends(state, ctx);
  };
  WorkspaceHandler create_backend = [state](Request& req, const WorkspaceCtx& ctx) {
    return create_storage_backend(state, req, ctx);
  };
  WorkspaceHandler list_items = [state](Request&, const WorkspaceCtx& ctx) {
    return list_storage_items(state, ctx);
  };
  // The handlers are copied in, not moved, because list_items is mounted under two paths.
  api.get("/api/cloud/config", Access::Operator, get_cloud);
  api.patch("/api/cloud/config", Access::Operator, patch_cloud);
  api.get("/api/storage/backends", Access::Operator, list_backends);
  api.post("/api/storage/backends", Access::Operator, create_backend);
  api.get("/api/storage/items", Access::Operator, list_items);
  api.get("/api/storage", Access::Operator, list_items);
}

}  // namespace qv::gateway::api
