/*
 * Reports how the gateway can be reached from other devices and makes the payload that pairs a
 * companion app. Both routes go through build_report, which runs the blocking probe on a worker
 * pool and records any tailnet name it finds among the served names. They differ only in what they
 * make of the report: one returns it whole, the other needs its recommended address.
 */
#include "gateway/src/api/system/remote_api.hpp"

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include "common/blocking_pools.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/served_names.hpp"

namespace qv::gateway::api {
namespace {

using SharedProbe = std::shared_ptr<const RemoteProbe>;
using Names = std::shared_ptr<config::ServedNames>;

// What callers read when no report can be made; the detail of a failed one goes to the log only.
constexpr std::string_view kNoPools =
    "The remote access report cannot run: the gateway's worker pools are not set up";
constexpr std::string_view kReportFailed =
    "The remote access report could not be made; the gateway's log says why";

// The report, or the failure of building it. Probing runs other programs: it waits on the fetch pool.
// The tailnet name it finds is one the gateway answers to from then on: Tailscale serve passes the
// phone's requests on under it.
boost::asio::awaitable<Result<ops::RemoteStatus>> build_report(SharedProbe probe, std::uint16_t port,
                                                               BlockingPools& pools, Names names) {
  // Holds its own reference to the probe, because it runs on a pool thread rather than on the
  // request's executor.
  auto job = [probe, port]() -> Result<ops::RemoteStatus> { return (*probe)(port); };
  auto report = co_await run_blocking(pools.net(), std::move(job));
  if (!report) control_api_log()->warn("remote access report failed error={}", report.error().joined());
  // Done here rather than in a handler, so either route teaches the gateway its tailnet name. Both
  // the name and the list may be absent.
  if (report && report->tailscaleDnsName && names) names->add(*report->tailscaleDnsName);
  co_return report;
}

boost::asio::awaitable<Response> get_remote_status(SharedProbe probe, std::uint16_t port,
                                                   BlockingPools* pools, Names names) {
  // Must come before the pointer is dereferenced for build_report.
  if (!pools) co_return error_response(503, kNoPools);
  auto report = co_await build_report(std::move(probe), port, *pools, std::move(names));
  if (!report) co_return error_response(500, kReportFailed);
  co_return json_ok(*report);
}

boost::asio::awaitable<Response> get_pair_payload(SharedProbe probe, std::uint16_t port,
                                                  std::string workspace, BlockingPools* pools, Names names) {
  if (!pools) co_return error_response(503, kNoPools);
  auto report = co_await build_report(std::move(probe), port, *pools, std::move(names));
  if (!report) co_return error_response(500, kReportFailed);
  // A report without an address is still a good report for the status route; only pairing has no
  // use for it.
  if (!report->recommendedUrl) {
    co_return error_response(
        503,
        "The gateway has no address another device can reach: set up Tailscale, the local "
        "network or the relay");
  }
  Json payload = ops::pair_payload(*report->recommendedUrl, std::move(workspace));
  // Invalid UTF-8 is replaced while writing, since the JSON library's default is to throw on it.
  // The -1 keeps the output on one line.
  co_return json_response(200, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void register_remote_routes(ApiRouter& api, const ServerState& state) {
  ops::RemoteProbeOptions options = ops::probe_options_from_env();
  // The configured bind address overrides the one from the environment options. Both are read
  // once, at registration, and every later probe uses that copy.
  if (state.app_config) options.bind = state.app_config->bind;
  register_remote_routes(api, state,
                         [options](std::uint16_t port) { return ops::remote_status(port, options); });
}

void register_remote_routes(ApiRouter& api, const ServerState& state, RemoteProbe probe) {
  const std::uint16_t port = state.app_config ? state.app_config->port : config::kDefaultPort;
  // Shared so that each request copies a pointer, not the function and whatever it captured.
  auto shared_probe = std::make_shared<const RemoteProbe>(std::move(probe));

  // The handlers only start the coroutines, which own copies of what they use.
  BlockingPools* const pools = state.blocking_pools;
  // The pools are held by plain pointer and must outlive the routes, while the served names are
  // shared and may be null.
  Names names = state.served_names;
  Handler status = [shared_probe, port, pools, names](Request&) {
    return get_remote_status(shared_probe, port, pools, names);
  };
  // The workspace id is passed by value, so the coroutine does not depend on the context after
  // this call returns.
  WorkspaceHandler pair = [shared_probe, port, pools, names](Request&, const WorkspaceCtx& ctx) {
    return get_pair_payload(shared_probe, port, ctx.workspace_id, pools, names);
  };
  api.get("/api/remote/status", Access::SignedIn, std::move(status));
  api.get("/api/pair/payload", Access::SignedIn, std::move(pair));
}

}  // namespace qv::gateway::api
