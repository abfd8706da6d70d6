#pragma once
// Where an entity connection's secret lives: in the process's credential store (service
// "quorvessan-world", gateway/src/vault/secret_store.hpp) under "entity.connection.<id>", never in
// the record, the world file or an answer. The record's `secretRef` only tells the user where the
// secret is; secrets are read back by connection id alone
// (CredentialResolver::read_entity_connection_secret).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/result.hpp"
#include "credentials/secret.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/state/server_state.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::credentials {
class KeyringStore;
}  // namespace qv::credentials

namespace qv::gateway::api {

// The answer to a write of `what` (a secret) the credential store refused: 503 {"error": "The <what>
// was not saved: <why>. Nothing was changed; try again."}, the why in words (a full disk, a folder
// the gateway may not write) or else the store's own advice (no Secret Service, the vault locked…),
// which names settings, never a secret. The store's whole text goes to the log.
Response secret_store_refusal(std::string_view what, const Error& error);

// The `secretRef` a connection's record takes, or the store's refusal (the secret is then not
// stored). A non-blank `secret_value` is stored trimmed under the connection's entry, replacing what
// was there; a blank or absent one writes nothing. The reference is the caller's, trimmed, when
// non-blank; else the connection's own "keyring://…" reference when a secret was just stored; else
// none. A plain blocking call that holds no lock.
Result<std::optional<std::string>> store_connection_secret_and_ref(
    credentials::KeyringStore& store, std::string_view connection_id,
    const std::optional<std::string>& reference, const std::optional<std::string>& secret_value);

// The store connection secrets live in, and the pool its blocking calls run on (each is a D-Bus round
// trip); no pool: on the caller's thread.
struct ConnectionKeyring {
  std::shared_ptr<credentials::KeyringStore> store;
  boost::asio::thread_pool* pool = nullptr;
};

// The process's credential store, on the state's network pool.
ConnectionKeyring connection_keyring(const ServerState& state);

// `store_connection_secret_and_ref` run on the keyring's pool. Callers hold no world lock across it.
boost::asio::awaitable<Result<std::optional<std::string>>> store_connection_secret(
    ConnectionKeyring keyring, std::string connection_id, std::optional<std::string> reference,
    std::optional<std::string> secret_value);

// Puts `prior` back into the connection's entry (none: removes the entry): the secret it held
// (read_connection_secret, connection_support.hpp) before a change whose record was then refused
// replaced it. A failure is logged as a warning, naming the entry, not the secret.
boost::asio::awaitable<void> restore_connection_secret(ConnectionKeyring keyring, std::string connection_id,
                                                       std::optional<credentials::SecretString> prior);

// The entries to remove when connections or their sessions go: each connection's own entry, and every
// "keyring://quorvessan-world/<key>" reference a session holds (its device code or verifier).
struct ConnectionSecretKeys {
  std::vector<std::string> connection_ids;
  std::vector<std::string> session_refs;
};

// The key of a "keyring://quorvessan-world/<key>" reference; none for anything else (another service,
// another scheme, an empty key).
std::optional<std::string> keyring_key_of_ref(std::string_view ref);

// Removes those entries on the keyring's pool. Never fails the caller: an entry that cannot be
// removed is logged as a warning ("connection secrets: remove failed", naming the entry, not the
// secret).
boost::asio::awaitable<void> forget_connection_secrets(ConnectionKeyring keyring, ConnectionSecretKeys keys);

}  // namespace qv::gateway::api
