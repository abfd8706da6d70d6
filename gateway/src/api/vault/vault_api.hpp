#pragma once
// The frame of the vault API (`/api/vault/…`): how its routes are mounted and what every vault
// handler shares. Each area of the API has one registration function taking a `VaultRoutes`; a
// handler is a short coroutine over the request and the `VaultCall`:
//
//   void register_vault_thing_routes(vault_api::VaultRoutes& r) {
//     r.post("/api/vault/thing", Access::SignedIn, make_thing, vault_api::kItemBody);
//   }
//   awaitable<Response> make_thing(Request& req, const VaultCall& call) {
//     auto body = vault_api::body<MakeThing>(req);                 // 415/400/422, plain text
//     if (!body) co_return std::move(body.error());
//     auto vault = vault_api::unlocked(call);                       // 503/423 as ApiError
//     if (!vault) co_return std::move(vault.error());
//     auto made = co_await vault_api::on_blocking_pool(call, [&] { return (*vault)->make(*body); });
//     if (!made) co_return vault_api::vault_err(made.error());
//     co_return json_ok(*made, 201);
//   }
//
// The routes sit in the signed-in group: the bearer layer has admitted every request and put its
// AuthContext on it; the caller's principal, verbatim, keys their vault and their entry in the unlock
// throttle (workspaces play no part). An empty principal is refused (400) before any handler runs.
// Errors of the API are JSON objects with the single key `error` (`err`, `vault_err`); refusals of the
// extractors stay plain text.
//
// Every route has a body limit: a larger body is answered 413 before the handler runs (by its
// declared length before it is read, by its size otherwise). Vault operations that read or write the
// file, or derive a key from a password, run on the blocking pools, never on the request threads.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "common/result.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/preconditions.hpp"
#include "gateway/src/server/router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::credentials {
class Vault;
class SecretKey;
}  // namespace qv::credentials

namespace qv::gateway {
class VaultManager;
}  // namespace qv::gateway

namespace qv::gateway::api::vault_api {

// Body limits. Imports take the server's own cap; everything else is small.
inline constexpr std::size_t kSmallBody = 64 * 1024;
inline constexpr std::size_t kItemBody = 1024 * 1024;  // an item or a share, notes and history included
inline constexpr std::size_t kImportBody = kBodyLimit;

// What a vault handler is given besides the request. Valid for the handler's whole run.
struct VaultCall {
  const ServerState& state;
  std::string principal;  // never empty
  // The process's vault manager; null when the gateway runs without one (`manager` answers 503).
  VaultManager* vault_manager() const;
};

using VaultHandler = std::function<boost::asio::awaitable<Response>(Request&, const VaultCall&)>;

// Adds vault routes to a router, each with its body limit.
class VaultRoutes {
 public:
  VaultRoutes(Router& router, const ServerState& state);

  VaultRoutes& route(std::string_view method, std::string_view pattern, Access access, VaultHandler handler,
                     std::size_t body_limit = kSmallBody);
  VaultRoutes& get(std::string_view pattern, Access access, VaultHandler h) {
    return route("GET", pattern, access, std::move(h));
  }
  VaultRoutes& post(std::string_view pattern, Access access, VaultHandler h, std::size_t limit = kSmallBody) {
    return route("POST", pattern, access, std::move(h), limit);
  }
  VaultRoutes& put(std::string_view pattern, Access access, VaultHandler h, std::size_t limit = kSmallBody) {
    return route("PUT", pattern, access, std::move(h), limit);
  }
  VaultRoutes& del(std::string_view pattern, Access access, VaultHandler h) {
    return route("DELETE", pattern, access, std::move(h));
  }

 private:
  Router& router_;
  std::shared_ptr<const ServerState> state_;
  // Each GET of one record (an item's secret, a scoped secret) is its kind's reader: PUT and DELETE
  // of the same path honour If-Match against it (gateway/src/api/preconditions.hpp). The tags are
  // keyed, since what they digest is secret.
  std::shared_ptr<RecordReaders> readers_;
};

// Mounts every vault route on `router` (the signed-in group, before its layers are applied).
void vault_routes(Router& router, const ServerState& state);

// The areas' registration functions; vault_routes calls each.
void register_vault_session_routes(VaultRoutes& routes);  // status, set-up, unlock, lock, methods
void register_vault_audit_routes(VaultRoutes& routes);    // audit log and health report
void register_vault_items_routes(VaultRoutes& routes);    // items and their one-time codes
void register_vault_secrets_routes(VaultRoutes& routes);  // scoped secrets, environments, scope lists
void register_vault_tools_routes(VaultRoutes& routes);    // generator, strength, breach check
void register_vault_backup_routes(VaultRoutes& routes);   // export, import, CSV import
void register_vault_share_routes(VaultRoutes& routes);    // public key, share, accept

// ---- answers ----

// (status, {"error": message}) as application/json.
Response err(int status, std::string_view message);
// A failed vault operation: its top-level message, 404 when it holds "not found", else 423 when it
// holds "locked", else 400.
Response vault_err(const Error& failure);
// 429 "too many attempts; wait {n}s before trying again".
Response too_many_attempts(uint64_t seconds);

// ---- inputs and guards ----

// The body read as record T (415/400/422 in plain text). The route's size limit was applied before.
template <class T>
Extracted<T> body(const Request& req) {
  return json_body<T>(req);
}

// The vault manager, or 503 "vault is not configured".
Extracted<VaultManager*> manager(const VaultCall& call);
// The caller's vault when it is unlocked (restarting its idle clock); 503 without a manager, 423
// "vault is locked" otherwise (also when it was never created).
Extracted<std::shared_ptr<credentials::Vault>> unlocked(const VaultCall& call);
// 32 key bytes from standard padded Base64, white space around it ignored; 400 "key must be base64"
// or "key must be 32 bytes". The key wipes itself when dropped.
Extracted<credentials::SecretKey> decode_key(std::string_view text);

// ---- blocking work ----

// Runs `fn` (answering a Result or a Status) on the pool for files: every vault operation that reads
// or writes the vault file. Inline when the state has no pools (tests that build their own).
template <BlockingWork F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const VaultCall& call, F fn) {
  BlockingPools* pools = call.state.blocking_pools;
  co_return co_await run_blocking_or_inline(pools ? &pools->io() : nullptr, std::move(fn));
}

// As above on the pool for long computations: operations that derive a key from a password or a
// passphrase (set-up, password unlock, password change, export, import), and the health report.
template <BlockingWork F>
boost::asio::awaitable<std::invoke_result_t<F&>> on_hashing_pool(const VaultCall& call, F fn) {
  BlockingPools* pools = call.state.blocking_pools;
  co_return co_await run_blocking_or_inline(pools ? &pools->cpu() : nullptr, std::move(fn));
}

}  // namespace qv::gateway::api::vault_api
