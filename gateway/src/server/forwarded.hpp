#pragma once
// Whether a request was passed on by something listening on this machine for a caller elsewhere:
// the relay link (its marker header `x-quorvessan-relay`), Tailscale serve (its user-login header)
// or any reverse proxy (X-Forwarded-For). Such a request reaches a loopback-bound gateway from
// 127.0.0.1, and must still get none of the privileges of a caller on this machine (rate limits
// skipped, the local-file and machine tools).

#include "gateway/src/server/http_types.hpp"

namespace qv::gateway {

bool forwarded_from_outside(const Headers& headers);

}  // namespace qv::gateway
