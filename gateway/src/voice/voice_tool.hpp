#pragma once
// The one function a voice session offers its live model: `run_on_computer`, which queues an action
// on the user's own computer through the chat's machine-action tool. The action is a task that waits
// for the user's approval; nothing runs during the conversation.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"

namespace qv::gateway {
struct ServerState;
}

namespace qv::gateway::voice {

// The function declaration, keys in a fixed order.
Json run_on_computer_declaration();

// The response to one function call of the model. Never fails: an unknown name, a gateway without a
// world or not on the user's own machine, and the tool's own refusals and errors are all answered as
// {"ok":false,"error":...}; the tool's JSON output is passed on as it is.
boost::asio::awaitable<Json> handle_voice_tool_call(const ServerState& state, std::string workspace_id,
                                                    std::string principal, std::string name, Json args);

}  // namespace qv::gateway::voice
