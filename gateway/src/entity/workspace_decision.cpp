#include "gateway/src/entity/workspace_decision.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/blocking_pools.hpp"
#include "common/process.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/config/load.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/database.hpp"

namespace qv::gateway {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using Kind = WorkspaceError::Kind;

tl::unexpected<WorkspaceError> refuse(Kind kind, std::string text = {}) {
  return tl::unexpected(WorkspaceError{kind, std::move(text)});
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Whether the opened folder has an entry ".git", whatever it is.
bool has_git_entry(const FileDescriptor& dir) {
  struct stat st {};
  return ::fstatat(dir.get(), ".git", &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether `.git` of the opened folder is a git folder with its HEAD, looked at from the descriptor.
bool holds_git_folder(const FileDescriptor& dir) {
  FileDescriptor git(::openat(dir.get(), ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return git.get() >= 0 && read_file_at(git.get(), "HEAD").has_value();
}

std::string path_text(const fs::path& p) {
  return lossy_utf8(p.string());
}

// Whether carrying out `decision` uses its path: making or binding a folder on this machine.
bool names_a_folder(const WorkspaceDecision& decision) {
  const std::string choice = ascii_lower(trim_unicode(decision.choice));
  const bool has_path = decision.path && !trim_unicode(*decision.path).empty();
  return has_path &&
         (choice == "local_folder" || choice == "repo" || choice == "new_project" || choice == "github");
}

// "local_folder" with the path: also the plan of "repo" and of "github" with a path.
WorkspacePlan folder_plan(const fs::path& path) {
  WorkspacePlan plan;
  plan.message = fmt::format("Working in {}.", path_text(path));
  plan.local_path = path_text(path);
  plan.workspace_choice = "local_folder";
  plan.ensure_dir = path;
  return plan;
}

}  // namespace

std::string WorkspaceError::message() const {
  switch (kind) {
    case Kind::UnknownChoice:
      return fmt::format(
          "'{}' is not a workspace choice. Use local_folder, new_project, vault_only, or github.", text);
    case Kind::MissingPath:
      return fmt::format("The '{}' choice needs a path.", text);
    case Kind::RelativePath:
      return fmt::format(
          "'{}' is a relative path. Give an absolute path or one starting with ~/ so it is unambiguous which "
          "folder "
          "you mean.",
          text);
    case Kind::NotADirectory:
      return fmt::format("'{}' exists but is not a directory.", text);
    case Kind::CreateFailed:
      return fmt::format("Could not create that directory: {}", text);
    case Kind::GitMissing:
      return "git is not installed (or not on PATH), so I cannot initialise a repo there. Install git, or "
             "create the "
             "folder without git init.";
    case Kind::GitInitFailed:
      return fmt::format("git init failed: {}", text);
  }
  return text;
}

int WorkspaceError::http_status() const {
  return kind <= Kind::NotADirectory ? 400 : 424;
}

tl::expected<fs::path, WorkspaceError> resolve_decision_path(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  if (trimmed.empty()) return refuse(Kind::RelativePath, std::string(text));
  const fs::path expanded = config::expand_tilde(trimmed);
  if (!expanded.is_absolute()) return refuse(Kind::RelativePath, std::string(trimmed));
  std::error_code ec;
  const auto st = fs::status(expanded, ec);
  if (fs::exists(st) && !fs::is_directory(st)) return refuse(Kind::NotADirectory, path_text(expanded));
  return expanded;
}

tl::expected<WorkspacePlan, WorkspaceError> plan_decision(const std::string& entity_id,
                                                          const WorkspaceDecision& decision) {
  const std::string choice = ascii_lower(trim_unicode(decision.choice));
  const bool has_path = decision.path && !trim_unicode(*decision.path).empty();
  auto resolved = [&]() { return resolve_decision_path(*decision.path); };

  if (choice == "local_folder" || choice == "repo" || (choice == "github" && has_path)) {
    if (!has_path) return refuse(Kind::MissingPath, choice);
    auto path = resolved();
    if (!path) return tl::unexpected(path.error());
    return folder_plan(*path);
  }
  if (choice == "new_project") {
    if (!has_path) return refuse(Kind::MissingPath, "new_project");
    auto path = resolved();
    if (!path) return tl::unexpected(path.error());
    WorkspacePlan plan;
    plan.local_path = path_text(*path);
    plan.ensure_dir = *path;
    if (decision.git_init) {
      plan.message = fmt::format("New git project at {}.", path_text(*path));
      plan.repo_path = plan.local_path;
      plan.workspace_choice = "repo";
      plan.init_git = true;
    } else {
      plan.message = fmt::format("New project folder at {}.", path_text(*path));
      plan.workspace_choice = "local_folder";
    }
    return plan;
  }
  if (choice == "vault_only") {
    WorkspacePlan plan;
    plan.message = "Notes only. Agents will use this entity's vault folder and won't build in it.";
    plan.workspace_choice = "vault_only";
    return plan;
  }
  if (choice == "github") {
    WorkspacePlan plan;
    plan.message = "Authorize GitHub, then come back and tell me which local checkout to work in.";
    plan.next_endpoint = fmt::format("/api/entities/{}/connections/sessions", entity_id);
    return plan;
  }
  return refuse(Kind::UnknownChoice, choice);
}

std::optional<fs::path> locate_git() {
  std::vector<fs::path> candidates;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      const auto colon = rest.find(':');
      candidates.push_back(fs::path(std::string(rest.substr(0, colon))) / "git");
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (const char* home = std::getenv("HOME")) candidates.push_back(fs::path(home) / ".local" / "bin" / "git");
  for (const char* fixed : {"/usr/local/bin/git", "/opt/homebrew/bin/git", "/usr/bin/git"})
    candidates.emplace_back(fixed);
  for (const auto& c : candidates) {
    if (regular_file(c)) return c;
  }
  return std::nullopt;
}

asio::awaitable<tl::expected<void, WorkspaceError>> git_init(std::shared_ptr<const FileDescriptor> folder,
                                                             std::chrono::milliseconds limit) {
  auto git = locate_git();
  if (!git) co_return refuse(Kind::GitMissing);
  if (!folder) co_return refuse(Kind::GitInitFailed, "the folder is not open");
  if (has_git_entry(*folder)) co_return tl::expected<void, WorkspaceError>{};
  // Git makes its folder by the path it works out for the folder it is in, and a part of that path
  // swapped for a link while it runs would carry its writes elsewhere. So it runs in a private
  // folder of the gateway's, and what it made is copied into the folder from its descriptor.
  auto made = PrivateFolder::make("qv-git-init-");
  if (!made) co_return refuse(Kind::GitInitFailed, made.error().joined());
  const PrivateFolder scratch = std::move(*made);
  ProcessOptions options;
  options.program = git->string();
  options.args = {"init", "-q"};
  options.cwd = scratch.path();
  // A hung git (a stalled template folder, a slow file system) must not hold the request for ever:
  // the time limit ends its whole process group.
  options.timeout = limit;
  auto ran = co_await run_process(std::move(options));
  if (!ran) co_return refuse(Kind::GitInitFailed, ran.error().message());
  if (ran->end == ProcessEnd::TimedOut) {
    co_return refuse(Kind::GitInitFailed,
                     fmt::format("git did not finish within {} seconds and was stopped",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!ran->success()) {
    std::string reason(trim_unicode(ran->err));
    if (reason.empty()) reason = "git exited with " + ran->status_text();
    co_return refuse(Kind::GitInitFailed, std::move(reason));
  }
  auto copied = copy_folder_into(scratch.fd()->get(), ".git", folder->get());
  // Made by someone else meanwhile: the folder is a repository, as asked.
  if (!copied && !(copied.error().action == "rename onto" && copied.error().code == EEXIST)) {
    co_return refuse(Kind::GitInitFailed, copied.error().error().message());
  }
  if (!holds_git_folder(*folder)) {
    co_return refuse(Kind::GitInitFailed, "the folder changed while its repository was being made");
  }
  co_return tl::expected<void, WorkspaceError>{};
}

asio::awaitable<tl::expected<WorkspaceDecisionResponse, WorkspaceDecisionFailure>> apply_workspace_decision(
    const ServerState& state, ControlState& world, Entity entity, WorkspaceDecision decision) {
  using Failure = WorkspaceDecisionFailure;
  auto fail_with = [](const WorkspaceError& e) {
    return tl::unexpected(Failure{e.http_status(), e.message(), std::nullopt});
  };

  asio::thread_pool* pool = state.blocking_pools ? &state.blocking_pools->io() : nullptr;
  // The folder, its making and `git init` are the host's: the gate decides for the entity's workspace
  // before anything looks at the path, and the plan works on the folder it resolved, not on the text.
  if (names_a_folder(decision) && decision.path) {
    const policy::HostGate gate(state.app_config ? state.app_config->host : config::HostSettings{});
    auto folder = co_await gate.run_folder_on(pool, entity_workspace(entity), *decision.path);
    if (!folder) {
      co_return tl::unexpected(Failure{500, std::move(folder.error().reason), folder.error().kind});
    }
    decision.path = path_text(*folder);
  }
  auto plan = plan_decision(entity.id, decision);
  if (!plan) co_return fail_with(plan.error());

  std::shared_ptr<const FileDescriptor> made_folder;
  if (plan->ensure_dir) {
    // The value is the system's reason when the folder could not be made. The work is named before
    // the co_await: g++ 12 destroys a lambda temporary of an awaited call twice.
    // Made beneath the folder the gate judged and never through a link: a part of the path turned
    // into one meanwhile makes the decision fail instead of making folders elsewhere.
    auto make_folder = [dir = *plan->ensure_dir]() -> Result<std::shared_ptr<const FileDescriptor>> {
      return make_folder_exactly(dir);
    };
    auto made = co_await run_blocking_or_inline(pool, std::move(make_folder));
    if (!made) co_return fail_with(WorkspaceError{Kind::CreateFailed, made.error().joined()});
    made_folder = std::move(*made);
  }
  bool git_initialized = false;
  if (plan->init_git) {
    auto inited = co_await git_init(made_folder, kGitInitTimeLimit);
    if (!inited) co_return fail_with(inited.error());
    git_initialized = true;
  }
  if (plan->workspace_choice == "vault_only") {
    // A failure is logged there; the decision stands without the folder, which the mirror makes later.
    auto ensure_folder = [&entity]() -> Status {
      mirror::ensure_entity_folder(entity_workspace(entity), entity);
      return {};
    };
    co_await run_blocking_or_inline(pool, std::move(ensure_folder));
  }

  // Looked at before the lock: no file-system call while the entities are held. In the folder as
  // it was made, not wherever its path leads now.
  const bool folder_is_repo = plan->local_path && made_folder && has_git_entry(*made_folder);
  // Held from other readers until its row commits; refused, taken back: a 5xx leaves nothing.
  std::optional<HeldChange<Entity>> changed = change_held_entity(world, entity.id, [&](Entity& e) {
    if (plan->local_path) {
      e.local_path = plan->local_path;
      if (plan->repo_path || folder_is_repo) e.setup.repo_path = plan->local_path;
    } else if (plan->repo_path) {
      e.setup.repo_path = plan->repo_path;
    }
    if (plan->workspace_choice) {
      const bool is_repo = *plan->workspace_choice == "local_folder" && plan->local_path &&
                           e.setup.repo_path == plan->local_path;
      e.setup.workspace_choice = is_repo ? std::string("repo") : *plan->workspace_choice;
      e.setup.workspace_asked_at.reset();
    }
    refresh_entity_readiness(e);
    return true;
  });
  if (!changed) co_return tl::unexpected(Failure{404, "entity not found", std::nullopt});

  if (Status saved = co_await commit_held_entity(world, services_or_none(state.world_services), *changed);
      !saved) {
    note_store_failure(saved.error().joined());
    co_return tl::unexpected(
        Failure{503,
                fmt::format("The workspace decision was not saved: {}. Nothing was changed; try again.",
                            memory::failure_cause(saved.error().joined())),
                std::nullopt});
  }

  WorkspaceDecisionResponse out;
  out.message = std::move(plan->message);
  out.git_initialized = git_initialized;
  out.next_endpoint = std::move(plan->next_endpoint);
  out.status = workspace_status(changed->now);
  co_return out;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::WorkspaceDecision> {
  using T = qv::gateway::WorkspaceDecision;
  static constexpr std::string_view name = "WorkspaceDecision";
  static constexpr auto fields = std::make_tuple(required("choice", &T::choice), optional("path", &T::path),
                                                 defaulted("gitInit", &T::git_init));
};

QV_JSON_RECORD_CODEC(qv::gateway::WorkspaceDecision)

template <>
struct qv::json::RecordFields<qv::gateway::WorkspaceDecisionResponse> {
  using T = qv::gateway::WorkspaceDecisionResponse;
  static constexpr std::string_view name = "WorkspaceDecisionResponse";
  static constexpr auto fields =
      std::make_tuple(required("ok", &T::ok), required("message", &T::message),
                      required("gitInitialized", &T::git_initialized),
                      optional("nextEndpoint", &T::next_endpoint), required("status", &T::status));
};

QV_JSON_RECORD_CODEC(qv::gateway::WorkspaceDecisionResponse)

template <>
struct qv::json::RecordFields<qv::gateway::PendingWorkspaceQuestion> {
  using T = qv::gateway::PendingWorkspaceQuestion;
  static constexpr std::string_view name = "PendingWorkspaceQuestion";
  static constexpr auto fields = std::make_tuple(
      required("entityId", &T::entity_id), required("entityName", &T::entity_name),
      required("question", &T::question), optional("askedAt", &T::asked_at), required("status", &T::status));
};

QV_JSON_RECORD_CODEC(qv::gateway::PendingWorkspaceQuestion)
