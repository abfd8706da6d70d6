#include "gateway/src/api/system/admin_backup_api.hpp"

#include "common/blocking_pools.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/backup/backup.hpp"
#include "gateway/src/config/load.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::api {
namespace {

struct BackupResponse {
  std::string key;
  uint64_t bytes = 0;
};

// Where backups go and what is stored there; never the access keys.
struct BackupStatus {
  bool configured = false;
  std::optional<std::string> endpoint;
  std::optional<std::string> bucket;
  std::vector<std::string> backups;  // newest first
  std::optional<std::string> listingError;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::BackupResponse> {
  using T = qv::gateway::api::BackupResponse;
  static constexpr std::string_view name = "BackupResponse";
  static constexpr auto fields = std::make_tuple(required("key", &T::key), required("bytes", &T::bytes));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::BackupStatus> {
  using T = qv::gateway::api::BackupStatus;
  static constexpr std::string_view name = "BackupStatus";
  static constexpr auto fields =
      std::make_tuple(required("configured", &T::configured), optional("endpoint", &T::endpoint),
                      optional("bucket", &T::bucket), required("backups", &T::backups),
                      optional("listingError", &T::listingError));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;

// The database every store shares, reached through the memory store that owns the connection.
std::shared_ptr<memory::Database> shared_database(const ServerState& state) {
  auto store = std::dynamic_pointer_cast<memory::SqlMemoryStore>(state.memory);
  return store ? store->database() : nullptr;
}

awaitable<Response> run_admin_backup(const ServerState& state, const WorkspaceCtx&) {
  auto db = shared_database(state);
  if (!db) co_return error_response(503, "Backups are not available: the gateway has no database to back up");
  if (!state.blocking_pools) {
    co_return error_response(503, "Backups are not available: the gateway's worker threads are not running");
  }
  auto config = backup::BackupConfig::from_env();
  if (!config) {
    control_api_log()->warn("admin backup requested but BACKUP_S3_* is not configured");
    co_return error_response(503, "Backups are not configured: set the BACKUP_S3_* variables and restart.");
  }
  auto slot = backup::BackupSlot::try_acquire();
  if (!slot) co_return error_response(409, "A backup is already running; try again when it has finished.");
  HttpClient http;
  backup::BackupRun run{db.get(), &http, &state.blocking_pools->io(), system_clock()};
  if (auto home = config::home_folder()) run.sources = backup::BackupSources::of_home(*home);
  auto outcome = co_await backup::run_backup(*config, run);
  if (!outcome) {
    control_api_log()->warn("admin backup failed error={}", outcome.error().joined());
    // The route is the operator's: the reason (the export, the upload, the bucket's answer) is theirs.
    co_return error_response(500, "The backup failed: " + outcome.error().joined());
  }
  co_return json_ok(BackupResponse{outcome->key, outcome->bytes});
}

// Whether backups can run, and the ones the bucket holds; a listing that fails is reported in the
// answer, not as a failure of the request.
awaitable<Response> backup_status(const WorkspaceCtx&) {
  BackupStatus status;
  auto config = backup::BackupConfig::from_env();
  if (!config) co_return json_ok(status);
  status.configured = true;
  status.endpoint = config->scheme + "://" + config->host;
  status.bucket = config->bucket;
  HttpClient http;
  auto keys = co_await backup::list_backup_keys(http, *config);
  if (!keys) {
    control_api_log()->warn("backup listing failed error={}", keys.error().joined());
    status.listingError = keys.error().joined();
    co_return json_ok(status);
  }
  // Keys carry their UTC time after a fixed prefix, so byte order is age order.
  status.backups.assign(keys->rbegin(), keys->rend());
  co_return json_ok(status);
}

}  // namespace

void register_admin_backup_routes(ApiRouter& api, const ServerState& state) {
  WorkspaceHandler run = [state](Request&, const WorkspaceCtx& ctx) { return run_admin_backup(state, ctx); };
  WorkspaceHandler status = [](Request&, const WorkspaceCtx& ctx) { return backup_status(ctx); };
  api.get("/api/admin/backup", Access::Operator, std::move(status));
  api.post("/api/admin/backup", Access::Operator, std::move(run));
}

}  // namespace qv::gateway::api
