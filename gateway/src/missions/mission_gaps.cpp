/*
 * Reviews the missions under way in one pass: it announces overdue reviews, reports missions that
 * have no open task, and may queue one follow-up task for such a mission. The pass works on copies
 * of missions, tasks and feed taken at its start, while its changes go to the live world. Three
 * maps of mission id to time, kept by the caller between passes, limit how often each kind of
 * announcement or task is repeated. The checks run from cheap to costly in consequence: review,
 * gap report, reasons to hold back, then the new task and a test of whether a director could run
 * it.
 */
#include "gateway/src/missions/mission_gaps.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "gateway/src/missions/director_rules.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;

const std::shared_ptr<spdlog::logger>& gaps_log() {
  static const auto log = qv::logger("quorvessan_world::orchestrator");
  return log;
}

// 90,000 seconds are 25 hours, so an event from 24.5 hours ago still counts in
// recent_activity_24h.
constexpr int64_t kRecentActivityWindowSecs = 90'000;
constexpr size_t kTitleSuffixChars = 96;
constexpr uint64_t kShortMemoryLines = 5;

const char* bool_text(bool b) {
  return b ? "true" : "false";
}

// A mission without an entry is outside the window, and so is one whose entry is exactly length
// old.
bool within(const std::map<std::string, Timestamp>& window, const std::string& id, Timestamp now,
            seconds length) {
  auto it = window.find(id);
  return it != window.end() && now - it->second < length;
}

bool is_progress(OperatorFeedKind kind) {
  return kind == OperatorFeedKind::TaskCreated || kind == OperatorFeedKind::TaskCompleted ||
         kind == OperatorFeedKind::MissionRecommendationAccepted;
}

// An unknown entity is treated like one without runtime settings.
AutomationMode automation_mode_of(ControlState& world, const std::string& entity_id) {
  return world.entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities) {
      if (e.id != entity_id) continue;
      return e.entity_runtime ? e.entity_runtime->automation_mode : kAutomationWithoutSettings;
    }
    return kAutomationWithoutSettings;
  });
}

// The two pointers refer into the vector given to count_tasks, so that vector must stay alive and
// unchanged while they are used. "Last" means last in list order, not latest by time.
struct MissionTasks {
  uint64_t total = 0;
  uint64_t blocked = 0;
  uint64_t completed = 0;
  bool has_open = false;
  bool has_open_next_step = false;
  const Task* last_completed = nullptr;
  const Task* last_failed = nullptr;
};

// Failed tasks are what the rest of the pass calls blocked. A task that is neither open, completed
// nor failed counts only in the total, so the parts may add up to less than it.
MissionTasks count_tasks(const std::vector<Task>& tasks, const std::string& mission_id) {
  MissionTasks m;
  for (const auto& t : tasks) {
    if (!t.mission_id || *t.mission_id != mission_id) continue;
    ++m.total;
    if (t.status == TaskStatus::Failed) {
      ++m.blocked;
      m.last_failed = &t;
    } else if (t.status == TaskStatus::Completed) {
      ++m.completed;
      m.last_completed = &t;
    }
    if (is_open(t.status)) {
      m.has_open = true;
      if (t.task_kind && *t.task_kind == "mission-next-step") m.has_open_next_step = true;
    }
  }
  return m;
}

struct FollowUp {
  std::string title;
  std::string kind;
  std::string rationale;
};

// The order of the tests matters: a mission waiting for the user gets that follow-up whatever its
// tasks look like. The last return reads last_failed without a test, which holds because blocked
// is above zero there and count_tasks sets both together.
FollowUp follow_up_for(const Mission& mission, const MissionTasks& m) {
  if (mission.status == MissionStatus::UserInputNeeded) {
    return {"Resolve user-input dependency: " + mission.title, "mission-user-input-next-step",
            "Mission explicitly needs user input. Capture decision and unblock execution."};
  }
  if (m.total == 0) {
    return {"Bootstrap mission execution slice: " + mission.title, "mission-bootstrap-next-step",
            "Mission has no linked tasks; create first concrete execution slice."};
  }
  if (m.blocked == 0) {
    std::string after;
    if (m.last_completed)
      after = " (after: " + trimmed_for_task_title(m.last_completed->title, kTitleSuffixChars) + ")";
    return {"Define next implementation step: " + mission.title + after, "mission-next-step",
            "Mission has no active executable task; queue the next highest-value step."};
  }
  return {"Unblock mission dependency: " + mission.title +
              " (focus: " + trimmed_for_task_title(m.last_failed->title, kTitleSuffixChars) + ")",
          "mission-unblock-next-step", "Mission has blocked tasks and no executable next step."};
}

