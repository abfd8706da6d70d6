#pragma once
// The text of every note the mirror writes: YAML front matter (values escaped by `yaml_escape`)
// followed by a markdown body, every line ending in a line feed. Pure functions of their arguments
// (and of the clock where a note carries the current time); none fails.

#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "gateway/src/state/action_event.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/raw_capture.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::mirror {

// The values of a coding-agent run note.
struct RunNote {
  std::string workspace;
  std::string run_id;
  std::string provider;
  std::string prompt;
  std::string output;
  std::string status;
  std::string started_at;
  std::string completed_at;  // empty while the run has not finished
  Entity entity;
  std::optional<std::string> cwd;
  std::optional<std::string> task_id;
};

// The values of a heartbeat consolidation note.
struct ConsolidationNote {
  std::string workspace;
  std::string heartbeat_id;
  std::string director_id;
  std::string fired_at;
  std::string summary;
  std::optional<Entity> entity;
};

std::string task_markdown(const Task& task, const Entity* entity, std::string_view workspace_id);
std::string raw_capture_markdown(const RawCapture& capture, const Entity* entity);
std::string action_event_markdown(const ActionEvent& event, const Entity* entity,
                                  std::string_view workspace_id);
std::string operator_feed_event_markdown(const OperatorFeedEvent& event, const Entity* entity,
                                         std::string_view workspace_id);
std::string external_agent_run_markdown(const RunNote& run);
std::string chat_header(std::string_view workspace_id, std::string_view session_id, const Entity* entity,
                        Timestamp created);
std::string chat_entry(std::string_view role, std::string_view text, Timestamp time);
std::string narrative_log_header(const Entity& entity, std::string_view workspace_id,
                                 const Clock& clock = *system_clock());
std::string narrative_log_entry(std::string_view text, std::string_view capture_id, Timestamp time);
// `target_area` "canonical" (exactly) gives a canonical note; anything else a lesson.
std::string memory_note_markdown(const Entity* entity, std::string_view workspace_id,
                                 std::string_view target_area, std::string_view title, std::string_view body,
                                 const RawCapture& capture, const Clock& clock = *system_clock());
std::string consolidation_markdown(const ConsolidationNote& note);

}  // namespace qv::gateway::mirror
