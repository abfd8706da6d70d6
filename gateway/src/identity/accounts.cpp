/*
 * Keeps accounts as rows of `auth_users` and carries out registration, login, password changes,
 * recovery by one-time code and the claiming of local accounts that have no password yet. The two
 * row lookups feed nearly all other operations; they rebuild a `UserRow` by column position, and
 * `to_auth_user` strips the hashes before a row is handed out as an account. Hashing and verifying
 * go through `hasher_`. Races between requests are settled by the database, through the unique
 * username index and conditional updates, so a prior lookup alone decides nothing. `init_schema`
 * has to run before the other operations.
 */
#include "gateway/src/identity/accounts.hpp"

#include <algorithm>
#include <cctype>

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
using memory::DbValue;

// Two requests may consume codes of one account at once; the loser of the conditional update
// re-reads and tries again, a bounded number of times.
constexpr int kConsumeRounds = 4;

const std::shared_ptr<spdlog::logger>& accounts_log() {
  static const auto l = logger("quorvessan_world::auth_store");
  return l;
}

// Blank input counts as absent: "  " gives none, so an empty form field is not stored as an empty
// address or number.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

// ---- rows ----

namespace rows {

// `std::monostate` is the value bound for an absent field; `opt_text` is the way back.
DbValue opt(const std::optional<std::string>& v) {
  if (v) return *v;
  return std::monostate{};
}

std::optional<std::string> opt_text(const memory::DbRow& row, size_t i) {
  if (const std::string* s = row.text(i)) return *s;
  return std::nullopt;
}

// Columns are read by index, so `rows::kUserColumns`, the value list in `user_params` and the
// numbers here must keep the same order. Changing one means changing all three.
Result<UserRow> user_from(const memory::DbRow& row) {
  auto need = [&](size_t i, const char* key) -> Result<std::string> {
    if (const std::string* s = row.text(i)) return *s;
    return fail("auth_users row: missing field `{}`", key);
  };
  UserRow u;
  auto id = need(0, "user_id");
  if (!id) return fail(std::move(id.error()));
  u.user_id = *id;
  auto name = need(1, "username");
  if (!name) return fail(std::move(name.error()));
  u.username = *name;
  auto hash = need(2, "password_hash");
  if (!hash) return fail(std::move(hash.error()));
  u.password_hash = *hash;
  u.email = opt_text(row, 3);
  u.phone = opt_text(row, 4);
  auto ws = need(5, "workspace_id");
  if (!ws) return fail(std::move(ws.error()));
  u.workspace_id = *ws;
  // An absent list leaves the account with no codes, but text that does not parse fails the whole
  // row, so damaged data is reported rather than taken for an account without codes.
  if (const std::string* codes = row.text(6)) {
    auto list = json::from_json<std::vector<std::string>>(*codes);
    if (!list) return fail(std::move(list.error()).context("auth_users row: backup_code_hashes"));
    u.backup_code_hashes = std::move(*list);
  }
  if (const std::string* profile = row.text(7)) {
    auto p = json::from_json<UserProfile>(*profile);
    if (!p) return fail(std::move(p.error()).context("auth_users row: profile"));
    u.profile = std::move(*p);
  }
  auto created = need(8, "created_at");
  if (!created) return fail(std::move(created.error()));
  u.created_at = *created;
  return u;
}

// This text is also what `consume_backup_code` compares with the stored column, so the same list
// must produce the same bytes each time. Changing the format would make that update miss rows
// written earlier.
std::string code_list_text(const std::vector<std::string>& hashes) {
  return json::to_json(hashes);
}

std::string user_insert_sql(bool on_conflict_nothing) {
  std::string sql = std::string("INSERT INTO auth_users (") + kUserColumns +
                    ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)";
  // Only a clash on `user_id` is ignored. A clash on the username still fails the statement
  // through its own unique index.
  if (on_conflict_nothing) sql += " ON CONFLICT (user_id) DO NOTHING";
  return sql;
}

