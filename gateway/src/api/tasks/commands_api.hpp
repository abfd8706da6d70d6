#pragma once
// Commands: a free-text instruction to a director (an agent group), optionally one of its agents,
// about an entity or a mission, turned into one new task of the world.
//   POST /api/commands
// The task is written through before the answer.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/api/api_router.hpp"
#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::api {

struct CreateCommandRequest {
  std::string director_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
  std::string prompt;
  std::optional<std::string> mode;
  std::optional<std::string> capture_intent;
};

struct CommandResponse {
  std::string task_id;
  std::string director_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> entity_id;
};

// "task", "note" or "reminder" (also "followup" and "follow-up"), after trimming and ASCII folding;
// none for anything else.
std::optional<std::string> normalize_capture_intent(const std::optional<std::string>& text);

// The title of a command's task: the prefix, ": " and the first line of the trimmed prompt, cut to at
// most 140 bytes on a character boundary (137 and "..." when cut).
std::string command_title(std::string_view prefix, std::string_view prompt);

void register_commands_routes(ApiRouter& api, const ServerState& state);

}  // namespace qv::gateway::api

QV_JSON_CODEC(qv::gateway::api::CreateCommandRequest);
QV_JSON_CODEC(qv::gateway::api::CommandResponse);
