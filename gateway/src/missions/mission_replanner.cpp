/*
 * Runs one beat of a mission loop as a chain of steps: read the mission's tasks, let a pure gate
 * choose between waiting, finishing, stopping and replanning, and touch the model only in the last
 * case. The model's reply becomes at most three queued tasks, which go into the world first, then
 * to their rows, the feed and the approval requests; only after that does the mission's own loop
 * state move on. Because the beat works on copies, it checks the world's mission again after the
 * model answers and changes it through a callback on the current record. A failed replan returns
 * before anything is queued or the iteration is counted.
 */
#include "gateway/src/missions/mission_replanner.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/json/record.hpp"
#include "common/logging.hpp"
#include "common/unicode.hpp"
#include "gateway/src/missions/loop_completion.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_approvals.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::replanner_detail {

// The counts of a coding-agent run's evidence that the prompt shows. Read with the same required
// fields as the engine's record, so a half-written pack shows nothing rather than made-up zeros.
struct PromptEvidence {
  bool is_git = false;
  uint32_t commits = 0;
  uint32_t files_changed = 0;
  // The prompt prints neither line count, but both keys must be present for the pack to decode.
  uint32_t insertions = 0;
  uint32_t deletions = 0;
  // Only the number of entries reaches the prompt, as the "uncommitted" count.
  std::vector<std::string> dirty_delta;
  bool dirty_content_changed = false;
};

}  // namespace qv::gateway::replanner_detail

QV_JSON_CODEC(qv::gateway::replanner_detail::PromptEvidence);

// Stands at global scope because a template of qv::json can be specialised only from a namespace
// that encloses it, which qv::gateway does not.
template <>
struct qv::json::RecordFields<qv::gateway::replanner_detail::PromptEvidence> {
  using T = qv::gateway::replanner_detail::PromptEvidence;
  static constexpr std::string_view name = "EvidencePack";
  static constexpr bool array_form = true;
  // Maps the camelCase JSON keys to the members. A pack that fails to decode makes evidence_suffix
  // return an empty string, so a renamed key here silently removes the evidence from the prompt.
  static constexpr auto fields =
      std::make_tuple(required("isGit", &T::is_git), required("commits", &T::commits),
                      required("filesChanged", &T::files_changed), required("insertions", &T::insertions),
                      required("deletions", &T::deletions), required("dirtyDelta", &T::dirty_delta),
                      required("dirtyContentChanged", &T::dirty_content_changed));
};

QV_JSON_RECORD_CODEC(qv::gateway::replanner_detail::PromptEvidence)

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using replanner_detail::PromptEvidence;

// The logger is created on the first call and kept for the life of the process; initialisation of
// a function-local static is thread-safe.
const std::shared_ptr<spdlog::logger>& replanner_log() {
  static const auto log = qv::logger("quorvessan_world::mission_replanner");
  return log;
}

constexpr size_t kPromptTaskLines = 12;
constexpr size_t kReportChars = 300;
// Must agree with the "1-3 tasks" rule in kRules: the prompt asks for the limit, and
// advance_mission_loop enforces it by dropping whatever follows the third task.
constexpr size_t kTasksPerReplan = 3;
constexpr uint32_t kReplannerMaxTokens = 1000;
constexpr float kReplannerTemperature = 0.2F;
// 86400 seconds, so a follow-up task falls due 24 hours after the beat that created it.
constexpr auto kNewTaskDue = std::chrono::seconds(86400);

