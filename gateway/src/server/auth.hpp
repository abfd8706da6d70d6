#pragma once
// Bearer-token authentication of the protected API. Credentials are tried in a fixed order: the
// gateway's static token and the static-principal tokens derived from it
// (`<static token>.<workspace>.<principal>`, only with static principals on), compared in constant
// time; then a session token or API key of a local account (through the account store's cache of
// recent sessions); then a token of the configured external identity provider. A gateway without a
// static token admits any request nothing else authenticates as ("anonymous", "default"). A Static
// caller arriving through the relay (header `x-quorvessan-relay`) is refused with 403. Refusals say
// why: 401, 403, or 500 when a verified external identity cannot be mapped to an account.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "gateway/src/server/router.hpp"
#include "relay/marker.hpp"

namespace qv::gateway::identity {
class AuthStore;
class ExternalVerifier;
}  // namespace qv::gateway::identity

namespace qv::gateway {

struct ServerState;

// Set by the relay link on every request it replays.
inline constexpr std::string_view kRelayHeader = relay::kRelayMarkerHeader;

// Sessions and API keys of local accounts.
class AccountSessions {
 public:
  virtual ~AccountSessions() = default;
  // The (principal, workspace) of a valid session token or API key, as an `Account` context; none
  // for anything else. An error when the sessions could not be asked (the database is down): the
  // caller answers 503, never "sign in first".
  virtual boost::asio::awaitable<Result<std::optional<AuthContext>>> resolve(std::string token) = 0;
  // The context `resolve` would answer at once from what it remembers of the token; none when it
  // would have to ask (or the token is not valid). Work the answer asks for beside the request (a
  // refresh, a last-use write) is started on `ex`.
  virtual std::optional<AuthContext> remembered(const std::string& token,
                                                const boost::asio::any_io_executor& ex) {
    (void)token;
    (void)ex;
    return std::nullopt;
  }
};

// The configured external identity provider, mapped onto local accounts.
class ExternalAuthenticator {
 public:
  struct NotVerified {
    std::string error;  // logged at debug level; authentication goes on with the static rules
  };
  struct NotMapped {
    std::string error;  // verified but no local account could be had: 500
  };
  using Outcome = std::variant<AuthContext, NotVerified, NotMapped>;

  virtual ~ExternalAuthenticator() = default;
  // Verifies a compact signed token and maps its identity onto a local account (created on first
  // sight); the account's context on success.
  virtual boost::asio::awaitable<Outcome> authenticate(std::string token) = 0;
};

// Makes sure an admitted caller exists as a tenant with a personal space (tenant_bootstrap.hpp).
class TenantBootstrap {
 public:
  virtual ~TenantBootstrap() = default;
  // Never fails; failures are logged inside.
  virtual boost::asio::awaitable<void> bootstrap(std::string principal, std::string workspace_id) = 0;
  // Whether `bootstrap` would have nothing to do, known without waiting for anything: the caller
  // was bootstrapped already and nothing it depends on changed since. False when that is not known.
  virtual bool settled(const std::string& principal, const std::string& workspace_id) {
    (void)principal;
    (void)workspace_id;
    return false;
  }
};

struct AuthSettings {
  std::optional<std::string> static_token;
  bool static_principals = false;
};

// What the bearer layer works with; each service may be absent.
struct AuthServices {
  AuthSettings settings;
  std::shared_ptr<AccountSessions> sessions;
  std::shared_ptr<ExternalAuthenticator> external;  // used only together with `sessions`
  std::shared_ptr<TenantBootstrap> tenants;
};

// The services of the application state: its static token and flag, its account store, its external
// verifier and its tenant store and world.
AuthServices auth_services_from_state(const ServerState& state);

// The bearer layer: authenticates, bootstraps the tenant, attaches `Request::auth` and calls the rest.
Middleware bearer_layer(AuthServices services);

// The token of the first Authorization header: visible ASCII, spaces and tabs only, "Bearer "
// exactly (case-sensitive), the rest trimmed and not empty.
std::optional<std::string> extract_bearer(const Headers& headers);

// The static token itself -> ("bearer", "default"); with `static_principals`, "<static>.<ws>.<principal>"
// (parts trimmed, neither empty; the principal may hold dots) -> (principal, ws). Compared in
// constant time.
std::optional<AuthContext> static_principal_from_token(std::string_view token,
                                                       const std::optional<std::string>& static_token,
                                                       bool static_principals);

// The static rules alone: no static token -> ("anonymous", "default"); else by the bearer token.
std::optional<AuthContext> auth_context_from_request(const Headers& headers,
                                                     const std::optional<std::string>& static_token,
                                                     bool static_principals);

// Why a request was refused when its session could not be looked up (`cause`: what the database
// said, in words): the caller is still signed in, and a change it asked for is named as not made.
std::string sign_in_check_unavailable(const Request& req, std::string_view cause);

// Trimmed and ASCII lower-cased: empty, "127.0.0.1", "::1" or "localhost".
bool is_loopback_bind(std::string_view bind);

// Adapters of the identity stores (each empty when its store is).
std::shared_ptr<AccountSessions> account_sessions(std::shared_ptr<identity::AuthStore> store);
std::shared_ptr<ExternalAuthenticator> external_authenticator(
    std::shared_ptr<identity::ExternalVerifier> verifier, std::shared_ptr<identity::AuthStore> store);

}  // namespace qv::gateway
