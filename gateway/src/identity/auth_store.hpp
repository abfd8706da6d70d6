#pragma once
// The account store: accounts and passwords, sessions and API keys, login devices and device-login
// approvals, passkey records and the profile on the account row, over the shared database. Its one
// cache holds the sessions resolved lately (session_cache.hpp), cleared by every write here that ends
// a session or sets a password; otherwise consistency rests on single-statement writes, conditional
// updates, transactions and the unique username index. Errors are short messages ("create session: <db
// error>"); lookups pass the database's text on unchanged.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/identity/accounts.hpp"
#include "gateway/src/identity/login_devices.hpp"
#include "gateway/src/identity/passkeys.hpp"
#include "gateway/src/identity/session_cache.hpp"
#include "gateway/src/identity/sessions_api_keys.hpp"
#include "gateway/src/identity/user_profile.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway::identity {

class HashingPool;
struct ExternalIdentity;

// The error of a login whose name or password was wrong, as opposed to one that could not be checked.
inline constexpr std::string_view kInvalidCredentials = "invalid credentials";
// Whether `error` is that one.
inline bool wrong_credentials(const Error& error) {
  return error.joined() == kInvalidCredentials;
}
// The error of a recovery whose name or code was wrong.
inline constexpr std::string_view kInvalidRecovery = "invalid recovery";
// Whether a recovery's `error` is the caller's (a wrong name or code, a new password too short) rather
// than the database's.
inline bool wrong_recovery(const Error& error) {
  const std::string text = error.joined();
  return text == kInvalidRecovery || text.starts_with("password must be");
}

class AuthStore {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  // Passwords and codes are hashed on `hashing`, which must outlive the store's work.
  AuthStore(std::shared_ptr<memory::Database> db, boost::asio::thread_pool& hashing,
            std::shared_ptr<Clock> clock = system_clock());
  ~AuthStore();
  AuthStore(const AuthStore&) = delete;
  AuthStore& operator=(const AuthStore&) = delete;

  // Defines `auth_users` (unique `auth_users_username_idx`), `auth_sessions`, `auth_devices`,
  // `auth_approvals` and `auth_passkeys` with their indexes; rejected statements are logged as
  // warnings, only an unreachable database fails.
  Task<Status> init_schema();

  // ---- accounts ----

  // Lookups by exact id / by an already normalised username.
  Task<Result<std::optional<UserRow>>> get_user_by_id(std::string user_id);
  Task<Result<std::optional<UserRow>>> get_user_by_username(std::string username);
  // None both when the account is missing and when the lookup failed.
  Task<std::optional<AuthUser>> get_auth_user(std::string user_id);
  // Validates the normalised name; true when no account holds it.
  Task<Result<bool>> username_available(std::string username);
  Task<Result<bool>> has_password(std::string user_id);
  // New account whose workspace is its own id, with ten backup codes. Errors: the username and
  // password rules, "username taken", "create user: …".
  Task<Result<NewAccount>> register_account(std::string username, std::string password,
                                            std::optional<std::string> email,
                                            std::optional<std::string> phone);
  // kInvalidCredentials for an unknown name or a wrong password (or an account with no password);
  // any other error means the password could not be checked (the database did not answer).
  Task<Result<AuthUser>> login(std::string username, std::string password);
  // Length rule, then the new hash. An unknown id is no error. Error: "update password: …".
  Task<Status> set_password(std::string user_id, std::string new_password);
  // Errors: "unknown user", "current password is incorrect", those of `set_password`.
  Task<Status> change_password(std::string user_id, std::string current_password, std::string new_password);
  // Uses one backup code: removes its hash with a conditional update, so a code works exactly once
  // even when two requests race. Answers the row after removal. Error: "invalid recovery",
  // "consume backup code: …".
  Task<Result<UserRow>> consume_backup_code(std::string username, std::string code);
  // The length rule first (no code is used up when it fails), then the code, then the password.
  Task<Result<AuthUser>> reset_password_with_code(std::string username, std::string code,
                                                  std::string new_password);
  // Gives the password-less local operator a username, password and ten codes, once. Errors:
  // "unknown account", "this account already has a password", the rules, "username taken",
  // "claim account: …".
  Task<Result<NewAccount>> claim_local_account(std::string user_id, std::string username,
                                               std::string password);
  // The machine owner's account under `user_id` ("bearer" or "anonymous"), made password-less on
  // first use and never changed afterwards. Error: "provision local operator: …".
  Task<Result<AuthUser>> ensure_local_operator(std::string user_id, std::string workspace_id);
  // Replaces the stored profile. An unknown id is no error. Error: "update profile: …".
  Task<Status> set_user_profile(std::string user_id, UserProfile profile);
  // The local account of a verified external identity, created on first sight (external_identity.cpp).
  // Errors: "external identity needs both an issuer and a subject", "provision external user: …".
  Task<Result<AuthUser>> ensure_external_user(ExternalIdentity identity);

