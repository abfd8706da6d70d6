/*
 * Works out who sends a request from its bearer token and hands the request on with
 * `Request::auth` set, or answers with a refusal. `bearer_layer` wraps `authenticate_and_run`,
 * which tries the static token, remembered sessions, stored sessions and the external verifier in
 * turn until one gives a context, then falls back to the static rules. Two adapter classes turn
 * the identity stores into the interfaces this chain uses; a null store or verifier yields a null
 * service, which the chain skips. Tenant bootstrap runs after the relay check and before the next
 * handler.
 */
#include "gateway/src/server/auth.hpp"

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/external_identity.hpp"
#include "gateway/src/server/server_log.hpp"
#include "gateway/src/server/tenant_bootstrap.hpp"
#include "gateway/src/state/server_state.hpp"
#include "memory/database.hpp"

namespace qv::gateway {
namespace {

class StoreSessions final : public AccountSessions {
 public:
  explicit StoreSessions(std::shared_ptr<identity::AuthStore> store) : store_(std::move(store)) {}
  boost::asio::awaitable<Result<std::optional<AuthContext>>> resolve(std::string token) override {
    auto found = co_await store_->lookup_session(std::move(token));
    if (!found) co_return tl::unexpected(found.error());
    // `found` wraps an optional: the test above catches a failed lookup, this one a token that
    // matches no session.
    if (!*found) co_return std::optional<AuthContext>{};
    const identity::SessionIdentity& who = **found;
    co_return std::optional<AuthContext>(
        AuthContext{who.user_id, who.workspace_id, AuthKind::Account, who.api_key});
  }
  std::optional<AuthContext> remembered(const std::string& token,
                                        const boost::asio::any_io_executor& ex) override {
    auto who = store_->remembered_session(token, ex);
    if (!who) return std::nullopt;
    return AuthContext{std::move(who->user_id), std::move(who->workspace_id), AuthKind::Account,
                       who->api_key};
  }

 private:
  std::shared_ptr<identity::AuthStore> store_;
};

class VerifierAuthenticator final : public ExternalAuthenticator {
 public:
  VerifierAuthenticator(std::shared_ptr<identity::ExternalVerifier> verifier,
                        std::shared_ptr<identity::AuthStore> store)
      : verifier_(std::move(verifier)), store_(std::move(store)) {}
  boost::asio::awaitable<Outcome> authenticate(std::string token) override {
    auto verified = co_await verifier_->verify(std::move(token));
    // A failed verification and a failed mapping stay separate outcomes, because the caller
    // carries on after the first and answers 500 after the second.
    if (!verified) co_return NotVerified{verified.error().render()};
    auto user = co_await store_->ensure_external_user(std::move(*verified));
    if (!user) co_return NotMapped{user.error().render()};
    co_return AuthContext{user->user_id, user->workspace_id, AuthKind::Account};
  }

