#pragma once
// The layer that refuses every request while this gateway does not hold its database (another
// gateway took it while this one's connection was lost): 503 {"error": …} naming the holder, before
// the caller is authenticated and before anything of the world is read, since this gateway's memory
// may no longer match the database. Outermost on the API's routes.

#include <memory>

#include "gateway/src/server/router.hpp"

namespace qv::gateway {

class DatabaseHold;

// A layer that passes every request through when `hold` is null.
Middleware database_hold_layer(std::shared_ptr<const DatabaseHold> hold);

// The refusal while `hold` is not held.
Response database_not_held(const DatabaseHold& hold);

}  // namespace qv::gateway
