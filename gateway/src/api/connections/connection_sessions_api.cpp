/*
 * Links an entity to an outside service in two steps: a session is created, then finalized into a
 * connection, and can be read in between. For GitHub the create starts the device flow and the
 * finalize asks for its token; otherwise the finalize takes the secret or reference the body
 * gives. Secrets go to the credential store before the records are committed to the journal, so a
 * refused commit is followed by removing the secret just written. The three handlers share one
 * SessionRoutes, whose claims keep two finalizes of the same session from running side by side.
 */
#include "gateway/src/api/connections/connection_sessions_api.hpp"

#include <cstdint>
#include <set>

#include <fmt/format.h>

#include "common/guarded.hpp"
#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "gateway/src/api/connections/connection_support.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/entity/github_device_flow.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct CreateEntityConnectionSessionRequest {
  std::string provider;
  std::optional<std::vector<std::string>> requested_capabilities;
  std::optional<std::string> created_by;
};

// All fields are optional. A body without a status counts as "completed", so an empty object is a
// full finalize request.
struct FinalizeEntityConnectionSessionRequest {
  std::optional<std::string> status;
  std::optional<std::string> secret_ref;
  std::optional<std::string> secret_value;
  std::optional<std::string> external_account_id;
  std::optional<std::string> external_handle;
  std::optional<std::vector<std::string>> scopes;
};

}  // namespace
}  // namespace qv::gateway::api

