/*
 * Decides whether a caller may use a route of a given access class, answering none to admit or a
 * ready 401 or 403 response. Both public entry points end in `refusal`: `access_refusal` reads the
 * host settings on each call, while `access_check` copies them once into the function it returns.
 * The caller's identity comes from `Request::auth`, so authentication has to run first.
 */
#include "gateway/src/server/access.hpp"

#include "gateway/src/config/host_access.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {

std::string_view access_name(Access access) {
  switch (access) {
    case Access::Public:
      return "public";
    case Access::SignedIn:
      return "signed-in";
    case Access::Operator:
      return "operator";
    case Access::Host:
      return "host";
  }
  return "unknown";
}

namespace {

std::optional<Response> refusal(Access access, const Request& request, const config::HostSettings& host) {
  if (access == Access::Public) return std::nullopt;
  // Also guards the dereference of `request.auth` on the next line.
  if (!request.auth) return error_response(401, "Sign in first");
  const std::string& workspace = request.auth->workspace_id;
  switch (access) {
    case Access::Public:
    case Access::SignedIn:
      return std::nullopt;
    case Access::Operator:
      if (workspace == config::kOperatorWorkspace) return std::nullopt;
      return error_response(403, kOperatorOnly);
    case Access::Host: {
      if (config::may_use_host(host, workspace)) return std::nullopt;
      return error_response(403, config::host_use_refusal(host, workspace));
    }
  }
  // Reached only by a value outside the enumerators, which is refused rather than admitted.
  return error_response(403, kOperatorOnly);
}

config::HostSettings host_settings(const ServerState& state) {
  return state.app_config ? state.app_config->host : config::HostSettings{};
}

}  // namespace

std::optional<Response> access_refusal(Access access, const Request& request, const ServerState& state) {
  return refusal(access, request, host_settings(state));
}

AccessCheck access_check(const ServerState& state) {
  return [host = host_settings(state)](Access access, const Request& request) {
    return refusal(access, request, host);
  };
}

}  // namespace qv::gateway
