#pragma once
// Every admitted caller exists as a tenant before a handler works for it: its user and workspace rows,
// and its personal space in the world. Cheap on repetition: the tenant store remembers whom it has
// ensured, and the personal space is written only when missing.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/server/auth.hpp"

namespace qv::gateway {

struct ServerState;

struct TenantSteps {
  // The tenant store's ensure_tenant; empty without a tenant store (then nothing at all happens).
  std::function<boost::asio::awaitable<Status>(std::string principal, std::string workspace_id)>
      ensure_tenant;
  // The world's ensure_personal_space; empty without a world.
  std::function<boost::asio::awaitable<void>(std::string principal, std::string workspace_id)>
      ensure_personal_space;
  // Whether each of the two would have nothing to do, known at once; empty: not known.
  std::function<bool(const std::string& principal, const std::string& workspace_id)> tenant_ensured;
  std::function<bool(const std::string& principal, const std::string& workspace_id)> personal_space_settled;
};

// Runs the steps in order: ensure_tenant (a failure logs "ensure_tenant failed" and goes on), then the
// personal space. Never fails.
boost::asio::awaitable<void> bootstrap_tenant(const TenantSteps& steps, std::string principal,
                                              std::string workspace_id);

// The state's tenant store and world as the two steps (each empty when its service is).
TenantSteps tenant_steps_from_state(const ServerState& state);

// The steps as the bearer layer's TenantBootstrap; null without a tenant store.
std::shared_ptr<TenantBootstrap> make_tenant_bootstrap(TenantSteps steps);

}  // namespace qv::gateway