// Maps the JSON names to the members. A body without provider is refused when it is read; a
// missing requestedCapabilities becomes an empty list in create_session.
template <>
struct qv::json::RecordFields<qv::gateway::api::CreateEntityConnectionSessionRequest> {
  using T = qv::gateway::api::CreateEntityConnectionSessionRequest;
  static constexpr std::string_view name = "CreateEntityConnectionSessionRequest";
  static constexpr auto fields = std::make_tuple(
      required("provider", &T::provider), optional("requestedCapabilities", &T::requested_capabilities),
      optional("createdBy", &T::created_by));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::FinalizeEntityConnectionSessionRequest> {
  using T = qv::gateway::api::FinalizeEntityConnectionSessionRequest;
  static constexpr std::string_view name = "FinalizeEntityConnectionSessionRequest";
  static constexpr auto fields = std::make_tuple(
      optional("status", &T::status), optional("secretRef", &T::secret_ref),
      optional("secretValue", &T::secret_value), optional("externalAccountId", &T::external_account_id),
      optional("externalHandle", &T::external_handle), optional("scopes", &T::scopes));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

constexpr std::string_view kGithub = "github";
// Holds for sessions that carry no device code: one created at 10:00 expires at 10:15. A started
// GitHub session takes the lifetime GitHub gave its code instead.
constexpr auto kSessionLifetime = std::chrono::minutes(15);
constexpr std::string_view kGithubStartedMessage =
    "Authorize Quorvessan in GitHub, then return here to complete the connection.";
constexpr std::string_view kGithubConfigMessage =
    "Set QUORVESSAN_WORLD_GITHUB_CLIENT_ID to enable GitHub's permission flow.";

// Sessions whose finalize is under way. A finalize claims its session before it leaves the session
// list's lock, so a second finalize of the same session (racing, or repeated while the first waits
// on GitHub) is refused instead of making a second connection.
using FinalizeClaims = Guarded<std::set<std::string>>;

// One instance serves all three handlers. The claims live in memory and not in the world, so a
// restart of the process leaves no session claimed.
struct SessionRoutes {
  ServerState state;
  ConnectionKeyring keyring;
  GithubDeviceFlow github;
  std::shared_ptr<FinalizeClaims> claims = std::make_shared<FinalizeClaims>();
};

// Gives the claim back however the finalize ends.
class ClaimRelease {
 public:
  ClaimRelease(std::shared_ptr<FinalizeClaims> claims, std::string id)
      : claims_(std::move(claims)), id_(std::move(id)) {}
  // A copy would erase the id when it was destroyed and so open the session to a second finalize
  // while the first still runs.
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;
  // Runs when the finalize coroutine's frame lets go of its locals, on an early answer as well as
  // on success. It takes the claims' lock alone, not the session list's.
  ~ClaimRelease() {
    claims_->write([&](std::set<std::string>& ids) { ids.erase(id_); });
  }

 private:
  std::shared_ptr<FinalizeClaims> claims_;
  std::string id_;
};

Response no_session() {
  return error_response(404, "No connection session with this id on this entity");
}

// Why starting GitHub's device flow failed, by the status the flow gave.
Response github_start_refusal(int status) {
  if (status == 502)
    return error_response(502, "GitHub did not answer the device-code request usably: try again later");
  if (status == 500) return error_response(500, "The gateway could not set up its client for GitHub");
  // Other statuses go out unchanged, with a general text.
  return error_response(status, "GitHub's device flow could not be started");
}

// Why completing GitHub's device flow failed, by the status the flow gave.
Response github_complete_refusal(int status) {
  // After 409, 502 or 503 the session keeps its status and can be finalized again. For 410 and 403
  // finalize_session has already marked it as ended before this answer is built.
  switch (status) {
    case 424:
      return error_response(424, "GitHub sign-in is not configured: set QUORVESSAN_WORLD_GITHUB_CLIENT_ID");
    case 400:
      return error_response(
          400, "GitHub refused the session's device code, or none is stored: start a new session");
    case 409:
      return error_response(
          409, "GitHub has not seen the approval yet: approve the access in GitHub, then try again");
    case 410:
      return error_response(410, "The device code expired at GitHub: start a new session");
    case 403:
      return error_response(403, "The access was denied in GitHub");
    case 502:
      return error_response(502, "GitHub did not answer usably: try again later");
    case 503:
      return error_response(503, "The credential store cannot be read now: try again later");
    case 500:
      return error_response(500, "The gateway could not set up its client for GitHub");
    default:
      return error_response(status, "The GitHub authorization could not be completed");
  }
}

// A lifetime past the instants a timestamp holds makes GitHub's answer as unusable as a malformed one.
std::optional<Timestamp> session_expiry(Timestamp now, uint64_t seconds) {
  // 900 seconds from 10:00 gives 10:15; a count near the top of uint64_t gives none instead of
  // wrapping round to a moment in the past.
  return add_checked(now, std::chrono::duration<uint64_t>(seconds));
}

// Removes the device code a session keeps (none: nothing to remove).
awaitable<void> forget_device_code(const ConnectionKeyring& keyring, const std::optional<std::string>& ref) {
  // Both parameters are references, so the call has to be awaited while they live, as the callers
  // here do. A failed removal is logged further down and does not change the answer that follows.
  if (!ref) co_return;
  ConnectionSecretKeys keys;
  keys.session_refs.push_back(*ref);
  co_await forget_connection_secrets(keyring, std::move(keys));
}

// Checks the request first, then starts the provider's flow, then commits the session with its
// event. Nothing is written to the world until the flow has given its result, so a refusal from
// GitHub leaves no session behind.
awaitable<Response> create_session(const SessionRoutes& routes, Request& req, const WorkspaceCtx& ctx) {
  auto entity_id = path_value(req, "id");
  if (!entity_id) co_return std::move(entity_id.error());
  auto body = json_body<CreateEntityConnectionSessionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!routes.state.control_state) co_return connection_world_missing();
  ControlState& world = *routes.state.control_state;
  if (!co_await visible_entity(world, *entity_id, ctx)) co_return connection_entity_missing();
  const std::string_view trimmed = trim_unicode(body->provider);
  if (trimmed.empty()) co_return error_response(400, "provider must not be blank");

  // Read once, before GitHub is asked. The device code's lifetime is counted from here, so the
  // session runs out slightly before the code does and not after it.
  const Timestamp now = system_clock()->now();
  EntityConnectionSession session;
  session.id = new_uuid();
  session.entity_id = *entity_id;
  // " GitHub " becomes "github", which is what the comparison with kGithub here and in
  // finalize_session needs.
  session.provider = unicode_lower(trimmed);
  session.requested_capabilities = body->requested_capabilities.value_or(std::vector<std::string>{});
  session.status = "pending";
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access) the clock's now plus a fixed lifetime fits
  session.expires_at = format_rfc3339(*add_checked(now, kSessionLifetime));

