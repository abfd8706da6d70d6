/*
 * Serves a workspace's push devices over HTTP: listing them, registering an installation and
 * deleting one. Each handler asks the source for the store at request time and answers 503 while
 * there is none, so the routes can be registered before a store exists. The workspace comes from
 * the signed-in context and not from the request, which keeps callers to their own devices. Store
 * failures become responses through store_unreadable for reads and store_refused for writes.
 */
#include "gateway/src/api/auth/devices_api.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/identity/push_devices.hpp"

namespace qv::gateway::api {
namespace {

// The two required keys must be present for the body to decode, but they may still be blank;
// register_device checks that after trimming.
struct RegisterDeviceRequest {
  std::string platform;
  std::string installId;
  std::optional<std::string> label;
  std::optional<std::string> pushToken;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::RegisterDeviceRequest> {
  using T = qv::gateway::api::RegisterDeviceRequest;
  static constexpr std::string_view name = "RegisterDeviceRequest";
  static constexpr auto fields =
      std::make_tuple(required("platform", &T::platform), required("installId", &T::installId),
                      optional("label", &T::label), optional("pushToken", &T::pushToken));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The store's slot is filled at start-up; until then, and on a gateway without it, nothing is kept.
constexpr std::string_view kNoDeviceStore = "The device store is not set up on this gateway";

awaitable<Response> list_devices(const DeviceStoreSource& source, const WorkspaceCtx& ctx) {
  // The shared_ptr copy keeps the store alive across the co_await, even if the source starts
  // returning another one meanwhile.
  auto store = source();
  if (!store) co_return error_response(503, kNoDeviceStore);
  auto devices = co_await store->list_json(ctx.workspace_id);
  if (!devices) co_return store_unreadable("devices", devices.error().joined());
  co_return json_response(200, **devices);
}

awaitable<Response> register_device(const DeviceStoreSource& source, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<RegisterDeviceRequest>(req);
  if (!body) co_return std::move(body.error());
  auto store = source();
  if (!store) co_return error_response(503, kNoDeviceStore);
  // Platform is trimmed and lower-cased, so " iOS " is registered as "ios". The install id below
  // is only trimmed: its case is kept, and two ids that differ in case stay different.
  std::string platform = ascii_lower(trim_ascii(body->platform));
  std::string install_id(trim_ascii(body->installId));
  if (platform.empty()) co_return error_response(400, "platform must not be blank");
  if (install_id.empty()) co_return error_response(400, "installId must not be blank");
  // An absent token and a blank one both end as nullopt here, so the store cannot tell them apart;
  // " abc " is passed on as "abc".
  std::optional<std::string> push_token;
  if (body->pushToken && !trim_ascii(*body->pushToken).empty())
    push_token = std::string(trim_ascii(*body->pushToken));
  // Named before the co_await: g++ 12 destroys a temporary inside a co_await expression twice.
  identity::DeviceRegistration registration{ctx.workspace_id, std::move(install_id), std::move(platform),
                                            body->label, std::move(push_token)};
  auto device = co_await store->register_install(std::move(registration));
  if (!device) co_return store_refused("device", device.error().joined());
  co_return json_ok(*device);
}

// Reads the device first and compares its workspace, because remove takes the id alone and does
// not know who is asking.
awaitable<Response> delete_device(const DeviceStoreSource& source, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto store = source();
  if (!store) co_return error_response(503, kNoDeviceStore);
  // The result has two layers: the outer one fails when the store could not be read, the inner one
  // is empty when no device has the id. They must be tested in this order.
  auto found = co_await store->get(*id);
  if (!found) co_return store_unreadable("device", found.error().joined());
  // Another workspace's device is indistinguishable from an unknown id.
  if (!*found || (*found)->workspace_id != ctx.workspace_id) {
    co_return error_response(404, "No device with this id in your workspace");
  }
  auto removed = co_await store->remove(*id);
  if (!removed) co_return store_refused("device's removal", removed.error().joined());
  co_return status_response(204);
}

}  // namespace

// Each handler keeps its own copy of the source, and the coroutine it starts refers to that copy,
// so a handler has to outlive the responses it is still producing. Both POST paths share one
// handler and behave alike.
void register_devices_routes(ApiRouter& api, DeviceStoreSource devices) {
  WorkspaceHandler list = [devices](Request&, const WorkspaceCtx& ctx) { return list_devices(devices, ctx); };
  WorkspaceHandler add = [devices](Request& req, const WorkspaceCtx& ctx) {
    return register_device(devices, req, ctx);
  };
  WorkspaceHandler remove = [devices](Request& req, const WorkspaceCtx& ctx) {
    return delete_device(devices, req, ctx);
  };
  api.get("/api/devices", Access::SignedIn, list);
  api.post("/api/devices", Access::SignedIn, add);
  api.post("/api/devices/register", Access::SignedIn, add);
  api.del("/api/devices/{id}", Access::SignedIn, remove);
}

}  // namespace qv::gateway::api
