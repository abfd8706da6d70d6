/*
 * Serves agent runs once they are launched: reading and listing them, cancelling them, and handing
 * out the files they left. The routes below an entity match run, entity and workspace together and
 * answer 404 on a mismatch, while the artifact routes get only a run id and tell another
 * workspace's run (403) from an unknown one (404). Cancelling changes the records in memory, saves
 * them, and stops the program last, so that a refused save can still be taken back. Folder
 * listings and file reads go through the world's file pool.
 */
#include "gateway/src/api/entities/entity_agent_runs_api.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/json/value.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "gateway/src/api/entities/entity_agent_run_launch_api.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/paging.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/engine/entity_agent_runs.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/write_through.hpp"
#include "tools/host_process.hpp"

namespace qv::gateway::api {
namespace {

// One file directly inside a run's folder. The name is the bare file name, the form the
// single-artifact route expects in its path.
struct ArtifactItem {
  std::string name;
  uint64_t bytes = 0;
};

struct ArtifactList {
  std::vector<ArtifactItem> items;
};

}  // namespace
}  // namespace qv::gateway::api

// Stands before the list's specialization because the language wants a specialization declared
// before the first use that would instantiate it, and a list holds these items.
template <>
struct qv::json::RecordFields<qv::gateway::api::ArtifactItem> {
  using T = qv::gateway::api::ArtifactItem;
  static constexpr std::string_view name = "ArtifactItem";
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("bytes", &T::bytes));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::ArtifactList> {
  using T = qv::gateway::api::ArtifactList;
  static constexpr std::string_view name = "ArtifactList";
  static constexpr auto fields = std::make_tuple(required("items", &T::items));
};

