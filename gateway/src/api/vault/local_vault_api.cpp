#include "gateway/src/api/vault/local_vault_api.hpp"

#include <filesystem>

#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include "common/blocking_pools.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/mirror/paths.hpp"

namespace qv::gateway::api {
namespace {

struct LocalVaultResponse {
  std::string root;
  bool exists = false;
  std::string canonicalDatabase;
  std::string mirrorFormat;
  std::string workspace;
  std::string chats;
  std::string entities;
  std::string notes;
  std::string environments;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::LocalVaultResponse> {
  using T = qv::gateway::api::LocalVaultResponse;
  static constexpr std::string_view name = "LocalVaultResponse";
  static constexpr auto fields = std::make_tuple(
      required("root", &T::root), required("exists", &T::exists),
      required("canonicalDatabase", &T::canonicalDatabase), required("mirrorFormat", &T::mirrorFormat),
      required("workspace", &T::workspace), required("chats", &T::chats), required("entities", &T::entities),
      required("notes", &T::notes), required("environments", &T::environments));
};

namespace qv::gateway::api {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) {
  return lossy_utf8(p.string());
}

LocalVaultResponse describe_mirror() {
  fs::path root = mirror::vault_root();
  (void)mirror::make_dirs(root);  // a failure shows as exists=false
  mirror::ensure_workspace_layout("default");
  std::error_code ec;
  fs::path workspace = root / "workspaces" / "default";
  bool exists = fs::exists(root, ec) && !ec;
  return LocalVaultResponse{path_text(root),
                            exists,
                            "sqlite",
                            "markdown",
                            path_text(workspace),
                            path_text(workspace / "chats"),
                            path_text(workspace / "entities"),
                            path_text(workspace / "inbox" / "notes"),
                            path_text(workspace / "environments")};
}

boost::asio::awaitable<Response> get_local_vault(BlockingPools* pools) {
  if (!pools) co_return error_response(503, "The gateway's worker threads are not running");
  auto describe = []() -> Result<LocalVaultResponse> { return describe_mirror(); };
  auto answer = co_await run_blocking(pools->io(), std::move(describe));
  if (!answer) {
    control_api_log()->warn("local vault description failed error={}", answer.error().joined());
    co_return error_response(500, "The local vault's folders could not be read");
  }
  co_return json_ok(*answer);
}

}  // namespace

void register_local_vault_routes(ApiRouter& api, const ServerState& state) {
  BlockingPools* const pools = state.blocking_pools;
  Handler get = [pools](Request&) { return get_local_vault(pools); };
  api.get("/api/local-vault", Access::SignedIn, std::move(get));
}

}  // namespace qv::gateway::api