// The values are in the order of the placeholders $1 to $9. An account without a password is
// written with an empty `password_hash`, not with NULL, since the column forbids NULL and
// `claim_local_account` tests for the empty text.
DbParams user_params(const UserRow& row) {
  DbValue profile = std::monostate{};
  if (row.profile) profile = json::to_json(*row.profile);
  return {row.user_id,
          row.username,
          row.password_hash,
          opt(row.email),
          opt(row.phone),
          row.workspace_id,
          code_list_text(row.backup_code_hashes),
          profile,
          row.created_at};
}

}  // namespace rows

// ---- free functions ----

AuthUser to_auth_user(const UserRow& row) {
  // Filled by position: the first three members are all strings, and so are the two optional
  // contacts, so a swapped pair would still compile.
  return AuthUser{row.user_id, row.username, row.workspace_id, row.email, row.phone, row.profile};
}

// Expects a name that has been through `normalise_username`, as its callers here do; it checks the
// name and changes nothing.
Status validate_username(std::string_view name) {
  size_t n = char_count(name);
  if (n < 3 || n > 32) return fail("username must be 3\u201332 characters");
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // The cast is needed because `std::isalnum` is undefined for negative values, and the test
    // below 0x80 keeps letters of a non-ASCII locale out.
    if (!(std::isalnum(u) && u < 0x80) && c != '.' && c != '_' && c != '-') {
      return fail("username may only contain letters, numbers, and . _ -");
    }
  }
  return {};
}

// Compares exactly, so a name that was not normalised first could slip past.
bool is_reserved_username(std::string_view normalised_name) {
  return normalised_name == "bearer" || normalised_name == "anonymous";
}

Status validate_password(std::string_view password) {
  if (char_count(password) < 8) return fail("password must be at least 8 characters");
  return {};
}

std::vector<std::string> gen_backup_codes() {
  std::vector<std::string> codes;
  for (int i = 0; i < 10; ++i) {
    std::string hex = new_uuid_simple();
    // Takes the characters at 1 to 5 and 6 to 10 of the hex text: "0a1b2c3d4e5f..." becomes
    // "A1B2C-3D4E5". The hyphen is part of the code and is hashed with it.
    std::string code = hex.substr(1, 5) + "-" + hex.substr(6, 5);
    std::transform(code.begin(), code.end(), code.begin(),
                   [](char c) { return static_cast<char>(std::toupper(c)); });
    codes.push_back(std::move(code));
  }
  return codes;
}

// Has to yield the same form as `gen_backup_codes`, because a hash matches only identical text: "
// a1b2c-3d4e5 " becomes "A1B2C-3D4E5". Only the ends and the letter case are changed; the hyphen
// must be typed.
std::string normalise_backup_code(std::string_view code) {
  std::string out(trim(code));
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  return out;
}

// ---- the store ----

AuthStore::AuthStore(std::shared_ptr<memory::Database> db, boost::asio::thread_pool& hashing,
                     std::shared_ptr<Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)), hasher_(std::make_unique<HashingPool>(hashing)) {}

// Destroying `hasher_` needs the complete `HashingPool` type, which is available here.
AuthStore::~AuthStore() = default;

// Every statement uses IF NOT EXISTS, so running them again leaves existing tables alone; for the
// same reason, editing a column list here does not alter a table that already exists. The unique
// index on `username` is what registration and claiming rely on when two requests want one name.
asio::awaitable<Status> AuthStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS auth_users (user_id TEXT PRIMARY KEY, username TEXT NOT NULL, "
      "password_hash TEXT NOT NULL, email TEXT, phone TEXT, workspace_id TEXT NOT NULL, "
      "backup_code_hashes TEXT NOT NULL, profile TEXT, created_at TEXT NOT NULL)",
      "CREATE UNIQUE INDEX IF NOT EXISTS auth_users_username_idx ON auth_users (username)",
      "CREATE TABLE IF NOT EXISTS auth_sessions (token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
      "workspace_id TEXT NOT NULL, device_label TEXT, kind TEXT, key_id TEXT, created_at TEXT NOT NULL, "
      "expires_at TEXT NOT NULL, last_used_at TEXT, revoked INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX IF NOT EXISTS auth_sessions_user_idx ON auth_sessions (user_id)",
      "CREATE TABLE IF NOT EXISTS auth_devices (device_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
      "label TEXT NOT NULL, platform TEXT NOT NULL, created_at TEXT NOT NULL, last_seen TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS auth_devices_user_idx ON auth_devices (user_id)",
      "CREATE TABLE IF NOT EXISTS auth_approvals (request_id TEXT PRIMARY KEY, user_id TEXT, "
      "username TEXT NOT NULL, code TEXT NOT NULL, status TEXT NOT NULL, context TEXT, "
      "created_at TEXT NOT NULL, expires_at TEXT NOT NULL, workspace_id TEXT, device_label TEXT, "
      "session_token_hash TEXT, code_challenge TEXT, attempts INTEGER NOT NULL DEFAULT 0, "
      "consumed INTEGER NOT NULL DEFAULT 0)",
      "CREATE INDEX IF NOT EXISTS auth_approvals_user_idx ON auth_approvals (user_id)",
      "CREATE TABLE IF NOT EXISTS auth_passkeys (passkey_id TEXT PRIMARY KEY, user_id TEXT NOT NULL, "
      "passkey_json TEXT NOT NULL, created_at TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS auth_passkeys_user_idx ON auth_passkeys (user_id)"};
  co_return co_await memory::define_schema(*db_, "auth_store", 1, std::move(statements), "AuthStore");
}

