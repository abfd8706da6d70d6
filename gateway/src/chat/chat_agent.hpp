#pragma once
// One turn of the user's chat with the workspace assistant: settle the session and the entity the
// chat is about, record the user's message, let the model answer while it may call the workspace
// tools (at most six model calls), record the reply and decide whether the message belongs to
// another entity. The plain turn answers once; the streamed turn (chat_stream.hpp) shares the
// preparation and the per-call step defined here.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "gateway/src/chat/chat_context.hpp"
#include "gateway/src/chat/chat_records.hpp"
#include "gateway/src/chat/chat_routing.hpp"
#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/src/server/http_types.hpp"
#include "gateway/src/server/request_context.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/server_state.hpp"
#include "llm/provider.hpp"
#include "tools/tool.hpp"

namespace qv::gateway::chat {

using ToolList = std::vector<std::shared_ptr<const tools::Tool>>;

// Model request parameters of every chat call.
inline constexpr uint32_t kMaxTokens = 1024;
inline constexpr float kTemperature = 0.65f;
inline constexpr int kMaxRounds = 6;

inline constexpr std::string_view kBlankReply =
    "Hmm, I drew a blank on that \xE2\x80\x94 could you say a bit more?";
inline constexpr std::string_view kPlainCapReply =
    "Hit my internal iteration limit on that one \xE2\x80\x94 could you rephrase or break it into a smaller "
    "ask?";

// What the gateway hands every chat turn; tests replace any of them.
struct ChatServices {
  ModelResolver resolve_model;
  // Whether the model's key is kept in a vault that is locked now: the turn is refused (423) with what
  // to do, instead of reaching the model without its key. Never, when empty.
  std::function<bool(const ControlState& world, const config::AppConfig& config)> model_key_locked;
  RoutingDeps routing;
  // The turn's tools; `build_workspace_tools` when empty.
  std::function<ToolList(const ChatToolScope&)> build_tools;
  // The workspace tools' definitions, shared by every turn (unused when `build_tools` is set).
  std::shared_ptr<WorkspaceToolOffers> workspace_offers = std::make_shared<WorkspaceToolOffers>();
};

// Who asks, as the request's layers settled it.
struct ChatCaller {
  WorkspaceCtx ctx;
  // Admitted by the host rule, not through the relay: only then are the machine tools offered.
  bool local_machine_allowed = false;
};

struct AgentTurnOutcome {
  std::string session_id;
  std::string reply;
  std::vector<ChatAction> actions;
  std::optional<Entity> entity;
  std::optional<ChatRouting> routing;
};

// The turn after its preparation, before the model's first call.
struct PreparedTurn {
  std::shared_ptr<ControlState> world;
  std::string session_id;
  std::string session_key;  // the cache key of (workspace, actor, session id)
  std::optional<Entity> entity;
  ResolvedProvider model;
  // The turn's tools, through `turn_tools`: the workspace tools are made when the model first calls
  // one, by `make_tools` (a turn whose model calls none never makes them).
  ToolList tools;
  std::function<ToolList()> make_tools;
  llm::ToolList definitions;  // what the tools say of themselves, as the model is offered them
  std::vector<llm::ChatMessage> messages;
};

// The turn's tools, made on the first call.
const ToolList& turn_tools(PreparedTurn& turn);

// A turn's results by cache key, so a repeated identical call is answered without running again.
using ResultCache = std::unordered_map<std::string, tools::ToolResult>;

// The entity with `entity_id` that the caller may see (not deleted, in the caller's workspace, a
// personal space only for its own user); without an id, the actor's own personal space there.
std::optional<Entity> resolve_entity(const std::vector<Entity>& entities,
                                     const std::optional<std::string>& entity_id,
                                     std::string_view workspace_id, std::string_view actor);

// When the user's turn is recorded (session buffer and chat file): while the turn is prepared; in the
// session buffer while it is prepared and in the chat file by the caller with the reply (the plain
// turn: one trip to the file pool for both, after the model answered); or both by the caller
// together with the reply (a streamed turn, whose client may leave before there is one: nothing of
// an abandoned turn is kept).
enum class UserTurnRecording { WhilePreparing, FileWithTheReply, WithTheReply };

// Settles everything the model's first call needs, opening the session and recording the user's turn
// as `recording` says. 503 without a configuration, a world or a model; 423 while the model's key is
// in a locked vault; 400 for a bad scope.
boost::asio::awaitable<tl::expected<PreparedTurn, int>> prepare_chat_turn(
    ServerState state, ChatCaller caller, const CaptureChatRequest& request, const ChatServices& services,
    UserTurnRecording recording = UserTurnRecording::WhilePreparing);

// Records the user's turn: pushed into the session's buffer (when the cache still holds the session)
// and mirrored into its chat file.
boost::asio::awaitable<void> record_user_turn(const ServerState& state, const PreparedTurn& turn,
                                              const WorkspaceCtx& caller, const std::string& message);

// Runs one call: from the cache when an identical call already ran this turn (then `second` is
// false), else through the named tool. Never fails: an unknown tool or a failing one is an error
// result for the model.
boost::asio::awaitable<std::pair<tools::ToolResult, bool>> execute_one_tool(const ToolList& tools,
                                                                            const ToolCall& call,
                                                                            ResultCache& cache);

// One model request of the turn: its model, these messages, its tools (none when it has none), the
// chat's token limit and temperature.
llm::CompletionRequest completion_request(const PreparedTurn& turn, std::vector<llm::ChatMessage> messages,
                                          bool stream);

// The whole plain turn: the outcome, or 400 / 502 / 503.
boost::asio::awaitable<tl::expected<AgentTurnOutcome, int>> run_chat_turn(CaptureChatRequest request,
                                                                          ServerState state,
                                                                          ChatCaller caller,
                                                                          const ChatServices& services);

CaptureChatResponse chat_response_from(const AgentTurnOutcome& outcome);

// The answer to a turn that could not start or finish (the status of the two functions above), with
// what the person can do about it.
Response chat_turn_refusal(int status);

}  // namespace qv::gateway::chat
