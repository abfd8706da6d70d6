#include "gateway/src/api/connection_secret_read.hpp"

#include "common/run_blocking.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/vault/credential_resolver.hpp"

namespace qv::gateway::api {

boost::asio::awaitable<std::optional<credentials::SecretString>> read_connection_secret(ConnectionKeyring keyring,
                                                                                      std::string connection_id) {
  boost::asio::thread_pool* pool = keyring.pool;
  auto resolver = std::make_shared<CredentialResolver>(std::move(keyring.store));
  auto read = [resolver, id = std::move(connection_id)]() -> Result<std::optional<credentials::SecretString>> {
    auto secret = resolver->read_entity_connection_secret(id);
    if (!secret) return std::optional<credentials::SecretString>();
    return std::optional<credentials::SecretString>(credentials::SecretString(std::move(*secret)));
  };
  auto found = co_await run_blocking_or_inline(pool, std::move(read));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

}  // namespace qv::gateway::api
