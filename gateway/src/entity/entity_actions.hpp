#pragma once
// One action asked of an entity through one of its outside connections (send an e-mail, publish a
// post, verify ownership, …), under the execution policy merged from the configuration and the
// entity: refused, filed for the user's approval, or carried out where an adapter exists. Every
// attempt that passes the policy is audited (an action event and a connection event) before anything
// is done. Two adapters send: an e-mail through SendGrid from an "email_account" connection, and a
// post to X from an X "social_account" connection; every other allowed action is recorded and
// answered "not_implemented".

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/entity/entity_adapters.hpp"
#include "gateway/src/state/entity_connection.hpp"
#include "gateway/src/world/world_services.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway {

class ControlState;

// What an allowed action needs to reach the outside service.
struct ActionOutlets {
  std::shared_ptr<HttpClient> http;  // none: nothing can be sent (the send fails with a message)
  entity_adapters::AdapterEndpoints endpoints;
  // The connection's stored secret, read by connection id alone; none when it cannot be read. A
  // blocking call (the keychain), run on `pool`.
  std::function<std::optional<std::string>(const std::string& connection_id)> read_secret;
  boost::asio::thread_pool* pool = nullptr;  // none: on the caller's thread
};

struct PerformEntityActionInput {
  std::string entity_id;
  std::string action;   // as sent; compared exactly
  std::string channel;  // the kind of connection asked for
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id;
  Json payload = Json::object();
};

struct PerformEntityActionResult {
  std::string status;  // "connection_not_found", "entity_not_found", "blocked_by_policy", "missing_secret",
                       // "approval_required", "executed", "send_failed", "not_implemented"
  std::string message;
  std::optional<std::string> connection_id;
  bool ok = false;  // only when the action was carried out
  bool requires_approval = false;

  bool operator==(const PerformEntityActionResult&) const = default;
};

// The first connection of `entity_id` whose provider (the service, "sendgrid") equals `channel`
// ignoring ASCII case and whose status is exactly "connected" or "limited"; a copy. The kind
// ("email_account") then decides which adapter carries the action out.
std::optional<EntityConnection> choose_action_connection(const ControlState& world,
                                                         const std::string& entity_id,
                                                         const std::string& channel);

// The answer when no connection was found: "No connected '<channel>' integration for this entity".
PerformEntityActionResult connection_not_found(const std::string& channel);

// Performs `input` over `connection` (a copy chosen for the entity). The entity's policy and lane are
// read under the entities lock, released before anything is recorded; the action event reaches its
// table and mirror note and an approval request its table through their appenders, the connection
// events only the world (the caller saves the world's durable copies). An action carried out adds
// an "action_succeeded" connection event after its "action_attempted". No lock is held while the
// secret is read or the outside service answers. Never fails: every outcome is a result.
boost::asio::awaitable<PerformEntityActionResult> run_with_connection(
    PerformEntityActionInput input, ControlState& world, const WorldServices& services,
    const config::GlobalPolicyLayer& global, EntityConnection connection, ActionOutlets outlets);

// Whether an outcome left records in the world.
bool action_recorded(const PerformEntityActionResult& result);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::PerformEntityActionResult);
