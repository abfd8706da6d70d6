#pragma once
// Steps the vault's item, secret, backup and share routes share beyond the frame: reading a `scope`
// parameter, and one saved change of the caller's unlocked vault.

#include <optional>
#include <string>

#include "credentials/scope.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/api/vault/vault_api.hpp"

namespace qv::gateway::api::vault_api {

// An absent scope is the global scope; a given one is read by Scope::from_str, whose refusal is
// answered 400 with its own message. Checked before the vault is consulted.
Extracted<credentials::Scope> scope_param(const std::optional<std::string>& text);

// `change(vault)` (a Status) on the caller's unlocked vault, on the blocking pool since it rewrites
// the vault file; 204 once it is saved, else the guard's or the change's error answer.
template <class Change>
boost::asio::awaitable<Response> saved_change(const VaultCall& call, Change change) {
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto done = co_await on_blocking_pool(call, [&] { return change(**vault); });
  if (!done) co_return vault_err(done.error());
  co_return status_response(204);
}

}  // namespace qv::gateway::api::vault_api