namespace qv::gateway::api {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// The pool is loaded anew on each call, and without one the work runs in place. `T` appears in no
// parameter, so it cannot be deduced and the caller must name it, as in
// on_file_pool<ArtifactList>(...).
template <class T, class F>
awaitable<Result<T>> on_file_pool(const ControlState& world, F work) {
  std::function<Result<T>()> job = std::move(work);
  co_return co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
}

constexpr std::string_view kRunsNoWorld = "The world state is not loaded yet";
constexpr std::string_view kRunsNoEntity = "No entity with this id in your workspace";

// The reason of a refusal of an agent run that the caller's workspace does not own (`owned_run`).
Response agent_run_ownership_refusal(int status) {
  if (status == 403) return error_response(403, "This agent run belongs to another workspace");
  return error_response(status, "No agent run with this id");
}

// The run `run_id` of entity `entity_id` in the caller's workspace.
auto run_of(const std::string& entity_id, const std::string& run_id, const WorkspaceCtx& ctx) {
  // Captures copies of the ids, so the predicate stays valid after its arguments are gone. All
  // three must match: a run's id under another entity's path finds nothing.
  return [entity_id, run_id, ws = ctx.workspace_id](const ExternalAgentRun& r) {
    return r.id == run_id && r.entityId == entity_id && r.workspaceId == ws;
  };
}

awaitable<Response> get_entity_agent_run(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto run_id = path_value(req, "run_id");
  if (!run_id) co_return std::move(run_id.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  const auto matches = run_of(*id, *run_id, ctx);
  // Reads the committed form, so the answer does not show a change the disk may still refuse, such
  // as a cancellation under way.
  auto run = state.control_state->external_agent_runs.committed_find(*run_id);
  // The lookup went by run id alone. A run of another entity or workspace is dropped here and gets
  // the same 404 as an unknown id.
  if (run && !matches(*run)) run.reset();
  if (!run) co_return error_response(404, "No agent run with this id for this entity in your workspace");
  co_return json_ok(agent_run_response(*run));
}

// The entity's runs in the caller's workspace, newest first, a page at a time. Each is the run's
// answer with a `title`: the first line of its prompt, as its task is named.
awaitable<Response> list_entity_agent_runs(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto query = query_params<PageQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  // Checked before the runs are gathered, so an unknown entity answers 404 and not an empty page.
  if (!co_await visible_entity(*state.control_state, *id, ctx)) co_return error_response(404, kRunsNoEntity);
  std::vector<ExternalAgentRun> runs = state.control_state->external_agent_runs.committed_where(
      [&](const ExternalAgentRun& r) { return r.entityId == *id && r.workspaceId == ctx.workspace_id; });
  // Runs are appended as they start; the stable sort keeps that order among equal start times.
  std::reverse(runs.begin(), runs.end());
  // The start times are compared as text, which follows time as long as the stamps share one form
  // and offset. Appended as A 10:00, B 10:00, C 09:00, the runs are reversed to C, B, A and sorted
  // to B, A, C: of two equal times the later start comes first.
  std::stable_sort(runs.begin(), runs.end(), [](const ExternalAgentRun& a, const ExternalAgentRun& b) {
    return a.startedAt > b.startedAt;
  });
  const PageWindow w = page_window(runs.size(), *query);
  Json items = Json::array();
  for (uint64_t i = w.begin; i < w.end; ++i) {
    Json item = json::to_json_value(agent_run_response(runs[i]));
    // A launch puts no title in the run's record; one sent by the caller went to the task and the
    // job. The title here therefore comes from the prompt alone and may differ from the task's.
    item["title"] = agent_run_title(std::nullopt, runs[i].prompt);
    items.push_back(std::move(item));
  }
  Json out = Json::object();
  out["items"] = std::move(items);
  // Counts all the entity's runs in this workspace, not just those on the page.
  out["total"] = runs.size();
  out["limit"] = w.limit;
  out["offset"] = w.offset;
  out["hasMore"] = w.has_more;
  // With the replace handler, invalid UTF-8 in a stored text becomes a replacement character; the
  // default handler would throw and lose the whole page.
  co_return json_response(200, out.dump(-1, ' ', false, Json::error_handler_t::replace));
}

constexpr std::string_view kCancelledTaskResult = "Cancelled with its external agent run.";

// Brings the run's record, its task and its process to an end together. Stopping the process
// cannot be undone, so it waits for both saves; until then a failed save puts back what was
// changed before it.
awaitable<Response> cancel_entity_agent_run(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto run_id = path_value(req, "run_id");
  if (!run_id) co_return std::move(run_id.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);

  auto marked = mark_agent_run_cancelled(world, run_of(*id, *run_id, ctx));
  if (const int* refused = std::get_if<int>(&marked)) {
    if (*refused == 409) co_return error_response(409, "The agent run has already ended");
    co_return error_response(*refused, "No agent run with this id for this entity in your workspace");
  }
  // `was` and `now` are the run before and after the mark, both needed below to take it back;
  // `live` decides whether there is a process to stop.
  const MarkedCancel& run = std::get<MarkedCancel>(marked);

  std::optional<Task> task;
  Task task_was;
  if (run.now.taskId) {
    task = world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<Task> {
      auto it =
          std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == *run.now.taskId; });
      // A task that has already ended, or is gone from the list, is left alone. `task` then stays
      // empty, which also skips its save, its undo and the feed entry, while the run is still
      // cancelled.
      if (it == tasks.end() || it->status == TaskStatus::Completed || it->status == TaskStatus::Cancelled)
        return std::nullopt;
      edits.changed(static_cast<size_t>(it - tasks.begin()));
      // Copied before the edit and within the same write, so an undo has the exact state this call
      // changed.
      task_was = *it;
      it->status = TaskStatus::Cancelled;
      it->progress = 100;
      it->result = std::string(kCancelledTaskResult);
      // Otherwise the cancelled task would still carry a time for its next retry.
      task_meta_clear(*it, "nextRetryAt");
      return *it;
    });
  }
  // The cancellation is on disk before its program is stopped or it is acknowledged: a refused one
  // stops nothing, and a restart must not resume a run it was told had ended.
  if (Status saved = co_await commit_journal_now(world); !saved) {
    // The task's change is saved apart from the journal commit that was refused, so it has to be
    // undone here by hand.
    if (task) take_back_task_change(world, task_was, *task);
    co_return not_made_response("agent run cancellation", saved.error().joined(),
                                "The run goes on; try again.");
  }
  if (task) {
    // By now the run's cancellation is on disk. If the task's row is refused, that committed
    // change must be reversed too: first in memory, then with a second commit.
    if (Status saved = co_await persist_current_task_row(world, services, *task); !saved) {
      take_back_task_change(world, task_was, *task);
      // The run reads running again, as its program still does.
      world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
        ExternalAgentRun* r = runs.find(run.now.id);
        // Restores the old copy only while the record is exactly what this call made of it; a
        // change that came in between is newer and must not be overwritten.
        if (r && *r == run.now) *r = run.was;
      });
      if (Status back = co_await commit_journal_now(world); !back) {
        // The table keeps it cancelled: so it is made, rather than left running under that word.
        if (run.live) world.agent_processes.cancel(run.now.id);
        co_return not_made_response("cancellation of the run's task", saved.error().joined(),
                                    "The run itself is cancelled; cancel its task again.");
      }
      // The old run is on disk again and the process was not touched, so the answer can say that
      // the run goes on.
      co_return not_made_response("agent run cancellation", saved.error().joined(),
                                  "The run goes on; try again.");
    }
  }
  // Reached only when the run's mark and, if one was changed, the task's row are saved.
  if (run.live) world.agent_processes.cancel(run.now.id);
  if (task)
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCancelled, *task, task->result);
  co_return json_ok(agent_run_response(run.now));
}

