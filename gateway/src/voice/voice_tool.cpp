#include "gateway/src/voice/voice_tool.hpp"

#include <fmt/format.h>

#include "common/json/reader.hpp"
#include "gateway/src/chat/computer_tools.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway::voice {
namespace {

Json refusal(std::string error) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = std::move(error);
  return out;
}

}  // namespace

Json run_on_computer_declaration() {
  Json instruction = Json::object();
  instruction["type"] = "string";
  instruction["description"] = "Exactly what to do, in enough detail for an agent working alone.";
  Json kind = Json::object();
  kind["type"] = "string";
  kind["enum"] = Json::array({"files", "shell", "browser", "general"});
  kind["description"] = "What the action mostly touches.";
  Json entity = Json::object();
  entity["type"] = "string";
  entity["description"] = "The project or business this belongs to, if the user named one.";
  Json properties = Json::object();
  properties["instruction"] = std::move(instruction);
  properties["kind"] = std::move(kind);
  properties["entity_name"] = std::move(entity);
  Json parameters = Json::object();
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = Json::array({"instruction"});
  Json out = Json::object();
  out["name"] = "run_on_computer";
  out["description"] =
      "Queue a real action on the user's own computer (organise or edit files, run project work, drive the "
      "browser). "
      "The action does NOT run until the user approves it on their phone or desktop. Use when the user asks "
      "you to DO "
      "something on their machine. Always tell them it is waiting for approval.";
  out["parameters"] = std::move(parameters);
  return out;
}

boost::asio::awaitable<Json> handle_voice_tool_call(const ServerState& state, std::string workspace_id,
                                                    std::string principal, std::string name, Json args) {
  if (name != "run_on_computer") co_return refusal(fmt::format("unknown function: {}", name));
  if (!state.control_state) co_return refusal("workspace unavailable");
  if (!state.local_files) {
    co_return refusal("this gateway is not running on the user's own computer, so it cannot act on it");
  }
  chat::ChatToolScope scope;
  scope.state = state;
  scope.workspace_id = std::move(workspace_id);
  scope.actor = std::move(principal);
  scope.local_machine_allowed = true;
  const auto tool = chat::make_run_on_computer_tool(scope);
  auto result = co_await tool->execute(std::move(args));
  if (!result) co_return refusal(result.error().message());
  json::JsonReader reader(result->output);
  Json parsed;
  if (reader.read_value(parsed) && reader.finish()) co_return parsed;
  Json out = Json::object();
  out["ok"] = !result->is_error;
  co_return out;
}

}  // namespace qv::gateway::voice