// Three outcomes: an error when the query or the row conversion fails, an empty optional when no
// such user exists, and otherwise the row. Callers must check both layers before dereferencing.
// The argument is taken by value so that it lives in the coroutine frame across suspensions.
asio::awaitable<Result<std::optional<UserRow>>> AuthStore::get_user_by_id(std::string user_id) {
  std::string sql =
      std::string("SELECT ") + rows::kUserColumns + " FROM auth_users WHERE user_id = $1 LIMIT 1";
  DbParams params{std::move(user_id)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  if (found->empty()) co_return std::optional<UserRow>();
  auto row = rows::user_from(found->front());
  if (!row) co_return fail(std::move(row.error()));
  co_return std::optional<UserRow>(std::move(*row));
}

// Compares the name exactly as given, so callers pass the normalised form. The unique index means
// at most one row can match.
asio::awaitable<Result<std::optional<UserRow>>> AuthStore::get_user_by_username(std::string username) {
  std::string sql =
      std::string("SELECT ") + rows::kUserColumns + " FROM auth_users WHERE username = $1 LIMIT 1";
  DbParams params{std::move(username)};
  auto found = co_await db_->query(std::move(sql), std::move(params));
  if (!found) co_return fail(std::move(found.error()));
  if (found->empty()) co_return std::optional<UserRow>();
  auto row = rows::user_from(found->front());
  if (!row) co_return fail(std::move(row.error()));
  co_return std::optional<UserRow>(std::move(*row));
}

// A database error and an unknown user both come back as none; use `get_user_by_id` where the
// difference matters.
asio::awaitable<std::optional<AuthUser>> AuthStore::get_auth_user(std::string user_id) {
  auto row = co_await get_user_by_id(std::move(user_id));
  if (!row || !*row) co_return std::nullopt;
  co_return to_auth_user(**row);
}

// An invalid name is an error, while a reserved or used one is a plain false. The answer holds
// only for the moment of the query; `register_account` checks again and leaves the final word to
// the index.
asio::awaitable<Result<bool>> AuthStore::username_available(std::string username) {
  std::string name = normalise_username(username);
  if (auto v = validate_username(name); !v) co_return fail(std::move(v.error()));
  if (is_reserved_username(name)) co_return false;
  auto row = co_await get_user_by_username(name);
  if (!row) co_return fail(std::move(row.error()));
  co_return !row->has_value();
}

asio::awaitable<Result<bool>> AuthStore::has_password(std::string user_id) {
  auto row = co_await get_user_by_id(std::move(user_id));
  if (!row) co_return fail(std::move(row.error()));
  // An unknown user gives false, the same as an account that has not been given a password.
  co_return row->has_value() && !(*row)->password_hash.empty();
}

// The cheap checks and the name lookup come first, so a request bound to fail does not pay for
// eleven hashes.
asio::awaitable<Result<NewAccount>> AuthStore::register_account(std::string username, std::string password,
                                                                std::optional<std::string> email,
                                                                std::optional<std::string> phone) {
  std::string name = normalise_username(username);
  if (auto v = validate_username(name); !v) co_return fail(std::move(v.error()));
  if (auto v = validate_password(password); !v) co_return fail(std::move(v.error()));
  // Held for the operator's local accounts even before they exist: taking one would block them.
  if (is_reserved_username(name)) co_return fail("username taken");
  auto taken = co_await get_user_by_username(name);
  if (!taken) co_return fail(std::move(taken.error()));
  if (*taken) co_return fail("username taken");

  std::vector<std::string> codes = gen_backup_codes();
  // The password goes first and the codes follow in issue order. The results are taken apart by
  // the same positions below: the front is the password hash, the remaining ten belong to the
  // codes.
  std::vector<std::string> secrets{password};
  secrets.insert(secrets.end(), codes.begin(), codes.end());
  auto hashes = co_await hasher_->hash_all(std::move(secrets));
  if (!hashes) co_return fail(std::move(hashes.error()));

  UserRow row;
  row.user_id = new_uuid_simple();
  row.username = name;
  row.password_hash = hashes->front();
  row.email = trimmed_or_none(email);
  row.phone = trimmed_or_none(phone);
  // A registered account gets a workspace of its own, named by its user id.
  row.workspace_id = row.user_id;
  row.backup_code_hashes.assign(hashes->begin() + 1, hashes->end());
  row.created_at = now_rfc3339(*clock_);

  // No conflict clause here: a clash has to fail the statement, otherwise the caller would be told
  // of an account that was not stored.
  std::string sql = rows::user_insert_sql(false);
  DbParams params = rows::user_params(row);
  auto created = co_await db_->execute(std::move(sql), std::move(params));
  if (!created) {
    // A registration of the same name that won the race trips the unique index: say so plainly.
    auto now_taken = co_await get_user_by_username(name);
    if (now_taken && *now_taken) co_return fail("username taken");
    co_return fail("create user: {}", created.error().joined());
  }
  // The plain codes leave through this return value only; the row holds just their hashes, so they
  // cannot be read back later.
  co_return NewAccount{to_auth_user(row), std::move(codes)};
}

asio::awaitable<Result<AuthUser>> AuthStore::login(std::string username, std::string password) {
  auto row = co_await get_user_by_username(normalise_username(username));
  if (!row) co_return fail(std::move(row.error()));
  // Without an account (or a password) the decoy is verified, so the answer takes as long either way.
  const bool real = *row && !(*row)->password_hash.empty();
  std::string stored = real ? (*row)->password_hash : std::string(decoy_secret_hash());
  auto ok = co_await hasher_->verify(std::move(password), std::move(stored));
  if (!ok) co_return fail(std::move(ok.error()));
  // `real` is tested again so that a password matching the decoy cannot log in, and so that the
  // dereference below has a row. An unknown name, an account without a password and a wrong
  // password share one message.
  if (!real || !*ok) co_return fail(std::string(kInvalidCredentials));
  co_return to_auth_user(**row);
}

// Does not ask for the old password or a code. Callers must have established that right first, as
// `change_password` and `reset_password_with_code` do.
asio::awaitable<Status> AuthStore::set_password(std::string user_id, std::string new_password) {
  if (auto v = validate_password(new_password); !v) co_return v;
  auto hash = co_await hasher_->hash(std::move(new_password));
  if (!hash) co_return fail(std::move(hash.error()));
  DbParams params{std::move(*hash), std::move(user_id)};
  auto updated =
      co_await db_->execute("UPDATE auth_users SET password_hash = $1 WHERE user_id = $2", std::move(params));
  // Runs before the result is examined, so the cache is emptied when the update reports an error
  // too.
  session_cache_->clear();
  if (!updated) co_return fail("update password: {}", updated.error().joined());
  co_return Status{};
}

asio::awaitable<Status> AuthStore::change_password(std::string user_id, std::string current_password,
                                                   std::string new_password) {
  // `user_id` is copied here because it is still needed for the update at the end.
  auto row = co_await get_user_by_id(user_id);
  if (!row) co_return fail(std::move(row.error()));
  if (!*row) co_return fail("unknown user");
  auto ok = co_await hasher_->verify(std::move(current_password), (*row)->password_hash);
  if (!ok) co_return fail(std::move(ok.error()));
  if (!*ok) co_return fail("current password is incorrect");
  co_return co_await set_password(std::move(user_id), std::move(new_password));
}

// Finds the code among the account's unused hashes, removes it and writes the shorter list back
// only if the stored list is still the one read. On success the code is spent and the returned row
// already lacks it. With hashes h0, h1, h2 and a match on h1, the row becomes h0, h2.
asio::awaitable<Result<UserRow>> AuthStore::consume_backup_code(std::string username, std::string code) {
  const std::string name = normalise_username(username);
  const std::string typed = normalise_backup_code(code);
  // Each round reads the row and searches for the code afresh, since an index found in an old list
  // may point to another hash after a concurrent change.
  for (int round = 0; round < kConsumeRounds; ++round) {
    auto found = co_await get_user_by_username(name);
    if (!found) co_return fail(std::move(found.error()));
    if (!*found) {
      // As for a login: an unknown name costs the same Argon2 work as a wrong code.
      auto decoy = co_await hasher_->verify(typed, std::string(decoy_secret_hash()));
      if (!decoy) co_return fail(std::move(decoy.error()));
      co_return fail(std::string(kInvalidRecovery));
    }
    UserRow row = std::move(**found);
    // The result has two layers: an error if the check itself failed, and an empty optional if no
    // hash matched. A match is the index into the list that was passed in.
    auto match = co_await hasher_->find_match(typed, row.backup_code_hashes);
    if (!match) co_return fail(std::move(match.error()));
    if (!*match) co_return fail(std::string(kInvalidRecovery));

    // Must be taken before the erase below, as it is the old text the update compares against.
    const std::string before = rows::code_list_text(row.backup_code_hashes);
    row.backup_code_hashes.erase(row.backup_code_hashes.begin() + static_cast<std::ptrdiff_t>(**match));
    // Only the list we read may be replaced: a concurrent consumption that changed it first makes
    // this update touch nothing, and the next round sees the code gone.
    DbParams params{rows::code_list_text(row.backup_code_hashes), row.user_id, before};
    auto updated = co_await db_->execute(
        "UPDATE auth_users SET backup_code_hashes = $1 WHERE user_id = $2 AND backup_code_hashes = $3",
        std::move(params));
    if (!updated) co_return fail("consume backup code: {}", updated.error().joined());
    // `user_id` is the primary key, so the count is 0 or 1. Zero means the list changed after it
    // was read, and the loop goes round again.
    if (*updated == 1) co_return row;
  }
  co_return fail("consume backup code: the account changed too often while the code was checked");
}

asio::awaitable<Result<AuthUser>> AuthStore::reset_password_with_code(std::string username, std::string code,
                                                                      std::string new_password) {
  // Checked before the code is touched, so a password that is too short does not cost the user a
  // code.
  if (auto v = validate_password(new_password); !v) co_return fail(std::move(v.error()));
  // The code is spent before the password is written, so one code cannot serve two resets. If the
  // later write fails, the code remains used.
  auto row = co_await consume_backup_code(std::move(username), std::move(code));
  if (!row) co_return fail(std::move(row.error()));
  auto set = co_await set_password(row->user_id, std::move(new_password));
  if (!set) co_return fail(std::move(set.error()));
  co_return to_auth_user(*row);
}

// Gives a username, a password and a fresh set of codes to an existing account that has no
// password. The account keeps its user id, workspace, contacts and profile, because the update
// touches only the three columns concerned.
asio::awaitable<Result<NewAccount>> AuthStore::claim_local_account(std::string user_id, std::string username,
                                                                   std::string password) {
  auto found = co_await get_user_by_id(user_id);
  if (!found) co_return fail(std::move(found.error()));
  if (!*found) co_return fail("unknown account");
  UserRow row = std::move(**found);
  if (!row.password_hash.empty()) co_return fail("this account already has a password");
  std::string name = normalise_username(username);
  if (auto v = validate_username(name); !v) co_return fail(std::move(v.error()));
  if (auto v = validate_password(password); !v) co_return fail(std::move(v.error()));
  // A built-in name stays with its own local account ("bearer" may keep "bearer", never take "anonymous").
  if (is_reserved_username(name) && name != row.user_id) co_return fail("username taken");
  auto holder = co_await get_user_by_username(name);
  if (!holder) co_return fail(std::move(holder.error()));
  // Finding the account itself is fine: `ensure_local_operator` stores the user id as the
  // username, so an operator may claim the account under the name it already has.
  if (*holder && (*holder)->user_id != row.user_id) co_return fail("username taken");

  std::vector<std::string> codes = gen_backup_codes();
  std::vector<std::string> secrets{password};
  secrets.insert(secrets.end(), codes.begin(), codes.end());
  auto hashes = co_await hasher_->hash_all(std::move(secrets));
  if (!hashes) co_return fail(std::move(hashes.error()));

  row.username = name;
  row.password_hash = hashes->front();
  // Replaces the whole list, so codes from an earlier set stop working once the update succeeds.
  row.backup_code_hashes.assign(hashes->begin() + 1, hashes->end());
  // Only a still password-less account is claimed, so two racing claims cannot both win.
  DbParams params{row.username, row.password_hash, rows::code_list_text(row.backup_code_hashes), row.user_id};
  auto updated = co_await db_->execute(
      "UPDATE auth_users SET username = $1, password_hash = $2, backup_code_hashes = $3 "
      "WHERE user_id = $4 AND password_hash = ''",
      std::move(params));
  session_cache_->clear();
  // The lookup above may be out of date by now. If another account has taken the name since, the
  // unique index rejects the update, and this second lookup turns that into the plain answer.
  if (!updated) {
    auto now_holder = co_await get_user_by_username(name);
    if (now_holder && *now_holder && (*now_holder)->user_id != row.user_id) co_return fail("username taken");
    co_return fail("claim account: {}", updated.error().joined());
  }
  // The statement ran but matched nothing: the password was empty when the row was read, so
  // another claim has filled it in the meantime.
  if (*updated == 0) co_return fail("this account already has a password");
  accounts_log()->info("local account claimed with a username and password user_id={}", row.user_id);
  co_return NewAccount{to_auth_user(row), std::move(codes)};
}

// May be called repeatedly: an existing account is returned unchanged, and one is created only
// when the id is unknown. The new row has an empty password hash, so `login` refuses it until
// `claim_local_account` sets one.
asio::awaitable<Result<AuthUser>> AuthStore::ensure_local_operator(std::string user_id,
                                                                   std::string workspace_id) {
  auto found = co_await get_user_by_id(user_id);
  if (!found) co_return fail(std::move(found.error()));
  if (*found) co_return to_auth_user(**found);
  UserRow row;
  row.user_id = user_id;
  // The username starts out equal to the id; `claim_local_account` relies on this kind of id when
  // it decides who may keep a reserved name.
  row.username = user_id;
  row.workspace_id = std::move(workspace_id);
  row.created_at = now_rfc3339(*clock_);
  // Never overwrites: a row another request made (or claimed) in the meantime stays as it is.
  std::string sql = rows::user_insert_sql(true);
  DbParams params = rows::user_params(row);
  auto written = co_await db_->execute(std::move(sql), std::move(params));
  if (!written) co_return fail("provision local operator: {}", written.error().joined());
  // Read back instead of returning `row`, because the insert may have done nothing and the stored
  // account may then hold another request's values.
  auto now_found = co_await get_user_by_id(user_id);
  if (!now_found) co_return fail(std::move(now_found.error()));
  if (!*now_found) co_return fail("provision local operator: the row was not stored");
  co_return to_auth_user(**now_found);
}

// Replaces the stored profile as a whole and merges nothing; a caller changing one field has to
// pass the others along.
asio::awaitable<Status> AuthStore::set_user_profile(std::string user_id, UserProfile profile) {
  DbParams params{json::to_json(profile), std::move(user_id)};
  auto updated =
      co_await db_->execute("UPDATE auth_users SET profile = $1 WHERE user_id = $2", std::move(params));
  if (!updated) co_return fail("update profile: {}", updated.error().joined());
  co_return Status{};
}

}  // namespace qv::gateway::identity
