// Moving credentials in and out of the caller's vault: a passphrase-sealed backup of the whole vault
// (export), its restore into a vault (import, which only adds), and the import of a password
// manager's or browser's CSV export, with a preview that needs no vault. Each import is one change of
// the vault: all of it lands or none of it does.

#include "gateway/src/api/vault/vault_api.hpp"

#include "credentials/csv_import.hpp"
#include "credentials/vault.hpp"
#include "gateway/src/api/vault/vault_area_support.hpp"

namespace qv::gateway::api::vault_api {
namespace {

struct ExportRequest {
  credentials::SecretString passphrase;
};

struct ImportRequest {
  credentials::SecretString passphrase;
  credentials::VaultExport backup;
};

struct ImportCsvRequest {
  std::string csv;
  std::optional<bool> commit;
  std::optional<std::string> scope;
};

struct ImportAnswer {
  uint64_t itemsAdded = 0;
  uint64_t variablesAdded = 0;
};

struct CsvImportAnswer {
  std::string format;
  uint64_t detected = 0;
  uint64_t imported = 0;
  bool committed = false;
  std::vector<std::string> skipped;
};

}  // namespace
}  // namespace qv::gateway::api::vault_api

namespace qv::json {
using namespace qv::gateway::api::vault_api;

template <>
struct RecordFields<ExportRequest> {
  static constexpr std::string_view name = "ExportRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("passphrase", &ExportRequest::passphrase));
};
template <>
struct RecordFields<ImportRequest> {
  static constexpr std::string_view name = "ImportRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("passphrase", &ImportRequest::passphrase),
                                                 required("backup", &ImportRequest::backup));
};
template <>
struct RecordFields<ImportCsvRequest> {
  using T = ImportCsvRequest;
  static constexpr std::string_view name = "ImportCsvRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("csv", &T::csv), optional("commit", &T::commit), optional("scope", &T::scope));
};
template <>
struct RecordFields<ImportAnswer> {
  static constexpr std::string_view name = "ImportAnswer";
  static constexpr auto fields = std::make_tuple(required("itemsAdded", &ImportAnswer::itemsAdded),
                                                 required("variablesAdded", &ImportAnswer::variablesAdded));
};
template <>
struct RecordFields<CsvImportAnswer> {
  using T = CsvImportAnswer;
  static constexpr std::string_view name = "CsvImportAnswer";
  static constexpr auto fields = std::make_tuple(
      required("format", &T::format), required("detected", &T::detected), required("imported", &T::imported),
      required("committed", &T::committed), required("skipped", &T::skipped));
};

}  // namespace qv::json

namespace qv::gateway::api::vault_api {
namespace {

using boost::asio::awaitable;

awaitable<Response> export_vault(Request& req, const VaultCall& call) {
  auto body = vault_api::body<ExportRequest>(req);
  if (!body) co_return std::move(body.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto backup =
      co_await on_hashing_pool(call, [&] { return (*vault)->export_vault(body->passphrase.view()); });
  if (!backup) co_return vault_err(backup.error());
  co_return json_ok(*backup);
}

awaitable<Response> import_vault(Request& req, const VaultCall& call) {
  auto body = vault_api::body<ImportRequest>(req);
  if (!body) co_return std::move(body.error());
  auto vault = unlocked(call);
  if (!vault) co_return std::move(vault.error());
  auto counts = co_await on_hashing_pool(
      call, [&] { return (*vault)->import_vault(body->backup, body->passphrase.view()); });
  if (!counts) co_return vault_err(counts.error());
  co_return json_ok(ImportAnswer{counts->items, counts->variables});
}

awaitable<Response> import_csv(Request& req, const VaultCall& call) {
  auto body = vault_api::body<ImportCsvRequest>(req);
  if (!body) co_return std::move(body.error());
  auto scope = scope_param(body->scope);
  if (!scope) co_return std::move(scope.error());
  auto parsed = co_await on_blocking_pool(call, [&] { return credentials::parse_csv(body->csv); });
  credentials::wipe_string(body->csv);
  if (!parsed) co_return err(400, parsed.error().message());
  credentials::ImportResult result = std::move(*parsed).into_scope(*scope);
  CsvImportAnswer answer{std::string(credentials::import_format_label(result.format)), result.items.size(), 0,
                         body->commit.value_or(true), std::move(result.skipped)};
  if (answer.committed) {
    auto vault = unlocked(call);
    if (!vault) co_return std::move(vault.error());
    // One change for the whole file: a failure stores nothing, so a retry cannot duplicate.
    auto ids = co_await on_blocking_pool(call, [&] { return (*vault)->add_items(result.items); });
    if (!ids) co_return vault_err(ids.error());
    answer.imported = ids->size();
  }
  co_return json_ok(answer);
}

}  // namespace

void register_vault_backup_routes(VaultRoutes& routes) {
  routes.post("/api/vault/import/csv", Access::SignedIn, import_csv, kImportBody);
  routes.post("/api/vault/export", Access::SignedIn, export_vault);
  routes.post("/api/vault/import", Access::SignedIn, import_vault, kImportBody);
}

}  // namespace qv::gateway::api::vault_api
