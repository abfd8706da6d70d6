#pragma once
// The streamed chat turn: the same preparation as the plain turn, then a detached task that drives
// the model and writes line-delimited JSON ("meta", then one "token" per text delta, then "done")
// into a bounded channel that the response body reads chunk by chunk. A client that goes away is
// noticed at the task's next send, which ends the task.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/chat/chat_agent.hpp"
#include "gateway/src/chat/line_channel.hpp"
#include "gateway/src/server/http_types.hpp"

namespace qv::gateway::chat {

inline constexpr std::string_view kNdjsonType = "application/x-ndjson; charset=utf-8";
// What a streamed turn ends with when its model did not answer (`provider` and `model`: the ones
// the turn asked). It names them rather than advising a key: the provider was configured, keys
// and all, or the turn would not have been started.
std::string stream_unreachable_reply(std::string_view provider, std::string_view model);
inline constexpr std::string_view kStreamCapReply =
    "I tried a few steps but hit my internal limit \xE2\x80\x94 could you break this into a smaller ask?";

// One line of the stream, line feed included.
std::string meta_line(const std::string& session_id);
std::string token_line(const std::string& text);
std::string done_line(const CaptureChatResponse& response);

// What the streaming task knows of its turn.
struct StreamingTurnCtx {
  ServerState state;
  WorkspaceCtx caller;
  std::string message;
  PreparedTurn turn;
  RoutingDeps routing;
};

// Sends the "done" line as soon as the reply is known: the exchange goes into the session buffer and,
// when `remember`, the routing (part of the line) is decided first; the chat file and the entity
// memory line are written after the line is sent, before the body ends. Never fails.
boost::asio::awaitable<void> emit_done(std::vector<ChatAction> actions, std::string final_text,
                                       const StreamingTurnCtx& ctx, LineSender& sender, bool remember);

// The detached task of one streamed turn; the caller closes the sender afterwards.
boost::asio::awaitable<void> run_streaming_task(StreamingTurnCtx ctx, LineSender& sender);

// Prepares the turn and answers at once with the line stream, or a 400 / 503 with its reason.
boost::asio::awaitable<Response> stream_chat_turn_ndjson(ServerState state, ChatCaller caller,
                                                         CaptureChatRequest request,
                                                         const ChatServices& services);

}  // namespace qv::gateway::chat
