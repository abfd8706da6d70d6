#pragma once
// The chat tools of one turn: built afresh for every turn, bound to the turn's workspace, actor and
// optional entity, so no tool can reach past the caller's workspace.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/server_state.hpp"
#include "tools/tool.hpp"

namespace qv::gateway {
struct PlannerModel;  // gateway/src/missions/mission_planning.hpp
}  // namespace qv::gateway

namespace qv::gateway::chat {

// One effect of a chat turn as the dashboard shows it beside the reply.
struct ChatAction {
  std::string action;
  std::string description;
  std::optional<std::string> result_id;
  std::string status;

  bool operator==(const ChatAction&) const = default;
};

// What a turn's tools are bound to.
struct ChatToolScope {
  ServerState state;  // a copy: shares the gateway's services
  std::string workspace_id;
  std::optional<std::string> actor;
  std::optional<std::string> entity_id;  // the entity the chat is about, if any
  std::optional<int32_t> timezone_offset_minutes;
  // A caller the host rule admits (gateway/src/config/host_access.hpp), not a request that came
  // through the relay: only then are the tools that touch the computer (files on it, running things
  // on it) offered.
  bool local_machine_allowed = false;
  // The operations model that plans a new mission's starter tasks (filled by the API assembly, which
  // reaches the model adapters); null plans from the templates alone.
  std::shared_ptr<const PlannerModel> planner_model{};
};

// The tools of one turn, in the order they are offered to the model.
std::vector<std::shared_ptr<const tools::Tool>> build_workspace_tools(const ChatToolScope& scope);

// Whether `build_workspace_tools` adds the tools that act on the computer for this scope: the one
// thing that decides which tools a turn has.
bool offers_machine_tools(const ChatToolScope& scope);

// The definitions of the workspace tools as the model is offered them. The tools are made for a
// turn, bound to it, but what they say of themselves is fixed by their kind: the definitions (and
// what each adapter writes of them) are made once for each set of tools a turn can have and shared
// by every turn that offers that set. Safe from any thread.
class WorkspaceToolOffers {
 public:
  // The definitions of the tools `build_workspace_tools(scope)` makes, without making them (but on
  // the set's first turn).
  llm::ToolList definitions_for(const ChatToolScope& scope);

 private:
  std::mutex m_;
  std::optional<llm::ToolList> lists_[2];  // without and with the machine tools
};

// {"ok":true,...} as compact text, error flag clear.
tools::ToolResult tool_ok(const Json& value);
// {"ok":false,"error":message} as compact text, error flag set.
tools::ToolResult tool_err(std::string_view message);

// The action the dashboard shows for a tool's output, or none.
std::optional<ChatAction> tool_effect_from_output(std::string_view tool_name, std::string_view output);

}  // namespace qv::gateway::chat
