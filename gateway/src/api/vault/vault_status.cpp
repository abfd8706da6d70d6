#include "gateway/src/api/vault/vault_status.hpp"

#include "credentials/vault.hpp"
#include "credentials/vault_storage.hpp"
#include "gateway/src/vault/vault_manager.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::api::vault_api::StatusResponse> {
  using T = qv::gateway::api::vault_api::StatusResponse;
  static constexpr std::string_view name = "StatusResponse";
  static constexpr auto fields = std::make_tuple(
      required("initialized", &T::initialized), required("unlocked", &T::unlocked),
      optional("locksInSeconds", &T::locksInSeconds), required("idleTimeoutSeconds", &T::idleTimeoutSeconds),
      required("unlockMethods", &T::unlockMethods));
};
template <>
struct qv::json::RecordFields<qv::gateway::api::vault_api::InitResponse> {
  using T = qv::gateway::api::vault_api::InitResponse;
  static constexpr std::string_view name = "InitResponse";
  static constexpr auto fields = std::make_tuple(
      required("initialized", &T::initialized), required("unlocked", &T::unlocked),
      optional("locksInSeconds", &T::locksInSeconds), required("idleTimeoutSeconds", &T::idleTimeoutSeconds),
      required("unlockMethods", &T::unlockMethods), required("recoveryCode", &T::recoveryCode));
};
QV_JSON_RECORD_CODEC(qv::gateway::api::vault_api::StatusResponse)
QV_JSON_RECORD_CODEC(qv::gateway::api::vault_api::InitResponse)

namespace qv::gateway::api::vault_api {

InitResponse InitResponse::of(StatusResponse status, std::string recovery_code) {
  return InitResponse{status.initialized,
                      status.unlocked,
                      status.locksInSeconds,
                      status.idleTimeoutSeconds,
                      std::move(status.unlockMethods),
                      std::move(recovery_code)};
}

boost::asio::awaitable<Extracted<StatusResponse>> status_for(const VaultCall& call) {
  auto m = manager(call);
  if (!m) co_return tl::unexpected(std::move(m.error()));
  std::shared_ptr<credentials::Vault> vault = (*m)->handle(call.principal);
  VaultManager* vaults = *m;
  // Asking a vault whether it is unlocked waits for a write in progress: on the pool too.
  auto status = co_await on_blocking_pool(call, [&]() -> Result<StatusResponse> {
    StatusResponse s;
    s.initialized = vault->exists();
    // A file that is there but damaged, or in a format this build does not read, is no vault to
    // report on: the answer says which.
    if (auto checked = vault->check_file();
        !checked && (credentials::is_damaged_vault(checked.error()) ||
                     credentials::is_unsupported_vault_format(checked.error()))) {
      return fail(std::move(checked.error()));
    }
    if (s.initialized) {
      // An unreadable method list shows as none; the status itself still answers.
      if (auto methods = vault->unlock_methods()) s.unlockMethods = std::move(*methods);
    }
    s.unlocked = vault->is_unlocked();
    s.locksInSeconds = vaults->seconds_until_lock(call.principal);
    s.idleTimeoutSeconds = static_cast<uint64_t>(vaults->idle_timeout().count());
    return s;
  });
  if (!status) co_return tl::unexpected(vault_err(status.error()));
  co_return std::move(*status);
}

}  // namespace qv::gateway::api::vault_api
