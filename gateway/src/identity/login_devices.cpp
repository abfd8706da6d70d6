/*
 * Lets a new login wait until the account's owner confirms it with a code, and keeps a list of
 * devices per user. A started approval is a database row: the waiting side polls it, the owner
 * approves or denies it, and the poll that claims an approved row receives a session token. The
 * rows are the shared state, and racing requests are settled by conditional updates and
 * transactions, not by locks held here. Expiry is worked out from the clock when a row is read and
 * is not stored as a status. Starting an approval first sweeps out rows that are used up or
 * expired.
 */
#include "gateway/src/identity/login_devices.hpp"

#include <openssl/evp.h>

#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "gateway/src/identity/auth_rows.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;
using memory::DbParams;

// `approval_from` reads these columns by position, 0 to 13, and the INSERT in `start_approval`
// supplies its values in the same order, so a column added or moved here must be changed in both
// places.
constexpr const char* kApprovalColumns =
    "request_id, user_id, username, code, status, context, created_at, expires_at, workspace_id, "
    "device_label, "
    "session_token_hash, code_challenge, attempts, consumed";
// `list_devices` reads by these positions and `register_device` inserts in this order.
constexpr const char* kDeviceColumns = "device_id, user_id, label, platform, created_at, last_seen";

const std::shared_ptr<spdlog::logger>& login_log() {
  static const auto l = logger("quorvessan_world::auth_store");
  return l;
}

// Turns one row, selected with kApprovalColumns, into a struct. Six text columns must be present
// or the row is an error; the nullable ones become empty optionals, and a missing `attempts` or
// `consumed` counts as 0.
Result<ApprovalRow> approval_from(const memory::DbRow& row) {
  const std::string* id = row.text(0);
  const std::string* username = row.text(2);
  const std::string* code = row.text(3);
  const std::string* status = row.text(4);
  const std::string* created = row.text(6);
  const std::string* expires = row.text(7);
  auto attempts = row.integer(12);
  if (!id || !username || !code || !status || !created || !expires) {
    return fail("auth_approvals row: a required field is missing");
  }
  // Checked before the narrowing cast below, where -1 would otherwise turn into 4294967295
  // attempts.
  if (attempts && (*attempts < 0 || *attempts > 0xFFFFFFFFLL))
    return fail("auth_approvals row: attempts out of range");
  ApprovalRow a;
  a.request_id = *id;
  a.user_id = rows::opt_text(row, 1);
  a.username = *username;
  a.code = *code;
  a.status = *status;
  a.context = rows::opt_text(row, 5);
  a.created_at = *created;
  a.expires_at = *expires;
  a.workspace_id = rows::opt_text(row, 8);
  a.device_label = rows::opt_text(row, 9);
  a.session_token_hash = rows::opt_text(row, 10);
  a.code_challenge = rows::opt_text(row, 11);
  a.attempts = static_cast<uint32_t>(attempts.value_or(0));
  a.consumed = row.integer(13).value_or(0) != 0;
  return a;
}

