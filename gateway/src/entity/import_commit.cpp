#include "gateway/src/entity/import_commit.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <spdlog/logger.h>
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/store/import_commit_store.hpp"
#include "gateway/src/world/entity_workspace_status.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/src/world/write_through.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::CommitImportRequest> {
  using T = qv::gateway::CommitImportRequest;
  static constexpr std::string_view name = "CommitImportRequest";
  static constexpr auto fields = std::make_tuple(
      optional("jobId", &T::job_id), optional("entityId", &T::entity_id), required("draft", &T::draft));
};

template <>
struct qv::json::RecordFields<qv::gateway::CommitImportResponse> {
  using T = qv::gateway::CommitImportResponse;
  static constexpr std::string_view name = "CommitImportResponse";
  static constexpr auto fields = std::make_tuple(
      required("entity", &T::entity), required("created", &T::created),
      required("createdTasks", &T::created_tasks), required("createdReminders", &T::created_reminders));
};

QV_JSON_RECORD_CODEC(qv::gateway::CommitImportRequest)
QV_JSON_RECORD_CODEC(qv::gateway::CommitImportResponse)

namespace qv::gateway {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr size_t kFeedDetailChars = 500;

// A draft value that is present and not blank replaces the entity's, trimmed; a blank one never
// clears what the entity holds.
void override_field(std::optional<std::string>& target, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view text = trim_unicode(*value);
  if (!text.empty()) target = std::string(text);
}

// The draft's setup with the workspace choice its repository path implies, when it names none.
EntitySetup committed_setup(const EntitySetup& draft_setup) {
  EntitySetup setup = draft_setup;
  if (setup.workspace_choice) return setup;
  const auto path = existing_local_path(setup.repo_path);
  std::error_code ec;
  if (!path || !fs::is_directory(*path, ec)) return setup;
  setup.workspace_choice = holds_git_entry(*path) ? "repo" : "local_folder";
  return setup;
}

void fill_entity(Entity& e, const std::string& name, const EntityImportDraft& draft,
                 const EntitySetup& setup) {
  // A personal space keeps its name and type, as an edit of the entity keeps them: it is the user's
  // own place, not a project that sources describe.
  if (!e.is_personal) {
    e.name = name;
    override_field(e.type, draft.entity_type);
  }
  override_field(e.description, draft.description);
  override_field(e.stage, draft.stage);
  override_field(e.profile, draft.profile);
  override_field(e.goals, draft.goals);
  override_field(e.active_context, draft.active_context);
  override_field(e.operating_rules, draft.operating_rules);
  each_setup_answer(e.setup, setup, override_field);
  if (!e.setup.workspace_choice) e.setup.workspace_choice = setup.workspace_choice;
  refresh_entity_readiness(e);
}

CreateTaskRequest suggestion_request(const SuggestedTask& s, std::string title, bool reminder,
                                     const std::string& entity_id) {
  CreateTaskRequest r;
  r.title = std::move(title);
  r.dept = "General";
  r.entity_id = entity_id;
  if (s.priority) {
    std::string priority = ascii_lower(trim_unicode(*s.priority));
    if (is_valid_priority(priority)) r.priority = std::move(priority);
  }
  r.task_kind = reminder ? "reminder" : "task";
  r.content = s.description;
  if (reminder) r.director_id = "operations";
  r.external_source = "entity-import";
  if (s.due_at) {
    if (auto at = parse_rfc3339(*s.due_at)) r.due_at = format_rfc3339(*at);
  }
  if (reminder && r.due_at) {
    Json metadata = Json::object();
    metadata["due_at"] = *r.due_at;
    metadata["reminder_fired"] = false;
    r.metadata = std::move(metadata);
  }
  return r;
}

// Notes that the job `job_id` (none: no job to note) was committed into `entity_id`.
awaitable<Status> record_commit(const WorldServices& services, const std::string& workspace_id,
                                const std::optional<std::string>& job_id, const std::string& entity_id) {
  if (!job_id || !services.import_commits) co_return Status{};
  Status noted = co_await services.import_commits->record(workspace_id, *job_id, entity_id);
  if (!noted)
    state_log()->error("import commit record failed entity_id={} error={}", entity_id,
                       noted.error().joined());
  co_return noted;
}

// Puts an entity an import filled back as it was, when the import's record was refused. Should the
// table refuse that too, the world follows the table (logged): it must not show what a restart would
// not.
// Releases `hold` with the take-back: the fill was never shown to others, and is not after.
awaitable<void> take_back_fill(ControlState& world, const WorldServices& services, const Entity& filled,
                               const Entity& was, PendingHold<Entity>& hold) {
  if (!take_back_entity_change(world, was, filled, hold)) co_return;
  if (Status back = co_await persist_current_entity_row(world, services, was); !back) {
    take_back_entity_change(world, filled, was);
    state_log()->error("an import whose record was refused stays on its entity entity_id={} error={}",
                       filled.id, back.error().joined());
  }
}

}  // namespace

