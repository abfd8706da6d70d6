/*
 * Writes, restores and removes the secrets of entity connections in the credential store, and
 * words the answer when a write is refused. The coroutines move the store pointer and their inputs
 * into a closure, so the work owns what it uses, and hand it to run_blocking_or_inline with the
 * keyring's pool. Storing passes a failure on to its caller; restoring and forgetting log it and
 * go on. The entry for a connection is named by entity_connection_entry in all three, so its id
 * alone is enough to find the secret again.
 */
#include "gateway/src/api/connections/connection_secrets.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/blocking_pools.hpp"
#include "common/run_blocking.hpp"
#include "common/unicode.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/api/api_router.hpp"
#include "gateway/src/vault/secret_store.hpp"
#include "memory/database.hpp"

namespace qv::gateway::api {

using boost::asio::awaitable;

Response secret_store_refusal(std::string_view what, const Error& error) {
  const std::string joined = error.joined();
  control_api_log()->warn("the credential store refused a secret what={} error={}", what, joined);
  // A full disk or a folder it may not write is said in those words; anything else in the store's
  // own, which say what to do about it (the outermost one only says where it happened).
  const std::string_view disk = memory::failure_cause(joined, "");
  std::string why(disk == "no space left on the disk" || disk == "the data folder cannot be written to" ? disk
                                                                                                        : "");
  if (why.empty()) {
    // The causes are joined with ": ", so "a" and "b" read "a: b". An error that has none falls
    // back to the whole text, so the answer does not end up with an empty reason.
    const std::vector<std::string> causes = error.causes();
    for (const auto& cause : causes) why += (why.empty() ? "" : ": ") + cause;
    if (why.empty()) why = joined;
  }
  return error_response(503,
                        fmt::format("The {} was not saved: {}. Nothing was changed; try again.", what, why));
}

Result<std::optional<std::string>> store_connection_secret_and_ref(
    credentials::KeyringStore& store, std::string_view connection_id,
    const std::optional<std::string>& reference, const std::optional<std::string>& secret_value) {
  std::optional<std::string> candidate = trimmed_or_none(reference);
  std::optional<std::string> value = trimmed_or_none(secret_value);
  // Without a secret the store is left alone, and an earlier secret under this id stays as it was.
  if (!value) return candidate;
  const std::string key = credentials::entity_connection_entry(connection_id);
  const credentials::SecretString secret(std::move(*value));
  if (auto stored = store.set(key, secret); !stored) {
    return tl::unexpected(std::move(stored.error()).context("the connection's secret was not stored"));
  }
  // The caller's reference wins even when a secret was just stored: reference " ref-a " with
  // secret "s" stores "s" under the connection's entry and answers "ref-a".
  if (candidate) return candidate;
  return std::optional<std::string>(credentials::keyring_reference(key));
}

ConnectionKeyring connection_keyring(const ServerState& state) {
  ConnectionKeyring keyring;
  keyring.store = process_secret_store();
  if (state.blocking_pools != nullptr) keyring.pool = &state.blocking_pools->net();
  return keyring;
}

awaitable<Result<std::optional<std::string>>> store_connection_secret(
    ConnectionKeyring keyring, std::string connection_id, std::optional<std::string> reference,
    std::optional<std::string> secret_value) {
  std::shared_ptr<credentials::KeyringStore> store = std::move(keyring.store);
  auto work = [store, id = std::move(connection_id), ref = std::move(reference),
               value = std::move(secret_value)]() mutable -> Result<std::optional<std::string>> {
    auto r = store_connection_secret_and_ref(*store, id, ref, value);
    // Wiped before the result is looked at, so a refused write clears this copy too. The closure
    // is mutable for this line: the captured value could not be changed otherwise.
    if (value) credentials::wipe_string(*value);
    return r;
  };
  auto stored = co_await run_blocking_or_inline(keyring.pool, std::move(work));
  if (!stored) control_api_log()->warn("connection secret not stored error={}", stored.error().joined());
  co_return stored;
}

awaitable<void> restore_connection_secret(ConnectionKeyring keyring, std::string connection_id,
                                          std::optional<credentials::SecretString> prior) {
  std::shared_ptr<credentials::KeyringStore> store = std::move(keyring.store);
  auto work = [store, id = std::move(connection_id), prior = std::move(prior)]() -> Status {
    const std::string entry = credentials::entity_connection_entry(id);
    Status put = prior ? store->set(entry, *prior) : store->remove(entry);
    if (!put) {
      control_api_log()->warn(
          "connection secrets: the secret of a refused change could not be put back entry={} error={}", entry,
          put.error().joined());
    }
    // A failed put still answers success, because the awaiting caller gets void and has nothing to
    // act on; the warning above is the trace it leaves.
    return {};
  };
  co_await run_blocking_or_inline(keyring.pool, std::move(work));
}

std::optional<std::string> keyring_key_of_ref(std::string_view ref) {
  // The prefix comes from the function that also builds references, so the two cannot drift apart.
  // The prefix followed by "k1" gives "k1"; the prefix alone gives none, which keeps an empty key
  // from reaching a remove.
  const std::string prefix = credentials::keyring_reference("");
  if (!ref.starts_with(prefix) || ref.size() == prefix.size()) return std::nullopt;
  return std::string(ref.substr(prefix.size()));
}

awaitable<void> forget_connection_secrets(ConnectionKeyring keyring, ConnectionSecretKeys keys) {
  std::vector<std::string> entries;
  for (const auto& id : keys.connection_ids) entries.push_back(credentials::entity_connection_entry(id));
  for (const auto& ref : keys.session_refs) {
    // References that are not this service's keyring entries are skipped without a word, so a
    // reference to some other place leads to no removal.
    if (auto key = keyring_key_of_ref(ref)) entries.push_back(std::move(*key));
  }
  if (entries.empty()) co_return;
  std::shared_ptr<credentials::KeyringStore> store = std::move(keyring.store);
  auto work = [store, entries = std::move(entries)]() -> Status {
    for (const auto& entry : entries) {
      // The loop goes on after a failure, so one entry that cannot be removed does not keep the
      // later ones in the store.
      if (auto s = store->remove(entry); !s) {
        control_api_log()->warn("connection secrets: remove failed entry={} error={}", entry,
                                s.error().joined());
      }
    }
    return {};
  };
  co_await run_blocking_or_inline(keyring.pool, std::move(work));
}

}  // namespace qv::gateway::api
