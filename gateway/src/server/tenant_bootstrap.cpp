/*
 * Runs the tenant steps for a caller and adapts them to the TenantBootstrap interface. The state's
 * services are captured in closures, the closures are gathered in a TenantSteps, and the bootstrap
 * object owns that set. Its quick check asks whether any work is left, while its coroutine does
 * the work, tenant first and personal space second.
 */
#include "gateway/src/server/tenant_bootstrap.hpp"

#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/src/server/server_log.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/world/personal_space.hpp"

namespace qv::gateway {
namespace {

class StepsBootstrap final : public TenantBootstrap {
 public:
  explicit StepsBootstrap(TenantSteps steps) : steps_(std::move(steps)) {}
  boost::asio::awaitable<void> bootstrap(std::string principal, std::string workspace_id) override {
    // The coroutine takes the steps by reference, and the closures' captures live inside them, so
    // this object must stay alive until the await completes.
    co_await bootstrap_tenant(steps_, std::move(principal), std::move(workspace_id));
  }
  bool settled(const std::string& principal, const std::string& workspace_id) override {
    // Unknown counts as not settled. With the tenant ensured and no personal space step the result
    // is true; with that step present but no probe for it, the result is false.
    if (!steps_.tenant_ensured || !steps_.tenant_ensured(principal, workspace_id)) return false;
    if (!steps_.ensure_personal_space) return true;
    return steps_.personal_space_settled && steps_.personal_space_settled(principal, workspace_id);
  }

 private:
  TenantSteps steps_;
};

}  // namespace

boost::asio::awaitable<void> bootstrap_tenant(const TenantSteps& steps, std::string principal,
                                              std::string workspace_id) {
  if (!steps.ensure_tenant) co_return;
  // Passes copies, because both strings are needed again for the warning and the next step.
  Status ensured = co_await steps.ensure_tenant(principal, workspace_id);
  if (!ensured) {
    // Newlines become spaces so that the error stays on one log line.
    std::string error = ensured.error().render();
    for (char& c : error) {
      if (c == '\n') c = ' ';
    }
    server_log()->warn("ensure_tenant failed: error={} principal_id={}", error, principal);
  }
  if (steps.ensure_personal_space)
    co_await steps.ensure_personal_space(std::move(principal), std::move(workspace_id));
}

TenantSteps tenant_steps_from_state(const ServerState& state) {
  TenantSteps steps;
  if (auto tenants = state.tenant_store) {
    steps.ensure_tenant = [tenants](std::string principal,
                                    std::string workspace_id) -> boost::asio::awaitable<Status> {
      auto ensured = co_await tenants->ensure_tenant(std::move(principal), std::move(workspace_id));
      // Only success or the error is passed on; the value the store returns is dropped.
      if (!ensured) co_return tl::unexpected(std::move(ensured.error()));
      co_return Status{};
    };
    // The workspace is ignored here: the store is asked by principal alone.
    steps.tenant_ensured = [tenants](const std::string& principal, const std::string&) {
      return tenants->ensured(principal);
    };
  }
  if (auto world = state.control_state) {
    steps.ensure_personal_space = [world, services = state.world_services](
                                      std::string principal,
                                      std::string workspace_id) -> boost::asio::awaitable<void> {
      co_await ensure_personal_space(*world, services_or_none(services), std::move(principal),
                                     std::move(workspace_id));
    };
    steps.personal_space_settled = [world](const std::string& principal, const std::string& workspace_id) {
      return personal_space_settled(*world, principal, workspace_id);
    };
  }
  return steps;
}

std::shared_ptr<TenantBootstrap> make_tenant_bootstrap(TenantSteps steps) {
  // The same condition makes bootstrap_tenant return at once, so an object without this step would
  // have no work to do.
  if (!steps.ensure_tenant) return nullptr;
  return std::make_shared<StepsBootstrap>(std::move(steps));
}

}  // namespace qv::gateway
