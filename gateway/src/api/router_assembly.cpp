#include "gateway/src/api/router_assembly.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/api/auth/auth_api.hpp"
#include "gateway/src/api/captures/sessions_api.hpp"
#include "gateway/src/api/database_hold_layer.hpp"
#include "gateway/src/api/durable_layer.hpp"
#include "gateway/src/api/heartbeats/schedule_api.hpp"
#include "gateway/src/api/system/events_api.hpp"
#include "gateway/src/api/system/health_api.hpp"
#include "gateway/src/api/system/status_api.hpp"
#include "gateway/src/api/vault/vault_api.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/addressed.hpp"
#include "gateway/src/server/dashboard.hpp"
#include "gateway/src/voice/voice_routes.hpp"

namespace qv::gateway {
namespace {

// The layers that put a signed-in caller on a request.
constexpr std::array<std::string_view, 2> kAuthLayers = {"bearer", "voice_auth"};

// The names the gateway answers to: the configured ones, the relay's (its pages send their Origin)
// and, kept in the state, those learned while it runs.
AddressedSettings addressed_settings(const ServerState& state) {
  AddressedSettings settings;
  settings.bind = state.app_config ? state.app_config->bind : std::string(config::kDefaultBind);
  auto names = state.served_names ? state.served_names : std::make_shared<config::ServedNames>();
  if (state.app_config) {
    for (const auto& name : state.app_config->allowed_hosts) names->add(name);
  }
  if (const char* relay = std::getenv("QUORVESSAN_WORLD_RELAY_URL")) {
    if (std::string host = host_of_url(relay); !host.empty()) names->add(host);
  }
  settings.names = std::move(names);
  return settings;
}

}  // namespace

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
    api::ApiRouter system_api(protected_api, state.record_locks);
    register_sessions_routes(system_api, state);
    api::register_schedule_routes(system_api, state);
    register_auth_protected_routes(system_api, state);
  }
  api::vault_api::vault_routes(protected_api, state);
  // Innermost: an answer waits for the commit of what its handler changed.
  protected_api.layer("durable", durable_layer(state.control_state, state.world_services));
  // Around the commit: the tabs are told of a change once it is kept.
  protected_api.layer("changes", api::change_notice_layer(state));
  // Who may call each route, asked once the caller is known and before its body is read.
  protected_api.guard(std::string(kAccessLayer), access_check(state));
  // Rate limit inside authentication, so the limiter counts admitted callers by principal.
  protected_api.layer("rate_limit", authenticated_rate_layer(limits));
  protected_api.layer("bearer", bearer_layer(std::move(auth)));
  // Outermost: a gateway that lost its database answers nothing, not even who the caller is.
  protected_api.layer("database_hold", database_hold_layer(state.database_hold));

  // The layer wraps only the routes already added, so the routes come first.
  Router public_sign_in = auth_public_routes(state);
  public_sign_in.layer("durable", durable_layer(state.control_state, state.world_services));
  public_sign_in.guard(std::string(kAccessLayer), access_check(state));
  public_sign_in.layer("sign_in_rate_limit", public_auth_rate_layer(limits));
  public_sign_in.layer("database_hold", database_hold_layer(state.database_hold));

  Router root;
  // Outside every layer: monitors probe it without a credential.
  health_routes(root, state);
  root.merge(std::move(protected_api));
  root.merge(std::move(public_sign_in));
  // Authenticates by itself: a browser cannot send a bearer header with a WebSocket.
  voice::voice_routes(root, state, limits);
  // Last: its catch-all answers every path nothing else serves.
  dashboard_routes(root);
  check_route_access(root);
  // Before any route, the 404 of an unknown path included.
  root.front([settings = addressed_settings(state)](const Request& req) {
    return refuse_unaddressed(req, settings);
  });
  return root;
}

void check_route_access(const Router& router) {
  for (const auto& r : router.routes()) {
    const bool guarded = std::find(r.layers.begin(), r.layers.end(), kAccessLayer) != r.layers.end();
    const bool authenticated = std::find_first_of(r.layers.begin(), r.layers.end(), kAuthLayers.begin(),
                                                  kAuthLayers.end()) != r.layers.end();
    if (r.access == Access::Public && authenticated) {
      throw std::logic_error(
          fmt::format("route {} {} is declared public but sits behind authentication", r.method, r.pattern));
    }
    if (r.access != Access::Public && !(guarded && authenticated)) {
      throw std::logic_error(
          fmt::format("route {} {} is declared {} but is not behind authentication and the "
                      "access guard",
                      r.method, r.pattern, access_name(r.access)));
    }
  }
}

}  // namespace qv::gateway
