/*
 * Finds the text of a beat by trying sources in a fixed order, each returning as soon as it has
 * one: the mission loop, the director's run, one local retry, then the canned summary. Errors
 * returned by a director run are logged and lead on to the next source. The canned flag is true
 * only for the last, which needs no model.
 */
#include "gateway/src/heartbeat/beat_summary.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& summary_log() {
  static const auto log = qv::logger("quorvessan_world::heartbeat");
  return log;
}

// An entity without runtime settings counts as automatic. With settings both modes must agree:
// AutoRun together with a heartbeat mode other than Execute still holds the work.
bool runs_work_automatically(const Entity& entity) {
  if (!entity.entity_runtime) return true;
  return entity.entity_runtime->automation_mode == AutomationMode::AutoRun &&
         entity.entity_runtime->heartbeat_mode == EntityHeartbeatMode::Execute;
}

void log_success(const Heartbeat& beat, const DirectorRun& run) {
  summary_log()->info(
      "heartbeat: director run succeeded heartbeat_id={} director_id={} model={} input_tokens={} "
      "output_tokens={} "
      "latency_ms={}",
      beat.id, beat.director_id, run.model, run.input_tokens, run.output_tokens, run.latency_ms);
}

}  // namespace

std::string holding_text(std::string_view mission_title, std::string_view entity_name) {
  return fmt::format(
      "Holding: \"{}\" is ready to drive, but {} is not set to run work automatically. Turn on auto-run for "
      "this "
      "entity to let it proceed.",
      mission_title, entity_name);
}

// Idle is the one listed outcome without a text; summarize_beat takes the empty answer as a sign
// to ask the director instead. A queued count of 1 reads "1 next step", 3 reads "3 next steps".
std::optional<std::string> drive_text(const LoopAdvance& outcome, std::string_view title) {
  switch (outcome.kind) {
    case LoopAdvance::Kind::Queued:
      return fmt::format(
          "Working on \"{}\": queued {} next step{} from the last round's results. They run on their own "
          "from here.",
          title, outcome.queued, outcome.queued == 1 ? "" : "s");
    case LoopAdvance::Kind::Idle:
      return std::nullopt;
    case LoopAdvance::Kind::Completed:
      return fmt::format("\"{}\" is done \u2014 the definition of done is met.", title);
    case LoopAdvance::Kind::Stopped:
      return fmt::format("Stopped work on \"{}\": {}. It needs your call before it goes further.", title,
                         outcome.reason);
    case LoopAdvance::Kind::ReplanFailed:
      return fmt::format(
          "Could not plan the next step for \"{}\" this time \u2014 the model was unavailable. Trying again "
          "on the "
          "next beat.",
          title);
  }
  // Reached only if kind holds a value that the switch does not list; the beat then goes on to the
  // director as for Idle.
  return std::nullopt;
}

// The beat, scope, context and drive are references or a plain pointer that are read again after
// suspensions, so the caller must keep them alive until this coroutine has finished.
asio::awaitable<BeatSummary> summarize_beat(const Heartbeat& beat, const BeatScope& scope,
                                            const BeatContext& context,
                                            std::shared_ptr<DirectorRunnerHandle> runner,
                                            const DriveLoop* drive) {
  // The hourly drive beat of a loop mission moves the loop itself rather than asking for a report.
  if (context.brief && context.brief->kind == BeatConditionKind::Drive && scope.active_mission &&
      scope.active_mission->loop_config && drive) {
    // Trimmed for the texts only; the loop receives the mission as the scope holds it.
    const std::string title(trim_ascii(scope.active_mission->title));
    // This check must stay ahead of advance_mission_loop: a held entity gets the "Holding" text
    // and its loop is not advanced by this beat.
    if (!runs_work_automatically(scope.entity))
      co_return BeatSummary{holding_text(title, scope.entity_name), false};
    LoopAdvance outcome = co_await advance_mission_loop(drive->world, drive->services, drive->config,
                                                        *scope.active_mission, drive->model);
    // With an idle loop control falls through to the director, whose prompt still carries the
    // Drive brief and so asks for a report on the mission.
    if (auto text = drive_text(outcome, title)) co_return BeatSummary{std::move(*text), false};
  }

  if (scope.director && runner) {
    // The members are filled by position, so their order must match the declaration of
    // DirectorBeat.
    DirectorBeat input{*scope.director,  scope.entity, scope.active_mission, context.lessons, context.brief,
                       context.memories, scope.now};
    // Passed without a move because the retry below needs the same input; only that last use may
    // move it.
    auto first = co_await runner->run(input);
    if (first) {
      log_success(beat, *first);
      co_return BeatSummary{std::move(first->content), false};
    }
    summary_log()->warn(
        "heartbeat: director run failed; trying the local lane once heartbeat_id={} director_id={} error={}",
        beat.id, beat.director_id, first.error().joined());
    auto retry = co_await runner->run_local_retry(std::move(input));
    // The answer has two layers. An empty outer optional means there is no other lane to try, an
    // error inside means the local lane was tried and failed. Both lead to the canned summary, and
    // only a successful run returns here.
    if (!retry) {
      summary_log()->info(
          "heartbeat: no local lane to retry on; falling back to canned summary heartbeat_id={} "
          "director_id={}",
          beat.id, beat.director_id);
    } else if (!*retry) {
      summary_log()->warn(
          "heartbeat: local retry failed; falling back to canned summary heartbeat_id={} director_id={} "
          "error={}",
          beat.id, beat.director_id, retry->error().joined());
    } else {
      summary_log()->info("heartbeat: local retry succeeded heartbeat_id={} director_id={} model={}", beat.id,
                          beat.director_id, (*retry)->model);
      log_success(beat, **retry);
      co_return BeatSummary{std::move((*retry)->content), false};
    }
  } else {
    // Also taken when the scope has a director but no runner was given.
    summary_log()->warn(
        "heartbeat: director not found; falling back to canned summary heartbeat_id={} director_id={}",
        beat.id, beat.director_id);
  }
  // Built from the scope alone, with the beat's own time rather than a fresh clock reading.
  co_return BeatSummary{heartbeat_results_store::build_canned_summary(scope.director_label, scope.entity_name,
                                                                      scope.pinned_notes, scope.now),
                        true};
}

}  // namespace qv::gateway
