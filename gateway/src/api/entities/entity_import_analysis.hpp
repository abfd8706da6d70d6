#pragma once
// Starting an import analysis: the source classified, the job recorded "running", and the analysis
// run as a detached task that finishes the job "ready" with a draft or "failed" with a reason.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/entity/import_jobs.hpp"
#include "gateway/src/entity/local_source_analysis.hpp"
#include "gateway/src/entity/remote_source_analysis.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/server/request_context.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::api {

// Who may have a folder on this machine read by a coding agent: the host rule must allow the
// caller's workspace; the operator may name any folder, everyone else only one under the named
// entity's own folders.
struct LocalSourceAccess {
  bool host_allowed = false;
  bool any_folder = false;
};

struct AnalysisSettings {
  std::chrono::milliseconds local_limit = kLocalAnalysisLimit;
  // What web sources are read and drafted with; without it they fail for want of a model.
  std::shared_ptr<const RemoteAnalysisServices> remote;
};

// The job's id and kind, or the refusal with its reason, asked in this order: 400 (blank source), 404 (a
// named entity the caller cannot see), 403 (a folder the caller may not have read: decided before the path is
// looked at, so it is the answer for a missing folder too, except to the operator), 400 (no such
// folder), 429 (the workspace already runs as many analyses as it may). Nothing is kept on a refusal.
// `state` must hold the world.
// A folder is analysed by a read-only coding-agent session stopped at `settings.local_limit`; an
// address by the remote road.
boost::asio::awaitable<tl::expected<AnalyzeImportResponse, Response>> start_analysis(
    ServerState state, std::shared_ptr<ImportJobs> jobs, WorkspaceCtx caller, AnalyzeImportRequest request,
    LocalSourceAccess access, AnalysisSettings settings = {});

}  // namespace qv::gateway::api
