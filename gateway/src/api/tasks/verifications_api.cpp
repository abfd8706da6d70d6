#include "gateway/src/api/tasks/verifications_api.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/engine/verification_runner.hpp"
#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/verification_runs.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::api {
namespace {

struct RunVerificationRequest {
  std::string kind;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::optional<std::string> entity_id;
  std::optional<std::string> task_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeout_secs;
};

struct VerificationQuery {
  std::optional<std::string> entity_id;
  std::optional<std::string> task_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> status;
  std::optional<std::string> kind;
  std::optional<uint64_t> limit;
};

}  // namespace
}  // namespace qv::gateway::api

template <>
struct qv::json::RecordFields<qv::gateway::api::RunVerificationRequest> {
  using T = qv::gateway::api::RunVerificationRequest;
  static constexpr std::string_view name = "RunVerificationRequest";
  static constexpr auto fields =
      std::make_tuple(required("kind", &T::kind), optional("command", &T::command), optional("url", &T::url),
                      optional("entity_id", &T::entity_id), optional("task_id", &T::task_id),
                      optional("mission_id", &T::mission_id), optional("cwd", &T::cwd),
                      optional("timeout_secs", &T::timeout_secs));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::VerificationQuery> {
  using T = qv::gateway::api::VerificationQuery;
  static constexpr std::string_view name = "VerificationQuery";
  static constexpr auto fields =
      std::make_tuple(optional("entity_id", &T::entity_id), optional("task_id", &T::task_id),
                      optional("mission_id", &T::mission_id), optional("status", &T::status),
                      optional("kind", &T::kind), optional("limit", &T::limit));
};

namespace qv::gateway::api {
namespace {

namespace fs = std::filesystem;
using boost::asio::awaitable;

constexpr uint64_t kDefaultListLimit = 100;
constexpr size_t kFollowUpTitleChars = 80;

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_ascii(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// A person signed in to the workspace who owns it, or the machine owner's own credential (the
// gateway token, or the loopback caller of a gateway without one). Principals minted for services
// never run checks here. A shell check must also pass the host rule (refuse_host_use); a URL check
// is a guarded fetch, not a program on this machine, so this alone admits it.
awaitable<bool> may_run_checks(const ServerState& state, const AuthContext& auth, const WorkspaceCtx& ctx) {
  if (auth.kind == AuthKind::Static) {
    co_return auth.workspace_id == "default" && ctx.workspace_id == "default" &&
        (auth.principal == "bearer" || auth.principal == "anonymous");
  }
  if (auth.workspace_id != ctx.workspace_id) co_return false;
  if (!state.tenant_store) co_return true;
  auto workspaces = co_await state.tenant_store->list_workspaces();
  if (!workspaces) co_return false;
  for (const auto& w : *workspaces) {
    if (w.id != ctx.workspace_id) continue;
    co_return !w.primary_user_id || *w.primary_user_id == auth.principal;
  }
  // A workspace without a row was never shared with anybody: its own account owns it.
  co_return true;
}

// Where the command runs: an explicit folder only inside the entity's own folders (whole path
// components, symbolic links resolved); else the entity's repository or local folder as stored;
// else the gateway's own working directory. Answers the refusal instead.
tl::expected<std::optional<fs::path>, Response> command_folder(const std::optional<std::string>& requested,
                                                               const std::optional<Entity>& entity) {
  if (auto asked = trimmed(requested)) {
    if (!entity) {
      return tl::unexpected(
          error_response(403, "A cwd needs an entity_id: commands run only in an entity's folders"));
    }
    const std::vector<fs::path> roots = verification::entity_roots(*entity);
    std::error_code ec;
    fs::path folder = fs::canonical(config::expand_tilde(*asked), ec);
    // The folder's own error is left out: it would tell what lies outside the entity's folders.
    if (ec) return tl::unexpected(error_response(400, "cwd is not a folder that exists"));
    for (const auto& root : roots) {
      if (verification::path_within(folder, root)) return std::optional<fs::path>(std::move(folder));
    }
    return tl::unexpected(error_response(403, "cwd must lie inside the entity's own folders"));
  }
  if (!entity) return std::optional<fs::path>();
  const std::optional<std::string>& stored =
      entity->setup.repo_path ? entity->setup.repo_path : entity->local_path;
  if (!stored || trim_ascii(*stored).empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(*stored));
}

// Marks the caller's visible task `task_id` as needing review and writes its row.
awaitable<void> mark_task_for_review(ControlState& world, const WorldServices& services,
                                     const WorkspaceCtx& ctx, const std::string& task_id) {
  const std::optional<std::string> actor = ctx.actor;
  const VisibleIds visible = world.entities.read([&](const std::vector<Entity>& entities) {
    return entity_ids_for_workspace(entities, ctx.workspace_id, actor);
  });
  std::optional<Task> changed =
      world.tasks.write_noted([&](std::vector<Task>& tasks, ListEdits& edits) -> std::optional<Task> {
        for (size_t i = 0; i < tasks.size(); ++i) {
          Task& t = tasks[i];
          if (t.id != task_id) continue;
          if (!task_visible_in_workspace(t, visible, ctx.workspace_id)) return std::nullopt;
          edits.changed(i);
          t.outcome = TaskOutcome::NeedsReview;
          return t;
        }
        return std::nullopt;
      });
  if (changed) co_await persist_task_row(world, services, *changed);
}

awaitable<Response> run_verification(const ServerState& state, const std::shared_ptr<HttpClient>& http,
                                     bool allow_loopback, Request& req, const WorkspaceCtx& ctx) {
  auto body = json_body<RunVerificationRequest>(req);
  if (!body) co_return std::move(body.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto auth = auth_context(req);
  if (!auth) co_return std::move(auth.error());
  if (!co_await may_run_checks(state, *auth, ctx)) {
    co_return error_response(403, "Only the owner of this workspace can run checks in it");
  }
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);

  const auto kind = verification::parse_check_kind(body->kind);
  if (!kind) co_return error_response(400, "kind must be \"shell\" or \"url\"");
  if (*kind == verification::CheckKind::Shell) {
    if (auto refused = refuse_host_use(state, ctx.workspace_id)) co_return std::move(*refused);
  }
  std::optional<Entity> entity;
  if (auto wanted = trimmed(body->entity_id)) {
    bool exists = false;
    entity = world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
      for (const auto& e : entities) {
        if (e.id != *wanted) continue;
        exists = true;
        // No viewing user: a personal space is never a place to run commands for somebody else.
        if (is_entity_visible(e, ctx.workspace_id, std::nullopt)) return e;
        return std::nullopt;
      }
      return std::nullopt;
    });
    if (!exists) co_return error_response(400, "No entity with this entity_id");
    if (!entity) co_return error_response(403, "The entity is not visible to your workspace");
  }
  const std::optional<std::string> command = trimmed(body->command);
  const std::optional<std::string> url = trimmed(body->url);
  if (*kind == verification::CheckKind::Shell && !command) {
    co_return error_response(400, "command is required for a shell check");
  }
  if (*kind == verification::CheckKind::Url && !url)
    co_return error_response(400, "url is required for a url check");
  std::shared_ptr<const FileDescriptor> folder;
  if (*kind == verification::CheckKind::Shell) {
    auto chosen = command_folder(body->cwd, entity);
    if (!chosen) co_return std::move(chosen.error());
    // A folder chosen from what the entity stores is the host gate's too: a value stored before the
    // gate guarded it, or one the gate would refuse now, is no place to run a command. The command
    // starts in the folder the gate approved, opened then, wherever its path leads later.
    if (*chosen) {
      const policy::HostGate gate(state.app_config ? state.app_config->host : config::HostSettings{});
      auto allowed = co_await gate.open_run_folder_on(state.io_pool(), ctx.workspace_id, (*chosen)->string());
      if (!allowed) co_return host_refusal_error(allowed.error());
      folder = std::move(allowed->fd);
    }
  }

