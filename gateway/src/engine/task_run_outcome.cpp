/*
 * Turns the way a session ended into a new state for its task. A plan is first made from the
 * outcome and the attempt count alone, then the shared-folder reason and the git evidence may turn
 * a claimed completion into a failure that needs a look. apply_run_outcome_to_task does all of
 * this inside one held change of the task's row, and adds the feed event only after that row has
 * been handled. The metadata markers written here are the ones the executor reads when it picks
 * and starts tasks. The git state at a run's start is kept on the run's own record and read back
 * from there.
 */
#include "gateway/src/engine/task_run_outcome.hpp"

#include <charconv>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/ids.hpp"
#include "common/json/record.hpp"
#include "common/unicode.hpp"
#include "gateway/src/missions/beat_prompt.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway {

namespace {

// 600 seconds, which the retry summary prints as 10 minutes; the cast there drops any part of a
// minute.
constexpr std::chrono::seconds kRetryDelay{600};
// Counts UTF-8 characters, not bytes, and includes the notice placed before the output.
constexpr size_t kCancelledResultChars = 2000;

// A prefix is enough, so "completed" and "finished" pass as well as the `done` the prompt asks
// for. A reply without a trailer is not taken as done.
bool reported_done(const std::optional<Trailer>& trailer) {
  if (!trailer) return false;
  const std::string& v = trailer->value;
  return v.starts_with("done") || v.starts_with("complete") || v.starts_with("finish");
}

bool has_text(const std::optional<std::string>& s) {
  return s && !trim_unicode(*s).empty();
}

// The agent's own sentence wins, then the session's error, then a fixed text, so the operator sees
// the most specific reason there is.
std::string blocked_summary(const std::optional<Trailer>& trailer, const SessionOutcome& outcome) {
  if (trailer && trailer->sentence) return *trailer->sentence;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access) has_text checked it
  if (has_text(outcome.error)) return *outcome.error;
  return "The agent finished without reporting a task status; needs a look.";
}

// Sets no next attempt and clears no marker: the task is Failed, not Queued, so the executor does
// not pick it again by itself.
TaskRunUpdate blocked(std::string summary) {
  TaskRunUpdate u;
  u.status = TaskStatus::Failed;
  u.outcome = TaskOutcome::NeedsReview;
  u.summary = std::move(summary);
  u.feed_title = "Blocked";
  u.feed_kind = OperatorFeedKind::TaskBlocked;
  return u;
}

// Cuts at the byte offset where character number `count` starts, so a multi-byte character is not
// split. For "aéb" and a count of 2 the offsets are 0, 1 and 3, and the cut at byte 3 leaves "aé".
std::string first_chars(std::string_view text, size_t count) {
  const auto chars = utf8_chars(text);
  return std::string(chars.size() <= count ? text : text.substr(0, chars[count].offset));
}

}  // namespace

// Metadata that is missing or not an object is replaced by an empty object first. Writing an empty
// value clears a marker, because meta_marker reads blank text as absent.
void write_meta(Task& task, const std::vector<std::pair<std::string_view, std::string>>& entries) {
  if (!task.metadata || !task.metadata->is_object()) task.metadata = Json::object();
  for (const auto& [key, value] : entries) task_meta_set_str(task, key, value);
}