awaitable<tl::expected<CommitImportResponse, CommitRefusal>> commit_import(const ServerState& state,
                                                                           ImportJobs& jobs,
                                                                           std::string workspace_id,
                                                                           std::optional<std::string> actor,
                                                                           CommitImportRequest request) {
  ControlState& world = *state.control_state;
  const WorldServices& services = services_or_none(state.world_services);
  const std::string name(trim_unicode(request.draft.name));
  if (name.empty()) co_return tl::unexpected(CommitRefusal{400, std::nullopt});

  // The job id is held for this commit until it ends, so two commits of one job never make two
  // entities; a job that was committed before (kept or not, in this run or an earlier one) refuses.
  struct Release {
    ImportJobs& jobs;
    std::string workspace_id;
    std::optional<std::string> job_id;
    std::optional<std::string> entity_id;
    ~Release() {
      if (job_id) jobs.settle_commit(workspace_id, *job_id, entity_id);
    }
  } release{jobs, workspace_id, std::nullopt, std::nullopt};
  if (request.job_id) {
    std::string committed;
    switch (jobs.claim_commit(*request.job_id, workspace_id, committed)) {
      case ImportJobs::Claim::Committed:
        co_return tl::unexpected(CommitRefusal{409, committed});
      case ImportJobs::Claim::Busy:
        co_return tl::unexpected(CommitRefusal{409, std::nullopt});
      case ImportJobs::Claim::Claimed:
      case ImportJobs::Claim::Free:
        release.job_id = request.job_id;
        break;
    }
    if (services.import_commits) {
      auto recorded = co_await services.import_commits->committed_entity(workspace_id, *request.job_id);
      if (!recorded) {
        // Without the record a second entity could be made: refused until the database answers.
        state_log()->error("import commit check failed workspace={} error={}", workspace_id,
                           recorded.error().joined());
        co_return tl::unexpected(CommitRefusal{503, std::nullopt});
      }
      if (*recorded) co_return tl::unexpected(CommitRefusal{409, **recorded});
    }
  }

  const EntitySetup setup = committed_setup(request.draft.setup);
  const std::optional<std::string> target = trimmed_or_none(request.entity_id);
  CommitImportResponse response;
  response.created = !target;

  // What was there before, for taking the import back whole when part of it is refused.
  std::optional<Entity> was;
  // The fill's hold on what others are shown, until the job names the entity.
  PendingHold<Entity> fill_hold;
  if (!target) {
    CreateEntityRequest create;
    create.name = name;
    create.description = request.draft.description;
    create.department = "General";
    create.status = "Active";
    create.entity_type = request.draft.entity_type;
    create.stage = request.draft.stage;
    create.setup = setup;
    const EntityImportDraft& d = request.draft;
    EntityCreationSteps steps;
    // The draft's texts go into the entity's first row: one write makes all of it.
    steps.complete = [&d](Entity& e) {
      override_field(e.profile, d.profile);
      override_field(e.goals, d.goals);
      override_field(e.active_context, d.active_context);
      override_field(e.operating_rules, d.operating_rules);
      refresh_entity_readiness(e);
    };
    // The job names the entity before anything is made for it; refused, no entity is kept, or a
    // retry of the job would make a second one.
    steps.confirm = [&](const Entity& e) {
      return record_commit(services, workspace_id, release.job_id, e.id);
    };
    auto made =
        co_await internal_create_entity(state, world, workspace_id, std::move(create), std::move(steps));
    if (!made) co_return tl::unexpected(CommitRefusal{made.error(), std::nullopt});
    response.entity = std::move(*made);
  } else {
    // Applied to the stored entity under the list's write lock, so nothing written meanwhile is lost.
    // Others are shown it once both its row and the job's record are committed.
    auto filled = change_held_entity(world, *target, [&](Entity& e) {
      if (!is_entity_visible(e, workspace_id, actor)) return false;
      fill_entity(e, name, request.draft, setup);
      return true;
    });
    if (!filled) co_return tl::unexpected(CommitRefusal{404, std::nullopt});
    response.entity = filled->now;
    fill_hold = std::move(filled->hold);
    if (const Status saved = co_await persist_current_entity_row(world, services, response.entity); !saved) {
      note_store_failure(saved.error().joined());
      take_back_entity_change(world, filled->was, response.entity, fill_hold);
      co_return tl::unexpected(CommitRefusal{kEntityNotSaved, std::nullopt});
    }
    was = std::move(filled->was);
  }
  const std::string entity_id = response.entity.id;
  if (was) {
    // Recorded before anything else is made, so that the job names this entity from now on; refused,
    // the fill is taken back too, or a retry of the job would fill it twice.
    if (const Status noted = co_await record_commit(services, workspace_id, release.job_id, entity_id);
        !noted) {
      note_store_failure(noted.error().joined());
      co_await take_back_fill(world, services, response.entity, *was, fill_hold);
      co_return tl::unexpected(CommitRefusal{kEntityNotSaved, std::nullopt});
    }
    fill_hold.release();
  }
  release.entity_id = entity_id;

  for (const SuggestedTask& s : request.draft.suggested_tasks) {
    if (!s.include) continue;
    std::string title(trim_unicode(s.title));
    if (title.empty()) continue;
    const bool reminder = ascii_lower(trim_unicode(s.kind)) == "reminder";
    CreateTaskRequest task = suggestion_request(s, title, reminder, entity_id);
    auto created = co_await internal_create_task(world, services, workspace_id, actor, std::move(task));
    if (!created) {
      state_log()->warn("import task creation failed entity_id={} title={} status={}", entity_id, title,
                        created.error());
      continue;
    }
    ++(reminder ? response.created_reminders : response.created_tasks);
  }

  std::string title = response.created ? fmt::format("Entity imported: {}", response.entity.name)
                                       : fmt::format("Entity filled from sources: {}", response.entity.name);
  std::string detail = request.draft.summary
                           ? leading_chars(*request.draft.summary, kFeedDetailChars)
                           : fmt::format("Imported with {} tasks and {} reminders.", response.created_tasks,
                                         response.created_reminders);
  co_await push_operator_feed_surface(world, services, OperatorFeedKind::EntitySourceImported,
                                      std::move(title), std::move(detail), entity_id, std::nullopt);

  co_return response;
}

}  // namespace qv::gateway
