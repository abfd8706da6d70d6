#pragma once
// After a prompt-interpretation task completes, the one follow-up task that carries the actual work
// the user asked for, linked back to the interpretation by `source_task_id`.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/agent/prompt_interpreter.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

namespace orchestrator {

using interpreter::PromptInterpretationBrief;

// The goal trimmed (or "Follow-up from interpretation"), plus " | <constraints>" with the trimmed
// constraints cut to 240 bytes on a character boundary, when the whole stays below 480 bytes.
std::string build_followup_title(const PromptInterpretationBrief& brief);

// The brief's kind trimmed, lower-cased, spaces as "-"; "general" when empty or itself an interpretation.
std::string followup_kind(const PromptInterpretationBrief& brief);

// The brief's entity as an exact id, else as a name (case and surrounding blanks ignored), else the
// interpretation task's own entity. "unknown" or blank means the task's own entity.
std::optional<std::string> resolve_entity_id_for_followup(const std::vector<Entity>& entities,
                                                          const PromptInterpretationBrief& brief,
                                                          const std::optional<std::string>& task_entity_id);

// Queues the follow-up of the completed interpretation task `task_id`, at most once per interpretation,
// and announces it in the feed. Anything in the way (no brief, a manual entity, a follow-up that
// already exists, an enrichment already queued or running) ends it quietly.
boost::asio::awaitable<void> maybe_enqueue_followup_after_interpretation(ControlState& world,
                                                                         const WorldServices& services,
                                                                         std::string task_id,
                                                                         const Clock& clock);

}  // namespace orchestrator
}  // namespace qv::gateway