// Missing, non-string and blank values all come back as nullopt, so callers need one test only.
// Text that is present is returned untrimmed.
std::optional<std::string> meta_marker(const Task& task, std::string_view key) {
  if (!task.metadata || !task.metadata->is_object()) return std::nullopt;
  auto it = task.metadata->find(key);
  if (it == task.metadata->end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (trim_unicode(text).empty()) return std::nullopt;
  return text;
}

// Accepts plain digits with at most one leading plus. Anything else counts as 0, including a lone
// "+", a padded " 2" and a number too large for 32 bits.
uint32_t attempt_count(const Task& task) {
  auto marker = meta_marker(task, "autoRunAttempts");
  if (!marker) return 0;
  std::string_view s = *marker;
  // front() needs a nonempty string; meta_marker has already turned blank text away.
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? value : 0;
}

// `attempts` already includes the run that just ended, since start_run raises the count before the
// session begins.
TaskRunUpdate plan_task_run_update(const SessionOutcome& outcome, uint32_t attempts, Timestamp now) {
  if (outcome.status == "rate_limited") {
    TaskRunUpdate u;
    u.next_attempt_at = next_beat_after_rate_limit(now, outcome.rate_limit_resets_at);
    if (auto at = parse_rfc3339(*u.next_attempt_at))
      u.summary = fmt::format("Usage window spent. Retrying automatically at {:%H:%M on %d %b}.",
                              std::chrono::floor<std::chrono::seconds>(*at));
    else
      u.summary = "Usage window spent. Retrying automatically.";
    // The task goes back as if this run had not been tried: the marker must go, or selectable
    // would refuse the task, and the attempt is given back so that waiting for the window does not
    // use up the one retry.
    u.status = TaskStatus::Queued;
    u.clear_auto_run_marker = true;
    u.refund_attempt = true;
    u.feed_title = "Waiting on your Claude window";
    u.feed_kind = OperatorFeedKind::AgentRunCompleted;
    return u;
  }
  const auto trailer = parse_trailer_prefixed(outcome.output, kTaskStatusMarker);
  if (outcome.status == "completed") {
    // A session that ended normally without reporting done is not retried; it goes to a person at
    // once.
    if (!reported_done(trailer)) return blocked(blocked_summary(trailer, outcome));
    TaskRunUpdate u;
    u.status = TaskStatus::Completed;
    u.outcome = TaskOutcome::Completed;
    u.progress = 100;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) reported_done checked it
    u.summary = trailer->sentence.value_or("Task completed.");
    u.feed_title = "Executed";
    u.feed_kind = OperatorFeedKind::AgentRunCompleted;
    return u;
  }
  // A run that could not start as set up would fail the same way on every retry.
  if (attempts < 2 && !outcome.not_retryable) {
    // The attempt stays counted here. After a first failure `attempts` is 1 and the task is queued
    // again; after the second it is 2 and the task ends up blocked below.
    TaskRunUpdate u;
    u.status = TaskStatus::Queued;
    u.summary = fmt::format("The run ended without finishing ({}). Retrying automatically in {} minutes.",
                            // NOLINTNEXTLINE(bugprone-unchecked-optional-access) has_text checked it
                            has_text(outcome.error) ? *outcome.error : outcome.status,
                            std::chrono::duration_cast<std::chrono::minutes>(kRetryDelay).count());
    u.next_attempt_at = format_rfc3339(now + kRetryDelay);
    u.feed_title = "Retrying after a failed run";
    u.feed_kind = OperatorFeedKind::AgentRunCompleted;
    u.clear_auto_run_marker = true;
    return u;
  }
  return blocked(blocked_summary(trailer, outcome));
}

namespace {

// Browser work need not leave a trace in the project directory, so an unchanged directory says
// nothing about whether it was done.
bool browser_work(const Task& task) {
  if (!task.metadata || !task.metadata->is_object()) return false;
  auto it = task.metadata->find("actionKind");
  return it != task.metadata->end() && it->is_string() && it->get_ref<const std::string&>() == "browser";
}

}  // namespace

// Only a claimed completion is questioned; retries and failures pass through unchanged.
void apply_evidence_to_update(TaskRunUpdate& update, const Task& task, const evidence::EvidencePack& pack) {
  if (update.status != TaskStatus::Completed) return;
  // Any single sign of change keeps the completion. Without git there is nothing to compare, so
  // that case does not count as unchanged.
  const bool nothing_happened = pack.is_git && pack.commits == 0 && pack.files_changed == 0 &&
                                pack.dirty_delta.empty() && !pack.dirty_content_changed;
  if (!nothing_happened) return;
  if (browser_work(task)) return;
  update.status = TaskStatus::Failed;
  update.outcome = TaskOutcome::NeedsReview;
  update.summary = fmt::format(
      "Reported done, but nothing in the project directory changed \u2014 needs a look. The agent said: {}",
      update.summary);
  update.feed_title = "Unverified";
  update.feed_kind = OperatorFeedKind::TaskBlocked;
}

// `reason` must read as a clause after "Reported done, but". Once this has set Failed,
// apply_evidence_to_update returns early, so the summary is not wrapped twice.
void apply_unverified_to_update(TaskRunUpdate& update, const Task& task, std::string_view reason) {
  if (update.status != TaskStatus::Completed || browser_work(task)) return;
  update.status = TaskStatus::Failed;
  update.outcome = TaskOutcome::NeedsReview;
  update.summary =
      fmt::format("Reported done, but {} \u2014 needs a look. The agent said: {}", reason, update.summary);
  update.feed_title = "Unverified";
  update.feed_kind = OperatorFeedKind::TaskBlocked;
}

void record_baseline(ControlState& world, const std::string& run_id,
                     const std::optional<evidence::GitBaseline>& baseline) {
  // A run without a baseline stores an explicit null, which recorded_start tells apart from a run
  // whose start was not recorded.
  Json stored = baseline ? json::to_json_value(evidence::stored_baseline(*baseline)) : Json(nullptr);
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* run = runs.find(run_id);
    if (!run) return;
    if (!run->metadata.is_object()) run->metadata = Json::object();
    json::set_member(run->metadata, "evidenceBaseline", std::move(stored));
  });
}