// One malformed row fails the whole read. The sweep then logs and deletes nothing, while the
// pending list returns the error.
Result<std::vector<ApprovalRow>> approvals_from(const memory::DbRows& found) {
  std::vector<ApprovalRow> out;
  for (const auto& r : found) {
    auto a = approval_from(r);
    if (!a) return fail(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

// Six digits: a random 128-bit number modulo 1,000,000, zero-padded.
std::string new_approval_code() {
  std::string hex = new_uuid_simple();
  uint64_t r = 0;
  for (char c : hex) {
    uint64_t d =
        (c >= '0' && c <= '9') ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>(c - 'a' + 10);
    // Reducing at each digit gives the same remainder as reducing the whole number and keeps `r *
    // 16 + d` below 16,000,000, so nothing overflows. The digits f4240 run through 15, 244, 3906
    // and 62500 to 1,000,000, which becomes 0 and prints as "000000". The letters are expected in
    // lower case.
    r = (r * 16 + d) % 1'000'000;
  }
  return fmt::format("{:06}", r);
}

// Covers the C0 controls, DEL and the C1 range, so line breaks and tabs count as controls too.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

// The PKCE S256 form: the 32 raw digest bytes are encoded, not their hex text, which gives 43
// characters. `poll_approval` compares the result with the challenge stored when the approval was
// started.
std::string pkce_challenge(std::string_view verifier) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr) != 1) std::abort();
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// The comparison is strict: at the very instant of `expires_at` the approval still counts as live.
bool approval_expired(const ApprovalRow& row, Timestamp now) {
  auto t = parse_rfc3339(row.expires_at);
  return t && *t < now;
}

// Cleans the caller's description before it is stored. Dropped control characters do not use up
// the limit of 160, which counts characters and not bytes. Trimming comes after the cut, so ten
// leading spaces and 200 letters leave 150 letters. If nothing is left the result is none, and the
// column is stored as NULL.
std::optional<std::string> sanitize_context(std::string_view text) {
  std::string kept;
  size_t count = 0;
  for (char32_t c : decode_utf8(text)) {
    if (is_control(c)) continue;
    if (count == 160) break;
    append_utf8(kept, c);
    ++count;
  }
  auto t = trim(kept);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Only a pending row is reported as "expired"; an approved or denied one keeps its stored status
// however old it is.
ApprovalDetail approval_detail(const ApprovalRow& row, Timestamp now) {
  std::string status = (row.status == "pending" && approval_expired(row, now)) ? "expired" : row.status;
  return ApprovalDetail{row.request_id, status, row.context, row.expires_at};
}

// Housekeeping on a best-effort basis: read and delete errors are logged at debug level and not
// returned, so they do not stop the `start_approval` that called it.
asio::awaitable<void> AuthStore::sweep_approvals() {
  const Timestamp now = clock_->now();
  std::string sql = std::string("SELECT ") + kApprovalColumns + " FROM auth_approvals";
  auto found = co_await db_->query(std::move(sql));
  Result<std::vector<ApprovalRow>> rows = fail("no rows");
  if (found) {
    rows = approvals_from(*found);
  } else {
    rows = fail(std::move(found.error()));
  }
  if (!rows) {
    login_log()->debug("approval sweep read failed error={}", rows.error().joined());
    co_return;
  }
  for (const auto& r : *rows) {
    // Used-up rows go whatever their age, and expired rows go whatever their status. After that a
    // poll for the same request id gets "unknown".
    if (!r.consumed && !approval_expired(r, now)) continue;
    DbParams params{r.request_id};
    auto deleted =
        co_await db_->execute("DELETE FROM auth_approvals WHERE request_id = $1", std::move(params));
    if (!deleted) login_log()->debug("approval sweep delete failed error={}", deleted.error().joined());
  }
}

// Creates a pending row and returns its id, code and expiry. An unknown user name is no error: the
// row is stored without a user id and the reply has the same form, so it does not reveal whether
// the account exists. Such a row cannot be approved, because `approve_approval` demands a matching
// user id.
asio::awaitable<Result<StartedApproval>> AuthStore::start_approval(
    std::optional<std::string> username, std::optional<std::string> context,
    std::optional<std::string> code_challenge) {
  co_await sweep_approvals();
  std::optional<std::string> user_id;
  std::string name;
  if (username) {
    name = normalise_username(*username);
    auto found = co_await get_user_by_username(name);
    if (!found) co_return fail(std::move(found.error()));
    if (*found) user_id = (*found)->user_id;
  }
  std::string request_id = new_token();
  std::string code = new_approval_code();
  const Timestamp now = clock_->now();
  std::string expires = format_rfc3339(now + kApprovalLifetime);
  std::optional<std::string> ctx = context ? sanitize_context(*context) : std::nullopt;
  // The status is a literal, so the parameter numbers run one behind the columns from `context`
  // on. Workspace, device label and session hash stay NULL until an approval or a poll fills them
  // in.
  std::string sql = std::string("INSERT INTO auth_approvals (") + kApprovalColumns +
                    ") VALUES ($1, $2, $3, $4, 'pending', $5, $6, $7, NULL, NULL, NULL, $8, 0, 0)";
  DbParams params{request_id,     rows::opt(user_id),  name,    code,
                  rows::opt(ctx), format_rfc3339(now), expires, rows::opt(code_challenge)};
  auto created = co_await db_->execute(std::move(sql), std::move(params));
  if (!created) co_return fail("create approval: {}", created.error().joined());
  co_return StartedApproval{std::move(request_id), std::move(code), std::move(expires)};
}

// An empty optional means that no such row exists; an error means that the query failed or the row
// was malformed.
asio::awaitable<Result<std::optional<ApprovalRow>>> AuthStore::get_approval(std::string request_id) {
  std::string sql =
      std::string("SELECT ") + kApprovalColumns + " FROM auth_approvals WHERE request_id = $1 LIMIT 1";
  DbParams params{std::move(request_id)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  if (found->empty()) co_return std::optional<ApprovalRow>();
  auto row = approval_from(found->front());
  if (!row) co_return fail(std::move(row.error()));
  co_return std::optional<ApprovalRow>(std::move(*row));
}

// The code is left out of the result, so an approver has to get it from the login that is waiting.
// Expired rows are filtered out here because their stored status is still 'pending'.
asio::awaitable<Result<std::vector<PendingApproval>>> AuthStore::list_pending_approvals(std::string user_id) {
  std::string sql = std::string("SELECT ") + kApprovalColumns +
                    " FROM auth_approvals WHERE user_id = $1 AND status = 'pending'";
  DbParams params{std::move(user_id)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  auto rows = approvals_from(*found);
  if (!rows) co_return fail(std::move(rows.error()));
  const Timestamp now = clock_->now();
  std::vector<PendingApproval> out;
  for (auto& r : *rows) {
    if (approval_expired(r, now)) continue;
    out.push_back(PendingApproval{r.request_id, r.context, r.created_at, r.expires_at});
  }
  co_return out;
}

// Reports the state of an approval and, for the one poll that claims it, mints the session. A
// result without a token tells the caller only the status.
asio::awaitable<Result<PollResult>> AuthStore::poll_approval(std::string request_id,
                                                             std::optional<std::string> verifier) {
  auto found = co_await get_approval(request_id);
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return PollResult{"unknown", std::nullopt};
  const ApprovalRow& row = **found;
  if (row.code_challenge) {
    // A missing or wrong verifier gets the same answer as a request id that does not exist, so
    // knowing the id alone reveals nothing about the row. The reason appears only in the log.
    if (!verifier || !constant_time_equal(pkce_challenge(*verifier), *row.code_challenge)) {
      login_log()->warn("approval polled without its PKCE verifier request_id={}", row.request_id);
      co_return PollResult{"unknown", std::nullopt};
    }
  }
  const Timestamp now = clock_->now();
  if (row.status == "pending" && approval_expired(row, now)) co_return PollResult{"expired", std::nullopt};
  // A later poll of a consumed approval therefore sees "approved" with no token: the token is
  // handed out once.
  if (row.status != "approved" || row.consumed) co_return PollResult{row.status, std::nullopt};

  // Claim, mint and record in one transaction: only the poll whose conditional update claims the
  // approval gets a token, and a failure anywhere leaves neither a claimed approval nor a session.
  struct Outcome {
    bool claimed = false;
    std::string token;
  };
  // The transaction callback returns only a Status, so the claim and the token travel through this
  // shared object. A shared pointer also keeps the closure copyable, which std::function requires.
  auto outcome = std::make_shared<Outcome>();
  auto work = [outcome, request_id, now](memory::DbConnection& c) -> Status {
    // The WHERE clause decides the race. If two polls arrive together, one changes 1 row and goes
    // on, while the other changes 0 rows and leaves without a token.
    auto claimed = c.execute(
        "UPDATE auth_approvals SET consumed = 1 WHERE request_id = $1 AND status = 'approved' AND consumed = "
        "0",
        {request_id});
    if (!claimed) return fail(std::move(claimed.error()));
    if (*claimed == 0) return {};
    // Read again inside the transaction, after the claim, so the session is built from the
    // approver's values as they stand now and not from the row fetched earlier.
    auto who = c.query("SELECT user_id, workspace_id, device_label FROM auth_approvals WHERE request_id = $1",
                       {request_id});
    if (!who) return fail(std::move(who.error()));
    if (who->empty() || !who->front().text(0)) return fail("the approval has no approver");
    const std::string user_id = *who->front().text(0);
    const std::string workspace_id = rows::opt_text(who->front(), 1).value_or(user_id);
    std::string token = new_token();
    // Sessions are stored under the hash; the plain token leaves only in the poll's result and
    // cannot be read back from the row.
    std::string th = token_hash(token);
    auto inserted =
        c.execute(rows::kSessionInsert,
                  rows::new_session_params(th, user_id, workspace_id, rows::opt_text(who->front(), 2), now));
    if (!inserted) return fail(std::move(inserted.error()));
    // `deny_approval` finds the session to delete through this hash; without it a login that has
    // already been handed out could not be revoked there.
    auto recorded = c.execute("UPDATE auth_approvals SET session_token_hash = $1 WHERE request_id = $2",
                              {th, request_id});
    if (!recorded) return fail(std::move(recorded.error()));
    outcome->claimed = true;
    outcome->token = std::move(token);
    return {};
  };
  std::function<Status(memory::DbConnection&)> fn = std::move(work);
  // The outcome counts only once the transaction has succeeded: `claimed` may already be true when
  // a commit fails, so the error is tested first.
  auto done = co_await db_->transaction(std::move(fn));
  if (!done) co_return fail("consume approval: {}", done.error().joined());
  if (outcome->claimed) co_return PollResult{"approved", std::move(outcome->token)};
  // Another poll (or a denial) got there first.
  auto again = co_await get_approval(std::move(request_id));
  if (!again) co_return fail(std::move(again.error()));
  if (!*again) co_return PollResult{"unknown", std::nullopt};
  co_return PollResult{(*again)->status, std::nullopt};
}

// Checks a code entered by the account's owner and marks the approval as approved. The early tests
// answer from a snapshot that may be out of date; the conditional updates further down repeat the
// status and attempt tests and have the last word. No session is made here, that is left to the
// next poll.
asio::awaitable<Result<ApproveOutcome>> AuthStore::approve_approval(
    std::string request_id, std::string approver_user_id, std::string code,
    std::optional<std::string> device_label, std::optional<std::string> approver_workspace_id) {
  auto found = co_await get_approval(request_id);
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return ApproveOutcome::NotFound;
  const ApprovalRow row = **found;
  // Only the account the request names may approve it: one that names no account is approved by no
  // one, or any signed-in caller could take over a stranger's device.
  if (!row.user_id || *row.user_id != approver_user_id) co_return ApproveOutcome::NotFound;
  if (row.status != "pending") co_return ApproveOutcome::NotPending;
  if (approval_expired(row, clock_->now())) co_return ApproveOutcome::Expired;
  if (row.attempts >= kApprovalMaxAttempts) co_return ApproveOutcome::Burned;

  if (!constant_time_equal(trim(code), row.code)) {
    // Counted in the database, so concurrent guesses cannot share one attempt between them.
    DbParams params{request_id, static_cast<int64_t>(kApprovalMaxAttempts)};
    // SET expressions see the old value, hence `attempts + 1` in the CASE, while RETURNING gives
    // the new one. With a limit of 5, a row at 3 becomes 4 and stays pending (WrongCode); a row at
    // 4 becomes 5 and is denied in the same statement (Burned).
    auto counted = co_await db_->query(
        "UPDATE auth_approvals SET attempts = attempts + 1, "
        "status = CASE WHEN attempts + 1 >= $2 THEN 'denied' ELSE 'pending' END "
        "WHERE request_id = $1 AND status = 'pending' AND attempts < $2 RETURNING attempts",
        std::move(params));
    if (!counted) co_return fail("record approval attempt: {}", counted.error().joined());
    // No row came back, so the approval was settled or ran out of attempts after the snapshot was
    // read.
    if (counted->empty()) co_return ApproveOutcome::NotPending;
    // An unreadable count is taken as the limit and so reported as burned.
    const int64_t n = counted->front().integer(0).value_or(kApprovalMaxAttempts);
    const bool burned = n >= kApprovalMaxAttempts;
    login_log()->warn("login approval rejected: wrong code request_id={} attempts={} burned={}", request_id,
                      n, burned);
    co_return burned ? ApproveOutcome::Burned : ApproveOutcome::WrongCode;
  }

  auto approver = co_await get_user_by_id(approver_user_id);
  if (!approver) co_return fail(std::move(approver.error()));
  // The workspace of the stored account wins; the one passed in is used when no account is found,
  // and the user id when neither is there.
  std::string workspace =
      *approver ? (*approver)->workspace_id : approver_workspace_id.value_or(approver_user_id);
  DbParams params{approver_user_id, workspace, rows::opt(device_label), request_id,
                  static_cast<int64_t>(kApprovalMaxAttempts)};
  // Status and attempts are tested again in the statement itself, so a denial or a last wrong
  // guess that lands after the snapshot keeps the approval from going through.
  auto updated = co_await db_->execute(
      "UPDATE auth_approvals SET status = 'approved', user_id = $1, workspace_id = $2, device_label = $3 "
      "WHERE request_id = $4 AND status = 'pending' AND attempts < $5",
      std::move(params));
  if (!updated) co_return fail("approve: {}", updated.error().joined());
  // Nothing was updated; a second read tells a row that has been settled from one that has been
  // deleted.
  if (*updated == 0) {
    auto again = co_await get_approval(std::move(request_id));
    if (!again) co_return fail(std::move(again.error()));
    co_return *again ? ApproveOutcome::NotPending : ApproveOutcome::NotFound;
  }
  co_return ApproveOutcome::Approved;
}

// Returns false both for a missing request and for one that belongs to another user, so the two
// look alike to the caller. The status is not tested: an approval that is already approved or
// consumed can still be denied, which also ends its session.
asio::awaitable<Result<bool>> AuthStore::deny_approval(std::string request_id, std::string user_id) {
  auto found = co_await get_approval(request_id);
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return false;
  const std::optional<std::string>& owner = (*found)->user_id;
  if (!owner || *owner != user_id) co_return false;

  // `tagged` marks an error that already carries its own "delete session:" prefix, so that the
  // code after the transaction does not put "deny:" in front of it.
  struct Outcome {
    bool revoked = false;
    bool tagged = false;
  };
  auto outcome = std::make_shared<Outcome>();
  // The session a poll minted goes together with the denial, so a poll racing this denial either
  // finished first (its session is deleted here) or finds the approval denied.
  auto work = [outcome, request_id](memory::DbConnection& c) -> Status {
    auto hash = c.query("SELECT session_token_hash FROM auth_approvals WHERE request_id = $1", {request_id});
    if (!hash) return fail(std::move(hash.error()));
    if (!hash->empty()) {
      if (auto th = rows::opt_text(hash->front(), 0)) {
        auto deleted = c.execute("DELETE FROM auth_sessions WHERE token_hash = $1", {*th});
        if (!deleted) {
          outcome->tagged = true;
          return fail("delete session: {}", deleted.error().joined());
        }
        outcome->revoked = true;
      }
    }
    // Leaving 'approved' is what makes the claim of a later poll match no row. The hash is cleared
    // because its session has just been deleted.
    auto denied = c.execute(
        "UPDATE auth_approvals SET status = 'denied', session_token_hash = NULL WHERE request_id = $1",
        {request_id});
    if (!denied) return fail(std::move(denied.error()));
    return {};
  };
  std::function<Status(memory::DbConnection&)> fn = std::move(work);
  auto done = co_await db_->transaction(std::move(fn));
  // Cleared after the transaction, so that a lookup running meanwhile cannot leave the deleted
  // session behind in the cache. This happens on failure too, before the error is returned.
  session_cache_->clear();
  if (!done) {
    if (outcome->tagged) co_return fail(std::move(done.error()));
    co_return fail("deny: {}", done.error().joined());
  }
  if (outcome->revoked)
    login_log()->info("denied an approved login; its session was revoked request_id={}", request_id);
  co_return true;
}

// ---- login devices ----

asio::awaitable<Result<std::string>> AuthStore::register_device(std::string user_id, std::string label,
                                                                std::string platform) {
  // Each call makes a new id, so registering the same label twice gives two devices.
  std::string device_id = new_uuid_simple();
  std::string now = now_rfc3339(*clock_);
  std::string sql =
      std::string("INSERT INTO auth_devices (") + kDeviceColumns + ") VALUES ($1, $2, $3, $4, $5, $6)";
  // `now` appears twice because creation and last use start out equal.
  DbParams params{device_id, std::move(user_id), std::string(trim(label)), std::string(trim(platform)), now,
                  now};
  auto created = co_await db_->execute(std::move(sql), std::move(params));
  if (!created) co_return fail("create device: {}", created.error().joined());
  co_return device_id;
}

asio::awaitable<Result<std::vector<DeviceInfo>>> AuthStore::list_devices(std::string user_id) {
  std::string sql = std::string("SELECT ") + kDeviceColumns + " FROM auth_devices WHERE user_id = $1";
  DbParams params{std::move(user_id)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  std::vector<DeviceInfo> out;
  for (const auto& r : *found) {
    const std::string* id = r.text(0);
    const std::string* label = r.text(2);
    const std::string* platform = r.text(3);
    const std::string* created = r.text(4);
    // The user id and last-seen columns must be present as well, although they are not passed on.
    // A single incomplete row fails the whole list.
    if (!id || !r.text(1) || !label || !platform || !created || !r.text(5)) {
      co_return fail("auth_devices row: a required field is missing");
    }
    out.push_back(DeviceInfo{*id, *label, *platform, *created});
  }
  co_return out;
}

asio::awaitable<Result<bool>> AuthStore::revoke_device(std::string user_id, std::string device_id) {
  // Matching on both ids means that users can remove only their own devices; someone else's device
  // id gives false, just like an unknown one.
  DbParams params{std::move(device_id), std::move(user_id)};
  auto deleted = co_await db_->execute("DELETE FROM auth_devices WHERE device_id = $1 AND user_id = $2",
                                       std::move(params));
  if (!deleted) co_return fail("delete device: {}", deleted.error().joined());
  co_return *deleted > 0;
}

}  // namespace qv::gateway::identity

template <>
struct qv::json::RecordFields<qv::gateway::identity::PendingApproval> {
  using T = qv::gateway::identity::PendingApproval;
  static constexpr std::string_view name = "PendingApproval";
  // These strings are the JSON names that clients see, so renaming a C++ member must not change
  // them. `context` is nullable because `sanitize_context` may leave nothing to store.
  static constexpr auto fields =
      std::make_tuple(required("requestId", &T::request_id), nullable("context", &T::context),
                      required("createdAt", &T::created_at), required("expiresAt", &T::expires_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::PendingApproval)

template <>
struct qv::json::RecordFields<qv::gateway::identity::ApprovalDetail> {
  using T = qv::gateway::identity::ApprovalDetail;
  static constexpr std::string_view name = "ApprovalDetail";
  // `status` here is the value computed by `approval_detail`, so it can be "expired" although no
  // statement in this code writes that to a row.
  static constexpr auto fields =
      std::make_tuple(required("requestId", &T::request_id), required("status", &T::status),
                      nullable("context", &T::context), required("expiresAt", &T::expires_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::ApprovalDetail)

template <>
struct qv::json::RecordFields<qv::gateway::identity::DeviceInfo> {
  using T = qv::gateway::identity::DeviceInfo;
  static constexpr std::string_view name = "DeviceInfo";
  static constexpr auto fields =
      std::make_tuple(required("deviceId", &T::device_id), required("label", &T::label),
                      required("platform", &T::platform), required("createdAt", &T::created_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::DeviceInfo)
