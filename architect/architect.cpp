/*
 * Runs one pass as a coroutine that keeps two parallel records: an event for the audit writer and
 * a StepRecord for the returned trace. Inspection is the only step that does work; the others pass
 * through a loop that marks them unimplemented.
 */
#include "architect/architect.hpp"

namespace qv::architect {
namespace {

namespace asio = boost::asio;

// Inspect is left out because `run` handles it separately; the order here becomes the order of the
// rows and of the trace.
constexpr std::array<StepKind, 4> kLaterSteps = {StepKind::Forward, StepKind::Director, StepKind::Generate,
                                                 StepKind::Verify};

AuditEvent event_of(const TurnInput& turn, StepKind step, StepStatus status, Json payload, std::string at) {
  AuditEvent e;
  e.turn_id = turn.turn_id;
  e.trigger = turn.trigger;
  e.workspace_id = turn.workspace_id;
  e.entity_id = turn.entity_id;
  e.step = std::string(step_name(step));
  e.status = std::string(status_name(status));
  e.payload = std::move(payload);
  e.occurred_at = std::move(at);
  return e;
}

}  // namespace

std::string_view step_name(StepKind step) {
  // Indexed by the enumerator's value, so the names must follow StepKind's declaration order:
  // Generate is 3 and gives "generate".
  static constexpr std::array<std::string_view, 5> names = {"inspect", "forward", "director", "generate",
                                                            "verify"};
  return names[static_cast<size_t>(step)];
}

std::string_view status_name(StepStatus status) {
  return status == StepStatus::Ok ? "ok" : "unimplemented";
}

Architect::Architect(std::shared_ptr<AuditWriter> audit, SnapshotSources sources)
    : audit_(std::move(audit)), sources_(std::move(sources)) {}

asio::awaitable<TurnTrace> Architect::run(TurnInput turn) const {
  TurnTrace trace;
  trace.turn_id = turn.turn_id;
  trace.trigger = turn.trigger;
  trace.steps.reserve(1 + kLaterSteps.size());

  std::string started = now_iso();
  Snapshot snap = co_await inspect(sources_, turn.workspace_id, turn.entity_id, turn.actor);
  std::string finished = now_iso();
  Json payload = json::to_json_value(snap);
  // AuditStore refuses a payload that is not an object, which would lose the row.
  if (!payload.is_object()) payload = Json::object();
  // `finished` is copied here because the trace record below still needs it.
  co_await audit_->append(event_of(turn, StepKind::Inspect, StepStatus::Ok, std::move(payload), finished));
  // The note must be taken before `snap` is moved into the trace.
  trace.steps.push_back(
      {StepKind::Inspect, StepStatus::Ok, std::move(started), std::move(finished), snap.summary_note()});
  trace.snapshot = std::move(snap);

  for (StepKind step : kLaterSteps) {
    std::string at = now_iso();
    co_await audit_->append(event_of(turn, step, StepStatus::Unimplemented, Json::object(), at));
    // With no work to time, start and finish are the same instant, also used as the event's time.
    trace.steps.push_back({step, StepStatus::Unimplemented, at, at, std::nullopt});
  }
  co_return trace;
}

}  // namespace qv::architect
