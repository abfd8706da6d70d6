#pragma once
// The layer that keeps a change's answer behind its commit: once a handler of a method that may
// change something (anything but GET and HEAD) has answered, the world's queued row changes are
// committed before the answer leaves. A success whose rows could not be committed is answered 503
// with the reason instead: the change is kept in memory and queued for the next commit, but nobody is
// told it is saved before it is.

#include <memory>

#include "gateway/src/server/router.hpp"

namespace qv::gateway {

class ControlState;

// A layer that passes every request through when `world` is null.
Middleware durable_layer(std::shared_ptr<ControlState> world);

}  // namespace qv::gateway
