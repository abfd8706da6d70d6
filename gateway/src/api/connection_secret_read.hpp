#pragma once
// Reading a connection's secret back for a check or an incoming order: always the entry made for
// the connection's id, whatever its record's `secretRef` says, so a record can never point a reader
// at another secret.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "credentials/secret.hpp"
#include "gateway/src/api/connection_secrets.hpp"

namespace qv::gateway::api {

// The secret of connection `connection_id`, read on the keyring's pool; none when there is none or
// the store cannot be read. Callers hold no world lock across it.
boost::asio::awaitable<std::optional<credentials::SecretString>> read_connection_secret(ConnectionKeyring keyring,
                                                                                      std::string connection_id);

}  // namespace qv::gateway::api