// The run `run_id` when the caller's workspace owns it: 404 without such a run, 403 for another's.
std::variant<ExternalAgentRun, int> owned_run(const ControlState& world, const std::string& run_id,
                                              const WorkspaceCtx& ctx) {
  // Looks the run up by id first and tests the workspace second, which is what separates 404 from
  // 403. The run is returned as a copy, so the caller can use it after the read is over.
  return world.external_agent_runs.read(
      [&](const std::vector<ExternalAgentRun>& runs) -> std::variant<ExternalAgentRun, int> {
        auto it =
            std::find_if(runs.begin(), runs.end(), [&](const ExternalAgentRun& r) { return r.id == run_id; });
        if (it == runs.end()) return 404;
        if (it->workspaceId != ctx.workspace_id) return 403;
        return *it;
      });
}

// Lists one level only, in whatever order the directory yields. The error_code forms are used so
// that a file-system error shortens the list and does not throw; what was listed before a failed
// step is kept.
ArtifactList list_folder(const fs::path& folder) {
  ArtifactList list;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return list;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Each entry has its own code: a file deleted while the folder is being listed is skipped,
    // whereas an error in `ec` ends the loop.
    std::error_code entry_ec;
    // Links are not followed: only the files the run itself left count.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    list.items.push_back({lossy_utf8(it->path().filename().string()), size});
  }
  return list;
}

awaitable<Response> list_run_artifacts(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  auto run = owned_run(*state.control_state, *id, ctx);
  if (const int* refused = std::get_if<int>(&run)) co_return agent_run_ownership_refusal(*refused);
  auto list_files = [run_id = *id]() -> Result<ArtifactList> {
    const auto folder = artifact_dir_for_run(run_id);
    return folder ? list_folder(*folder) : ArtifactList{};
  };
  auto listed = co_await on_file_pool<ArtifactList>(*state.control_state, std::move(list_files));
  // A run without a folder, a folder that cannot be opened and a failed job all answer 200 with an
  // empty list.
  co_return json_ok(listed ? *listed : ArtifactList{});
}

// Goes by the extension alone, in lower case: "a.log" is sent as text, "shot.PNG" as plain bytes.
// Types a browser could run, such as HTML or SVG, are not listed and so go out as
// application/octet-stream.
std::string artifact_content_type(const fs::path& file) {
  const std::string raw = file.extension().string();
  if (raw.size() < 2 || !is_valid_utf8(raw)) return "application/octet-stream";
  // Drops the leading dot. The view points into `raw`, which must therefore stay a named local.
  const std::string_view ext = std::string_view(raw).substr(1);
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "json") return "application/json";
  if (ext == "txt" || ext == "log") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Carries the outcome from the file pool as an HTTP status, which get_run_artifact turns into an
// answer. `bytes` and `content_type` are filled only at 200.
struct ArtifactRead {
  int status = 200;
  std::string bytes;
  std::string content_type;
};

