#include "gateway/src/api/router_assembly.hpp"

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/auth_api.hpp"
#include "gateway/src/api/durable_layer.hpp"
#include "gateway/src/api/health_api.hpp"
#include "gateway/src/api/schedule_api.hpp"
#include "gateway/src/api/sessions_api.hpp"
#include "gateway/src/api/status_api.hpp"
#include "gateway/src/api/vault_api.hpp"
#include "gateway/src/server/dashboard.hpp"
#include "gateway/src/voice/voice_routes.hpp"

namespace qv::gateway {

Router build_router(const ServerState& state) {
  return build_router(state, auth_services_from_state(state), rate_limit_settings_from_state(state));
}

Router build_router(const ServerState& state, AuthServices auth, RateLimitSettings limits) {
  // The protected API: the gateway-level routes, then every group that sits behind a bearer token.
  Router protected_api;
  status_routes(protected_api, state);
  protected_api.merge(api::control_routes(state));
  protected_api.merge(api::inference_routes(state));
  {
    api::ApiRouter system_api(protected_api);
    register_sessions_routes(system_api, state);
    api::register_schedule_routes(system_api, state);
    register_auth_protected_routes(system_api, state);
  }
  api::vault_api::vault_routes(protected_api, state);
  // Innermost: an answer waits for the commit of what its handler changed.
  protected_api.layer("durable", durable_layer(state.control_state));
  // Rate limit inside authentication, so the limiter counts admitted callers by principal.
  protected_api.layer("rate_limit", authenticated_rate_layer(limits));
  protected_api.layer("bearer", bearer_layer(std::move(auth)));

  // The layer wraps only the routes already added, so the routes come first.
  Router public_sign_in = auth_public_routes(state);
  public_sign_in.layer("durable", durable_layer(state.control_state));
  public_sign_in.layer("sign_in_rate_limit", public_auth_rate_layer(limits));

  Router root;
  // Outside every layer: monitors probe it without a credential.
  health_routes(root, state);
  root.merge(std::move(protected_api));
  root.merge(std::move(public_sign_in));
  // Authenticates by itself: a browser cannot send a bearer header with a WebSocket.
  voice::voice_routes(root, state, limits);
  // Last: its catch-all answers every path nothing else serves.
  dashboard_routes(root);
  return root;
}

}  // namespace qv::gateway