  VerificationRun run;
  run.id = new_uuid();
  run.workspaceId = ctx.workspace_id;
  if (entity) run.entityId = entity->id;
  run.taskId = body->task_id;
  run.missionId = body->mission_id;
  run.kind = *kind == verification::CheckKind::Shell ? "shell" : "browser";
  run.command = command;
  run.url = url;
  run.status = "running";
  run.createdAt = now_rfc3339(*system_clock());
  // On disk before the check starts, so that a restart during it marks the run as cut off; a run
  // that cannot be recorded is not started.
  if (Status started = co_await record_verification(world, services, run); !started) {
    co_return not_made_response("verification run", started.error().joined(), "Nothing was run; try again.");
  }

  const uint64_t limit = verification::effective_limit_secs(body->timeout_secs);
  verification::CheckResult result;
  // Each kind's text was required above; asking for it again keeps the access checked at its use.
  if (*kind == verification::CheckKind::Url && url) {
    result = co_await verification::run_url_check(
        *http, *url, limit, verification::UrlCheckOptions{.allow_loopback = allow_loopback});
  } else if (command) {
    result = co_await verification::run_shell(*command, folder, limit);
  }
  run.status = result.passed ? "passed" : "failed";
  run.exitCode = result.code;
  run.logs = std::move(result.logs);
  run.completedAt = now_rfc3339(*system_clock());

