#pragma once
// The architect's shadow pass beside a chat turn: it inspects the entity the turn is about, records
// that step in the audit trail, and records the later steps of its fixed sequence (forward,
// director, generate, verify) as not implemented yet. It changes nothing in the world; its lasting
// effect is five audit rows per pass.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "architect/audit.hpp"
#include "architect/inspect.hpp"

namespace qv::architect {

// The steps of a pass, in the order they run.
enum class StepKind : uint8_t { Inspect, Forward, Director, Generate, Verify };
// "inspect", "forward", "director", "generate", "verify": the audit event's `step`.
std::string_view step_name(StepKind step);

enum class StepStatus : uint8_t { Ok, Unimplemented };
// "ok", "unimplemented": the audit event's `status`.
std::string_view status_name(StepStatus status);

struct StepRecord {
  StepKind step = StepKind::Inspect;
  StepStatus status = StepStatus::Ok;
  std::string started_at;
  std::string finished_at;
  std::optional<std::string> note;

  bool operator==(const StepRecord&) const = default;
};

// What a chat turn hands to a pass.
struct TurnInput {
  std::string turn_id;  // the chat session's id
  std::string trigger;  // "chat"
  std::optional<std::string> workspace_id;
  std::optional<std::string> entity_id;  // as the request gave it
  std::optional<std::string> message;    // carried, not used
  // The principal of the turn: a personal space is inspected only for its own user.
  std::optional<std::string> actor;
};

struct TurnTrace {
  std::string turn_id;
  std::string trigger;
  std::vector<StepRecord> steps;     // in execution order; five once the pass completes
  std::optional<Snapshot> snapshot;  // set once the inspection step is recorded
};

// Immutable after construction and shared by every pass; passes may overlap.
class Architect {
 public:
  Architect(std::shared_ptr<AuditWriter> audit, SnapshotSources sources);

  // One pass: the inspection, then one audit event per step, each awaited before the next so that a
  // pass's rows are written in step order. Never fails: a failing source or append is only logged
  // and the trace still holds every step.
  boost::asio::awaitable<TurnTrace> run(TurnInput turn) const;

  const SnapshotSources& sources() const { return sources_; }

 private:
  std::shared_ptr<AuditWriter> audit_;
  SnapshotSources sources_;
};

}  // namespace qv::architect