// This text is one half of a contract with replan_with_llm, which reads a reply ending in "[]" as
// a met definition of done and gives anything else to parse_planned_tasks. Change the reply format
// here only together with that reading.
constexpr std::string_view kRules =
    "\nDecide what to do next.\n"
    "\n"
    "Rules:\n"
    "- If the definition of done is already satisfied by the results above, reply with exactly: []\n"
    "- Otherwise emit 1-3 tasks that close the remaining gap. Each is one specific, checkable piece of work "
    "naming the real file, artifact, or step.\n"
    "- Fix what the results say is broken before adding anything new. A task that reported \"needs review\" "
    "or "
    "produced no evidence of change is unfinished work, not a finished one.\n"
    "- Never repeat a task that already succeeded.\n"
    "- executable: true only for code or file work an unattended coding agent can finish alone inside the "
    "project "
    "directory. Everything else is false.\n"
    "- requires_approval: true for anything outward-facing \u2014 sending, publishing, paying, posting, or "
    "contacting a person.\n"
    "\n"
    "Reply with ONLY the JSON array. No prose, no markdown fences.\n"
    "[{\"title\":\"...\",\"description\":\"...\",\"executable\":true,\"requires_approval\":false}]\n";

// Counts characters rather than bytes, so the cut never splits a UTF-8 sequence. With count 2 and
// "aé€" the characters start at bytes 0, 1 and 3; the third one's offset is 3, and the first 3
// bytes, "aé", are returned.
std::string first_chars(std::string_view text, size_t count) {
  const std::vector<Utf8Char> chars = utf8_chars(text);
  if (chars.size() <= count) return std::string(text);
  return std::string(text.substr(0, chars[count].offset));
}

// Status and outcome are judged separately: a task with status Completed still counts as
// unfinished when its outcome is NeedsReview. A task that has not failed and carries no outcome
// counts as finished, which is why loop_gate deals with pending and cancelled tasks before it
// asks.
bool is_unfinished(const Task& t) {
  if (t.status == TaskStatus::Failed) return true;
  if (!t.outcome) return false;
  switch (*t.outcome) {
    case TaskOutcome::NeedsReview:
    case TaskOutcome::NeedsStrongerModel:
    case TaskOutcome::RetryableFailure:
    case TaskOutcome::Failed:
      return true;
    default:
      return false;
  }
}

// The order of the tests decides the word: a Failed task whose outcome is NeedsReview reads "needs
// review", the phrase kRules tells the model to treat as unfinished work.
std::string_view task_label(const Task& t) {
  if (t.status == TaskStatus::Completed) return "done";
  if (t.status == TaskStatus::Cancelled) return "cancelled";
  if (t.outcome == TaskOutcome::NeedsReview) return "needs review";
  if (t.status == TaskStatus::Failed) return "failed";
  return "unfinished";
}

// Tells three cases apart: no readable pack adds nothing, a pack from outside git says so, and a
// git pack gives its counts. For example, 2 commits, 5 files and one dirty entry give " [evidence:
// 2 commits, 5 files, 1 uncommitted]".
std::string evidence_suffix(const Task& t) {
  if (!t.metadata || !t.metadata->is_object()) return "";
  auto it = t.metadata->find("evidence");
  if (it == t.metadata->end()) return "";
  Result<PromptEvidence> pack = json::from_json_value<PromptEvidence>(*it);
  if (!pack) return "";
  if (!pack->is_git) return " [no git evidence]";
  return fmt::format(" [evidence: {} commits, {} files, {} uncommitted]", pack->commits, pack->files_changed,
                     pack->dirty_delta.size());
}

// Turns the loop configuration into the iteration limit; a mission without one gets 1.
uint32_t effective_cap(const Mission& m) {
  return m.loop_config ? effective_max_iterations(*m.loop_config) : 1;
}