  if (session.provider == kGithub) {
    // The flow is given the session's id, and finalize_session completes it with the same id, so
    // the id has to exist before this call.
    GithubDeviceStart started =
        co_await start_github_device_authorization(routes.github, session.id, session.requested_capabilities);
    // The outcomes are told apart by type: an int is an HTTP status, an Error is the credential
    // store's refusal, and GithubNotConfigured means there is no client to sign in with. With
    // these handled, what remains is a started flow.
    if (const int* failed = std::get_if<int>(&started)) co_return github_start_refusal(*failed);
    if (const Error* refused = std::get_if<Error>(&started)) {
      co_return secret_store_refusal("GitHub device code", *refused);
    }
    // Not an error for the client: the session is saved and returned with the message that says
    // what to set. A finalize of it is refused with 424.
    if (std::holds_alternative<GithubNotConfigured>(started)) {
      session.status = "config_required";
      session.provider_message = std::string(kGithubConfigMessage);
    } else {
      GithubDeviceStarted& device = std::get<GithubDeviceStarted>(started);
      auto expires = session_expiry(now, device.code.expires_in);
      if (!expires) {
        // The device code is already in the store while no session refers to it yet, so it has to
        // be removed here or nothing would lead to it again.
        ConnectionSecretKeys unused;
        unused.session_refs.push_back(device.device_code_ref);
        co_await forget_connection_secrets(routes.keyring, std::move(unused));
        co_return error_response(502,
                                 "GitHub gave the device code a lifetime the gateway cannot hold: try again");
      }
      session.status = "pending_auth";
      session.expires_at = format_rfc3339(*expires);
      // For GitHub this field holds the reference to the device code. All later cleanup of the
      // code goes through it.
      session.pkce_verifier_ref = device.device_code_ref;
      session.authorization_url =
          github_authorization_url(device.code.verification_uri, device.code.user_code);
      session.verification_uri = device.code.verification_uri;
      session.user_code = device.code.user_code;
      session.poll_interval_seconds = device.code.interval;
      session.provider_message = std::string(kGithubStartedMessage);
    }
  }
  session.state = new_uuid();
  session.created_by = body->created_by;
  session.created_at = format_rfc3339(now);

  {
    // The session and the event telling of it commit together.
    RowJournal::Together one_change(world.journal);
    world.entity_connection_sessions.write(
        [&](RowEditor<EntityConnectionSession>& all) { all.push_back(session); });
    append_entity_connection_event(
        world, make_connection_event(EntityConnectionEventKind::OAuthStarted, *entity_id, session.id,
                                     detail_oauth_started(session.provider), *system_clock()));
    // A key sent with the create commits with the session (see idempotency.hpp).
    if (auto key = CreateKeyRow::of(req)) key->queue_made(world, session.id);
  }
  // Committed here: a refused session must not leave its device code behind.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    // A session without a device code has no reference here, and the call does nothing.
    co_await forget_device_code(routes.keyring, session.pkce_verifier_ref);
    co_return not_made_response("connection session", saved.error().joined());
  }
  co_return json_ok(session);
}

awaitable<Response> get_session(const SessionRoutes& routes, Request& req, const WorkspaceCtx& ctx) {
  auto entity_id = path_value(req, "id");
  if (!entity_id) co_return std::move(entity_id.error());
  auto session_id = path_value(req, "session_id");
  if (!session_id) co_return std::move(session_id.error());
  if (!routes.state.control_state) co_return connection_world_missing();
  const ControlState& world = *routes.state.control_state;
  if (!co_await visible_entity(world, *entity_id, ctx)) co_return connection_entity_missing();
  auto session = world.entity_connection_sessions.committed_find(*session_id);
  // A session asked for under another entity's path gets the same 404 as an unknown id.
  if (!session || session->entity_id != *entity_id) co_return no_session();
  co_return json_ok(*session);
}

// What the session list's critical section of a finalize decided.
struct FinalizeCheck {
  int status = 0;      // 0: go on with `session`, claimed
  std::string reason;  // why, when `status` is a refusal
  std::optional<EntityConnectionSession> session;
  std::optional<std::string> forget_ref;  // a device code that is of no further use
};

// Leaves session and forget_ref empty, so the caller's cleanup after such a refusal has nothing to
// remove.
FinalizeCheck refused(int status, std::string_view reason) {
  FinalizeCheck out;
  out.status = status;
  out.reason = std::string(reason);
  return out;
}