  // ---- sessions and API keys ----

  // A new 30-day session; answers its token (stored only as its hash). Error: "create session: …".
  Task<Result<std::string>> create_session(std::string user_id, std::string workspace_id,
                                           std::optional<std::string> device_label);
  // The account and workspace of a valid credential: present, not revoked, not past `expires_at`
  // (exactly at it is still valid), not idle. Refreshes `last_used_at` at most once a minute, in a write
  // the answer does not wait for. Never fails: anything wrong is none.
  Task<std::optional<SessionIdentity>> resolve_session(std::string token);
  // `resolve_session`, but a database that cannot be asked is an error ("look up session: …"), not
  // none: a caller must not take an outage for a signed-out account.
  Task<Result<std::optional<SessionIdentity>>> lookup_session(std::string token);
  // What `lookup_session` answers from its cache, at once; none when it would read the database.
  // The refresh or last-use write the answer is due for starts on `ex`, beside the caller.
  std::optional<SessionIdentity> remembered_session(const std::string& token,
                                                    const boost::asio::any_io_executor& ex);
  // Deletes the credential of this token, if any. Error: "delete session: …".
  Task<Status> revoke_session(std::string token);
  // Deletes the user's session (never an API key) with this key id; true when one was deleted.
  Task<Result<bool>> revoke_session_by_id(std::string user_id, std::string key_id);
  // Deletes every session of the user except the one of `keep_token`; API keys stay unless
  // `api_keys_too` (the credential of `keep_token` stays whatever its kind). Answers the count.
  Task<Result<uint64_t>> revoke_all_sessions(std::string user_id, std::optional<std::string> keep_token,
                                             bool api_keys_too = false);
  // Unrevoked, unexpired sessions (idle ones included), newest first; `current` marks the caller's.
  Task<Result<std::vector<SessionInfo>>> list_sessions(std::string user_id, std::optional<std::string> token);
  // A ten-year key named by the trimmed name ("API key" when blank), cut to 64 characters.
  // Error: "create api key: …".
  Task<Result<CreatedApiKey>> create_api_key(std::string user_id, std::string workspace_id,
                                             std::optional<std::string> name);
  // Deletes the user's API key with this key id; true when one was deleted. Error: "delete api key: …".
  Task<Result<bool>> revoke_api_key(std::string user_id, std::string key_id);
  // Unrevoked keys (expired ones included), newest first.
  Task<Result<std::vector<ApiKeyInfo>>> list_api_keys(std::string user_id);

  // ---- login devices and device approvals ----

