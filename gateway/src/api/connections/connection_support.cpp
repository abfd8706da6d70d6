/*
 * Builds the refusals the connection routes share, copies one connection out of the world's list,
 * and reads a connection's secret through the keyring. The copy holds no lock, so a caller may
 * keep it across a co_await, but it can be out of date by then.
 */
#include "gateway/src/api/connections/connection_support.hpp"

#include "common/run_blocking.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/vault/credential_resolver.hpp"

namespace qv::gateway::api {

Response connection_world_missing() {
  return error_response(503, "The world state is not loaded yet");
}

Response connection_entity_missing() {
  return error_response(404, "No entity with this id in your workspace");
}

Response connection_missing() {
  return error_response(404, "No connection with this id on this entity");
}

std::optional<EntityConnection> entity_connection_copy(const ControlState& world,
                                                       const std::string& entity_id,
                                                       const std::string& connection_id) {
  return world.entity_connections.read(
      [&](const std::vector<EntityConnection>& all) -> std::optional<EntityConnection> {
        for (const auto& c : all) {
          if (c.id == connection_id && c.entity_id == entity_id) return c;
        }
        return std::nullopt;
      });
}

boost::asio::awaitable<std::optional<credentials::SecretString>> read_connection_secret(
    ConnectionKeyring keyring, std::string connection_id) {
  boost::asio::thread_pool* pool = keyring.pool;
  auto resolver = std::make_shared<CredentialResolver>(std::move(keyring.store));
  // The callable owns the resolver and the id, so it refers to nothing in this coroutine's frame
  // while it runs.
  auto read = [resolver,
               id = std::move(connection_id)]() -> Result<std::optional<credentials::SecretString>> {
    auto secret = resolver->read_entity_connection_secret(id);
    if (!secret) return std::optional<credentials::SecretString>();
    return std::optional<credentials::SecretString>(credentials::SecretString(std::move(*secret)));
  };
  auto found = co_await run_blocking_or_inline(pool, std::move(read));
  // A failed read and an absent secret both end as none. A caller that must tell them apart has to
  // look at the record's `secret_ref`.
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

}  // namespace qv::gateway::api