// Decides in one critical section whether a finalize may go on, and claims the session if so. The
// order of the tests matters: finished states come before the expiry test, so a completed session
// past its time still answers 409 and is not overwritten with "expired". The claim comes last, so
// no refusal leaves one behind.
FinalizeCheck check_and_claim(ControlState& world, FinalizeClaims& claims, const std::string& entity_id,
                              const std::string& session_id, const std::string& requested_status) {
  const Timestamp now = system_clock()->now();
  return world.entity_connection_sessions.write([&](RowEditor<EntityConnectionSession>& all) {
    FinalizeCheck out;
    EntityConnectionSession* it =
        all.find_if([&](const auto& s) { return s.id == session_id && s.entity_id == entity_id; });
    if (!it) return refused(404, "No connection session with this id on this entity");
    if (it->status == "config_required") return refused(424, kGithubConfigMessage);
    // A session stands for one link: once it has made its connection, it makes no other.
    if (it->status == "completed") return refused(409, "This session has already made its connection");
    // Ended at GitHub (its code ran out there, or the person said no): its device code is gone.
    if (it->status == "expired") return refused(410, "The session has expired: start a new one");
    if (it->status == "denied") return refused(403, "The access was denied in GitHub: start a new session");
    // A session is still good at the very instant it expires: with 10:15:00 it passes at 10:15:00
    // and is refused just after. A time that cannot be parsed does not count as expired.
    if (auto expires = parse_rfc3339(it->expires_at); expires && *expires < now) {
      it->status = "expired";
      out.status = 410;
      out.reason = "The session has expired: start a new one";
      // Handed out and not removed here, because the removal is a coroutine that talks to the
      // store and cannot be awaited under the list's lock.
      out.forget_ref = it->pkce_verifier_ref;
      return out;
    }
    if (requested_status != "completed") {
      it->status = requested_status;
      return refused(
          400, "status was not \"completed\": the session took the given status and made no connection");
    }
    // insert answers false in `second` when the id is already there, which means another finalize
    // holds it. The claims' lock is taken inside the session list's lock; code that takes both
    // must keep that order, or the two could deadlock.
    const bool claimed =
        claims.write([&](std::set<std::string>& ids) { return ids.insert(session_id).second; });
    if (!claimed) return refused(409, "This session is being finalized by another request");
    // A copy, so the finalize can go on working with it after the lock is gone and the list has
    // changed.
    out.session = *it;
    return out;
  });
}

// How long a client waits between finalizes of a session: RFC 8628 adds five seconds to the wait at
// each slow_down, and a session whose provider named no interval starts from its default of five.
constexpr uint64_t kDefaultPollSeconds = 5;
// A session that started at 5 seconds is told 10 after the first request to slow down and 15 after
// the second.
constexpr uint64_t kSlowDownStepSeconds = 5;

// Lengthens the session's wait after GitHub asked to be polled less often; answers the new wait.
uint64_t slow_session_down(ControlState& world, const std::string& entity_id, const std::string& session_id) {
  return world.entity_connection_sessions.write([&](RowEditor<EntityConnectionSession>& all) -> uint64_t {
    // A pointer into the list is good only inside its write, so the session is looked up afresh by
    // both ids after the wait on GitHub.
    EntityConnectionSession* s =
        all.find_if([&](const auto& x) { return x.id == session_id && x.entity_id == entity_id; });
    const uint64_t wait = (s && s->poll_interval_seconds ? *s->poll_interval_seconds : kDefaultPollSeconds);
    // Near the top of the range the wait stays as it is, since adding the step would wrap round to
    // a very short one. When the session is gone the answer is 10, and nothing is stored.
    const uint64_t longer = wait > UINT64_MAX - kSlowDownStepSeconds ? wait : wait + kSlowDownStepSeconds;
    if (s) s->poll_interval_seconds = longer;
    return longer;
  });
}

// Marks the session with `status` when it is still there (its entity may have gone meanwhile).
void set_session_status(ControlState& world, const std::string& entity_id, const std::string& session_id,
                        std::string_view status) {
  world.entity_connection_sessions.write([&](RowEditor<EntityConnectionSession>& all) {
    EntityConnectionSession* s =
        all.find_if([&](const auto& x) { return x.id == session_id && x.entity_id == entity_id; });
    if (s) s->status = std::string(status);
  });
}

// Both lists take the capabilities the session asked for; the scopes GitHub reports go to the
// connection's own scopes. For ["x"] and false the state is available ["x"], granted ["x"] and
// verification status "unverified".
Json capability_state(const std::vector<std::string>& capabilities, bool verified) {
  Json state = Json::object();
  state["available"] = capabilities;
  state["granted"] = capabilities;
  state["verification"] = Json{{"status", verified ? "verified" : "unverified"}};
  return state;
}