// outcome and branch are not copied and are read after the suspension, so the call has to be
// awaited while the caller's strings still exist.
asio::awaitable<void> suppress(ControlState& world, const WorldServices& services, const Mission& mission,
                               std::string detail, std::string_view outcome, const std::string& branch,
                               const Clock& clock) {
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionFollowupSuppressed, mission,
                             std::move(detail), clock);
  increment_recommendation_metric(world, outcome, branch, std::nullopt);
}

}  // namespace

// The latest progress event is found by comparing times, so the order of the feed does not matter.
// Events with an unreadable timestamp are skipped. Any kind of event counts as recent activity,
// but only the kinds in is_progress reset the inactivity, which is rounded down to whole hours
// (7,199 seconds give 1) and stays absent when there was no progress event.
MissionActivity mission_activity_snapshot(const std::vector<OperatorFeedEvent>& feed,
                                          std::string_view mission_id, Timestamp now) {
  MissionActivity a;
  for (const auto& e : feed) {
    if (!e.missionId || *e.missionId != mission_id) continue;
    auto at = parse_rfc3339(e.timestamp);
    if (!at) continue;
    if (whole_seconds_between(*at, now) < kRecentActivityWindowSecs) ++a.recent_activity_24h;
    if (is_progress(e.kind) && (!a.last_progress || *at > *a.last_progress)) a.last_progress = *at;
  }
  if (a.last_progress) a.inactivity_hours = whole_seconds_between(*a.last_progress, now) / 3600;
  return a;
}

std::string trimmed_for_task_title(std::string_view text, size_t max_chars) {
  const std::string_view trimmed = trim_unicode(text);
  const auto chars = utf8_chars(trimmed);
  if (chars.size() <= max_chars) return std::string(trimmed);
  // The limit is in characters and includes the dots: 100 characters under a limit of 96 become 93
  // plus "...". Cutting at the end of a whole character keeps a multi-byte one from being split.
  // With a limit of 3 or less, a longer text is reduced to the dots alone.
  const size_t keep = max_chars < 3 ? 0 : max_chars - 3;
  const size_t bytes = keep == 0 ? 0 : chars[keep - 1].offset + chars[keep - 1].length;
  return std::string(trimmed.substr(0, bytes)) + "...";
}

// One open task that one director may run is enough for no reason at all. Otherwise the distinct
// reasons of all the pairs are joined: a director with its heartbeat off and another without
// agents give "director_has_no_agents,director_heartbeat_disabled".
std::optional<std::string> mission_autorun_block_reason(const config::AppConfig& config,
                                                        const ControlState& world, const Mission& mission,
                                                        const std::vector<Task>& tasks) {
  std::vector<const Task*> open;
  for (const auto& t : tasks) {
    if (t.mission_id && *t.mission_id == mission.id && is_open(t.status)) open.push_back(&t);
  }
  if (open.empty()) return std::string("no_open_mission_tasks");

  const std::optional<Entity> entity = world.entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities)
      if (e.id == mission.entity_id) return std::optional<Entity>(e);
    return std::optional<Entity>();
  });
  const auto directors = world.director_states.copy();
  const auto agents = world.agents.copy();

  std::set<std::string> reasons;  // ascending byte order, distinct
  for (const Task* task : open) {
    if (directors.empty()) {
      reasons.insert("no_directors_configured");
      continue;
    }
    for (const auto& director : directors) {
      auto reason = director_can_run_task(director, agents, *task, entity ? &*entity : nullptr, config);
      if (!reason) return std::nullopt;
      reasons.emplace(*reason);
    }
  }
  std::string joined;
  for (const auto& r : reasons) {
    if (!joined.empty()) joined += ',';
    joined += r;
  }
  return joined;
}