  // The result is kept before anything follows from it: a refused one is told, and nothing is marked
  // or made for it (the run stays as its row holds it, "running", until a restart marks it cut off).
  if (Status saved = co_await record_verification(world, services, run); !saved) {
    co_return not_made_response("verification's result", saved.error().joined(),
                                "The check ran but nothing of its outcome was kept; run it again.");
  }
  if (!result.passed) {
    if (run.taskId) co_await mark_task_for_review(world, services, ctx, *run.taskId);
    CreateTaskRequest follow_up;
    follow_up.title = "Fix failing verification: " +
                      first_chars(run.command.value_or(run.url.value_or("")), kFollowUpTitleChars);
    follow_up.entity_id = run.entityId;
    follow_up.mission_id = run.missionId;
    follow_up.priority = "high";
    follow_up.task_kind = "verification-fix";
    follow_up.content = fmt::format("Verification `{}` failed.\n\n{}", run.kind, run.logs);
    follow_up.external_source = "verification";
    follow_up.external_id = run.id;
    follow_up.metadata = Json::object({{"verificationId", run.id}});
    auto created =
        co_await internal_create_task(world, services, ctx.workspace_id, ctx.actor, std::move(follow_up));
    if (created) {
      VerificationRun linked = run;
      linked.followUpTaskId = created->id;
      // The answer says what the row holds: without the link when the link was refused.
      if (Status saved = co_await record_verification(world, services, linked); saved)
        run = std::move(linked);
    }
  }
  co_return json_ok(run);
}

awaitable<Response> list_verifications(const ServerState& state, Request& req, const WorkspaceCtx& ctx) {
  auto query = query_params<VerificationQuery>(req);
  if (!query) co_return std::move(query.error());
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  auto matches = [&](const VerificationRun& r) {
    auto same = [](const std::optional<std::string>& field, const std::optional<std::string>& wanted) {
      return !wanted || (field && *field == *wanted);
    };
    return r.workspaceId == ctx.workspace_id && same(r.entityId, query->entity_id) &&
           same(r.taskId, query->task_id) && same(r.missionId, query->mission_id) &&
           (!query->status || r.status == *query->status) && (!query->kind || r.kind == *query->kind);
  };
  std::vector<VerificationRun> runs =
      state.control_state->verifications.read([&](const std::vector<VerificationRun>& all) {
        std::vector<VerificationRun> kept;
        for (const auto& r : all) {
          if (matches(r)) kept.push_back(r);
        }
        return kept;
      });
  std::stable_sort(runs.begin(), runs.end(), [](const VerificationRun& a, const VerificationRun& b) {
    return a.createdAt > b.createdAt;
  });
  const uint64_t limit = query->limit.value_or(kDefaultListLimit);
  if (runs.size() > limit) runs.resize(limit);
  co_return json_ok(runs);
}

}  // namespace

void register_verifications_routes(ApiRouter& api, const ServerState& state) {
  const char* switch_value = std::getenv(kVerificationLoopbackTestVariable);
  const bool allow_loopback = switch_value && std::string_view(switch_value) == "1";
  auto http = std::make_shared<HttpClient>();
  WorkspaceHandler run = [state, http, allow_loopback](Request& req, const WorkspaceCtx& ctx) {
    return run_verification(state, http, allow_loopback, req, ctx);
  };
  WorkspaceHandler list = [state](Request& req, const WorkspaceCtx& ctx) {
    return list_verifications(state, req, ctx);
  };
  api.post("/api/verifications", Access::SignedIn, std::move(run));
  api.get("/api/verifications", Access::SignedIn, std::move(list));
}

}  // namespace qv::gateway::api