// Builds the task in memory only; the caller adds it to the world. Every task of one replan shares
// the same iteration, source task and timestamp, since these are passed in rather than read here.
Task loop_task(const PlannedTask& p, const Mission& mission, const std::string& dept, uint32_t iteration,
               const std::optional<std::string>& source_task_id, Timestamp now) {
  Task t;
  t.id = new_uuid();
  t.title = p.title;
  t.dept = dept;
  t.status = TaskStatus::Queued;
  t.tries = "0";
  t.progress = 0;
  // An outward-facing proposal must wait for a person: the flag is what the executor and the
  // approval flow honour, the metadata alone would let it run unattended.
  t.requires_human_approval = p.requires_approval;
  t.created_at = format_rfc3339(now);
  t.due_at = format_rfc3339(now + kNewTaskDue);
  t.entity_id = mission.entity_id;
  t.mission_id = mission.id;
  t.priority = mission.priority;
  t.assigned_director_id = mission.assigned_director_id;
  t.task_kind = "mission-loop";
  // Links the follow-up to the last task of the preceding list; empty when the mission had no
  // tasks yet.
  t.source_task_id = source_task_id;
  Json meta = Json::object();
  meta["planner"] = "replanner";
  // Approval outranks the model's own claim: a proposal with executable true and requires_approval
  // true is stored with executable false.
  meta["executable"] = p.executable && !p.requires_approval;
  meta["needsApproval"] = p.requires_approval;
  meta["description"] = p.description;
  meta["iteration"] = iteration;
  t.metadata = std::move(meta);
  return t;
}

// Whether the world's copy of the mission was completed or cancelled, by any path, since the caller
// took its copy: the loop must not reopen it nor queue work for it.
bool mission_closed(const ControlState& world, const std::string& mission_id) {
  return world.missions.read([&](const std::vector<Mission>& missions) {
    for (const auto& m : missions) {
      if (m.id == mission_id)
        return m.status == MissionStatus::Completed || m.status == MissionStatus::Cancelled;
    }
    // A mission the world no longer holds is reported as not closed.
    return false;
  });
}

}  // namespace

// The checks run from strongest to weakest and the first match wins, so their order is part of the
// behaviour. Replan is reached only when the budget allows it, nothing is pending, awaiting
// approval or cancelled, and there is either unfinished work or no task at all.
LoopGate loop_gate(const Mission& mission, const std::vector<Task>& tasks) {
  if (!mission.loop_config) return {LoopGate::Kind::Stop, "mission has no loop config"};
  const MissionLoopState state = mission.loop_state.value_or(MissionLoopState{});
  // Comes before the pending check, so a spent budget stops the loop even while tasks are still
  // queued. Reaching the limit is enough: a cost of 5.00 against a budget of 5.00 stops. Without a
  // budget this check is skipped.
  if (const auto& budget = mission.loop_config->budgetUsd; budget && state.costUsd >= *budget) {
    return {LoopGate::Kind::Stop, fmt::format("budget spent: ${:.2f} of ${:.2f}", state.costUsd, *budget)};
  }
  const auto pending = [](const Task& t) {
    return t.status == TaskStatus::Backlog || t.status == TaskStatus::Queued ||
           t.status == TaskStatus::InProgress;
  };
  // A round is judged only as a whole: one failed task beside one still queued means waiting, not
  // replanning.
  if (std::any_of(tasks.begin(), tasks.end(), pending)) return {LoopGate::Kind::Wait, ""};
  // A completed task is done whatever its flag says (finished by hand before anyone decided it):
  // waiting on it would hold the loop for ever.
  if (std::any_of(tasks.begin(), tasks.end(), [](const Task& t) {
        return t.requires_human_approval && t.status != TaskStatus::Cancelled &&
               t.status != TaskStatus::Completed;
      })) {
    return {LoopGate::Kind::Wait, ""};
  }
  // Must precede the completion check. A cancelled task without an outcome does not count as
  // unfinished, so a mission with one done and one cancelled task would otherwise be called
  // complete.
  if (std::any_of(tasks.begin(), tasks.end(),
                  [](const Task& t) { return t.status == TaskStatus::Cancelled; })) {
    return {LoopGate::Kind::Stop, "some work was cancelled \u2014 the goal cannot be called met without it"};
  }
  // The emptiness test matters because none_of is true for an empty list: a mission without tasks
  // would complete before any work was planned.
  if (!tasks.empty() && std::none_of(tasks.begin(), tasks.end(), is_unfinished))
    return {LoopGate::Kind::Complete, ""};
  const uint32_t cap = effective_cap(mission);
  // The stored iteration counts replans already made. With a cap of 3, the values 0, 1 and 2
  // replan and 3 stops. Since completion was tested above, a last round that succeeded still
  // completes at the cap.
  if (state.iteration < cap) return {LoopGate::Kind::Replan, ""};
  return {LoopGate::Kind::Stop, fmt::format("reached the {}-iteration limit", cap)};
}

