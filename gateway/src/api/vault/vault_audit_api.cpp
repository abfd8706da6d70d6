// Read-only views of the caller's unlocked vault: its audit log, newest first, and the health report
// of the passwords it holds. Neither changes the vault.

#include "credentials/vault.hpp"
#include "gateway/src/api/vault/vault_api.hpp"

namespace qv::gateway::api::vault_api {
namespace {

struct AuditAnswer {
  std::vector<credentials::AuditEntry> entries;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

template <>
struct qv::json::RecordFields<qv::gateway::api::vault_api::AuditAnswer> {
  using T = qv::gateway::api::vault_api::AuditAnswer;
  static constexpr std::string_view name = "AuditAnswer";
  static constexpr auto fields = std::make_tuple(required("entries", &T::entries));
};

namespace qv::gateway::api::vault_api {
namespace {

using boost::asio::awaitable;

awaitable<Response> audit(Request&, const VaultCall& call) {
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  // Under the vault's read lock, which a write in progress holds exclusively: on the pool.
  auto entries = co_await on_blocking_pool(call, [&] { return (*vault)->audit_log(); });
  if (!entries) co_return vault_err(entries.error());
  co_return json_ok(AuditAnswer{std::move(*entries)});
}

// Opens every item and rates every password: work that grows with the vault, so off the request threads.
awaitable<Response> health(Request&, const VaultCall& call) {
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto report = co_await on_hashing_pool(call, [&] { return (*vault)->health_report(); });
  if (!report) co_return vault_err(report.error());
  co_return json_ok(*report);
}

}  // namespace

void register_vault_audit_routes(VaultRoutes& r) {
  r.get("/api/vault/audit", Access::SignedIn, audit);
  r.get("/api/vault/health", Access::SignedIn, health);
}

}  // namespace qv::gateway::api::vault_api
