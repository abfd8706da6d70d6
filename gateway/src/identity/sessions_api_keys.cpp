/*
 * Creates, resolves, lists and revokes login sessions and API keys, which share the table
 * `auth_sessions` and differ by `kind`. A token is looked up by its hash, first in the session
 * cache and then in the database, and a valid row goes back into the cache. Refreshes and last-use
 * writes run detached from the request that sets them off. Each revocation deletes its rows first
 * and clears the cache afterwards, an order that keeps a concurrent read from restoring an ended
 * session.
 */
#include "gateway/src/identity/sessions_api_keys.hpp"

#include <algorithm>

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/identity/auth_rows.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;
using memory::DbParams;

// `session_from` reads these columns by position, so a change of order here needs the same change
// there.
constexpr const char* kSessionColumns =
    "user_id, workspace_id, device_label, kind, key_id, created_at, expires_at, last_used_at, revoked";

const std::shared_ptr<spdlog::logger>& sessions_log() {
  static const auto l = logger("quorvessan_world::auth_store");
  return l;
}

// User, workspace, creation and end must be present or the row fails. The other text columns may
// be null, and a null `revoked` counts as not revoked.
Result<SessionRow> session_from(const memory::DbRow& row) {
  SessionRow s;
  const std::string* user = row.text(0);
  const std::string* ws = row.text(1);
  const std::string* created = row.text(5);
  const std::string* expires = row.text(6);
  if (!user || !ws || !created || !expires) return fail("auth_sessions row: a required field is missing");
  s.user_id = *user;
  s.workspace_id = *ws;
  s.device_label = rows::opt_text(row, 2);
  s.kind = rows::opt_text(row, 3);
  s.key_id = rows::opt_text(row, 4);
  s.created_at = *created;
  s.expires_at = *expires;
  s.last_used_at = rows::opt_text(row, 7);
  s.revoked = row.integer(8).value_or(0) != 0;
  return s;
}