std::string build_replanner_prompt(const Mission& mission, std::string_view entity_name,
                                   const std::vector<Task>& tasks, uint32_t iteration,
                                   uint32_t max_iterations) {
  const std::string_view done =
      mission.loop_config ? std::string_view(mission.loop_config->definitionOfDone) : "";
  // The stored count starts at 0 while the prompt counts from 1, so iteration 0 of 3 reads
  // "iteration 1 of at most 3". The widening to 64 bits keeps the addition from wrapping at the
  // largest uint32_t.
  std::string out = fmt::format(
      "You are driving one mission for {} toward a finish line, one iteration at a time.\n\n"
      "Mission: {}\nGoal: {}\nDefinition of done: {}\nThis is iteration {} of at most {}.\n\n"
      "What the last round of work produced:\n",
      trim_unicode(entity_name), trim_unicode(mission.title), trim_unicode(mission.goal), trim_unicode(done),
      static_cast<uint64_t>(iteration) + 1, max_iterations);
  if (tasks.empty()) {
    out += "- (nothing yet \u2014 this is the first iteration)\n";
  } else {
    const size_t shown = std::min(tasks.size(), kPromptTaskLines);
    for (size_t i = 0; i < shown; ++i) {
      const Task& t = tasks[i];
      std::string_view report = t.result ? trim_unicode(*t.result) : std::string_view();
      // A missing result and one of only whitespace both end up here, so the model sees an
      // explicit phrase instead of a blank after the colon.
      if (report.empty()) report = "no report";
      out += fmt::format("- {} \u2192 {}: {}{}\n", trim_unicode(t.title), task_label(t),
                         first_chars(report, kReportChars), evidence_suffix(t));
    }
  }
  out += kRules;
  return out;
}

// Keeps two results apart that the caller treats in opposite ways: nullopt leaves the mission as
// it is for this beat, while an empty list completes it. A failure must therefore never be
// returned as an empty list.
asio::awaitable<std::optional<std::vector<PlannedTask>>> replan_with_llm(
    const ControlState& world, const config::AppConfig* config, const Mission& mission,
    std::string_view entity_name, const std::vector<Task>& tasks, const PlannerModel& model) {
  if (!mission.loop_config) co_return std::nullopt;
  const uint32_t iteration = mission.loop_state ? mission.loop_state->iteration : 0;
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::string prompt = build_replanner_prompt(mission, entity_name, tasks, iteration,
                                              effective_max_iterations(*mission.loop_config));
  PlannerAnswer answer = co_await ask_planner_model(world, config, model, std::move(prompt),
                                                    kReplannerMaxTokens, kReplannerTemperature);
  switch (answer.kind) {
    case PlannerAnswer::Kind::NoModel:
      co_return std::nullopt;
    case PlannerAnswer::Kind::TimedOut:
      replanner_log()->warn("mission replanner timed out; loop pauses this beat mission_id={}", mission.id);
      co_return std::nullopt;
    case PlannerAnswer::Kind::Failed:
      replanner_log()->warn("mission replanner LLM failed; loop pauses this beat error={} mission_id={}",
                            answer.error, mission.id);
      co_return std::nullopt;
    case PlannerAnswer::Kind::Answered:
      break;
  }
  const std::string& content = answer.content;
  const std::string_view trimmed = trim_unicode(content);
  if (trimmed.empty()) {
    replanner_log()->warn("mission replanner returned empty; loop pauses this beat mission_id={}",
                          mission.id);
    co_return std::nullopt;
  }
  // Looks at the end of the reply rather than the whole, so prose in front of the empty array is
  // tolerated. It has to come after the blank check and before parsing, where no usable task means
  // nullopt.
  if (trimmed.ends_with("[]")) co_return std::vector<PlannedTask>{};
  co_return parse_planned_tasks(content);
}

