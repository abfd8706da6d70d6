#pragma once
// The push devices of the caller's workspace (the mobile companion app):
//   GET /api/devices, POST /api/devices and POST /api/devices/register (register or refresh one
//   installation), DELETE /api/devices/{id}.
// Registration is keyed by (workspace, installId): repeating it keeps id, createdAt and the push
// cursor, re-enables the device and replaces platform, push token (a blank one removes it) and,
// when sent, the label; it is one atomic step, so parallel registrations of one installation make
// one device. A device of another workspace answers 404 like an unknown id. 503 while no
// device store is attached.

#include <functional>
#include <memory>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::identity {
class DeviceStore;
}  // namespace qv::gateway::identity

namespace qv::gateway::api {

// Where the handlers find the device store at request time; null while none is attached.
using DeviceStoreSource = std::function<std::shared_ptr<identity::DeviceStore>()>;

void register_devices_routes(ApiRouter& api, DeviceStoreSource devices);

}  // namespace qv::gateway::api