// One row that does not read fails the whole list, unlike a single lookup, which treats such a row
// as no session.
Result<std::vector<SessionRow>> sessions_from(const memory::DbRows& found) {
  std::vector<SessionRow> out;
  for (const auto& r : found) {
    auto s = session_from(r);
    if (!s) return fail(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

// A null kind is a login session, in line with the `kind IS NULL OR kind <> 'api'` of the deletes
// below.
bool is_api(const std::optional<std::string>& kind) {
  return kind && *kind == "api";
}

// A row that ends exactly at `now` is still valid here, though `SessionCache::put` no longer keeps
// an answer for it.
bool expired(const std::string& expires_at, Timestamp now) {
  auto t = parse_rfc3339(expires_at);
  return t && *t < now;
}

}  // namespace

// Idleness runs from the last use, or from creation when the last use is absent or does not parse.
// It is counted in whole seconds, and reaching the limit exactly already ends the session. API
// keys are exempt and end by their expiry or by revocation.
bool session_is_idle_expired(const std::optional<std::string>& kind, const std::string& created_at,
                             const std::optional<std::string>& last_used_at, Timestamp now) {
  if (is_api(kind)) return false;
  std::optional<Timestamp> reference;
  if (last_used_at) reference = parse_rfc3339(*last_used_at);
  if (!reference) reference = parse_rfc3339(created_at);
  if (!reference) return false;
  return std::chrono::seconds(whole_seconds_between(*reference, now)) >= kSessionIdleLimit;
}

namespace rows {

// The values stand in the order of the insert that `create_session` runs, the same order
// `create_api_key` fills by hand. The kind is left null, which marks a login, and the creation
// time doubles as the first last use, so a new session starts its idle time at once.
DbParams new_session_params(const std::string& th, const std::string& user_id,
                            const std::string& workspace_id, const std::optional<std::string>& device_label,
                            Timestamp now) {
  std::string created = format_rfc3339(now);
  return {th,
          user_id,
          workspace_id,
          opt(device_label),
          std::monostate{},
          new_uuid_simple(),
          created,
          format_rfc3339(now + kSessionLifetime),
          created};
}

}  // namespace rows

// The row gets only the token's hash, so the returned token cannot be read back from the table
// later. Nothing is cached here; the first lookup reads the row.
asio::awaitable<Result<std::string>> AuthStore::create_session(std::string user_id, std::string workspace_id,
                                                               std::optional<std::string> device_label) {
  std::string token = new_token();
  DbParams params =
      rows::new_session_params(token_hash(token), user_id, workspace_id, device_label, clock_->now());
  auto created = co_await db_->execute(rows::kSessionInsert, std::move(params));
  if (!created) co_return fail("create session: {}", created.error().joined());
  co_return token;
}

// Folds a failed database read into "no session". Callers that must tell an outage from an unknown
// token use `lookup_session`, which keeps the error.
asio::awaitable<std::optional<SessionIdentity>> AuthStore::resolve_session(std::string token) {
  auto found = co_await lookup_session(std::move(token));
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

namespace {

// Runs `work` after the request that starts it has gone on: posted first, so that a database that
// answers at once (a file read inline) is not asked inside the request either. Outside the request's
// work scope, since its writes are nobody's request.
void beside_the_request(const asio::any_io_executor& ex, asio::awaitable<void> work) {
  const auto outside = outside_work_scope(ex);
  // An awaitable can only be moved, so the handler owns it and is `mutable` to pass it on to
  // `co_spawn`. The work may outlive the request, which is why the coroutines started this way
  // take their arguments by value and share ownership of the database and cache.
  asio::post(outside, [outside, work = std::move(work)]() mutable {
    asio::co_spawn(outside, std::move(work), asio::detached);
  });
}

// A write of the last use of a credential that no request waits for: the write is a commit, which on
// a busy disk can take far longer than the request, and no answer depends on it (a failed write was
// only ever logged). Minute precision is all the record keeps.
asio::awaitable<void> stamp_last_use(std::shared_ptr<memory::Database> db, std::string th, Timestamp now) {
  // If the row was deleted in the meantime, the update matches nothing, so a late write cannot
  // bring an ended session back.
  DbParams touch{format_rfc3339(now), std::move(th)};
  auto updated = co_await db->execute("UPDATE auth_sessions SET last_used_at = $1 WHERE token_hash = $2",
                                      std::move(touch));
  if (!updated)
    sessions_log()->debug("session last_used_at refresh failed error={}", updated.error().joined());
}

// Reads the credential of `th` from the database, keeps a valid one in `cache` and has its last use
// written when it is due.
asio::awaitable<Result<std::optional<SessionIdentity>>> read_valid_session(
    std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock, std::shared_ptr<SessionCache> cache,
    std::string th) {
  // Must stay ahead of the query. Say it reads 4 and a sign-out clears the cache while the query
  // is awaited: the number is then 5, and the `put` below, still carrying 4, is refused.
  const std::uint64_t generation = cache->generation();
  std::string sql = std::string("SELECT ") + kSessionColumns + " FROM auth_sessions WHERE token_hash = $1";
  DbParams params{th};
  auto found = co_await db->query(std::move(sql), std::move(params));
  if (!found) co_return fail("look up session: {}", found.error().joined());
  // An unknown, unreadable, revoked, expired or idle credential all give the same empty answer; an
  // error is returned only when the query itself fails.
  if (found->empty()) co_return std::optional<SessionIdentity>{};
  auto row = session_from(found->front());
  if (!row || row->revoked) co_return std::optional<SessionIdentity>{};
  // Taken after the query, so that time spent waiting for the database counts towards expiry and
  // idleness.
  const Timestamp now = clock->now();
  if (expired(row->expires_at, now)) co_return std::optional<SessionIdentity>{};
  if (session_is_idle_expired(row->kind, row->created_at, row->last_used_at, now))
    co_return std::optional<SessionIdentity>{};

  // Written at most once a minute per credential: the last use only needs minute precision.
  std::optional<Timestamp> last;
  if (row->last_used_at) last = parse_rfc3339(*row->last_used_at);
  const bool fresh = last && std::chrono::seconds(whole_seconds_between(*last, now)) < kLastUsedRefresh;
  // Several requests may miss the cache together and all read the same old last use; the claim
  // lets one of them write it. It is not asked for when the record is fresh, so no claim is used
  // up without a write.
  if (!fresh && cache->claim_stamp(th, now, kLastUsedRefresh)) {
    beside_the_request(co_await asio::this_coro::executor, stamp_last_use(db, th, now));
  }
  SessionIdentity identity{row->user_id, row->workspace_id, is_api(row->kind)};
  // The first request that finds the answer once the last use is due again writes it, so that the
  // record of the last use (and with it idleness) is kept as without the cache.
  const Timestamp written = fresh ? *last : now;
  if (auto ends = parse_rfc3339(row->expires_at))
    cache->put(th, identity, now, *ends, generation, written + kLastUsedRefresh);
  co_return std::optional<SessionIdentity>(std::move(identity));
}

// The same, and a credential found ended is forgotten at once (a refresh finds what another gateway on
// the same database ended).
asio::awaitable<Result<std::optional<SessionIdentity>>> read_session(std::shared_ptr<memory::Database> db,
                                                                     std::shared_ptr<Clock> clock,
                                                                     std::shared_ptr<SessionCache> cache,
                                                                     std::string th) {
  auto found = co_await read_valid_session(std::move(db), std::move(clock), cache, th);
  // Only a definite "no session" drops the cached answer. A failed query leaves it, so a short
  // database outage does not sign out a caller whose answer is still good.
  if (found && !*found) cache->drop(th);
  co_return found;
}

asio::awaitable<void> refresh_session(std::shared_ptr<memory::Database> db, std::shared_ptr<Clock> clock,
                                      std::shared_ptr<SessionCache> cache, std::string th) {
  // A failed read leaves the answer to lapse at its time; the request that then finds it gone asks
  // the database itself and says so if it cannot be reached.
  auto found = co_await read_session(std::move(db), std::move(clock), std::move(cache), std::move(th));
  (void)found;
}

}  // namespace

// Answers without suspending, for callers that are not in a coroutine or do not want to wait. An
// empty result means only that nothing is cached; whether the token is valid then takes
// `lookup_session`.
std::optional<SessionIdentity> AuthStore::remembered_session(const std::string& token,
                                                             const asio::any_io_executor& ex) {
  return remembered_by_hash(token_hash(token), ex);
}

std::optional<SessionIdentity> AuthStore::remembered_by_hash(const std::string& th,
                                                             const asio::any_io_executor& ex) {
  const Timestamp now = clock_->now();
  SessionCache::Due due;
  // Passing `due` makes this caller responsible: a duty reported here is not reported again for
  // the same cached answer, so both must be acted on below.
  auto cached = session_cache_->find(th, now, &due);
  if (!cached) return std::nullopt;
  // `find` reports the duty once per cached answer, the claim once per token hash and interval.
  // The second check matters when an answer was replaced or cleared and read again while an
  // earlier claim is still recent.
  if (due.stamp && session_cache_->claim_stamp(th, now, kLastUsedRefresh)) {
    beside_the_request(ex, stamp_last_use(db_, th, now));
  }
  if (due.refresh) {
    // Read again beside the request, which goes on with the answer it has; a credential that ended
    // meanwhile is dropped from the cache by the read, or by the clear of whoever ended it.
    beside_the_request(ex, refresh_session(db_, clock_, session_cache_, th));
  }
  return cached;
}

// On a hit no database call is awaited. On a miss the request waits for `read_session`, which also
// fills the cache for the next one.
asio::awaitable<Result<std::optional<SessionIdentity>>> AuthStore::lookup_session(std::string token) {
  std::string th = token_hash(token);
  if (auto cached = remembered_by_hash(th, co_await asio::this_coro::executor)) {
    co_return std::optional<SessionIdentity>(std::move(cached));
  }
  co_return co_await read_session(db_, clock_, session_cache_, std::move(th));
}

asio::awaitable<Status> AuthStore::revoke_session(std::string token) {
  DbParams params{token_hash(token)};
  auto deleted = co_await db_->execute("DELETE FROM auth_sessions WHERE token_hash = $1", std::move(params));
  // Cleared after the delete: if it came first, a read starting in between would still find the
  // row and cache it under the new generation. `drop` would not do either, as it leaves the
  // generation alone and a read already under way could put the answer back. It also runs when the
  // delete reports an error, which costs no more than fresh lookups.
  session_cache_->clear();
  if (!deleted) co_return fail("delete session: {}", deleted.error().joined());
  co_return Status{};
}

// False when no row matched: an unknown id, a session of another user, or an API key. Requiring
// the user id keeps one user from ending another's session by its id.
asio::awaitable<Result<bool>> AuthStore::revoke_session_by_id(std::string user_id, std::string key_id) {
  // API keys have their own revocation; this path never removes one.
  DbParams params{std::move(user_id), std::move(key_id)};
  auto deleted = co_await db_->execute(
      "DELETE FROM auth_sessions WHERE user_id = $1 AND key_id = $2 AND (kind IS NULL OR kind <> 'api')",
      std::move(params));
  // Only the key id is known here while the cache is keyed by token hash, so the single entry
  // cannot be picked out.
  session_cache_->clear();
  if (!deleted) co_return fail("delete session: {}", deleted.error().joined());
  co_return *deleted > 0;
}

// Returns the number of rows removed. The session of `keep_token` is spared in both variants, but
// its cached answer goes with the rest and is read again on its next request.
asio::awaitable<Result<uint64_t>> AuthStore::revoke_all_sessions(std::string user_id,
                                                                 std::optional<std::string> keep_token,
                                                                 bool api_keys_too) {
  std::string keep = keep_token ? token_hash(*keep_token) : std::string();
  DbParams params{std::move(user_id), std::move(keep)};
  const char* sql = api_keys_too
                        ? "DELETE FROM auth_sessions WHERE user_id = $1 AND token_hash <> $2"
                        : "DELETE FROM auth_sessions WHERE user_id = $1 AND (kind IS NULL OR kind <> 'api') "
                          "AND token_hash <> $2";
  auto deleted = co_await db_->execute(sql, std::move(params));
  session_cache_->clear();
  if (!deleted) co_return fail("delete session: {}", deleted.error().joined());
  co_return *deleted;
}

asio::awaitable<Result<std::vector<SessionInfo>>> AuthStore::list_sessions(std::string user_id,
                                                                           std::optional<std::string> token) {
  // The listed rows carry no token hash, so the caller's own session is found by its key id in a
  // query of its own. Without a token, or with one that matches no row, no entry is marked
  // current.
  std::optional<std::string> current_key;
  if (token) {
    DbParams params{token_hash(*token)};
    auto found =
        co_await db_->query("SELECT key_id FROM auth_sessions WHERE token_hash = $1", std::move(params));
    if (!found) co_return fail(std::move(found.error()));
    if (!found->empty()) current_key = rows::opt_text(found->front(), 0);
  }
  std::string sql = std::string("SELECT ") + kSessionColumns + " FROM auth_sessions WHERE user_id = $1";
  DbParams params{std::move(user_id)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  auto rows = sessions_from(*found);
  if (!rows) co_return fail(std::move(rows.error()));
  const Timestamp now = clock_->now();
  std::vector<SessionInfo> out;
  for (auto& r : *rows) {
    // Rows without a key id are left out, since that id is what `revoke_session_by_id` needs to
    // end a session.
    if (r.revoked || is_api(r.kind) || expired(r.expires_at, now) || !r.key_id) continue;
    bool current = current_key && *current_key == *r.key_id;
    out.push_back(
        SessionInfo{*r.key_id, r.device_label, r.created_at, r.expires_at, r.last_used_at, current});
  }
  // Newest first. Comparing the text orders by time because the stamps written here share one RFC
  // 3339 format; equal stamps keep the database's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  co_return out;
}

asio::awaitable<Result<CreatedApiKey>> AuthStore::create_api_key(std::string user_id,
                                                                 std::string workspace_id,
                                                                 std::optional<std::string> name) {
  // Trimmed before the empty check, so a name of blanks also becomes "API key". A longer name is
  // cut to its first 64 characters, and the shortened label is both stored and returned.
  std::string label = name ? std::string(trim(*name)) : std::string();
  if (label.empty()) label = "API key";
  label = std::string(char_prefix(label, 64));
  std::string token = new_token();
  std::string key_id = new_uuid_simple();
  const Timestamp now = clock_->now();
  std::string created = format_rfc3339(now);
  std::string expires = format_rfc3339(now + kApiKeyLifetime);
  // The kind "api" is what sets this row apart from a login: it exempts the key from the idle
  // limit and from `revoke_session_by_id`. The last use stays null until the key is first
  // resolved.
  DbParams params{token_hash(token),
                  std::move(user_id),
                  std::move(workspace_id),
                  label,
                  std::string("api"),
                  key_id,
                  created,
                  expires,
                  std::monostate{}};
  auto inserted = co_await db_->execute(rows::kSessionInsert, std::move(params));
  if (!inserted) co_return fail("create api key: {}", inserted.error().joined());
  // The plain token leaves only through this result; the table has its hash, and `list_api_keys`
  // returns none.
  co_return CreatedApiKey{ApiKeyInfo{key_id, label, created, expires}, std::move(token)};
}

// The counterpart of `revoke_session_by_id`: the condition on `kind` makes a login session's id
// match nothing and give false.
asio::awaitable<Result<bool>> AuthStore::revoke_api_key(std::string user_id, std::string key_id) {
  DbParams params{std::move(user_id), std::move(key_id)};
  auto deleted = co_await db_->execute(
      "DELETE FROM auth_sessions WHERE user_id = $1 AND kind = 'api' AND key_id = $2", std::move(params));
  session_cache_->clear();
  if (!deleted) co_return fail("delete api key: {}", deleted.error().joined());
  co_return *deleted > 0;
}

asio::awaitable<Result<std::vector<ApiKeyInfo>>> AuthStore::list_api_keys(std::string user_id) {
  std::string sql =
      std::string("SELECT ") + kSessionColumns + " FROM auth_sessions WHERE user_id = $1 AND kind = 'api'";
  DbParams params{std::move(user_id)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  auto rows = sessions_from(*found);
  if (!rows) co_return fail(std::move(rows.error()));
  std::vector<ApiKeyInfo> out;
  for (auto& r : *rows) {
    // Expiry is not checked here, unlike in `list_sessions`: a key past its end stays listed, with
    // `expiresAt` to show it.
    if (r.revoked || !r.key_id) continue;
    out.push_back(ApiKeyInfo{*r.key_id, r.device_label.value_or("API key"), r.created_at, r.expires_at});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.created_at > b.created_at; });
  co_return out;
}

}  // namespace qv::gateway::identity

// The strings are the JSON keys clients see, independent of the member names. `id` is the key id
// that `revoke_session_by_id` takes; neither the token nor its hash is among the fields.
template <>
struct qv::json::RecordFields<qv::gateway::identity::SessionInfo> {
  using T = qv::gateway::identity::SessionInfo;
  static constexpr std::string_view name = "SessionInfo";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), nullable("deviceLabel", &T::device_label),
                      required("createdAt", &T::created_at), required("expiresAt", &T::expires_at),
                      nullable("lastUsedAt", &T::last_used_at), required("current", &T::current));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::SessionInfo)

template <>
struct qv::json::RecordFields<qv::gateway::identity::ApiKeyInfo> {
  using T = qv::gateway::identity::ApiKeyInfo;
  static constexpr std::string_view name = "ApiKeyInfo";
  // `id` is what `revoke_api_key` takes. The token is not part of this record, so a new key's
  // token has to be sent separately from `CreatedApiKey`.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name),
                      required("createdAt", &T::created_at), required("expiresAt", &T::expires_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::ApiKeyInfo)
