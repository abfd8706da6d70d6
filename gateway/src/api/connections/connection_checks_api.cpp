#include "gateway/src/api/connections/connection_checks_api.hpp"

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/connections/connection_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/entity_adapters.hpp"
#include "gateway/src/policy/planner.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

struct VerifyEntityConnectionRequest {
  std::optional<std::string> verification_method;
  std::optional<std::string> token;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::VerifyEntityConnectionRequest> {
  using T = qv::gateway::api::VerifyEntityConnectionRequest;
  static constexpr std::string_view name = "VerifyEntityConnectionRequest";
  static constexpr auto fields =
      std::make_tuple(optional("verificationMethod", &T::verification_method), optional("token", &T::token));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kNotConnected =
    "Connection is not connected; complete OAuth or verification first";
constexpr std::string_view kTokenRequired =
    "No verification token has been issued yet: ask for verification first, then place the issued token";
constexpr std::string_view kCallerTokenRefused =
    "The verification token is issued by the gateway: send none, place the issued token in the proof file "
    "and verify again";
constexpr std::string_view kDomainOnly = "Verification is currently supported for domain connections only";

// The connection went between its copy and the record of what the request did to it.
Response connection_gone() {
  return error_response(404, "The connection was deleted while the request ran");
}

struct CheckRoutes {
  ServerState state;
  ConnectionCheckers checkers;
  ConnectionKeyring keyring;
};

// A check's outcome: the success text, or the failure's message as the check gave it.
struct CheckOutcome {
  bool ok = false;
  std::string text;
};

// Runs `change` on the connection as it now stands, under the list's write lock, and answers a copy
// of the result; none when the connection went while the lock was not held.
template <class Change>
std::optional<EntityConnection> change_connection(ControlState& world, const std::string& entity_id,
                                                  const std::string& connection_id, Change&& change) {
  // A change may append the event that tells of it: both commit together.
  RowJournal::Together one_change(world.journal);
  return world.entity_connections.write(
      [&](RowEditor<EntityConnection>& all) -> std::optional<EntityConnection> {
        EntityConnection* c = all.find_if(
            [&](const EntityConnection& x) { return x.id == connection_id && x.entity_id == entity_id; });
        if (!c) return std::nullopt;
        change(*c);
        return *c;
      });
}

// The token the gateway issued to the connection, when it has issued one.
std::optional<std::string> issued_token(const EntityConnection& c) {
  if (!c.verification_token || trim_unicode(*c.verification_token).empty()) return std::nullopt;
  return c.verification_token;
}

// The config shows the user the issued token (under `verification_token`), whatever was written there
// since: it is only a copy, never what a check compares against.
void show_issued_token(EntityConnection& c) {
  if (c.verification_token && c.config.is_object())
    json::set_member(c.config, "verification_token", *c.verification_token);
}

awaitable<CheckOutcome> run_test_check(const ConnectionCheckers& checkers, const EntityConnection& c,
                                       std::optional<credentials::SecretString> secret) {
  std::optional<std::string> secret_text;
  if (secret) secret_text = secret->expose_copy();
  if (c.kind == "domain") {
    auto domain = entity_adapters::domain_from_config(c.config);
    if (!domain) co_return CheckOutcome{false, "config.domain required"};
    auto token = issued_token(c);
    if (!token) co_return CheckOutcome{false, std::string(kTokenRequired)};
    Status owned = co_await checkers.domain_ownership(std::move(*domain), std::move(*token));
    if (!owned) co_return CheckOutcome{false, owned.error().message()};
    co_return CheckOutcome{true, "domain_verification_file_ok"};
  }
  if (c.kind == "email_account") {
    auto checked = co_await checkers.sendgrid_key(std::move(secret_text));
    if (!checked) co_return CheckOutcome{false, checked.error().message()};
    co_return CheckOutcome{true, std::move(*checked)};
  }
  const std::string provider = ascii_lower(c.provider);
  if (c.kind == "social_account" && (provider == "x" || provider == "twitter")) {
    auto checked = co_await checkers.x_bearer(std::move(secret_text), c.config);
    if (!checked) co_return CheckOutcome{false, checked.error().message()};
    co_return CheckOutcome{true, std::move(*checked)};
  }
  if (c.status == "connected" || c.status == "limited") co_return CheckOutcome{true, "connected_state_ok"};
  co_return CheckOutcome{false, std::string(kNotConnected)};
}

awaitable<Response> test_entity_connection(const CheckRoutes& routes, Request& req, const WorkspaceCtx& ctx) {
  auto entity_id = path_value(req, "id");
  if (!entity_id) co_return std::move(entity_id.error());
  auto connection_id = path_value(req, "connection_id");
  if (!connection_id) co_return std::move(connection_id.error());
  if (!routes.state.control_state) co_return connection_world_missing();
  ControlState& world = *routes.state.control_state;
  if (!co_await visible_entity(world, *entity_id, ctx)) co_return connection_entity_missing();
  auto connection = entity_connection_copy(world, *entity_id, *connection_id);
  if (!connection) co_return connection_missing();

  auto secret = co_await read_connection_secret(routes.keyring, connection->id);
  CheckOutcome outcome = co_await run_test_check(routes.checkers, *connection, std::move(secret));
  const std::string completed_at = now_rfc3339(*system_clock());
  const std::string text =
      outcome.ok ? outcome.text : entity_adapters::user_facing_adapter_error(outcome.text);

  auto updated = change_connection(world, *entity_id, *connection_id, [&](EntityConnection& c) {
    c.last_checked_at = completed_at;
    if (outcome.ok) {
      c.last_error.reset();
      if (c.status == "reauth_required") c.status = "connected";
    } else {
      c.last_error = text;
      if (planner::decision_from_connection_error_message(text).kind ==
          planner::PlannerDecisionKind::NeedsReauth) {
        c.status = "reauth_required";
      }
    }
    EntityConnectionEvent event{new_uuid(),
                                completed_at,
                                *entity_id,
                                *connection_id,
                                outcome.ok ? EntityConnectionEventKind::ConnectionValidated
                                           : EntityConnectionEventKind::ConnectionTestFailed,
                                text};
    append_entity_connection_event(world, std::move(event));
  });
  if (!updated) co_return connection_gone();

  const OperatorFeedKind kind =
      outcome.ok ? OperatorFeedKind::ConnectionVerified : OperatorFeedKind::ConnectionCheckFailed;
  std::string title =
      fmt::format("{} \u00b7 {}", outcome.ok ? "Connection OK" : "Connection check failed", updated->label);
  co_await push_operator_feed_surface(world, services_or_none(routes.state.world_services), kind,
                                      std::move(title), text, *entity_id, *connection_id);
  co_return json_ok(*updated);
}

awaitable<Response> verify_entity_connection(const CheckRoutes& routes, Request& req,
                                             const WorkspaceCtx& ctx) {
  auto entity_id = path_value(req, "id");
  if (!entity_id) co_return std::move(entity_id.error());
  auto connection_id = path_value(req, "connection_id");
  if (!connection_id) co_return std::move(connection_id.error());
  auto body = json_body<VerifyEntityConnectionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!routes.state.control_state) co_return connection_world_missing();
  ControlState& world = *routes.state.control_state;
  if (!co_await visible_entity(world, *entity_id, ctx)) co_return connection_entity_missing();
  auto connection = entity_connection_copy(world, *entity_id, *connection_id);
  if (!connection) co_return connection_missing();

  // Any page holds some line a caller could name, so a token the caller brings proves nothing.
  if (body->token && !trim_unicode(*body->token).empty())
    co_return text_response(400, std::string(kCallerTokenRefused));

  const std::string method = body->verification_method.value_or("manual_dns");
  const std::string verified_at = now_rfc3339(*system_clock());

  if (connection->kind != "domain") {
    auto updated = change_connection(world, *entity_id, *connection_id, [&](EntityConnection& c) {
      c.status = "verification_required";
      c.last_error = std::string(kDomainOnly);
      c.updated_at = verified_at;
    });
    if (!updated) co_return connection_gone();
    co_return json_ok(*updated);
  }

  auto domain = entity_adapters::domain_from_config(connection->config);
  if (!domain)
    co_return error_response(400,
                             "The connection's config names no domain: set config.domain to its host name");
  // Only a plain hostname[:port] chooses where the proof is fetched from.
  const std::string host = entity_adapters::normalize_host(*domain);
  if (!entity_adapters::is_plain_host(host)) {
    co_return error_response(400, "config.domain must be a plain host name, optionally with a port");
  }

  // The token the domain must serve is only ever the one the gateway issued: on the first request an
  // unguessable token is issued, kept with the connection and shown in its config, and the user is
  // asked to place it in the proof file.
  std::optional<std::string> token = issued_token(*connection);
  if (!token) {
    if (!connection->config.is_object() && !connection->config.is_null()) {
      co_return error_response(400, "The connection's config must be a JSON object to hold the issued token");
    }
    const std::string issued = random_hex(kVerificationTokenBytes);
    const std::string where = fmt::format("https://{}{}", host, entity_adapters::kProofPath);
    auto updated = change_connection(world, *entity_id, *connection_id, [&](EntityConnection& c) {
      // A request that raced this one may have issued first; its token stands.
      if (!issued_token(c)) c.verification_token = issued;
      if (!c.config.is_object()) c.config = Json::object();
      show_issued_token(c);
      c.status = "verification_required";
      c.last_error =
          fmt::format("Place the issued token (config.verification_token) in {}, then verify again.", where);
      c.updated_at = verified_at;
      EntityConnectionEvent event{new_uuid(),
                                  verified_at,
                                  *entity_id,
                                  *connection_id,
                                  EntityConnectionEventKind::VerificationRequested,
                                  fmt::format("verification=domain_http file={}", where)};
      append_entity_connection_event(world, std::move(event));
    });
    if (!updated) co_return connection_gone();
    co_return json_ok(*updated);
  }

  Status owned = co_await routes.checkers.domain_ownership(*domain, *token);
  const std::string text = owned ? detail_verification_succeeded()
                                 : entity_adapters::user_facing_adapter_error(owned.error().message());

  auto updated = change_connection(world, *entity_id, *connection_id, [&](EntityConnection& c) {
    c.updated_at = verified_at;
    show_issued_token(c);
    if (!owned) {
      c.last_error = text;
      EntityConnectionEvent event{new_uuid(),
                                  verified_at,
                                  *entity_id,
                                  *connection_id,
                                  EntityConnectionEventKind::ConnectionTestFailed,
                                  text};
      append_entity_connection_event(world, std::move(event));
      return;
    }
    if (c.config.is_object()) {
      Json note = Json::object();
      note["verification_method"] = method;
      note["verification_token"] = *token;
      note["verified_at"] = verified_at;
      note["status"] = "verified";
      json::set_member(c.config, "verification", std::move(note));
    }
    c.status = "connected";
    c.last_error.reset();
    c.last_checked_at = verified_at;
    EntityConnectionEvent event{
        new_uuid(), verified_at, *entity_id, *connection_id, EntityConnectionEventKind::VerificationSucceeded,
        text};
    append_entity_connection_event(world, std::move(event));
  });
  if (!updated) co_return connection_gone();

  const OperatorFeedKind kind =
      owned ? OperatorFeedKind::ConnectionVerified : OperatorFeedKind::ConnectionCheckFailed;
  std::string title =
      fmt::format("{} \u00b7 {}", owned ? "Domain verified" : "Domain verification failed", updated->label);
  co_await push_operator_feed_surface(world, services_or_none(routes.state.world_services), kind,
                                      std::move(title), text, *entity_id, *connection_id);
  co_return json_ok(*updated);
}

}  // namespace