  // Sweeps stale approvals, then stores a pending approval for the (normalised) username. One whose
  // name belongs to no account (or none given) is stored unbound and can never be approved.
  // Error: the lookup's, "create approval: …".
  Task<Result<StartedApproval>> start_approval(std::optional<std::string> username,
                                               std::optional<std::string> context,
                                               std::optional<std::string> code_challenge);
  Task<Result<std::optional<ApprovalRow>>> get_approval(std::string request_id);
  // The user's pending, unexpired approvals, without their codes.
  Task<Result<std::vector<PendingApproval>>> list_pending_approvals(std::string user_id);
  // With a PKCE challenge stored, a missing or wrong verifier answers "unknown". The first poll of
  // an approved approval claims it and mints the session atomically (claim, session row and its
  // hash in one transaction); every later poll gets no token. Error: "consume approval: …".
  Task<Result<PollResult>> poll_approval(std::string request_id, std::optional<std::string> verifier);
  // Checks owner (only the account the approval is bound to: NotFound for any other caller and for an
  // unbound approval), status, expiry and the attempt limit, compares the trimmed code in constant time.
  // A wrong code counts an attempt atomically; the fifth burns the approval (status "denied").
  // A right code moves pending -> approved with a conditional update (at most one approver wins).
  // The new session works in the approver's account workspace; an approver without an account row
  // (a built-in or external principal) gets `approver_workspace_id`, the workspace it called from,
  // or its own id when that is not given.
  // Errors: "record approval attempt: …", "approve: …", the account lookup's.
  Task<Result<ApproveOutcome>> approve_approval(
      std::string request_id, std::string approver_user_id, std::string code,
      std::optional<std::string> device_label,
      std::optional<std::string> approver_workspace_id = std::nullopt);
  // Denies an approval bound to the caller and, in the same transaction, deletes the session it
  // minted. False when there is none for the caller. Error: "deny: …".
  Task<Result<bool>> deny_approval(std::string request_id, std::string user_id);
  // Deletes consumed approvals and those past their expiry; never fails (debug log lines).
  Task<void> sweep_approvals();

  // Error: "create device: …".
  Task<Result<std::string>> register_device(std::string user_id, std::string label, std::string platform);
  Task<Result<std::vector<DeviceInfo>>> list_devices(std::string user_id);
  // False when the user has no such device. Error: "delete device: …".
  Task<Result<bool>> revoke_device(std::string user_id, std::string device_id);

  // ---- passkeys ----

  // Stores the credential text byte for byte. Error: "create passkey: …".
  Task<Status> add_passkey(std::string user_id, std::string passkey_json);
  // Stores the credential text unless a stored one, of any account, is the same credential as
  // `same_credential` judges it; the look and the insert are one transaction, so two registrations
  // of one credential cannot both land. False when one was already stored.
  // Error: "create passkey: …".
  Task<Result<bool>> add_unique_passkey(std::string user_id, std::string passkey_json,
                                        std::function<bool(const std::string& stored_json)> same_credential);
  // The user's passkeys in the database's order; one unreadable row fails the whole list.
  Task<Result<std::vector<StoredPasskey>>> list_passkeys(std::string user_id);
  Task<Result<std::vector<std::string>>> list_passkey_json(std::string user_id);
  // Replaces only the credential text. Error: "update passkey: …".
  Task<Status> update_passkey(std::string passkey_id, std::string passkey_json);
  // Replaces the credential text only while it still reads `expected`: concurrent sign-ins with one
  // passkey cannot write an older counter over a newer one. True when replaced.
  // Error: "update passkey: …".
  Task<Result<bool>> replace_passkey_if(std::string passkey_id, std::string expected,
                                        std::string passkey_json);
  // Deletes one of the user's passkeys; false when the user has none with that id.
  // Error: "delete passkey: …".
  Task<Result<bool>> delete_passkey(std::string user_id, std::string passkey_id);
  // Deletes every passkey of the user. Error: "delete passkeys: …".
  Task<Status> delete_user_passkeys(std::string user_id);

  const Clock& clock() const { return *clock_; }

 private:
  std::optional<SessionIdentity> remembered_by_hash(const std::string& token_hash,
                                                    const boost::asio::any_io_executor& ex);

  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<HashingPool> hasher_;
  // Shared with the refreshes and last-use writes that run on after the request that started them.
  std::shared_ptr<SessionCache> session_cache_ = std::make_shared<SessionCache>();
};

}  // namespace qv::gateway::identity
