#include "gateway/src/voice/voice_routes.hpp"

#include <fmt/format.h>

#include "common/json/writer.hpp"
#include "common/text.hpp"
#include "common/url_encode.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/server/auth.hpp"
#include "gateway/src/server/rate_limit.hpp"
#include "gateway/src/server/websocket.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/voice/voice_log.hpp"
#include "gateway/src/voice/voice_session.hpp"
#include "gateway/src/voice/voice_tickets.hpp"
#include "memory/database.hpp"

namespace qv::gateway::voice {
namespace {

using boost::asio::awaitable;

// Every failed proof of identity reads the same, so the answer tells nothing about which part failed.
constexpr std::string_view kNotSignedIn = "Open the voice socket with a valid voice ticket or bearer token";

// The "ticket" of the query; an error text when the key is given twice.
Result<std::optional<std::string>> ticket_of(std::string_view query) {
  std::optional<std::string> ticket;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) != "ticket") continue;
    if (ticket) return fail("duplicate field `ticket`");
    ticket = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
  }
  return ticket;
}

struct SocketAuth {
  std::shared_ptr<AccountSessions> sessions;
  std::optional<std::string> static_token;
  bool static_principals = false;
};

// Who opens the socket, attached as the request's AuthContext; or the refusal.
awaitable<std::optional<Response>> authenticate(const SocketAuth& auth, Request& req) {
  auto query = ticket_of(req.query);
  if (!query)
    co_return text_response(400,
                            fmt::format("Failed to deserialize query string: {}", query.error().message()));
  if (*query) {
    const std::string presented(trim_ascii(**query));
    if (!presented.empty()) {
      if (auto ticket = tickets().redeem(presented)) {
        req.auth = AuthContext{ticket->principal, ticket->workspace_id, AuthKind::Account};
        co_return std::nullopt;
      }
    }
  }
  const std::optional<std::string> token = extract_bearer(req.headers);
  if (!token) co_return error_response(401, kNotSignedIn);
  if (auth.sessions) {
    auto found = co_await auth.sessions->resolve(*token);
    if (!found) {
      co_return error_response(503,
                               sign_in_check_unavailable(req, memory::failure_cause(found.error().joined())));
    }
    if (*found) {
      req.auth = std::move(**found);
      co_return std::nullopt;
    }
  }
  auto principal = static_principal_from_token(*token, auth.static_token, auth.static_principals);
  if (!principal) co_return error_response(401, kNotSignedIn);
  if (req.headers.contains(kRelayHeader)) {
    voice_log()->warn("refused a static-principal request arriving over the relay: principal={}",
                      principal->principal);
    co_return error_response(403, "The gateway's own token is not accepted from outside this computer");
  }
  req.auth = std::move(*principal);
  co_return std::nullopt;
}

Middleware socket_auth_layer(SocketAuth auth) {
  auto shared = std::make_shared<const SocketAuth>(std::move(auth));
  return [shared](Request& req, const Handler& next) -> awaitable<Response> {
    // An invalid upgrade is refused before the query is read, so its ticket stays usable.
    if (auto refusal = websocket_upgrade_refusal(req)) co_return std::move(*refusal);
    if (auto refusal = co_await authenticate(*shared, req)) co_return std::move(*refusal);
    co_return co_await next(req);
  };
}

}  // namespace

void voice_ticket_routes(Router& router, const ServerState& state) {
  (void)state;
  router.post("/api/voice/ticket", Access::SignedIn, [](Request& req) -> awaitable<Response> {
    if (!req.auth) co_return text_response(500, "Missing request extension: AuthContext");
    const std::string ticket = tickets().issue(req.auth->workspace_id, req.auth->principal);
    std::string body;
    json::JsonWriter w(body);
    w.begin_object();
    w.key("ticket");
    w.string(ticket);
    w.key("expiresInSeconds");
    w.integer(kTicketTtl.count());
    w.end_object();
    co_return json_response(200, std::move(body));
  });
}

void voice_routes(Router& router, const ServerState& state, const RateLimitSettings& limits) {
  Router socket;
  socket.get("/api/voice/session", Access::SignedIn, [state](Request& req) -> awaitable<Response> {
    const AuthContext& who = *req.auth;
    SessionParams params{state, who.workspace_id, who.principal, session_settings_from_env()};
    WebSocketSession session = [params =
                                    std::move(params)](std::shared_ptr<WebSocket> ws) -> awaitable<void> {
      SessionParams copy = params;
      co_await handle_socket(std::move(ws), std::move(copy));
    };
    co_return websocket_accept(std::move(session));
  });
  socket.guard(std::string(kAccessLayer), access_check(state));
  socket.layer("rate_limit", authenticated_rate_layer(limits));
  SocketAuth auth;
  auth.sessions = account_sessions(state.auth_store);
  auth.static_token = state.auth_token;
  if (state.app_config) auth.static_principals = state.app_config->static_principals;
  socket.layer("voice_auth", socket_auth_layer(std::move(auth)));
  router.merge(std::move(socket));
}

}  // namespace qv::gateway::voice