ArtifactRead read_artifact(const std::string& run_id, const std::string& name) {
  const auto folder = artifact_dir_for_run(run_id);
  if (!folder) return {404, {}, {}};
  std::error_code ec;
  // Resolves links and fails for a missing file, so the folder test below sees where the name
  // really leads. On the unresolved path, a link would pass by its own name.
  const fs::path file = fs::canonical(*folder / name, ec);
  if (ec) return {404, {}, {}};
  // A link inside the folder may lead anywhere; only files inside it are served.
  if (!tools::path_within(file, *folder)) return {403, {}, {}};
  if (!fs::is_regular_file(file, ec)) return {404, {}, {}};
  const auto size = fs::file_size(file, ec);
  if (ec) return {404, {}, {}};
  // Refuses a large file before memory is reserved for it. A file of exactly kArtifactLimit bytes
  // passes, here and in the loop.
  if (size > kArtifactLimit) return {413, {}, {}};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {404, {}, {}};
  std::string bytes;
  bytes.reserve(size);
  // Read at most one byte past the cap: a file that grew since its size was taken is not read whole.
  std::vector<char> buffer(64 * 1024);
  while (in) {
    // The last read comes back short and ends the loop, but gcount still tells how much arrived. A
    // file of 150 KiB is read as 64, 64 and 22 KiB.
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    bytes.append(buffer.data(), static_cast<size_t>(in.gcount()));
    if (bytes.size() > kArtifactLimit) return {413, {}, {}};
  }
  // Reaching the end sets the eof and fail bits but not the bad bit, so this catches real read
  // errors only; a partly read file is not served as if it were whole.
  if (in.bad()) return {404, {}, {}};
  // `file` is the resolved path, so a link gets the type of the file it leads to.
  return {200, std::move(bytes), artifact_content_type(file)};
}

awaitable<Response> get_run_artifact(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto id = path_value(req, "id");
  if (!id) co_return std::move(id.error());
  auto name = path_value(req, "name");
  if (!name) co_return std::move(name.error());
  if (!state.control_state) co_return error_response(503, kRunsNoWorld);
  auto run = owned_run(*state.control_state, *id, ctx);
  if (const int* refused = std::get_if<int>(&run)) co_return agent_run_ownership_refusal(*refused);
  // Tested before any file access, which keeps the name to one path component; links are left to
  // read_artifact. Two dots anywhere are refused, so "run..log" answers 400 as well.
  if (name->empty() || name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
      name->find("..") != std::string::npos)
    co_return error_response(400, "The artifact name must be a plain file name, without '/', '\\' or '..'");
  auto read_file = [run_id = *id, file = *name]() -> Result<ArtifactRead> {
    return read_artifact(run_id, file);
  };
  auto read = co_await on_file_pool<ArtifactRead>(*state.control_state, std::move(read_file));
  // A job that failed on the pool is answered like a missing file.
  if (!read) co_return error_response(404, "No artifact with this name for this run");
  if (read->status == 403)
    co_return error_response(403, "The artifact lies outside the run's artifact folder");
  if (read->status == 413) {
    co_return error_response(
        413, fmt::format("The artifact is larger than {} MiB", kArtifactLimit / (1024 * 1024)));
  }
  if (read->status != 200) co_return error_response(read->status, "No artifact with this name for this run");
  Response r;
  r.status = 200;
  r.content_type = std::move(read->content_type);
  // The bytes are whatever an agent wrote: a browser must not guess them into something runnable.
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.body = std::move(read->bytes);
  co_return r;
}

}  // namespace

// Registers the launch route and the five routes served here. Each handler owns a copy of the
// state that its coroutine uses by reference, so the router must keep the handlers while requests
// are running.
void register_entity_agent_runs_routes(ApiRouter& api, const ServerState& state) {
  register_entity_agent_run_launch_route(api, state);
  WorkspaceHandler get = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_entity_agent_run(state, req, ctx);
  };
  WorkspaceHandler runs = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_entity_agent_runs(state, req, ctx);
  };
  WorkspaceHandler cancel = [state](Request& req, const WorkspaceCtx& ctx) {
    return cancel_entity_agent_run(state, req, ctx);
  };
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_run_artifacts(state, req, ctx);
  };
  WorkspaceHandler artifact = [state](Request& req, const WorkspaceCtx& ctx) {
    return get_run_artifact(state, req, ctx);
  };
  api.get("/api/entities/{id}/agent-runs", Access::SignedIn, std::move(runs));
  api.get("/api/entities/{id}/agent-runs/{run_id}", Access::SignedIn, std::move(get));
  // Cancelling needs only a signed-in caller, unlike launching: it starts nothing on the host, and
  // the run must belong to the caller's workspace.
  api.post("/api/entities/{id}/agent-runs/{run_id}/cancel", Access::SignedIn, std::move(cancel));
  // In the two artifact routes `{id}` is the run's id; in the routes above it is the entity's.
  api.get("/api/agent-runs/{id}/artifacts", Access::SignedIn, std::move(list));
  api.get("/api/agent-runs/{id}/artifacts/{name}", Access::SignedIn, std::move(artifact));
}

}  // namespace qv::gateway::api
