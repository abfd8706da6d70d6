/*
 * Gives the world tests whole-file helpers and two snapshot builders. full_snapshot makes the
 * filled value that tests write out and read back, and as_saved turns such a value into what the
 * saved document should hold. The functions share no state and can be called in any order.
 */
#include "gateway/tests/state/state_world_support.hpp"

namespace qv::gateway::world_test {

// Binary mode keeps line endings as they are, so texts can be compared byte for byte. A file that
// cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held. The folder must exist already, since opening a stream does not
// create it; the text is flushed when the stream closes on return.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Looks at the direct entries of `dir`, subfolders included, in no set order, so sort the result
// before comparing it as a list. An empty prefix matches each name, and a missing folder throws.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

ControlStateSnapshot as_saved(ControlStateSnapshot s) {
  // Assigns an empty value to each argument in turn; the members differ in type, hence the generic
  // pack.
  const auto empty = [](auto&... members) { ((members = {}), ...); };
  empty(s.llm_providers, s.llm_models, s.orchestration_rules, s.agent_messages, s.agent_groups, s.agents,
        s.director_states, s.routing_task_kind_overrides, s.routing_model_tier_overrides,
        s.entity_connections, s.entity_connection_sessions, s.entity_connection_events, s.entity_files,
        s.external_agent_runs);
  // Nine members keep their values, missions among them, because the document carries those until
  // missions_in_table is set. A collection that moves to a table of its own belongs in one of
  // these calls.
  empty(s.action_events, s.operator_feed, s.mission_metrics, s.approvals, s.chat_attachments, s.raw_captures,
        s.verifications);
  return s;
}

// Each member is given something, so a collection lost in writing or reading makes the comparison
// fail. Tests search the written text for some of these values, such as the department's name and
// the task's title, so change both together.
ControlStateSnapshot full_snapshot() {
  ControlStateSnapshot s;
  s.departments = {Department{.id = "1",
                              .name = "Stratégie \"A\"",
                              .icon = "\U0001F4CA",
                              .agents = 4,
                              .files = 7,
                              .status = "idle",
                              .color = "#8b5cf6"}};
  Task t;
  t.id = "t1";
  t.title = "Write \u00e9\ttab";
  t.dept = "General";
  t.progress = 40;
  // Nested keys out of alphabetical order and a fraction beside a whole number take the comparison
  // into free-form JSON.
  t.metadata = Json{{"startedAt", "2025-03-01T10:00:00+00:00"}, {"nested", Json{{"z", 1}, {"a", 2.5}}}};
  s.tasks = {t};
  Entity e;
  e.id = "e1";
  e.name = "Acme";
  e.status = "active";
  e.dept = "Ops";
  s.entities = {e};
  Mission m;
  m.id = "m1";
  m.title = "Launch";
  s.missions = {m};
  s.llm_providers = {LlmProvider{.id = "p",
                                 .name = "Anthropic",
                                 .provider_type = "anthropic",
                                 .base_url = "https://x",
                                 .api_key_env = "KEY_VAR"}};
  s.llm_models = {LlmModel{.id = "m", .provider_id = "p", .name = "operator-default", .is_default = true}};
  s.llm_mode = "balance";
  s.current_model_display = "operator-default";
  s.cloud_config.region = "eu";
  s.storage_backends = {StorageBackend{}};
  s.storage_backends[0].id = "sb";
  // One record with default fields, not an empty list, so the collection still has an entry to
  // carry.
  s.storage_items = {StorageItem{}};
  s.orchestration_rules = {OrchestrationRule{}};
  s.agent_messages["g1"] = {AgentMessage{.id = "am", .text = "hi", .time = "10:00", .isAgent = true}};
  s.agent_groups = {AgentGroup{.id = "g1", .name = "G", .icon = "i", .description = "d"}};
  s.agents = {Agent{.id = "a1",
                    .groupId = "g1",
                    .name = "A",
                    .role = "r",
                    .kind = "coding",
                    .preferredProvider = "",
                    .preferredModel = "",
                    .mission = "m",
                    .profile = "# p"}};
  s.director_states = {DirectorState{}};
  s.director_states[0].id = "g1";
  s.action_events = {ActionEvent{}};
  s.action_events[0].id = "ae";
  s.operator_feed = {OperatorFeedEvent{}};
  s.operator_feed[0].id = "fe";
  s.operator_feed[0].title = "feed";
  s.mission_metrics["missions_created"] = 18446744073709551615ull;
  // A count of zero must survive as an entry and not be dropped as if it were absent.
  s.mission_metrics["zero"] = 0;
  s.routing_task_kind_overrides["code"] = config::TaskKindRoutingEntry{};
  s.routing_model_tier_overrides["fast"] = config::ModelTierRoute{};
  s.entity_connections = {EntityConnection{}};
  s.entity_connection_sessions = {EntityConnectionSession{}};
  s.entity_connection_events = {EntityConnectionEvent{}};
  s.approvals = {ApprovalRequest{}};
  s.entity_files = {UploadedEntityFile{}};
  s.chat_attachments = {ChatAttachment{}};
  s.raw_captures = {RawCapture{}};
  s.external_agent_runs = {ExternalAgentRun{}};
  s.external_agent_runs[0].id = "run";
  s.verifications = {VerificationRun{}};
  return s;
}

}  // namespace qv::gateway::world_test