// Runs in a fixed order: claim the session, get the secret, store it, commit the records, and then
// drop the device code. The secret comes before the commit so that a saved connection does not
// point at one that was refused, and the device code goes last because a failed commit needs it
// for another try.
awaitable<Response> finalize_session(const SessionRoutes& routes, Request& req, const WorkspaceCtx& ctx) {
  auto entity_id = path_value(req, "id");
  if (!entity_id) co_return std::move(entity_id.error());
  auto session_id = path_value(req, "session_id");
  if (!session_id) co_return std::move(session_id.error());
  auto body = json_body<FinalizeEntityConnectionSessionRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!routes.state.control_state) co_return connection_world_missing();
  ControlState& world = *routes.state.control_state;
  if (!co_await visible_entity(world, *entity_id, ctx)) co_return connection_entity_missing();

  FinalizeCheck check =
      check_and_claim(world, *routes.claims, *entity_id, *session_id, body->status.value_or("completed"));
  if (check.status != 0) {
    // Carries a reference only when this request is the one that found the session expired.
    co_await forget_device_code(routes.keyring, check.forget_ref);
    co_return error_response(check.status, check.reason);
  }
  // Made after the refusals above have returned. Were it made earlier, a request refused with 409
  // would erase the claim of the finalize that holds it. It lives to the end of the coroutine, so
  // on success the session is already "completed" when the claim goes.
  ClaimRelease release(routes.claims, *session_id);
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access) a check with status 0 carries its session
  const EntityConnectionSession session = std::move(*check.session);

  EntityConnection connection;
  // Needed before the secret is stored, because the store entry is named after it.
  connection.id = new_uuid();
  connection.config = Json::object();
  std::optional<std::string> secret_value = body->secret_value;
  connection.external_account_id = body->external_account_id;
  connection.external_handle = body->external_handle;
  connection.scopes = body->scopes.value_or(std::vector<std::string>{});
  bool verified = false;

  // A secretValue in the body skips the device flow even for a GitHub session, and the connection
  // then stays unverified.
  if (session.provider == kGithub && !secret_value) {
    Error store_refusal;
    bool slowed_down = false;
    // The status alone does not tell the cases apart, so the flow also fills these two: the
    // store's error, and whether GitHub asked to be polled less often.
    auto grant = co_await complete_github_device_authorization(routes.github, session.id, &store_refusal,
                                                               &slowed_down);
    if (!grant) {
      // A 503 that comes with an error chain is answered with the store's own reason. One without
      // falls through to github_complete_refusal, which says the store cannot be read.
      if (grant.error() == 503 && !store_refusal.chain().empty()) {
        co_return secret_store_refusal("GitHub token", store_refusal);
      }
      // A 409 without this flag means the approval is still awaited; the session's wait then stays
      // unchanged.
      if (grant.error() == 409 && slowed_down) {
        const uint64_t wait = slow_session_down(world, *entity_id, session.id);
        co_return error_response(
            409, fmt::format("GitHub asks to be asked less often: wait {} seconds, then try again", wait));
      }
      // GitHub no longer knows the device code, or the person said no there: either way the session
      // is over, and its device code of no further use.
      if (grant.error() == 410 || grant.error() == 403) {
        // Once marked, a repeated finalize is refused in check_and_claim and does not ask GitHub
        // about a code that is gone.
        set_session_status(world, *entity_id, session.id, grant.error() == 410 ? "expired" : "denied");
        co_await forget_device_code(routes.keyring, session.pkce_verifier_ref);
      }
      co_return github_complete_refusal(grant.error());
    }
    // A plain copy of the token, which is why it is wiped below once the store has had it.
    secret_value = grant->access_token.expose_copy();
    // What the caller sent wins over GitHub's answer: with externalHandle "a" and login "b" the
    // connection keeps "a". An empty scopes list counts as not sent.
    if (!connection.external_account_id) connection.external_account_id = grant->account_id;
    if (!connection.external_handle) connection.external_handle = grant->login;
    if (connection.scopes.empty()) connection.scopes = grant->scopes;
    connection.config = Json{
        {"authType", "github_device"}, {"accepts", Json::array({"repo", "readme"})}, {"tokenType", "oauth"}};
    verified = true;
  }

  // Worked out before the value is wiped, with the same test for blank that the store function
  // uses, so after a successful store it tells whether an entry was written.
  const bool stored_value = secret_value && !trim_unicode(*secret_value).empty();
  auto secret_ref =
      co_await store_connection_secret(routes.keyring, connection.id, body->secret_ref, secret_value);
  // Comes before the test for a refusal, so this copy is wiped on both outcomes. The call above
  // took its own copy and wipes that one itself.
  if (secret_value) credentials::wipe_string(*secret_value);
  if (!secret_ref) co_return secret_store_refusal("connection's secret", secret_ref.error());

  // Read once, so that the connection's times and its event's carry the same value.
  const std::string now = now_rfc3339(*system_clock());
  connection.entity_id = *entity_id;
  connection.kind = "api_service";
  connection.provider = session.provider;
  connection.label = session.provider + " connection";
  connection.status = "connected";
  // Only GitHub's own answer proves the account; a secret the caller brings is taken on trust.
  connection.capability_state = capability_state(session.requested_capabilities, verified);
  connection.secret_ref = std::move(*secret_ref);
  connection.last_checked_at = now;
  connection.created_by = session.created_by;
  connection.created_at = now;
  connection.updated_at = now;

  {
    // The connection, its session's completion and the event telling of them commit together.
    RowJournal::Together one_change(world.journal);
    world.entity_connections.write([&](RowEditor<EntityConnection>& all) { all.push_back(connection); });
    set_session_status(world, *entity_id, session.id, "completed");
    // Names the connection and mentions the session in its detail. The event at the start carries
    // the session's id in that place, since no connection existed yet.
    EntityConnectionEvent event{new_uuid(),
                                now,
                                *entity_id,
                                connection.id,
                                EntityConnectionEventKind::OAuthCompleted,
                                detail_oauth_completed(*session_id)};
    append_entity_connection_event(world, std::move(event));
  }
  if (Status saved = co_await commit_journal_now(world); !saved) {
    // Nothing of it stays: the secret goes, the session keeps its device code for another try.
    if (stored_value) {
      // The connection's id is new in this request, so its entry holds the secret written above
      // and no earlier one. When nothing was written, no trip to the store is made.
      ConnectionSecretKeys forgotten;
      forgotten.connection_ids.push_back(connection.id);
      co_await forget_connection_secrets(routes.keyring, std::move(forgotten));
    }
    co_return not_made_response("connection", saved.error().joined());
  }
  // The connection is committed by now, so a device code that cannot be removed does not undo it.
  co_await forget_device_code(routes.keyring, session.pkce_verifier_ref);
  co_return json_ok(connection);
}

}  // namespace