asio::awaitable<void> stop_loop_mission(ControlState& world, const WorldServices& services,
                                        const Mission& mission, std::string reason) {
  // The copy lives in the coroutine frame, so the feed entry does not depend on the caller's
  // reference after a suspension. It is taken before the change and keeps the mission as the
  // caller passed it.
  const Mission announced = mission;
  const std::string now = now_rfc3339(*system_clock());
  bool closed = false;
  // The loop has stopped, its row refused or not (keep_held_mission).
  auto stored = change_held_mission(world, announced.id, [&](Mission& m) {
    // A mission finished or cancelled meanwhile stays as it is; there is nothing to hand over.
    closed = m.status == MissionStatus::Completed || m.status == MissionStatus::Cancelled;
    if (closed) return false;
    m.status = MissionStatus::UserInputNeeded;
    m.updated_at = now;
    return true;
  });
  if (closed) co_return;
  if (stored) co_await keep_held_mission(world, services, *stored);
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionUserInputNeeded, announced,
                             "reason=loop_stopped " + reason);
}

// The shared pointers, mission and model are taken by value so that the coroutine frame owns them
// while it is suspended. Tasks are read once at the start, and both the gate and the prompt work
// from that same list.
asio::awaitable<LoopAdvance> advance_mission_loop(std::shared_ptr<ControlState> world,
                                                  std::shared_ptr<const WorldServices> services,
                                                  std::shared_ptr<const config::AppConfig> config,
                                                  Mission mission, PlannerModel model) {
  if (!mission.loop_config) co_return LoopAdvance{LoopAdvance::Kind::Idle, 0, ""};
  const WorldServices& svc = services_or_none(services);
  const std::vector<Task> tasks = tasks_of_mission(*world, mission.id);
  // A follow-up finished by any path (by hand, a chat tool, a run) has nothing left to approve.
  for (const auto& t : tasks) co_await settle_approvals_of_finished_task(*world, svc, t);

  const LoopGate gate = loop_gate(mission, tasks);
  switch (gate.kind) {
    case LoopGate::Kind::Wait:
      co_return LoopAdvance{LoopAdvance::Kind::Idle, 0, ""};
    case LoopGate::Kind::Complete:
      co_await complete_loop_mission(*world, svc, mission);
      co_return LoopAdvance{LoopAdvance::Kind::Completed, 0, ""};
    case LoopGate::Kind::Stop:
      co_await stop_loop_mission(*world, svc, mission, gate.reason);
      co_return LoopAdvance{LoopAdvance::Kind::Stopped, 0, gate.reason};
    case LoopGate::Kind::Replan:
      break;
  }

  const MissionEntityContext naming = mission_entity_context(*world, mission);
  std::optional<std::vector<PlannedTask>> plan =
      co_await replan_with_llm(*world, config.get(), mission, naming.name, tasks, model);
  // Nothing has been written to the mission yet, so a failed model call does not use up an
  // iteration.
  if (!plan) co_return LoopAdvance{LoopAdvance::Kind::ReplanFailed, 0, ""};
  // The model may take minutes; a mission cancelled or completed meanwhile gets no new work.
  if (mission_closed(*world, mission.id)) co_return LoopAdvance{LoopAdvance::Kind::Idle, 0, ""};
  if (plan->empty()) {
    co_await complete_loop_mission(*world, svc, mission);
    co_return LoopAdvance{LoopAdvance::Kind::Completed, 0, ""};
  }

  // Numbers the round being queued: 1 for a mission without loop state, 3 when the stored
  // iteration is 2. The same number goes into the tasks' metadata, the feed and, at the end, the
  // loop state.
  const uint32_t iteration = mission.loop_state ? mission.loop_state->iteration + 1 : 1;
  const Timestamp now = system_clock()->now();
  const std::string now_text = format_rfc3339(now);
  const std::optional<std::string> source_task_id =
      tasks.empty() ? std::nullopt : std::optional<std::string>(tasks.back().id);

  std::vector<Task> created;
  // Extra proposals are dropped from the end: a reply with five tasks queues the first three. The
  // plan is not empty here, so at least one task is created.
  for (size_t i = 0; i < plan->size() && i < kTasksPerReplan; ++i) {
    created.push_back(loop_task((*plan)[i], mission, naming.dept, iteration, source_task_id, now));
  }
  // Shown to others once their rows answer; the plan stands, its rows refused or not (keep_new_tasks).
  std::vector<HeldMaking<Task>> making;
  // Each task is added and its hold registered within the same write of the list. The row writes
  // wait until after this block, because the lock must not be held across a co_await.
  world->tasks.write_noted([&](std::vector<Task>& all, ListEdits&) {
    for (const Task& t : created) {
      all.push_back(t);
      making.push_back(hold_making(world->pending_tasks, t));
    }
  });
  co_await keep_new_tasks(*world, svc, making);
  const std::string created_detail = fmt::format("source=mission_loop iteration={}", iteration);
  for (const auto& t : created) {
    co_await push_operator_feed(*world, svc, OperatorFeedKind::TaskCreated, t, created_detail);
  }
  // The loop waits on these until they are decided, so the user must be asked.
  co_await request_task_approvals(*world, svc, mission, created, "mission-replanner");

  // The iteration has been made, its row refused or not (keep_held_mission).
  auto stored = change_held_mission(*world, mission.id, [&](Mission& m) {
    // Starts from the loop state of the world's record, not the caller's copy, so other fields
    // such as the cost keep what was recorded while the model was answering.
    MissionLoopState state = m.loop_state.value_or(MissionLoopState{});
    state.iteration = iteration;
    state.lastAdvancedAt = now_text;
    m.loop_state = std::move(state);
    // Only a Planned mission is promoted; any other status is left as it stands.
    if (m.status == MissionStatus::Planned) m.status = MissionStatus::Active;
    m.updated_at = now_text;
    return true;
  });
  if (stored) co_await keep_held_mission(*world, svc, *stored);

  OperatorFeedEvent event;
  event.id = new_uuid();
  event.timestamp = now_text;
  event.kind = OperatorFeedKind::MissionIterationAdvanced;
  event.missionId = mission.id;
  event.entityId = mission.entity_id;
  event.title = fmt::format("Iteration {}: {}", iteration, mission.title);
  // Counts the tasks actually created, not the proposals, so a reply of five reports 3.
  event.detail = fmt::format("Queued {} task(s) toward the definition of done.", created.size());
  co_await append_operator_feed_event(*world, svc, std::move(event));

  replanner_log()->info("mission loop queued follow-up tasks mission_id={} iteration={} task_count={}",
                        mission.id, iteration, created.size());
  co_return LoopAdvance{LoopAdvance::Kind::Queued, static_cast<uint32_t>(created.size()), ""};
}

// Returns copies so that the read lock is released before a pass starts working on the missions.
std::vector<Mission> goal_loop_missions(const ControlState& world) {
  return world.missions.read([](const std::vector<Mission>& missions) {
    std::vector<Mission> out;
    for (const auto& m : missions) {
      if (m.status == MissionStatus::Active || m.status == MissionStatus::UserInputNeeded) out.push_back(m);
    }
    return out;
  });
}

void prune_goal_loop_memory(std::map<std::string, std::string>& memory,
                            const std::vector<Mission>& considered) {
  // The set holds views into the ids of the considered missions, which avoids copying them and is
  // valid because that list outlives this call. An empty list clears the whole memory.
  std::set<std::string_view> ids;
  for (const auto& m : considered) ids.insert(m.id);
  std::erase_if(memory, [&](const auto& entry) { return !ids.contains(entry.first); });
}

}  // namespace qv::gateway