asio::awaitable<void> report_mission_gaps(ControlState& world, const WorldServices& services,
                                          const config::AppConfig& config, Timestamp now,
                                          MissionGapWindows& windows, memory::MemoryStore* memory) {
  // Only the missions under way matter here, and of the tasks only theirs: a home keeps every
  // mission and task it ever had, and most passes find nothing to review at all.
  std::unordered_set<std::string> live;
  const auto missions = world.missions.read([&](const std::vector<Mission>& all) {
    std::vector<Mission> out;
    for (const auto& m : all) {
      if (m.status != MissionStatus::Active && m.status != MissionStatus::UserInputNeeded) continue;
      // Loop missions are noted as live but not reviewed here, so the clean-up at the end keeps
      // any entries they have in the windows.
      live.insert(m.id);
      if (!m.loop_config) out.push_back(m);
    }
    return out;
  });
  std::unordered_map<std::string, std::vector<Task>> tasks;
  std::vector<OperatorFeedEvent> feed;
  if (!missions.empty()) {
    std::unordered_set<std::string> reviewed;
    for (const auto& m : missions) reviewed.insert(m.id);
    tasks = tasks_of_missions(world, reviewed);
    // The feed is copied so that the read guard ends with this block, before the loop below
    // appends events. Events pushed during this pass are therefore not part of the activity it
    // measures.
    auto locked = co_await world.operator_feed.read();
    feed = *locked;
  }
  const std::vector<Task> no_tasks;
  // Fixed at the pass's own time, so the events and the windows work from the same now however
  // long the awaits take.
  const ManualClock clock(now);
  const std::string now_text = format_rfc3339(now);
  const bool proposal_enabled = config.followup_task_proposal_enabled;
  const bool auto_create_enabled = config.followup_auto_create_enabled;

  for (const auto& mission : missions) {
    // Read for the debug line alone: no decision below depends on it, and a failed read is passed
    // over.
    if (memory) {
      auto lines = co_await memory->list_recent_memories(
          fmt::format("entity_mem:{}:short", mission.entity_id), kShortMemoryLines);
      if (lines && !lines->empty()) {
        gaps_log()->debug(
            "orchestrator: entity short memory before mission review entity_id={} memory_snippets={}",
            mission.entity_id, lines->size());
      }
    }

    // Review due.
    const uint32_t cadence = mission.review_cadence_hours.value_or(config.default_review_cadence_hours);
    // A cadence of 0 is tested as 1 hour, though the event still shows 0. A mission never
    // reviewed, or with an unreadable review time, is due.
    const int64_t cadence_for_test = std::max<int64_t>(cadence, 1);
    bool review_due = true;
    if (mission.last_reviewed_at) {
      if (auto reviewed = parse_rfc3339(*mission.last_reviewed_at)) {
        const int64_t hours = whole_seconds_between(*reviewed, now) / 3600;
        if (hours < cadence_for_test) review_due = false;
      }
    }
    // Nothing in this pass sets last_reviewed_at, so without the window a due mission would be
    // announced on every pass.
    if (review_due && !within(windows.review_due, mission.id, now, kReviewDueWindow)) {
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionReviewDue, mission,
                                 fmt::format("reason=review_due cadence_hours={} policy_followup_enabled={}",
                                             cadence, bool_text(proposal_enabled)),
                                 clock);
      windows.review_due[mission.id] = now;
    }

    // With proposals off, the review notice above is all a mission gets.
    if (!proposal_enabled) continue;
    if (within(windows.reported, mission.id, now, kGapReportWindow)) continue;

    const auto own = tasks.find(mission.id);
    const MissionTasks m = count_tasks(own == tasks.end() ? no_tasks : own->second, mission.id);
    // Leaves without touching the windows, so the gap can be reported on the first pass after the
    // last open task ends, unless an earlier report is still within its window.
    if (m.has_open) continue;

    const MissionActivity activity = mission_activity_snapshot(feed, mission.id, now);
    // A mission without tasks, or without any progress event in the feed, is not called inactive,
    // however old it is.
    const bool inactive =
        m.total > 0 && activity.inactivity_hours && *activity.inactivity_hours >= kInactiveHours;
    std::string branch;
    // Waiting for the user outranks failed tasks: with 3 completed and 1 failed task the branch is
    // "unblock", but once the mission is inactive it is "user_input".
    if (mission.status == MissionStatus::UserInputNeeded || inactive) {
      branch = "user_input";
    } else if (m.blocked > 0) {
      branch = "unblock";
    } else if (m.total > 0) {
      branch = "next_phase";
    } else {
      branch = "bootstrap";
    }

    gaps_log()->info(
        "orchestrator: active mission has no next executable task (report-only) mission_id={} entity_id={} "
        "mission_title={} task_count={} blocked_tasks={} completed_tasks={}",
        mission.id, mission.entity_id, mission.title, m.total, m.blocked, m.completed);
    // The event kind follows the failed count, not the branch, so an inactive mission without
    // failures is still reported as missing its next task. An inactivity of -1 means that no
    // progress event was found.
    co_await push_mission_feed(
        world, services,
        m.blocked > 0 ? OperatorFeedKind::MissionStalled : OperatorFeedKind::MissionMissingNextTask, mission,
        fmt::format("reason=no_next_executable_task total={} blocked={} completed={} has_next_task=false "
                    "cadence_hours={} branch={} policy_proposal_enabled={} policy_auto_create={} "
                    "recent_activity_24h={} inactivity_hours={}",
                    m.total, m.blocked, m.completed, cadence, branch, bool_text(proposal_enabled),
                    bool_text(auto_create_enabled), activity.recent_activity_24h,
                    activity.inactivity_hours.value_or(-1)),
        clock);

    // A mission already waiting for input is not asked again. The change goes to the world's
    // record; the local copy keeps its old status, and the follow-up below is chosen from that
    // copy.
    if (inactive && mission.status != MissionStatus::UserInputNeeded) {
      // Shown to others once its row answers; the mission has gone quiet whatever that answer is
      // (keep_held_mission).
      auto asked = change_held_mission(world, mission.id, [&](Mission& live_mission) {
        live_mission.status = MissionStatus::UserInputNeeded;
        live_mission.updated_at = now_text;
        return true;
      });
      if (asked) co_await keep_held_mission(world, services, *asked);
      co_await push_mission_feed(world, services, OperatorFeedKind::MissionUserInputNeeded, mission,
                                 fmt::format("reason=inactive_no_progress inactivity_hours={} "
                                             "action=mark_user_input_needed",
                                             *activity.inactivity_hours),
                                 clock);
    }

    increment_recommendation_metric(world, "emitted", branch, std::nullopt);
    // Set before the checks that may hold the follow-up back, so a mission held back is not
    // weighed again, nor its suppression announced again, until the report window has passed.
    windows.reported[mission.id] = now;

    // From here on, each way out leaves a feed event and a metric telling why no task was made,
    // and the first reason that applies is the one given.
    if (!auto_create_enabled) {
      co_await suppress(world, services, mission,
                        fmt::format("reason=recommend_only_mode decision=skip_auto_create branch={}", branch),
                        "suppressed_duplicate", branch, clock);
      continue;
    }
    if (within(windows.auto_created, mission.id, now, kAutoCreateWindow)) {
      co_await suppress(world, services, mission,
                        fmt::format("reason=autocreate_cooldown decision=skip_auto_create branch={}", branch),
                        "suppressed_duplicate", branch, clock);
      continue;
    }
    if (m.has_open_next_step) {
      co_await suppress(
          world, services, mission,
          fmt::format("reason=duplicate_open_next_step decision=skip_auto_create branch={}", branch),
          "suppressed_duplicate", branch, clock);
      continue;
    }
    // Without the test for a total above zero, a mission with no tasks would match as 0 == 0 and
    // never get its bootstrap task.
    if (m.total > 0 && m.total == m.completed && m.blocked == 0) {
      co_await suppress(
          world, services, mission,
          fmt::format("reason=all_tasks_completed decision=skip_low_value_followup branch={}", branch),
          "suppressed_complete", branch, clock);
      continue;
    }
    // Doubling avoids the rounding of a division: of 5 tasks with none open or failed, 2 completed
    // stop here (4 < 5) and 3 go on (6 >= 5).
    if (branch == "next_phase" && m.completed * 2 < m.total) {
      co_await suppress(
          world, services, mission,
          "reason=insufficient_progress_for_next_phase decision=skip_low_signal branch=next_phase",
          "suppressed_complete", branch, clock);
      continue;
    }
    const AutomationMode mode = automation_mode_of(world, mission.entity_id);
    if (mode == AutomationMode::Manual) {
      co_await suppress(world, services, mission, "reason=entity_manual_automation decision=skip_auto_create",
                        "suppressed_complete", branch, clock);
      continue;
    }

    const FollowUp follow = follow_up_for(mission, m);
    Task task;
    task.id = new_uuid();
    task.title = follow.title;
    task.dept = "General";
    task.tries = "0";
    task.created_at = now_text;
    task.entity_id = mission.entity_id;
    task.mission_id = mission.id;
    task.priority = mission.priority;
    // In Suggest mode the task is still created and queued, but director_can_run_task turns it
    // down while this flag is set.
    task.requires_human_approval = mode == AutomationMode::Suggest;
    task.status = TaskStatus::Queued;
    task.progress = 0;
    task.task_kind = follow.kind;
    task.result = fmt::format(
        "source=mission_review_loop\nreason=auto_followup\ntask_kind={}\nrationale={}\nobserved_total={}\n"
        "observed_blocked={}\nobserved_completed={}",
        follow.kind, follow.rationale, m.total, m.blocked, m.completed);
    // Shown to others once its row answers; it stands, its row refused or not (keep_new_tasks).
    std::vector<HeldMaking<Task>> making;
    // The append and the hold share one write, so no reader comes between them and meets the task
    // before it is marked as pending.
    world.tasks.write_noted([&](std::vector<Task>& list, ListEdits&) {
      list.push_back(task);
      making.push_back(hold_making(world.pending_tasks, task));
    });
    co_await keep_new_tasks(world, services, making);
    co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, task,
                                "source=mission_review_loop decision=auto_create_next_step", clock);
    increment_recommendation_metric(world, "auto_created", branch, follow.kind);
    // Matches the title that follow_up_for gives to "mission-next-step"; rewording it there
    // without changing it here would stop this metric.
    if (task.title.starts_with("Define next implementation step:")) {
      increment_mission_metric(world, "generic_candidate.emitted");
    }

    // Read again because the lists copied at the start do not hold the task just made. In Suggest
    // mode that task's approval flag is one of the reasons that can turn up here.
    const auto after = tasks_of_mission(world, mission.id);
    if (auto blockers = mission_autorun_block_reason(config, world, mission, after)) {
      co_await push_mission_feed(
          world, services, OperatorFeedKind::MissionStalled, mission,
          fmt::format("reason=autorun_blocked\naction=auto_followup_create\nblockers={}\n"
                      "created_task_id={}\ncreated_task_kind={}",
                      *blockers, task.id, task.task_kind.value_or("unknown")),
          clock);
    }
    // Set only when a task was made, so a suppressed follow-up starts no cooldown of its own.
    windows.auto_created[mission.id] = now;
  }

  // Drops the entries of missions that were not under way when the pass began, which keeps the
  // maps from growing for good. A mission that later returns starts without any cooldown.
  for (auto* window : {&windows.reported, &windows.auto_created, &windows.review_due}) {
    std::erase_if(*window, [&](const auto& entry) { return !live.count(entry.first); });
  }
}

// The windows belong to the returned function and are shared by its copies, so the cooldowns carry
// over from pass to pass, while a new reporter starts with none. The coroutine gets only a
// reference to them and a plain pointer to the memory store, so a copy of the function must stay
// alive until the pass has finished.
MissionGapReport mission_gap_reporter(std::shared_ptr<memory::MemoryStore> memory) {
  auto windows = std::make_shared<MissionGapWindows>();
  return [windows, memory](ControlState& world, const WorldServices& services,
                           const config::AppConfig& config, Timestamp now) {
    return report_mission_gaps(world, services, config, now, *windows, memory.get());
  };
}

}  // namespace qv::gateway
