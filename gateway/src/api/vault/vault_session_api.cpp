// The life of a caller's vault: status, set-up, the three unlocks, lock, and the ways into it
// (master password, key-based methods, recovery codes, fresh key material).
//
// Every guess at a secret goes through the vault manager's throttle, the password change included:
// one guess per principal at a time, counted before the secret is checked, so that guesses sent at
// once fare no better than guesses sent one after another.

#include <optional>
#include <string>

#include "credentials/recovery_code.hpp"
#include "credentials/vault.hpp"
#include "credentials/vault_storage.hpp"
#include "gateway/src/api/vault/vault_api.hpp"
#include "gateway/src/api/vault/vault_status.hpp"
#include "gateway/src/vault/vault_manager.hpp"

namespace qv::gateway::api::vault_api {
namespace {

struct MasterPasswordRequest {
  std::string masterPassword;
};
struct KeyUnlockRequest {
  std::string methodId;
  std::string key;
};
struct RecoveryUnlockRequest {
  std::string recoveryCode;
};
struct ChangePasswordRequest {
  std::string currentPassword;
  std::string newPassword;
};
struct AddUnlockMethodRequest {
  credentials::UnlockKind kind = credentials::UnlockKind::Passkey;
  std::string label;
  std::string key;
  std::map<std::string, std::string> params;
};

struct MethodList {
  std::vector<credentials::UnlockMethodInfo> methods;
};
struct NewMethod {
  std::string id;
};
struct NewRecoveryCode {
  std::string recoveryCode;
};
struct RandomKey {
  std::string keyB64;
  std::string saltB64;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

namespace vault_records = qv::gateway::api::vault_api;

template <>
struct qv::json::RecordFields<vault_records::MasterPasswordRequest> {
  using T = vault_records::MasterPasswordRequest;
  static constexpr std::string_view name = "MasterPasswordRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("masterPassword", &T::masterPassword));
};
template <>
struct qv::json::RecordFields<vault_records::KeyUnlockRequest> {
  using T = vault_records::KeyUnlockRequest;
  static constexpr std::string_view name = "KeyUnlockRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("methodId", &T::methodId), required("key", &T::key));
};
template <>
struct qv::json::RecordFields<vault_records::RecoveryUnlockRequest> {
  using T = vault_records::RecoveryUnlockRequest;
  static constexpr std::string_view name = "RecoveryUnlockRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("recoveryCode", &T::recoveryCode));
};
template <>
struct qv::json::RecordFields<vault_records::ChangePasswordRequest> {
  using T = vault_records::ChangePasswordRequest;
  static constexpr std::string_view name = "ChangePasswordRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("currentPassword", &T::currentPassword),
                                                 required("newPassword", &T::newPassword));
};
template <>
struct qv::json::RecordFields<vault_records::AddUnlockMethodRequest> {
  using T = vault_records::AddUnlockMethodRequest;
  static constexpr std::string_view name = "AddUnlockMethodRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("kind", &T::kind), required("label", &T::label),
                                                 required("key", &T::key), defaulted("params", &T::params));
};
template <>
struct qv::json::RecordFields<vault_records::MethodList> {
  using T = vault_records::MethodList;
  static constexpr std::string_view name = "MethodList";
  static constexpr auto fields = std::make_tuple(required("methods", &T::methods));
};
template <>
struct qv::json::RecordFields<vault_records::NewMethod> {
  using T = vault_records::NewMethod;
  static constexpr std::string_view name = "NewMethod";
  static constexpr auto fields = std::make_tuple(required("id", &T::id));
};
template <>
struct qv::json::RecordFields<vault_records::NewRecoveryCode> {
  using T = vault_records::NewRecoveryCode;
  static constexpr std::string_view name = "NewRecoveryCode";
  static constexpr auto fields = std::make_tuple(required("recoveryCode", &T::recoveryCode));
};
template <>
struct qv::json::RecordFields<vault_records::RandomKey> {
  using T = vault_records::RandomKey;
  static constexpr std::string_view name = "RandomKey";
  static constexpr auto fields =
      std::make_tuple(required("keyB64", &T::keyB64), required("saltB64", &T::saltB64));
};

namespace qv::gateway::api::vault_api {
namespace {

using boost::asio::awaitable;
using credentials::Vault;

awaitable<Response> status(Request&, const VaultCall& call) {
  auto status = co_await status_for(call);
  if (!status) co_return std::move(status.error());
  co_return json_ok(*status);
}

awaitable<Response> init(Request& req, const VaultCall& call) {
  auto request = body<MasterPasswordRequest>(req);
  if (!request) co_return std::move(request.error());
  auto m = manager(call);
  if (!m) co_return std::move(m.error());
  std::shared_ptr<Vault> vault = (*m)->handle(call.principal);
  // A damaged file is said to be damaged, with what to do, rather than "already exists".
  auto exists = co_await on_blocking_pool(call, [&]() -> Result<bool> {
    if (auto checked = vault->check_file(); !checked && credentials::is_damaged_vault(checked.error())) {
      return fail(std::move(checked.error()));
    }
    return vault->exists();
  });
  if (!exists && credentials::is_damaged_vault(exists.error())) co_return vault_err(exists.error());
  if (exists && *exists) co_return err(409, "vault already exists");
  auto code = co_await on_hashing_pool(call, [&] { return vault->init(request->masterPassword); });
  if (!code) co_return vault_err(code.error());
  (*m)->touch(call.principal);
  auto status = co_await status_for(call);
  if (!status) co_return std::move(status.error());
  co_return json_ok(InitResponse::of(std::move(*status), std::move(*code)));
}

// 429 "too many attempts; wait {n}s before trying again", with the wait in Retry-After too.
Response blocked_for(uint64_t seconds) {
  Response r = too_many_attempts(seconds);
  r.headers.set("Retry-After", std::to_string(seconds));
  return r;
}

// A guess the throttle did not let through: blocked, or another guess of the principal's in flight
// with the most already waiting behind it.
Response refused_guess(const FailureThrottle::Refused& refused) {
  if (refused.reason == FailureThrottle::Refused::Reason::Blocked) return blocked_for(refused.retry_after);
  const std::string wait = std::to_string(refused.retry_after);
  Response r = err(429, "another attempt is in progress; wait " + wait + "s before trying again");
  r.headers.set("Retry-After", wait);
  return r;
}

// The sequence the three unlocks share. `precheck` runs once the throttle has given the caller its
// turn and may refuse without counting a failure; `attempt` runs on a blocking pool (the hashing one
// when `derives` is set), and its failure text is never shown.
template <class Precheck, class Attempt>
awaitable<Response> unlock_attempt(const VaultCall& call, bool derives, Precheck precheck, Attempt attempt) {
  auto m = manager(call);
  if (!m) co_return std::move(m.error());
  std::shared_ptr<Vault> vault = (*m)->handle(call.principal);
  auto unopenable = [](const Error& e) {
    return credentials::is_damaged_vault(e) || credentials::is_unsupported_vault_format(e);
  };
  auto exists = co_await on_blocking_pool(call, [&]() -> Result<bool> {
    if (auto checked = vault->check_file(); !checked && unopenable(checked.error())) {
      return fail(std::move(checked.error()));
    }
    return vault->exists();
  });
  // A damaged file, or one in a format this build does not read, opens under no secret: refused as
  // what it is before any guess is counted.
  if (!exists && unopenable(exists.error())) co_return vault_err(exists.error());
  if (!exists || !*exists) co_return err(404, "vault has not been created yet");
  auto guess = co_await (*m)->throttle().begin(call.principal);
  if (!guess) co_return refused_guess(guess.error());
  if (std::optional<Response> refused = precheck()) {
    guess->not_a_guess();
    co_return std::move(*refused);
  }
  auto run = [&]() -> Status { return attempt(*vault); };
  // Two statements: g++ 12 miscompiles a co_await inside a conditional expression.
  Status opened;
  if (derives) {
    opened = co_await on_hashing_pool(call, run);
  } else {
    opened = co_await on_blocking_pool(call, run);
  }
  if (!opened) {
    if (auto blocked = guess->failed()) co_return blocked_for(*blocked);
    co_return err(401, "could not unlock the vault");
  }
  guess->succeeded();
  (*m)->touch(call.principal);
  auto status = co_await status_for(call);
  if (!status) co_return std::move(status.error());
  co_return json_ok(*status);
}

std::optional<Response> no_precheck() {
  return std::nullopt;
}

awaitable<Response> unlock(Request& req, const VaultCall& call) {
  auto request = body<MasterPasswordRequest>(req);
  if (!request) co_return std::move(request.error());
  co_return co_await unlock_attempt(call, true, no_precheck,
                                    [&](Vault& v) { return v.unlock(request->masterPassword); });
}

awaitable<Response> unlock_with_key(Request& req, const VaultCall& call) {
  auto request = body<KeyUnlockRequest>(req);
  if (!request) co_return std::move(request.error());
  // Wiped when the attempt is over, whatever its outcome (SecretKey wipes itself when dropped).
  std::optional<credentials::SecretKey> key;
  auto decode = [&]() -> std::optional<Response> {
    auto decoded = decode_key(request->key);
    if (!decoded) return std::move(decoded.error());
    key.emplace(std::move(*decoded));
    return std::nullopt;
  };
  co_return co_await unlock_attempt(call, false, decode,
                                    [&](Vault& v) { return v.unlock_with_key(request->methodId, *key); });
}

awaitable<Response> unlock_with_recovery(Request& req, const VaultCall& call) {
  auto request = body<RecoveryUnlockRequest>(req);
  if (!request) co_return std::move(request.error());
  co_return co_await unlock_attempt(
      call, false, no_precheck, [&](Vault& v) { return v.unlock_with_recovery_code(request->recoveryCode); });
}

awaitable<Response> lock(Request&, const VaultCall& call) {
  auto m = manager(call);
  if (!m) co_return std::move(m.error());
  // Never makes an entry: a principal that never used the vault has nothing to lock.
  if (std::shared_ptr<Vault> vault = (*m)->existing(call.principal)) {
    // Locking waits for the vault's own lock, which a write in progress holds.
    co_await on_blocking_pool(call, [&]() -> Status {
      vault->lock();
      return {};
    });
  }
  co_return status_response(204);
}

// The current password is a guess like any unlock, in the same turn: a blocked caller is refused
// before the attempt, a wrong one counts, a right one clears the count, and a refusal for any other
// reason (an empty new password) is no guess.
awaitable<Response> change_password(Request& req, const VaultCall& call) {
  auto request = body<ChangePasswordRequest>(req);
  if (!request) co_return std::move(request.error());
  auto m = manager(call);
  if (!m) co_return std::move(m.error());
  std::shared_ptr<Vault> vault = (*m)->handle(call.principal);
  auto guess = co_await (*m)->throttle().begin(call.principal);
  if (!guess) co_return refused_guess(guess.error());
  auto changed = co_await on_hashing_pool(
      call, [&] { return vault->change_master_password(request->currentPassword, request->newPassword); });
  if (!changed) {
    if (changed.error().message() == "current master password is incorrect") {
      if (auto blocked = guess->failed()) co_return blocked_for(*blocked);
    } else {
      guess->not_a_guess();
    }
    co_return vault_err(changed.error());
  }
  guess->succeeded();
  co_return status_response(204);
}

awaitable<Response> list_unlock_methods(Request&, const VaultCall& call) {
  auto m = manager(call);
  if (!m) co_return std::move(m.error());
  std::shared_ptr<Vault> vault = (*m)->handle(call.principal);
  auto methods = co_await on_blocking_pool(call, [&]() -> Result<std::optional<MethodList>> {
    if (!vault->exists()) return std::nullopt;
    if (auto checked = vault->check_file(); !checked && credentials::is_damaged_vault(checked.error())) {
      return fail(std::move(checked.error()));
    }
    auto listed = vault->unlock_methods();
    if (!listed) return fail(std::move(listed.error()));
    return MethodList{std::move(*listed)};
  });
  if (!methods) co_return vault_err(methods.error());
  if (!*methods) co_return err(404, "vault has not been created yet");
  co_return json_ok(**methods);
}

awaitable<Response> add_unlock_method(Request& req, const VaultCall& call) {
  auto request = body<AddUnlockMethodRequest>(req);
  if (!request) co_return std::move(request.error());
  auto key = decode_key(request->key);
  if (!key) co_return std::move(key.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto id = co_await on_blocking_pool(call, [&] {
    return (*vault)->add_key_unlock_method(request->kind, request->label, *key, std::move(request->params));
  });
  key->clear();
  if (!id) co_return vault_err(id.error());
  co_return json_ok(NewMethod{std::move(*id)}, 201);
}

awaitable<Response> remove_unlock_method(Request& req, const VaultCall& call) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto removed = co_await on_blocking_pool(call, [&] { return (*vault)->remove_unlock_method(*id); });
  if (!removed) co_return vault_err(removed.error());
  co_return status_response(204);
}

awaitable<Response> new_recovery_code(Request&, const VaultCall& call) {
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto code = co_await on_blocking_pool(call, [&] { return (*vault)->add_recovery_code(); });
  if (!code) co_return vault_err(code.error());
  co_return json_ok(NewRecoveryCode{std::move(*code)}, 201);
}

// The key and the PRF salt a client enrols a method with are drawn independently: a salt that
// equalled the key would publish the key wherever the salt is stored (the method's params).
awaitable<Response> random_key_bytes(Request&, const VaultCall&) {
  credentials::SecretKey key = credentials::recovery::random_key();
  credentials::SecretKey salt = credentials::recovery::random_key();
  RandomKey answer{credentials::base64_encode(key.bytes()), credentials::base64_encode(salt.bytes())};
  co_return json_ok(answer);
}

}  // namespace

void register_vault_session_routes(VaultRoutes& r) {
  r.get("/api/vault/status", Access::SignedIn, status);
  r.post("/api/vault/init", Access::SignedIn, init);
  r.post("/api/vault/unlock", Access::SignedIn, unlock);
  r.post("/api/vault/unlock/key", Access::SignedIn, unlock_with_key);
  r.post("/api/vault/unlock/recovery", Access::SignedIn, unlock_with_recovery);
  r.post("/api/vault/lock", Access::SignedIn, lock);
  r.post("/api/vault/change-password", Access::SignedIn, change_password);
  r.get("/api/vault/unlock-methods", Access::SignedIn, list_unlock_methods);
  r.post("/api/vault/unlock-methods", Access::SignedIn, add_unlock_method);
  r.del("/api/vault/unlock-methods/{id}", Access::SignedIn, remove_unlock_method);
  r.get("/api/vault/random-key", Access::SignedIn, random_key_bytes);
  r.post("/api/vault/recovery-code", Access::SignedIn, new_recovery_code);
}

}  // namespace qv::gateway::api::vault_api
