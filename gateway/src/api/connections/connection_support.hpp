#pragma once
// What the routes that act over one connection share: finding it, and reading its secret back
// (always the entry made for the connection's id, whatever its record's `secretRef` says, so a
// record can never point a reader at another secret).

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "credentials/secret.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/state/entity_connection.hpp"

namespace qv::gateway {
class ControlState;
}  // namespace qv::gateway

namespace qv::gateway::api {

// The refusals every route over one entity's connections shares: 503 without a world, 404 for an
// entity the caller cannot see (worded as for one that does not exist), 404 for a connection that is
// not the entity's.
Response connection_world_missing();
Response connection_entity_missing();
Response connection_missing();

// A copy of connection `connection_id` of entity `entity_id` (both compared exactly), taken under
// the connection list's read lock; none when there is no such connection.
std::optional<EntityConnection> entity_connection_copy(const ControlState& world,
                                                       const std::string& entity_id,
                                                       const std::string& connection_id);

// The secret of connection `connection_id`, read on the keyring's pool; none when there is none or
// the store cannot be read. Callers hold no world lock across it.
boost::asio::awaitable<std::optional<credentials::SecretString>> read_connection_secret(
    ConnectionKeyring keyring, std::string connection_id);

}  // namespace qv::gateway::api
