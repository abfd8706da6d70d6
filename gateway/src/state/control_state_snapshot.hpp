#pragma once
// The persisted form of the world, and its one JSON form: the snapshot file and the database record
// both hold it. Only the code that saves or loads the world (and its tests) includes this header; the
// rest of the program sees the world itself.

#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {

// The persisted form of the world: the thirty collections in declaration order.
struct ControlStateSnapshot {
  std::vector<Department> departments;
  std::vector<Task> tasks;
  std::vector<Entity> entities;
  std::vector<Mission> missions;
  std::vector<LlmProvider> llm_providers;
  std::vector<LlmModel> llm_models;
  std::string llm_mode;
  std::string current_model_display;
  CloudConfig cloud_config;
  std::vector<StorageBackend> storage_backends;
  std::vector<StorageItem> storage_items;
  std::vector<OrchestrationRule> orchestration_rules;
  AgentMessageMap agent_messages;
  std::vector<AgentGroup> agent_groups;
  std::vector<Agent> agents;
  std::vector<DirectorState> director_states;
  std::vector<ActionEvent> action_events;
  std::vector<OperatorFeedEvent> operator_feed;
  MetricMap mission_metrics;
  TaskKindOverrideMap routing_task_kind_overrides;
  ModelTierOverrideMap routing_model_tier_overrides;
  std::vector<EntityConnection> entity_connections;
  std::vector<EntityConnectionSession> entity_connection_sessions;
  std::vector<EntityConnectionEvent> entity_connection_events;
  std::vector<ApprovalRequest> approvals;
  std::vector<UploadedEntityFile> entity_files;
  std::vector<ChatAttachment> chat_attachments;
  std::vector<RawCapture> raw_captures;
  std::vector<ExternalAgentRun> external_agent_runs;
  std::vector<VerificationRun> verifications;

  bool operator==(const ControlStateSnapshot&) const = default;
};

// The snapshot's JSON text: two-space indented with one member per line when `pretty`, else compact.
std::string snapshot_to_json(const ControlStateSnapshot& snapshot, bool pretty);

// Reads a snapshot from JSON text (an object, or an array of the thirty values in order); only white
// space may follow it. The error is the reader's message with its path and position.
Result<ControlStateSnapshot> snapshot_from_json(std::string_view text);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::ControlStateSnapshot);