// Gives three answers: nullopt when nothing readable was recorded, an empty RecordedStart for a
// stored null, and a filled one for a stored baseline.
std::optional<RecordedStart> recorded_start(const ExternalAgentRun& run) {
  if (!run.metadata.is_object()) return std::nullopt;
  auto it = run.metadata.find("evidenceBaseline");
  if (it == run.metadata.end()) return std::nullopt;
  if (it->is_null()) return RecordedStart{};
  auto stored = json::from_json_value<evidence::StoredBaseline>(*it);
  if (!stored) return std::nullopt;
  return RecordedStart{evidence::from_stored(std::move(*stored))};
}

// This text goes into the critic's prompt, so without git it tells the critic how to judge instead
// of showing zeros.
std::string evidence_summary(const evidence::EvidencePack& pack) {
  if (!pack.is_git)
    return "The working directory is not a git repository, so file-level evidence is unavailable. Judge the "
           "output on its own terms.";
  return fmt::format(
      "commits: {}\nfiles changed: {}\ninsertions: {}\ndeletions: {}\nuncommitted changes: {}", pack.commits,
      pack.files_changed, pack.insertions, pack.deletions,
      pack.dirty_delta.empty() ? std::string("none") : fmt::format("{}", fmt::join(pack.dirty_delta, ", ")));
}

// The id, outcome and pack are taken by value, so they live in the coroutine across its
// suspensions; the world, services and clock are references and must outlive it.
boost::asio::awaitable<void> apply_run_outcome_to_task(ControlState& world, const WorldServices& services,
                                                       std::string task_id, SessionOutcome outcome,
                                                       std::optional<evidence::EvidencePack> pack,
                                                       const Clock& clock,
                                                       std::optional<std::string> unverified) {
  // Stays empty for a cancelled task, whose row is still saved but which gets no feed event.
  std::optional<TaskRunUpdate> applied;
  // What the run did has happened whatever the row answers: others are shown it once its row
  // answers, and a refused row is left to the periodic sync rather than taken back (keep_held_task).
  std::optional<HeldChange<Task>> changed = change_held_task(world, task_id, [&](Task& task) {
    if (task.status == TaskStatus::Cancelled) {
      write_meta(task, {{"activeRunId", ""}});
      // Stopped by the cancel itself: the cancel's text says what happened, and stays.
      if (outcome.status == "cancelled") return true;
      task.result =
          first_chars("Run finished after this task was cancelled; result kept, task left cancelled.\n" +
                          std::string(trim_unicode(outcome.output)),
                      kCancelledResultChars);
      return true;
    }
    // Read before write_meta changes the count, because both the plan and the refund below need
    // the old value.
    const uint32_t attempts = attempt_count(task);
    TaskRunUpdate update = plan_task_run_update(outcome, attempts, clock.now());
    if (unverified) apply_unverified_to_update(update, task, *unverified);
    if (pack) {
      // The pack is stored with the task whatever the verdict, not only when it overturns a
      // completion.
      apply_evidence_to_update(update, task, *pack);
      if (!task.metadata) task.metadata = Json::object();
      if (task.metadata->is_object())
        json::set_member(*task.metadata, "evidence", json::to_json_value(*pack));
    }
    set_task_status(task, update.status, clock);
    if (update.progress) task.progress = *update.progress;
    if (update.outcome) task.outcome = update.outcome;
    task.result = update.summary;
    // Entries are only gathered here and reach the task together in write_meta, so the old run id
    // can still be read.
    std::vector<std::pair<std::string_view, std::string>> meta = {{"activeRunId", ""}};
    // Read before the entry above clears it.
    if (auto previous = meta_marker(task, "activeRunId")) meta.emplace_back("lastRunId", *previous);
    if (update.clear_auto_run_marker) meta.emplace_back("autoRunAttempted", "");
    // A stored count of 1 goes back to 0. A count of 0 stays there, since subtracting from an
    // unsigned zero would wrap around.
    if (update.refund_attempt)
      meta.emplace_back("autoRunAttempts", std::to_string(attempts > 0 ? attempts - 1 : 0));
    if (update.next_attempt_at) meta.emplace_back("nextAttemptAt", *update.next_attempt_at);
    write_meta(task, meta);
    applied = std::move(update);
    return true;
  });
  if (!changed) co_return;
  co_await keep_held_task(world, services, *changed);
  if (!applied) co_return;
  OperatorFeedEvent event;
  event.id = new_uuid();
  event.timestamp = now_rfc3339(clock);
  event.kind = applied->feed_kind;
  event.title = fmt::format("{}: {}", applied->feed_title, changed->now.title);
  event.detail = applied->summary;
  event.taskId = changed->now.id;
  event.entityId = changed->now.entity_id;
  event.missionId = changed->now.mission_id;
  co_await append_operator_feed_event(world, services, std::move(event), clock);
}

}  // namespace qv::gateway
