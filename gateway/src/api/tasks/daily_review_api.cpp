/*
 * Builds one review per request from the shared world state and the heartbeat stores, then writes
 * it out through the field tables below. The instant and the caller's view of the entities are
 * fixed first, because the later sections filter by that view. Tasks, approvals and missions are
 * read inside their lists' read callbacks; the two heartbeat sections are awaited only after those
 * callbacks have returned. The caches made at registration are shared by the route's requests and
 * hold positions that fit one version of a list, so a position is used only inside the read that
 * supplied the version.
 */
#include "gateway/src/api/tasks/daily_review_api.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/logging.hpp"
#include "common/page_index.hpp"
#include "common/unicode.hpp"
#include "gateway/src/api/extract.hpp"
#include "gateway/src/api/tasks/daily_review_index.hpp"
#include "gateway/src/api/workspace_context.hpp"
#include "gateway/src/heartbeat/accountability.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::api {
namespace {

// A task cut down to what the review shows. Instants are already text here, so comparisons have to
// be done on the Task or the index before this is made.
struct TaskLite {
  std::string id;
  std::string title;
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::optional<std::string> mission_id;
  std::optional<std::string> priority;
  std::optional<std::string> due_at;
  TaskStatus status = TaskStatus::Backlog;
  // Set only when the task is overdue at the review's instant; whole hours, so 0 means late by
  // less than one hour.
  std::optional<int64_t> overdue_hours;
};

struct PendingApprovalLite {
  std::string id;
  std::string entity_id;
  std::string title;
  std::string created_at;
};

struct MissionAwaitingInputLite {
  std::string id;
  std::string title;
  std::string entity_id;
};

struct HeartbeatHighlight {
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::string summary;
  std::string fired_at;
};

struct UpcomingHeartbeatLite {
  std::string id;
  std::string name;
  std::optional<std::string> target_id;
  std::optional<std::string> target_name;
  std::optional<std::string> next_fire_at;
};

struct DailyReviewResponse {
  std::string generated_at;
  std::vector<TaskLite> overdue;
  std::vector<TaskLite> due_today;
  std::vector<PendingApprovalLite> pending_approvals;
  std::vector<MissionAwaitingInputLite> missions_awaiting_input;
  std::vector<HeartbeatHighlight> heartbeat_highlights;
  std::vector<UpcomingHeartbeatLite> upcoming_heartbeats;
  accountability::StreakSummary streak;
  // Holds full copies of entries that also stand in `overdue` or `due_today`, so a reader of the
  // answer need not join the lists by id.
  std::vector<TaskLite> suggested_focus;
};

}  // namespace
}  // namespace qv::gateway::api

// The field tables specialise a template of qv::json, which cannot be done from inside
// qv::gateway::api; hence the namespace is closed above and opened again below. They have to be
// declared before json_ok uses them. Optional members are listed as nullable and the others as
// required, and the quoted names are what clients read, so renaming a member leaves the answer
// alone while renaming a string changes it.
template <>
struct qv::json::RecordFields<qv::gateway::api::TaskLite> {
  using T = qv::gateway::api::TaskLite;
  static constexpr std::string_view name = "TaskLite";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("title", &T::title), nullable("entityId", &T::entity_id),
      nullable("entityName", &T::entity_name), nullable("missionId", &T::mission_id),
      nullable("priority", &T::priority), nullable("dueAt", &T::due_at), required("status", &T::status),
      nullable("overdueHours", &T::overdue_hours));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::PendingApprovalLite> {
  using T = qv::gateway::api::PendingApprovalLite;
  static constexpr std::string_view name = "PendingApprovalLite";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("entityId", &T::entity_id),
                      required("title", &T::title), required("createdAt", &T::created_at));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::MissionAwaitingInputLite> {
  using T = qv::gateway::api::MissionAwaitingInputLite;
  static constexpr std::string_view name = "MissionAwaitingInputLite";
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("title", &T::title),
                                                 required("entityId", &T::entity_id));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::HeartbeatHighlight> {
  using T = qv::gateway::api::HeartbeatHighlight;
  static constexpr std::string_view name = "HeartbeatHighlight";
  static constexpr auto fields =
      std::make_tuple(nullable("entityId", &T::entity_id), nullable("entityName", &T::entity_name),
                      required("summary", &T::summary), required("firedAt", &T::fired_at));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::UpcomingHeartbeatLite> {
  using T = qv::gateway::api::UpcomingHeartbeatLite;
  static constexpr std::string_view name = "UpcomingHeartbeatLite";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), nullable("targetId", &T::target_id),
                      nullable("targetName", &T::target_name), nullable("nextFireAt", &T::next_fire_at));
};