ConnectionCheckers adapter_checkers() {
  auto http = std::make_shared<HttpClient>();
  auto endpoints = std::make_shared<const entity_adapters::AdapterEndpoints>(
      entity_adapters::AdapterEndpoints::from_environment());
  ConnectionCheckers checkers;
  checkers.x_bearer = [http, endpoints](std::optional<std::string> token, Json config) {
    return entity_adapters::test_social_bearer(*http, *endpoints, std::move(token), std::move(config));
  };
  checkers.sendgrid_key = [http, endpoints](std::optional<std::string> key) {
    return entity_adapters::test_sendgrid_key(*http, *endpoints, std::move(key));
  };
  checkers.domain_ownership = [http, endpoints](std::string domain, std::string token) {
    return entity_adapters::verify_domain_ownership(*http, *endpoints, std::move(domain), std::move(token));
  };
  return checkers;
}

void register_connection_checks_routes(ApiRouter& api, const ServerState& state, ConnectionCheckers checkers,
                                       ConnectionKeyring keyring) {
  if (!keyring.store) keyring = connection_keyring(state);
  auto routes = std::make_shared<CheckRoutes>(CheckRoutes{state, std::move(checkers), std::move(keyring)});
  WorkspaceHandler test = [routes](Request& req, const WorkspaceCtx& ctx) {
    return test_entity_connection(*routes, req, ctx);
  };
  WorkspaceHandler verify = [routes](Request& req, const WorkspaceCtx& ctx) {
    return verify_entity_connection(*routes, req, ctx);
  };
  api.post("/api/entities/{id}/connections/{connection_id}/test", Access::SignedIn, std::move(test));
  api.post("/api/entities/{id}/connections/{connection_id}/verify", Access::SignedIn, std::move(verify));
}

}  // namespace qv::gateway::api
