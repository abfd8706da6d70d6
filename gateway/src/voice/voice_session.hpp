#pragma once
// One voice session: from the completed upgrade to the closed connection. It tells the pod manager a
// session started, finds the model key, prepares the instruction from the user's world, then relays
// between the client and one live model session, connected on the first audio or text so that a
// "config" sent first can still shape it. Function calls of the model are answered by the gateway.
// Nothing of the conversation is stored.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/state/server_state.hpp"

namespace qv::gateway {
class WebSocket;
}

namespace qv::gateway::voice {

struct SessionSettings {
  // No audio and no text from the client for this long ends the session with an error frame, so a
  // client that only pings cannot hold the model connection (and a paid pod) open.
  std::chrono::seconds idle_limit{900};
  std::string live_base_url;
};

// QUORVESSAN_WORLD_VOICE_IDLE_SECS (a positive number of seconds; 900 otherwise) and the live
// service's base URL (live_client.hpp).
SessionSettings session_settings_from_env();

struct SessionParams {
  ServerState state;
  std::string workspace_id;
  std::string principal;
  SessionSettings settings;
};

// Runs the session until the client, the model, the idle limit or a failure ends it, then sends a
// close frame and reads what the client still sends for a moment, so that its last frames (an
// error above all) are not lost to a reset. Every task it starts that uses the socket has ended
// when it returns.
boost::asio::awaitable<void> handle_socket(std::shared_ptr<WebSocket> socket, SessionParams params);

}  // namespace qv::gateway::voice
