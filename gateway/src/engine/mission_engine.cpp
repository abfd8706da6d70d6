/*
 * Turns due engine tasks into unattended agent sessions and folds each session's result back into
 * its task, mission and feed. A tick copies the due tasks, pauses those whose mission or folder no
 * longer allows a beat, and builds a `Beat` for each of the rest. It marks the tasks, saves the
 * world once and only then spawns `run_beat` for each beat as a detached coroutine. When its
 * session ends, `run_beat` writes the cost, summary, session id and next beat time into the task's
 * metadata, which the next tick reads to decide again. Changes stay held from other readers until
 * their save has answered.
 */
#include "gateway/src/engine/mission_engine.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/engine/periodic_loop.hpp"
#include "gateway/src/engine/session_runner.hpp"
#include "gateway/src/engine/task_executor.hpp"
#include "gateway/src/missions/beat_prompt.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_loading.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& engine_log() {
  static const auto logger = qv::logger("quorvessan_world::mission_engine");
  return logger;
}

// A missing key, metadata that is not an object and a value that is not a string all read as none.
// A JSON number or boolean under one of these keys therefore counts as absent, so the engine's
// flags and times must be stored as text, as `set_meta` does.
std::optional<std::string> meta_text(const Task& task, std::string_view key) {
  if (!task.metadata || !task.metadata->is_object()) return std::nullopt;
  auto it = task.metadata->find(key);
  if (it == task.metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The longest interval kept: far beyond any real schedule, and always inside the time range.
constexpr int64_t kMaxIntervalMinutes = 10LL * 365 * 24 * 60;

}  // namespace

// Infinity and NaN become "0", so the stored text is always a plain decimal.
std::string cost_text(double usd) {
  if (!std::isfinite(usd)) return "0";
  // Fixed form can be long: the largest double has 309 digits before the point, and the tiniest
  // ones need over 300 zeros after it. 400 characters hold either.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, usd, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Judges the task's own fields alone. Whether a beat is still running, and whether the mission and
// folder still allow one, is checked later by `run_one_tick`.
bool engine_task_due(const Task& task, Timestamp now) {
  if (task.task_kind != kEngineTaskKind) return false;
  if (!is_open(task.status)) return false;
  if (meta_text(task, "paused") == "true") return false;
  const double budget = meta_f64(task, "budgetUsd");
  // A budget of zero or less means no limit. Reaching the budget ends the beats: with 5 allowed
  // and 5 spent, 5 < 5 is false and the task is not due. The negated form also stops a task whose
  // cost is NaN, which a plain >= would let through.
  if (budget > 0 && !(meta_f64(task, "costUsd") < budget)) return false;
  const int64_t max_beats = meta_i64(task, "maxBeats", 0);
  // `beatCount` goes up when a beat starts, so failed and rate-limited beats use up the allowance
  // too. With `maxBeats` 3, counts 0, 1 and 2 are due and 3 is not.
  if (max_beats > 0 && meta_i64(task, "beatCount", 0) >= max_beats) return false;
  if (auto next = meta_text(task, "nextBeatAt")) {
    if (auto at = parse_rfc3339(*next); at && *at > now) return false;
  }
  return true;
}

// All that a beat needs after the tick has returned, copied out of the task and mission. The
// detached coroutine owns it, so later edits to the lists cannot pull anything from under it.
struct MissionEngineTicker::Beat {
  std::string run_id;
  std::string prompt;
  std::string cwd;
  std::string task_id;
  std::string mission_id;
  std::string mission_title;
  std::string entity_id;
  std::optional<std::string> resume_session;
  double prior_cost = 0;
  int64_t interval_minutes = kDefaultIntervalMinutes;
};

// The constructor is private, so each ticker is born in a shared_ptr; `shared_from_this` in
// `start` and `run_one_tick` relies on that.
std::shared_ptr<MissionEngineTicker> MissionEngineTicker::create(
    std::shared_ptr<ControlState> world, std::shared_ptr<const WorldServices> services, uint64_t period_secs,
    std::shared_ptr<const Clock> clock, SessionRunner sessions) {
  if (!sessions) {
    sessions = [](ControlState& w, SessionRequest r) -> asio::awaitable<SessionOutcome> {
      co_return co_await run_claude_session(w, std::move(r));
    };
  }
  return std::shared_ptr<MissionEngineTicker>(new MissionEngineTicker(std::move(world), std::move(services),
                                                                      std::max(period_secs, kMinPeriodSecs),
                                                                      std::move(clock), std::move(sessions)));
}

MissionEngineTicker::MissionEngineTicker(std::shared_ptr<ControlState> world,
                                         std::shared_ptr<const WorldServices> services, uint64_t period_secs,
                                         std::shared_ptr<const Clock> clock, SessionRunner sessions)
    : world_(std::move(world)),
      services_(std::move(services)),
      period_secs_(period_secs),
      clock_(std::move(clock)),
      sessions_(std::move(sessions)) {}

std::optional<HeldChange<Task>> MissionEngineTicker::set_meta(
    const std::string& task_id, const std::vector<std::pair<std::string_view, std::string>>& entries) {
  return change_held_task(*world_, task_id, [&](Task& t) {
    if (!t.metadata) t.metadata = Json::object();
    // Answering false reports that nothing changed, so the caller gets no held change to write or
    // release.
    if (!t.metadata->is_object()) return false;
    for (const auto& [key, value] : entries) task_meta_set_str(t, key, value);
    return true;
  });
}

// The order matters: the entity must exist before its workspace can be held against the host rule,
// and the folder is resolved only for a workspace that may use this machine. The returned text
// goes into the log line of the pause.
std::optional<std::string> MissionEngineTicker::beat_refusal(const std::string& entity_id,
                                                             const std::string& cwd) const {
  // Copied out, so that the host and folder checks work on their own entity and not inside the
  // list read.
  auto entity = world_->entities.read([&](const std::vector<Entity>& list) -> std::optional<Entity> {
    for (const auto& e : list)
      if (e.id == entity_id) return e;
    return std::nullopt;
  });
  if (!entity) return "the mission's entity is gone";
  if (!config::may_use_host(host_, entity_workspace(*entity))) {
    return config::host_use_refusal(host_, entity_workspace(*entity));
  }
  // The answer holds either a resolved folder or an int status. Only the refusal matters here; the
  // session gets the task's `cwd` as it was stored.
  auto resolved = resolve_entity_agent_run_cwd(*entity, cwd, host_);
  if (const int* status = std::get_if<int>(&resolved)) {
    return *status == 403   ? "the beat folder is outside the entity's folders"
           : *status == 400 ? "the beat folder cannot be opened"
                            : "the entity has no usable folder";
  }
  return std::nullopt;
}

asio::awaitable<size_t> MissionEngineTicker::run_one_tick(Timestamp now) {
  // Works on copies because the loop below suspends while pauses are written, and the task list
  // may change in between.
  const std::vector<Task> due = world_->tasks.read([&](const std::vector<Task>& tasks) {
    std::vector<Task> out;
    for (const auto& t : tasks)
      if (engine_task_due(t, now)) out.push_back(t);
    return out;
  });
  std::vector<Beat> beats;
  // The beats' marks on their tasks, held from other readers until the save below.
  std::vector<HeldChange<Task>> marks;
  const auto executor = co_await asio::this_coro::executor;
  for (const Task& task : due) {
    // Only a run that is still alive blocks the task. An id left in `activeRunId` by a beat that a
    // restart cut off does not, so the task gets a new beat that resumes its stored session.
    if (auto active = meta_text(task, "activeRunId"); active && world_->agent_processes.is_running(*active))
      continue;
    const auto mission_id = meta_text(task, "missionId");
    if (!mission_id) continue;
    const auto cwd = meta_text(task, "cwd");
    if (!cwd) {
      engine_log()->warn("mission engine: beat task has no cwd; skipping task={}", task.id);
      continue;
    }
    auto mission = world_->missions.read([&](const std::vector<Mission>& list) -> std::optional<Mission> {
      for (const auto& m : list)
        if (m.id == *mission_id) return m;
      return std::nullopt;
    });
    if (!mission) {
      // Once paused, the task fails `engine_task_due`, so this is logged once and not on every
      // tick.
      engine_log()->warn("mission engine: mission is gone; pausing beat mission_id={}", *mission_id);
      // The beat is paused whatever its row answers (keep_held_task).
      if (auto paused = set_meta(task.id, {{"paused", "true"}}))
        co_await keep_held_task(*world_, services_or_none(services_), *paused);
      continue;
    }
    // A mission that ended by any path (its own beat, a cancel, an edit) gets no more beats.
    if (mission->status == MissionStatus::Completed || mission->status == MissionStatus::Cancelled) {
      engine_log()->info("mission engine: mission has ended; pausing beat mission_id={}", *mission_id);
      // The beat is paused whatever its row answers (keep_held_task).
      if (auto paused = set_meta(task.id, {{"paused", "true"}}))
        co_await keep_held_task(*world_, services_or_none(services_), *paused);
      continue;
    }
    // The folder and the host rule were checked when the engine was attached; the entity's folders
    // and the configuration may have changed since.
    if (auto refusal = beat_refusal(mission->entity_id, *cwd)) {
      engine_log()->warn("mission engine: {}; pausing beat mission_id={} cwd={}", *refusal, *mission_id,
                         *cwd);
      // The beat is paused whatever its row answers (keep_held_task).
      if (auto paused = set_meta(task.id, {{"paused", "true"}}))
        co_await keep_held_task(*world_, services_or_none(services_), *paused);
      continue;
    }

    // Beats count from 1: a task without `beatCount` gets beat 1. The same number goes into the
    // prompt, the run record and, through `set_meta` below, back into `beatCount`.
    const int64_t beat_number = meta_i64(task, "beatCount", 0) + 1;
    Beat beat;
    // One id ties three things together: the run record, the session request and the task's
    // `activeRunId`.
    beat.run_id = new_uuid();
    beat.prompt = build_beat_prompt(*mission, mission->canonical_notes, meta_text(task, "lastSummary"),
                                    static_cast<uint64_t>(beat_number), kWorkMinutes);
    beat.cwd = *cwd;
    beat.task_id = task.id;
    beat.mission_id = mission->id;
    beat.mission_title = mission->title;
    beat.entity_id = mission->entity_id;
    // Left by the previous beat's `run_beat`. None, as on a first beat, lets the session start a
    // new conversation.
    beat.resume_session = meta_text(task, "claudeSessionId");
    // The total before this beat; `run_beat` adds the session's own cost to it and writes the sum
    // back.
    beat.prior_cost = meta_f64(task, "costUsd");
    beat.interval_minutes = meta_i64(task, "beatIntervalMinutes", kDefaultIntervalMinutes);

    ExternalAgentRun run;
    run.id = beat.run_id;
    run.workspaceId = "default";
    run.entityId = mission->entity_id;
    run.provider = "claude";
    run.prompt = beat.prompt;
    run.cwd = beat.cwd;
    run.status = "running";
    run.taskId = task.id;
    run.startedAt = format_rfc3339(now);
    run.metadata = Json::object();
    run.metadata["missionId"] = mission->id;
    run.metadata["beat"] = beat_number;
    run.metadata["sessionId"] = beat.resume_session ? Json(*beat.resume_session) : Json(nullptr);
    world_->external_agent_runs.write(
        [&](RowEditor<ExternalAgentRun>& runs) { runs.push_back(std::move(run)); });
    // If the task has gone since it was copied there is no mark to hold, but the beat still
    // starts.
    if (auto mark =
            set_meta(task.id, {{"activeRunId", beat.run_id}, {"beatCount", std::to_string(beat_number)}}))
      marks.push_back(std::move(*mark));
    beats.push_back(std::move(beat));
  }
  // Nothing is left to save here: each pause above was written where it was made.
  if (beats.empty()) co_return 0;
  // The beats' records, and the tasks naming them, reach the disk (in one save) before their
  // sessions start: a restart then hands a cut-off beat's session to the next beat. The beats start
  // whatever the save answers, so their marks stand and are shown from then on.
  co_await write_world_through(*world_, services_or_none(services_));
  for (auto& mark : marks) mark.hold.release();
  for (auto& beat : beats) {
    // `self` keeps the ticker, and with it the world and services, alive until the beat ends, even
    // if its owner lets go of it meanwhile.
    asio::co_spawn(
        executor,
        [self = shared_from_this(), beat = std::move(beat)]() mutable -> asio::awaitable<void> {
          co_await self->run_beat(std::move(beat));
        },
        asio::detached);
  }
  engine_log()->info("mission engine: beats started started={}", beats.size());
  co_return beats.size();
}

asio::awaitable<void> MissionEngineTicker::run_beat(Beat beat) {
  SessionRequest request;
  request.run_id = beat.run_id;
  request.prompt = beat.prompt;
  request.cwd = beat.cwd;
  request.resume_session_id = beat.resume_session;
  request.idle_timeout_secs = kSessionIdleSecs;
  request.permission_mode = PermissionMode::SkipPermissions;
  request.save_world = save_world_through(world_, services_);
  auto session = sessions_(*world_, std::move(request));
  const SessionOutcome outcome = co_await std::move(session);

  const auto trailer = parse_trailer_prefixed(outcome.output, kMissionStatusMarker);
  const BeatStatus status = beat_status(trailer);
  // A session that reports no cost adds nothing. With 1.5 spent before and 0.25 now, the task
  // stores "1.75", and a budget of 1.75 then allows no further beat.
  const double total_cost = beat.prior_cost + outcome.cost_usd.value_or(0.0);
  // The status line's own sentence comes first, then the session's error, then a fixed text. The
  // result also reaches the next beat's prompt as `lastSummary`.
  const std::string summary = trailer && trailer->sentence ? *trailer->sentence
                              : outcome.error              ? *outcome.error
                                                           : std::string("Beat finished.");
  // Read after the session has ended, so the interval to the next beat runs from the end of this
  // one and not from its start.
  const Timestamp now = clock_->now();

  world_->external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* run = runs.find(beat.run_id);
    // The record may have been removed while the session ran; the task and mission are still
    // brought up to date.
    if (!run) return;
    run->status = outcome.status;
    run->output = outcome.output;
    run->error = outcome.error;
    run->completedAt = format_rfc3339(now);
  });

  // Running into the usage limit is neither a failure nor an ending: it only moves the next beat,
  // and a status line in the output does not settle the mission.
  const bool rate_limited = outcome.rate_limited;
  const bool failed = outcome.status != "completed" && !rate_limited;
  // A beat that could not start as set up would fail the same way on every next beat: the mission
  // waits for the operator instead.
  const bool settled = !rate_limited && (status == BeatStatus::Complete || status == BeatStatus::Blocked ||
                                         outcome.not_retryable);
  std::string next_beat_at;
  if (rate_limited) {
    next_beat_at = next_beat_after_rate_limit(now, outcome.rate_limit_resets_at);
  } else {
    // The stored interval may be any number, and the clamp keeps the addition below within the
    // time range. 240 after a beat ending at 10:00 gives 14:00; 0 or a negative value gives 10:01.
    const int64_t minutes = std::clamp<int64_t>(beat.interval_minutes, 1, kMaxIntervalMinutes);
    next_beat_at = format_rfc3339(now + std::chrono::minutes(minutes));
  }
  // Only the feed shows `detail`. The task keeps `summary`, so the next beat's prompt carries what
  // the session said and not the waiting notice.
  std::string detail = summary;
  if (rate_limited) {
    auto at = parse_rfc3339(next_beat_at);
    detail = at ? fmt::format("Usage window spent. Resuming automatically at {:%H:%M on %d %b}.",
                              std::chrono::floor<std::chrono::seconds>(*at))
                : std::string("Usage window spent. Resuming automatically.");
  }

  // The beat's ending is held from other readers until the write below has answered; it stands
  // however that answers, as the beat has run (a refused row is the periodic sync's to write).
  std::optional<HeldChange<Task>> ended = change_held_task(*world_, beat.task_id, [&](Task& task) {
    if (!task.metadata) task.metadata = Json::object();
    if (task.metadata->is_object()) {
      task_meta_set_str(task, "activeRunId", "");
      task_meta_set_str(task, "costUsd", cost_text(total_cost));
      task_meta_set_str(task, "lastSummary", summary);
      task_meta_set_str(task, "nextBeatAt", next_beat_at);
      task_meta_set_str(task, "waitingOnUsageUntil", rate_limited ? next_beat_at : std::string());
      // A session the program has no conversation for never began (its beat was cut off before the
      // program wrote a turn): resuming it again would fail every beat, so the next one starts anew.
      if (outcome.session_not_found) {
        // Checked before `session_id`, so an id reported along with this outcome is not stored.
        task_meta_clear(task, "claudeSessionId");
      } else if (outcome.session_id) {
        task_meta_set_str(task, "claudeSessionId", *outcome.session_id);
      }
      // This is what stops the beats after a blocked or unstartable one, as such a task keeps its
      // open status. A beat that failed in a retryable way is not paused and tries again after the
      // interval.
      if (settled) task_meta_set_str(task, "paused", "true");
    }
    // A task detached meanwhile stays cancelled, with the detach's own word as its result.
    if (task.status == TaskStatus::Cancelled) return true;
    task.result = summary;
    // Tested apart from `settled`, which also covers blocked beats: those must not mark the task
    // completed.
    if (!rate_limited && status == BeatStatus::Complete) {
      set_task_status(task, TaskStatus::Completed, *clock_);
      task.progress = 100;
    }
    return true;
  });

  std::optional<HeldChange<Mission>> paused;
  if (settled) {
    paused = change_held_mission(*world_, beat.mission_id, [&](Mission& m) {
      // Even a beat that reports completion leaves the mission waiting for its user; the engine
      // itself never sets it to completed.
      m.status = MissionStatus::UserInputNeeded;
      m.updated_at = format_rfc3339(now);
      return true;
    });
  }

  // The beat's ending reaches the disk before anything acts on it (the next tick, a restart).
  co_await write_world_through(*world_, services_or_none(services_));
  // Released whether or not the save succeeded; until then other readers do not see the changes.
  if (ended) ended->hold.release();
  if (paused) paused->hold.release();

  // The first match wins: the usage limit, then a failure, then the status line. A beat that
  // failed is thus announced as failed even if its output claims completion. With no match it is
  // plain progress.
  std::string_view label = "Progress";
  OperatorFeedKind kind = OperatorFeedKind::AgentRunCompleted;
  if (rate_limited) {
    label = "Waiting on your Claude window";
  } else if (failed) {
    label = "Beat failed";
    kind = OperatorFeedKind::AgentRunFailed;
  } else if (status == BeatStatus::Complete) {
    label = "Ready for your review";
    kind = OperatorFeedKind::MissionUserInputNeeded;
  } else if (status == BeatStatus::Blocked) {
    label = "Blocked \u2014 needs you";
    kind = OperatorFeedKind::MissionUserInputNeeded;
  }
  co_await push_operator_feed_surface(*world_, services_or_none(services_), kind,
                                      fmt::format("{}: {}", label, beat.mission_title), detail,
                                      beat.entity_id, std::nullopt, *clock_);
}

// The loop's function holds the ticker, so dropping the caller's pointer does not end the ticking;
// `stop` does. Each tick reads the time from the injected clock.
void MissionEngineTicker::start(const asio::any_io_executor& executor) {
  auto self = shared_from_this();
  loop_ = PeriodicLoop::start(
      executor, std::chrono::seconds(period_secs_), MissedTicks::Burst,
      [self]() -> asio::awaitable<void> { co_await self->run_one_tick(self->clock_->now()); });
}

// Does nothing before `start`. It ends the ticking only: beats already spawned run on and still
// record their endings.
void MissionEngineTicker::stop() {
  if (loop_) loop_->stop();
}

}  // namespace qv::gateway
