/*
 * Decides from the presence of headers alone, never their values or the peer address.
 */
#include "gateway/src/server/forwarded.hpp"

#include "gateway/src/server/auth.hpp"

namespace qv::gateway {

bool forwarded_from_outside(const Headers& headers) {
  // One match suffices, even when a local client set it.
  return headers.contains(kRelayHeader) || headers.contains("tailscale-user-login") ||
         headers.contains("x-forwarded-for");
}

}  // namespace qv::gateway