void register_connection_sessions_routes(ApiRouter& api, const ServerState& state,
                                         ConnectionKeyring keyring) {
  // The handlers hold this by shared pointer, while the coroutines they start take it by
  // reference, so a handler has to outlive the requests it is running.
  auto routes = std::make_shared<SessionRoutes>();
  routes->state = state;
  // A keyring passed with a store is used as it is; one without a store is replaced whole, its
  // pool included.
  routes->keyring = keyring.store ? std::move(keyring) : connection_keyring(state);
  routes->github.http = std::make_shared<HttpClient>();
  // Taken from routes->keyring, since the parameter may have been moved from. The GitHub flow and
  // the connection secrets have to use the same store, or the device code's reference would lead
  // cleanup to the wrong one.
  routes->github.keyring = routes->keyring.store;
  routes->github.keyring_pool = routes->keyring.pool;
  routes->github.endpoints = github_endpoints_from_env();
  WorkspaceHandler create = [routes](Request& req, const WorkspaceCtx& ctx) {
    return create_session(*routes, req, ctx);
  };
  WorkspaceHandler read = [routes](Request& req, const WorkspaceCtx& ctx) {
    return get_session(*routes, req, ctx);
  };
  WorkspaceHandler finalize = [routes](Request& req, const WorkspaceCtx& ctx) {
    return finalize_session(*routes, req, ctx);
  };
  api.post("/api/entities/{id}/connections/sessions", Access::SignedIn, std::move(create));
  api.get("/api/entities/{id}/connections/sessions/{session_id}", Access::SignedIn, std::move(read));
  api.post("/api/entities/{id}/connections/sessions/{session_id}", Access::SignedIn, std::move(finalize));
}

}  // namespace qv::gateway::api