template <>
struct qv::json::RecordFields<qv::gateway::api::DailyReviewResponse> {
  using T = qv::gateway::api::DailyReviewResponse;
  static constexpr std::string_view name = "DailyReviewResponse";
  static constexpr auto fields = std::make_tuple(
      required("generatedAt", &T::generated_at), required("overdue", &T::overdue),
      required("dueToday", &T::due_today), required("pendingApprovals", &T::pending_approvals),
      required("missionsAwaitingInput", &T::missions_awaiting_input),
      required("heartbeatHighlights", &T::heartbeat_highlights),
      required("upcomingHeartbeats", &T::upcoming_heartbeats), required("streak", &T::streak),
      required("suggestedFocus", &T::suggested_focus));
};

namespace qv::gateway::api {
namespace {

using boost::asio::awaitable;
using EntityNames = std::unordered_map<std::string, std::string>;

// Results are fetched before they are filtered by entity and age, so this bounds the work: at most
// 50 are looked at to find 3, and fewer than 3 come out when the 50 hold no more that fit.
constexpr std::size_t kHighlightScan = 50;
constexpr std::size_t kHighlightCount = 3;
constexpr std::size_t kUpcomingCount = 12;
constexpr std::size_t kFocusCount = 3;
constexpr auto kHighlightWindow = std::chrono::hours(24);
constexpr auto kUpcomingWindow = std::chrono::hours(24 * 7);

// Empty both for a missing id and for an id not in the map. The map holds visible entities only,
// so the name of a hidden one cannot get out through here.
std::optional<std::string> name_of(const EntityNames& names, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto it = names.find(*id);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

TaskLite task_lite(const Task& task, const EntityNames& names, Timestamp now) {
  TaskLite lite;
  lite.id = task.id;
  lite.title = task.title;
  lite.entity_id = task.entity_id;
  lite.entity_name = name_of(names, task.entity_id);
  lite.mission_id = task.mission_id;
  lite.priority = task.priority;
  lite.status = task.status;
  const auto due = task_due_at(task);
  if (due) lite.due_at = format_rfc3339(*due);
  if (due && task_is_overdue(task, now)) {
    // Division drops the started hour: 5400 seconds late gives 1, 3599 gives 0. The clamp keeps
    // the figure from going below zero.
    lite.overdue_hours = std::max<int64_t>(0, whole_seconds_between(*due, now) / 3600);
  }
  return lite;
}

// The review's task sections, read from the index under the task list's lock: only the tasks they
// list are looked at, and only their summaries leave the lock.
void task_sections(const std::vector<Task>& tasks, const DailyReviewIndex& index, const VisibleIds& visible,
                   const WorkspaceCtx& ctx, const EntityNames& names, Timestamp now,
                   DailyReviewResponse& review) {
  const int64_t today = accountability::local_day(now);
  const DailyReviewIndex::Scope scope = index.scope(visible, ctx.workspace_id);
  const std::vector<uint32_t> overdue = index.overdue(scope, now);
  const std::vector<uint32_t> due_today = index.due_today(scope, now, today);
  // Taken with the same scope and the same local day as the two lists, so the figures cover the
  // tasks this caller may see.
  review.streak = index.streak(scope, today);
  review.overdue.reserve(overdue.size());
  for (uint32_t p : overdue) review.overdue.push_back(task_lite(tasks[p], names, now));
  review.due_today.reserve(due_today.size());
  for (uint32_t p : due_today) review.due_today.push_back(task_lite(tasks[p], names, now));
  // As accountability::select_focus picks: the overdue ones earliest due first, then those due today
  // by priority rank, ties by due instant and then list order (the order `due_today` is already in).
  for (size_t i = 0; i < overdue.size() && review.suggested_focus.size() < kFocusCount; ++i) {
    // `overdue` and `review.overdue` run in step, so index i names the same task in both and the
    // summary is copied instead of being made twice.
    review.suggested_focus.push_back(review.overdue[i]);
  }
  // With three overdue tasks the focus is full, and the ranking of today's tasks is skipped.
  if (review.suggested_focus.size() >= kFocusCount) return;
  std::vector<std::pair<uint8_t, size_t>> ranked;  // (rank, place in dueToday)
  ranked.reserve(due_today.size());
  for (size_t i = 0; i < due_today.size(); ++i) {
    // The rank is read from the task itself while the list's lock is held; the second value is the
    // place in `due_today`, not a list position, so it can index `review.due_today` below.
    ranked.emplace_back(accountability::priority_rank(tasks[due_today[i]].priority), i);
  }
  // The sort must be stable, since `due_today` arrives by due instant and ties have to stay that
  // way. With one overdue task and today's ranks 2, 0, 1, 0, the focus is the overdue one, then
  // places 1 and 3.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, i] : ranked) {
    if (review.suggested_focus.size() >= kFocusCount) break;
    review.suggested_focus.push_back(review.due_today[i]);
  }
}

awaitable<std::vector<HeartbeatHighlight>> heartbeat_highlights(const ServerState& state,
                                                                const VisibleIds& visible,
                                                                const EntityNames& names, Timestamp now) {
  std::vector<HeartbeatHighlight> out;
  // A gateway without this store still answers; the section is just empty.
  if (!state.heartbeat_results_store) co_return out;
  auto recent = co_await state.heartbeat_results_store->list_recent(kHighlightScan);
  if (!recent) {
    control_api_log()->warn("daily review: heartbeat highlights unavailable error={}",
                            recent.error().joined());
    co_return out;
  }
  const Timestamp since = now - kHighlightWindow;
  for (const auto& result : *recent) {
    if (out.size() >= kHighlightCount) break;
    // Results come from the store for all entities, so visibility is checked here; one without an
    // entity is left out because there is nothing to check it against.
    if (!result.entity_id || !visible.contains(*result.entity_id)) continue;
    const auto fired = parse_rfc3339(result.fired_at);
    // Skips instead of stopping, so a result with an unreadable or older time does not hide a
    // later one that fits. One fired exactly 24 hours ago still counts.
    if (!fired || *fired < since) continue;
    out.push_back({result.entity_id, name_of(names, result.entity_id), result.summary, result.fired_at});
  }
  co_return out;
}

awaitable<std::vector<UpcomingHeartbeatLite>> upcoming_heartbeats(const ServerState& state,
                                                                  const WorkspaceCtx& ctx,
                                                                  const VisibleIds& visible,
                                                                  const EntityNames& names, Timestamp now) {
  std::vector<UpcomingHeartbeatLite> out;
  const auto& beat_store = services_or_none(state.world_services).heartbeats;
  if (!beat_store) co_return out;
  const Timestamp until = now + kUpcomingWindow;
  // The store keeps the briefs, so a request walks small records and stops at the twelfth kept.
  BriefFilter keep = [&](const HeartbeatBrief& beat) {
    // The store's beats are not limited to one workspace, so the filter does that itself, before
    // the costlier look-up and date parsing.
    if (!beat.enabled || beat.workspace_id != ctx.workspace_id) return false;
    // A beat without a target passes; one aimed at an entity the caller cannot see is dropped,
    // which also keeps its id out of the answer.
    if (beat.target_id && !visible.contains(*beat.target_id)) return false;
    const auto next = beat.next_fire_at ? parse_rfc3339(*beat.next_fire_at) : std::nullopt;
    // Only the far end is bounded: a beat whose next firing already lies before now is kept, and
    // one with no readable next firing is not.
    return next && *next <= until;
  };
  // The filter refers to `ctx`, `visible` and `until` instead of copying them; they stay valid
  // because this coroutine remains suspended until the store has answered.
  auto beats = co_await beat_store->list_briefs(std::move(keep), kUpcomingCount);
  if (!beats) co_return out;
  out.reserve(beats->size());
  for (auto& beat : *beats) {
    // Looked up before the push below, which moves `target_id` out of the brief.
    std::optional<std::string> target_name = name_of(names, beat.target_id);
    out.push_back({std::move(beat.id), std::move(beat.name), std::move(beat.target_id),
                   std::move(target_name), std::move(beat.next_fire_at)});
  }
  co_return out;
}

// A detail of blanks alone counts as none: "  Send it " gives "Send it", while "   " falls back to
// the action.
std::string approval_title(const ApprovalRequest& approval) {
  if (approval.detail) {
    const auto trimmed = qv::trim_unicode(*approval.detail);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return approval.action;
}

// The positions, in list order, of the few records of a long list that a review names (approvals
// still pending, missions waiting on the user), kept for the list's version: the list is walked once
// after each change of it instead of once per review.
using Positions = std::vector<uint32_t>;

// Positions come out ascending, so sections built from them keep the list's order. They mean
// something only for the very state of the list that was walked.
template <class T, class Wanted>
Positions positions_where(const std::vector<T>& list, Wanted&& wanted) {
  Positions out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (wanted(list[i])) out.push_back(static_cast<uint32_t>(i));
  }
  return out;
}

// The entities a caller may see and their names, kept for the entity list's version: a review
// otherwise copied every visible entity's id and name for each request. A few callers' views are
// kept at once (a team's members, each in a workspace); past that the oldest are let go together.
struct CallerView {
  VisibleIds visible;
  EntityNames names;
};

// One view per workspace and actor, all belonging to a single version of the entity list. The
// mutex is taken inside the entity list's read, so the version compared and the entities copied
// belong together.
class CallerViews {
 public:
  std::shared_ptr<const CallerView> get(const ControlState& world, const WorkspaceCtx& ctx) {
    return world.entities.read_versioned(
        [&](const std::vector<Entity>& entities,
            unsigned long long version) -> std::shared_ptr<const CallerView> {
          std::string key = ctx.workspace_id;
          // The separator keeps pairs apart that would otherwise join to the same text, such as
          // "ab" with "c" and "a" with "bc".
          key += '\0';
          key += ctx.actor;
          std::lock_guard lock(mutex_);
          // Clearing comes before the look-up, so a view of an older version cannot be returned
          // and the map does not grow beyond 64. Requests still working with a dropped view hold
          // their own share of it.
          if (version != version_ || views_.size() >= kKept) {
            views_.clear();
            version_ = version;
          }
          auto& view = views_[key];
          // A null slot is one the look-up has just created; it is filled under the same lock, so
          // two requests for the same caller do not both build it.
          if (!view) {
            auto made = std::make_shared<CallerView>();
            made->visible = entity_ids_for_workspace(entities, ctx.workspace_id, ctx.actor);
            for (const auto& e : entities) {
              if (made->visible.contains(e.id)) made->names.emplace(e.id, e.name);
            }
            view = std::move(made);
          }
          return view;
        });
  }