 private:
  std::shared_ptr<identity::ExternalVerifier> verifier_;
  std::shared_ptr<identity::AuthStore> store_;
};

// The single-line form of an error for a log field.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

// A read changes nothing, so only other methods get the sentence that names the change, for
// example `POST /tasks`, as not made. `cause` lands in mid-sentence, followed by a full stop or a
// comma.
std::string sign_in_check_unavailable(const Request& req, std::string_view cause) {
  if (req.method == "GET" || req.method == "HEAD") {
    return fmt::format("The sign-in check could not be made: {}. You are still signed in; try again.", cause);
  }
  return fmt::format(
      "The sign-in check could not be made: {}, so this change ({} {}) was not made and nothing was changed. "
      "You are still signed in; try again.",
      cause, req.method, req.path);
}

namespace {

// `services`, `req` and `next` are held by reference across every suspension, so they must outlive
// the returned coroutine.
boost::asio::awaitable<Response> authenticate_and_run(const AuthServices& services, Request& req,
                                                      const Handler& next) {
  const std::optional<std::string> token = extract_bearer(req.headers);
  std::optional<AuthContext> ctx;

  // The gateway's own token costs a comparison; a session costs a lookup. Neither can be mistaken for
  // the other: a session token is random and never holds the static token.
  if (token)
    ctx = static_principal_from_token(*token, services.settings.static_token,
                                      services.settings.static_principals);
  bool is_static = ctx.has_value();

  // A session in steady use is answered from memory without a coroutine of its own.
  if (!ctx && services.sessions && token)
    ctx = services.sessions->remembered(*token, co_await boost::asio::this_coro::executor);
  if (!ctx && services.sessions && token) {
    auto resolved = co_await services.sessions->resolve(*token);
    // A lookup that fails ends here: going on could answer a signed-in caller with 401, or admit
    // it as `anonymous` where no static token is set.
    if (!resolved) {
      server_log()->warn("the sign-in check could not reach the database: error={}",
                         one_line(resolved.error().joined()));
      co_return error_response(
          503, sign_in_check_unavailable(req, memory::failure_cause(resolved.error().joined())));
    }
    ctx = std::move(*resolved);
  }

  // Reached only by a token that is neither static nor a known session. It must also look like a
  // JWT, so other tokens are not handed to the external verifier.
  if (!ctx && services.sessions && services.external && token && identity::looks_like_jwt(*token)) {
    auto outcome = co_await services.external->authenticate(*token);
    if (auto* ok = std::get_if<AuthContext>(&outcome)) {
      ctx = std::move(*ok);
    } else if (auto* unmapped = std::get_if<ExternalAuthenticator::NotMapped>(&outcome)) {
      server_log()->warn("could not map external identity to a local account: error={}",
                         one_line(unmapped->error));
      co_return error_response(500, "The sign-in service's identity could not be matched to an account here");
    } else {
      server_log()->debug("bearer did not verify as an external JWT: error={}",
                          one_line(std::get<ExternalAuthenticator::NotVerified>(outcome).error));
    }
  }

  // With a static token set, this repeats a comparison that has already failed, and the answer is
  // 401. It yields a context only without a static token: the caller then becomes `anonymous` in
  // workspace `default`, even if it sent a token that nothing recognised.
  if (!ctx) {
    ctx = auth_context_from_request(req.headers, services.settings.static_token,
                                    services.settings.static_principals);
    if (!ctx) co_return error_response(401, "Sign in first");
    is_static = true;
  }
  // This has to follow the fallback so that `anonymous` is refused over the relay as well. Account
  // contexts leave `is_static` false and pass.
  if (is_static && req.headers.contains(kRelayHeader)) {
    server_log()->warn("refused a static-principal request arriving over the relay: principal={}",
                       ctx->principal);
    co_return error_response(403, "The gateway's own token is not accepted from outside this computer");
  }

  // `settled` spares the coroutine for a caller already set up. Both calls read `ctx`, so they
  // come before it is moved into the request.
  if (services.tenants && !services.tenants->settled(ctx->principal, ctx->workspace_id)) {
    co_await services.tenants->bootstrap(ctx->principal, ctx->workspace_id);
  }
  // Set before `next` runs, since the access guard answers 401 on non-public routes when
  // `req.auth` is empty.
  req.auth = std::move(ctx);
  co_return co_await next(req);
}

}  // namespace

AuthServices auth_services_from_state(const ServerState& state) {
  AuthServices services;
  services.settings.static_token = state.auth_token;
  if (state.app_config) services.settings.static_principals = state.app_config->static_principals;
  services.sessions = account_sessions(state.auth_store);
  services.external = external_authenticator(state.external_identity, state.auth_store);
  services.tenants = make_tenant_bootstrap(tenant_steps_from_state(state));
  return services;
}

std::shared_ptr<AccountSessions> account_sessions(std::shared_ptr<identity::AuthStore> store) {
  if (!store) return nullptr;
  return std::make_shared<StoreSessions>(std::move(store));
}

std::shared_ptr<ExternalAuthenticator> external_authenticator(
    std::shared_ptr<identity::ExternalVerifier> verifier, std::shared_ptr<identity::AuthStore> store) {
  if (!verifier || !store) return nullptr;
  return std::make_shared<VerifierAuthenticator>(std::move(verifier), std::move(store));
}

Middleware bearer_layer(AuthServices services) {
  // Copies of the layer share one set of services. The request coroutine reaches it through the
  // lambda's capture, so the layer has to stay alive until the response is done.
  auto shared = std::make_shared<const AuthServices>(std::move(services));
  return [shared](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
    co_return co_await authenticate_and_run(*shared, req, next);
  };
}

std::optional<std::string> extract_bearer(const Headers& headers) {
  if (!headers.contains("authorization")) return std::nullopt;
  std::string_view value = headers.get("authorization");
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // One control or non-ASCII byte anywhere voids the whole header; only the tab is let through.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  // `bearer abc` is refused for its case, while extra spaces around the token in `Bearer   abc`
  // are trimmed later.
  if (!value.starts_with(kScheme)) return std::nullopt;
  std::string_view token = trim_ascii(value.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::optional<AuthContext> static_principal_from_token(std::string_view token,
                                                       const std::optional<std::string>& static_token,
                                                       bool static_principals) {
  if (!static_token) return std::nullopt;
  const std::string_view secret = *static_token;
  if (constant_time_equal(token, secret)) return AuthContext{"bearer", "default", AuthKind::Static};
  if (!static_principals) return std::nullopt;
  // The length test has to come first, as it keeps the index `token[secret.size()]` in range. With
  // secret `s3`, the token `s3.acme.ci.bot` has its dot at index 2, leaving `acme.ci.bot`; the
  // first dot there is at 4, so the workspace is `acme` and the principal `ci.bot`.
  if (token.size() <= secret.size() || !constant_time_equal(token.substr(0, secret.size()), secret) ||
      token[secret.size()] != '.') {
    return std::nullopt;
  }
  std::string_view rest = token.substr(secret.size() + 1);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view workspace = trim_ascii(rest.substr(0, dot));
  const std::string_view principal = trim_ascii(rest.substr(dot + 1));
  if (workspace.empty() || principal.empty()) return std::nullopt;
  return AuthContext{std::string(principal), std::string(workspace), AuthKind::Static};
}

std::optional<AuthContext> auth_context_from_request(const Headers& headers,
                                                     const std::optional<std::string>& static_token,
                                                     bool static_principals) {
  if (!static_token) return AuthContext{"anonymous", "default", AuthKind::Static};
  auto token = extract_bearer(headers);
  if (!token) return std::nullopt;
  return static_principal_from_token(*token, static_token, static_principals);
}

bool is_loopback_bind(std::string_view bind) {
  const std::string lowered = ascii_lower(trim_ascii(bind));
  if (lowered.empty()) return true;
  return lowered == "127.0.0.1" || lowered == "::1" || lowered == "localhost";
}

}  // namespace qv::gateway
