#pragma once
// The mirror writes: each record goes into its entity's folder when it belongs to a known entity,
// else into the workspace folder, as a new file (never replacing one: concurrent writers of one name
// each get their own file), an overwritten file (capture and run notes follow the record), or an
// appended log (chat transcripts, the narrative log; appends never interleave).
//
// Each `*_inner` form returns the failure; the plain form logs it as a warning and returns, because a
// mirror failure must never fail the operation that triggered it. All of them are blocking: async
// callers run them on the blocking pool, after they have released every lock of the world.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/mirror/documents.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/state/external_agent_run.hpp"

namespace qv::gateway::mirror {

// Where an event that names `entity_id` is mirrored: the entity found among `entities` (a copy) and
// its workspace (`entity_workspace`), or no entity and "default".
struct EventPlacement {
  std::string workspace_id;
  std::optional<Entity> entity;
};
EventPlacement place_event(const std::optional<std::string>& entity_id, const std::vector<Entity>& entities);

// The folder a task of this kind goes to: "notes", "reminders", "missions" or "tasks".
std::string task_area(const std::optional<std::string>& task_kind);

Result<fs::path> mirror_task_inner(const Task& task, std::string_view workspace_id, const Entity* entity);
void mirror_task(const Task& task, std::string_view workspace_id, const Entity* entity);

// One pass over many notes: each target folder (with its workspace layout and entity folder) is laid
// out once in the pass instead of once per note, and a note already on disk as it would be written is
// not written again.
struct NotePass {
  std::unordered_map<std::string, fs::path> folders;  // by workspace, entity and area
};

Result<fs::path> mirror_raw_capture_inner(const RawCapture& capture, const Entity* entity,
                                          const Clock& clock = *system_clock(), NotePass* pass = nullptr);
void mirror_raw_capture(const RawCapture& capture, const Entity* entity,
                        const Clock& clock = *system_clock());

Result<fs::path> mirror_external_agent_run_inner(const RunNote& run, const Clock& clock = *system_clock(),
                                                 NotePass* pass = nullptr);
void mirror_external_agent_run(const RunNote& run, const Clock& clock = *system_clock());

// The name a feed event's note is first given in its folder ("audit" of its entity or workspace).
std::string feed_note_name(const OperatorFeedEvent& event);
Result<fs::path> mirror_operator_feed_event_inner(const OperatorFeedEvent& event,
                                                  std::string_view workspace_id, const Entity* entity,
                                                  const Clock& clock = *system_clock());
void mirror_operator_feed_event(const OperatorFeedEvent& event, std::string_view workspace_id,
                                const Entity* entity, const Clock& clock = *system_clock());

Result<fs::path> mirror_action_event_inner(const ActionEvent& event, std::string_view workspace_id,
                                           const Entity* entity, const Clock& clock = *system_clock());
void mirror_action_event(const ActionEvent& event, std::string_view workspace_id, const Entity* entity,
                         const Clock& clock = *system_clock());

// Appends one turn to the session's transcript; a new transcript gets its header first. The clock is
// read once, for both.
Result<fs::path> mirror_chat_turn_inner(std::string_view workspace_id, std::string_view session_id,
                                        std::string_view role, std::string_view text, const Entity* entity,
                                        const Clock& clock = *system_clock());
void mirror_chat_turn(std::string_view workspace_id, std::string_view session_id, std::string_view role,
                      std::string_view text, const Entity* entity, const Clock& clock = *system_clock());

// The user's turn and the reply appended as one write, in that order, both at one reading of the
// clock: a reader of the transcript never sees the message without its reply, and the turn costs one
// open and one write. Failures are logged as a turn's are.
Result<fs::path> mirror_chat_exchange_inner(std::string_view workspace_id, std::string_view session_id,
                                            std::string_view message, std::string_view reply,
                                            const Entity* entity, const Clock& clock = *system_clock());
void mirror_chat_exchange(std::string_view workspace_id, std::string_view session_id,
                          std::string_view message, std::string_view reply, const Entity* entity,
                          const Clock& clock = *system_clock());

Result<fs::path> mirror_consolidation_summary_inner(const ConsolidationNote& note,
                                                    const Clock& clock = *system_clock());
void mirror_consolidation_summary(const ConsolidationNote& note, const Clock& clock = *system_clock());

// Appends a reviewed note to the entity's "narrative/reviewed-updates.md"; returns the log's path.
Result<fs::path> append_entity_narrative_note(const Entity& entity, std::string_view workspace_id,
                                              std::string_view capture_id, std::string_view text,
                                              const Clock& clock = *system_clock());

// Writes a note promoted from a capture into `target_area` ("canonical" or "lessons"); returns its path.
Result<fs::path> write_memory_note(const Entity* entity, std::string_view workspace_id,
                                   std::string_view target_area, std::string_view title,
                                   std::string_view body, const RawCapture& capture,
                                   const Clock& clock = *system_clock());

// The run note values of a run and its entity.
RunNote run_note(const ExternalAgentRun& run, const Entity& entity);

// The periodic passes, over copies the caller took under the world's locks: every capture is
// rewritten (with its entity when one matches); every run whose entity still exists is rewritten.
void mirror_raw_captures(const std::vector<RawCapture>& captures, const std::vector<Entity>& entities,
                         const Clock& clock = *system_clock());
void mirror_external_agent_runs(const std::vector<ExternalAgentRun>& runs,
                                const std::vector<Entity>& entities, const Clock& clock = *system_clock());

}  // namespace qv::gateway::mirror