 private:
  static constexpr size_t kKept = 64;
  std::mutex mutex_;
  unsigned long long version_ = 0;
  std::unordered_map<std::string, std::shared_ptr<const CallerView>> views_;
};

// Shared by concurrent requests without a lock of its own; each member has to look after its own
// synchronisation.
struct ReviewCaches {
  CallerViews callers;
  DailyReviewIndexCache tasks;
  VersionedIndex<Positions> pending_approvals;
  VersionedIndex<Positions> awaiting_missions;
};

awaitable<Response> get_daily_review(const ServerState& state, ReviewCaches& caches, const Clock& clock,
                                     const WorkspaceCtx& ctx) {
  if (!state.control_state) co_return error_response(503, "The world state is not loaded yet");
  const ControlState& world = *state.control_state;
  const Timestamp now = clock.now();

  // The shared pointer must stay in this frame: `visible` and `names` refer into the view and are
  // used after the awaits below, when the cache may already have let it go.
  const std::shared_ptr<const CallerView> view = caches.callers.get(world, ctx);
  const VisibleIds& visible = view->visible;
  const EntityNames& names = view->names;

  DailyReviewResponse review;
  world.tasks.read_journaled(
      [&](const std::vector<Task>& tasks, unsigned long long version, const ListJournal& journal) {
        const std::shared_ptr<const DailyReviewIndex> index = caches.tasks.get(tasks, version, journal);
        task_sections(tasks, *index, visible, ctx, names, now, review);
      });
  world.approvals.read_versioned(
      [&](const std::vector<ApprovalRequest>& approvals, unsigned long long version) {
        // The previous positions are ignored and the list is walked anew, since a changed status
        // may sit anywhere in it.
        const auto pending = caches.pending_approvals.get(version, [&](const Positions*) {
          return positions_where(
              approvals, [](const ApprovalRequest& a) { return a.status == ApprovalStatus::Pending; });
        });
        for (uint32_t p : *pending) {
          const ApprovalRequest& a = approvals[p];
          // Visibility is checked per request and not in the cached positions, so one walk of the
          // list serves callers with different views.
          if (!visible.contains(a.entityId)) continue;
          review.pending_approvals.push_back({a.id, a.entityId, approval_title(a), a.createdAt});
        }
      });
  world.missions.read_versioned([&](const std::vector<Mission>& missions, unsigned long long version) {
    const auto awaiting = caches.awaiting_missions.get(version, [&](const Positions*) {
      return positions_where(missions,
                             [](const Mission& m) { return m.status == MissionStatus::UserInputNeeded; });
    });
    for (uint32_t p : *awaiting) {
      const Mission& m = missions[p];
      if (!visible.contains(m.entity_id)) continue;
      review.missions_awaiting_input.push_back({m.id, m.title, m.entity_id});
    }
  });

  // Awaited with no list read in progress, so a slow store does not hold up writers of the world.
  // Everything needed from the lists has been copied into `review` by now.
  review.heartbeat_highlights = co_await heartbeat_highlights(state, visible, names, now);
  review.upcoming_heartbeats = co_await upcoming_heartbeats(state, ctx, visible, names, now);

  review.generated_at = format_rfc3339(now);
  co_return json_ok(review);
}

}  // namespace

void register_daily_review_routes(ApiRouter& api, const ServerState& state, std::shared_ptr<Clock> clock) {
  // One set of caches per registration, owned by the handler. The coroutine receives references to
  // the captured values, so the handler has to outlive the requests it has started.
  auto caches = std::make_shared<ReviewCaches>();
  WorkspaceHandler review = [state, caches, clock = std::move(clock)](Request&, const WorkspaceCtx& ctx) {
    return get_daily_review(state, *caches, *clock, ctx);
  };
  api.get("/api/daily-review", Access::SignedIn, std::move(review));
}

}  // namespace qv::gateway::api
