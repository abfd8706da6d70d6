/*
 * Carries a chat message from request to reply. Preparation checks the request, settles session,
 * entity, model and tool definitions, and yields a `PreparedTurn` or an HTTP status. The plain
 * turn then loops: it sends the growing message list, runs the tools the model asks for through a
 * per-turn result cache, appends their output and asks again until the model answers in text or
 * the rounds run out. Only then are the reply recorded, the shadow run started and the routing
 * computed. Failures travel as status numbers, which `chat_turn_refusal` turns into responses.
 */
#include "gateway/src/chat/chat_agent.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "architect/architect.hpp"
#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "gateway/src/agent/architect_bindings.hpp"
#include "gateway/src/chat/chat_attachment_text.hpp"
#include "gateway/src/chat/chat_log.hpp"
#include "gateway/src/chat/chat_memory.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/vault/credential_resolver.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;

// The listing tools read live state, so each call runs even when repeated.
bool never_cached(std::string_view name) {
  return name == "review_today" || name == "list_heartbeats" || name == "list_entities" ||
         name == "recall_recent";
}

// Serialising throws on a string that is not valid UTF-8; the catch keeps building a cache key
// from ending the turn.
std::string compact_or_empty(const Json& value) {
  try {
    return value.dump();
  } catch (const std::exception&) {
    return {};
  }
}

// The replace handler swaps invalid UTF-8 for U+FFFD, so a tool's raw error text cannot make this
// throw. The call id stays blank here and `execute_one_tool` fills it in.
tools::ToolResult error_result(std::string message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = std::move(message);
  return tools::ToolResult{"", out.dump(-1, ' ', false, Json::error_handler_t::replace), true};
}

// Copies what it needs from the turn and discards the start's result, so the chat reply does not
// depend on it. The session id doubles as the turn id.
void start_shadow_run(const ServerState& state, const std::string& session_id, const WorkspaceCtx& ctx,
                      const CaptureChatRequest& request, const asio::any_io_executor& executor) {
  architect::TurnInput input;
  input.turn_id = session_id;
  input.trigger = "chat";
  input.workspace_id = ctx.workspace_id;
  input.entity_id = request.entity_id;
  input.message = request.message;
  input.actor = ctx.actor;
  (void)start_architect_shadow_pass(state, executor, std::move(input));
}

}  // namespace

// A given id that is unknown or not visible yields none; it does not fall back to the personal
// space, which is considered only when no id was given.
std::optional<Entity> resolve_entity(const std::vector<Entity>& entities,
                                     const std::optional<std::string>& entity_id,
                                     std::string_view workspace_id, std::string_view actor) {
  const std::optional<std::string> who{std::string(actor)};
  for (const auto& e : entities) {
    if (entity_id) {
      if (e.id == *entity_id && is_entity_visible(e, workspace_id, who)) return e;
    } else if (e.is_personal && is_entity_visible(e, workspace_id, who)) {
      return e;
    }
  }
  return std::nullopt;
}

// The parameters are references held across a suspension, so the caller must keep them alive until
// this has been awaited.
asio::awaitable<void> record_user_turn(const ServerState& state, const PreparedTurn& turn,
                                       const WorkspaceCtx& caller, const std::string& message) {
  if (state.session_cache)
    memory_buffer::push_session_turn(*state.session_cache, turn.session_key, "user", message);
  std::string user_role = "user";
  co_await mirror_turn(*turn.world, caller.workspace_id, turn.session_id, std::move(user_role), message,
                       turn.entity);
}

// `state` and `caller` are copied into the coroutine, while `request` and `services` are
// references and must outlive it. The checks that can refuse the request itself run before the
// session is touched, so a 400 or 422 leaves no trace of the turn.
asio::awaitable<tl::expected<PreparedTurn, int>> prepare_chat_turn(ServerState state, ChatCaller caller,
                                                                   const CaptureChatRequest& request,
                                                                   const ChatServices& services,
                                                                   UserTurnRecording recording) {
  // Both pointers are dereferenced further down without another check.
  if (!state.app_config || !state.control_state) co_return tl::unexpected(503);
  PreparedTurn turn;
  turn.world = state.control_state;
  turn.session_id = request.session_id ? *request.session_id : new_uuid();

  // Without a scope the entity is still looked up: by id, or the personal space when there is
  // none. Scope "workspace" leaves the turn without an entity even if the request carries an id.
  bool resolve = true;
  if (request.scope) {
    if (*request.scope == "entity") {
      // Without this check a missing id would make `resolve_entity` pick the personal space
      // instead.
      if (!request.entity_id) co_return tl::unexpected(400);
    } else if (*request.scope == "workspace") {
      resolve = false;
    } else {
      co_return tl::unexpected(400);
    }
  }
  const WorkspaceCtx& ctx = caller.ctx;
  std::optional<std::string> attached;
  if (!request.attachment_ids.empty()) {
    auto blocks = co_await attachments_for_model(state, ctx, request.attachment_ids);
    if (!blocks) {
      chat_log()->info("chat turn refused: {}", blocks.error().joined());
      co_return tl::unexpected(422);
    }
    attached = std::move(*blocks);
  }
  if (resolve) {
    // The lambda returns the entity by value, so the turn keeps its own copy after the read ends.
    turn.entity = turn.world->entities.read([&](const std::vector<Entity>& all) {
      return resolve_entity(all, request.entity_id, ctx.workspace_id, ctx.actor);
    });
  }

  // The session has to exist before a turn is pushed into it, and its snapshot needs the entity,
  // hence the order: entity, session, user turn.
  turn.session_key = memory_buffer::session_key(ctx.workspace_id, ctx.actor, turn.session_id);
  if (state.session_cache) {
    memory_buffer::ensure_session(*state.session_cache, turn.session_key, snapshot_for(turn.entity),
                                  memory_buffer::kSessionTurns);
  }
  // `WithTheReply` matches neither branch: nothing is recorded here and the caller does it all
  // later.
  if (recording == UserTurnRecording::WhilePreparing) {
    co_await record_user_turn(state, turn, ctx, request.message);
  } else if (recording == UserTurnRecording::FileWithTheReply && state.session_cache) {
    memory_buffer::push_session_turn(*state.session_cache, turn.session_key, "user", request.message);
  }

  // Asked first: a model resolved without its key is no model to call.
  const bool key_locked =
      services.model_key_locked && services.model_key_locked(*turn.world, *state.app_config);
  std::optional<ResolvedProvider> model;
  if (services.resolve_model && !key_locked) model = services.resolve_model(*turn.world, *state.app_config);
  if (!model || !model->provider || key_locked) {
    // No reply will come for the message to be filed with, so the plain turn writes it to the chat
    // file now. In the other modes it is either already written or left to the caller.
    if (recording == UserTurnRecording::FileWithTheReply) {
      std::string user_role = "user";
      co_await mirror_turn(*turn.world, ctx.workspace_id, turn.session_id, std::move(user_role),
                           request.message, turn.entity);
    }
    if (key_locked) {
      chat_log()->warn("chat turn refused: the model's key is in the locked vault");
      co_return tl::unexpected(423);
    }
    co_return tl::unexpected(503);
  }
  turn.model = std::move(*model);

  ChatToolScope scope;
  scope.state = state;
  scope.workspace_id = ctx.workspace_id;
  scope.actor = ctx.actor;
  if (turn.entity) scope.entity_id = turn.entity->id;
  scope.timezone_offset_minutes = request.timezone_offset_minutes;
  scope.local_machine_allowed = caller.local_machine_allowed;
  // An injected builder wins and makes its tools at once. With shared offers only the definitions
  // are fetched, and the tools wait in `make_tools`. The last branch builds the workspace tools at
  // once to get their definitions.
  if (services.build_tools) {
    turn.tools = services.build_tools(scope);
    turn.definitions = tool_defs(turn.tools);
  } else if (services.workspace_offers) {
    turn.definitions = services.workspace_offers->definitions_for(scope);
    // The scope is moved into the closure, so the definitions must be asked for first.
    turn.make_tools = [scope = std::move(scope)] { return build_workspace_tools(scope); };
  } else {
    turn.tools = build_workspace_tools(scope);
    turn.definitions = tool_defs(turn.tools);
  }

  auto canonical = co_await build_canonical_block(state, request.message, turn.entity);
  turn.messages = build_initial_messages(request.history, request.message, turn.entity,
                                         request.workspace_context, canonical);
  // The attachment text joins the last message, after the history and context. It reaches only the
  // model: the recorded turn and the canonical block use the message as typed.
  if (attached) turn.messages.back().content += "\n\n" + *attached;
  co_return turn;
}

const ToolList& turn_tools(PreparedTurn& turn) {
  // Clearing the factory makes this a one-time step; later calls return the same list.
  if (turn.make_tools) {
    turn.tools = turn.make_tools();
    turn.make_tools = nullptr;
  }
  return turn.tools;
}

asio::awaitable<std::pair<tools::ToolResult, bool>> execute_one_tool(const ToolList& tools,
                                                                     const ToolCall& call,
                                                                     ResultCache& cache) {
  std::optional<std::string> key;
  // The key is name plus arguments: `find` called with {"q":"a"} gives `find:{"q":"a"}`. A listing
  // tool gets no key, so it neither reads nor fills the cache.
  if (!never_cached(call.name)) key = fmt::format("{}:{}", call.name, compact_or_empty(call.arguments));
  if (key) {
    if (auto it = cache.find(*key); it != cache.end()) {
      tools::ToolResult cached = it->second;
      // A repeated call has an id of its own, and the copy must carry that one for the model to
      // match the answer to its request.
      cached.tool_call_id = call.id;
      co_return std::pair{std::move(cached), false};
    }
  }
  const tools::Tool* tool = nullptr;
  for (const auto& t : tools) {
    if (t && t->name() == call.name) {
      tool = t.get();
      break;
    }
  }
  tools::ToolResult result;
  if (!tool) {
    result = error_result(fmt::format("unknown tool '{}'", call.name));
  } else {
    // The call is const and the tool takes its arguments by move, so it gets a copy.
    Json arguments = call.arguments;
    auto ran = co_await tool->execute(std::move(arguments));
    result = ran ? std::move(*ran) : error_result(fmt::format("tool errored: {}", ran.error().joined()));
  }
  result.tool_call_id = call.id;
  // Error results are stored too: an identical call later in the turn gets the same error back
  // without another run.
  if (key) cache[*key] = result;
  co_return std::pair{std::move(result), true};
}

// Preparation yields 400, 422, 423 and 503, and the model loop 502. 503 also covers a missing
// configuration or control state, which is why its text points to the log as well.
Response chat_turn_refusal(int status) {
  switch (status) {
    case 400:
      return error_response(400, "\"scope\" must be \"entity\" (with an \"entityId\") or \"workspace\".");
    case 422:
      return error_response(422,
                            "An attached file is not on the gateway for this workspace (or could not be read "
                            "there): attach it again.");
    case 502:
      return error_response(502,
                            "The chat model did not answer; the gateway's log has the provider's error.");
    case 423:
      return error_response(423,
                            fmt::format("The chat model's key is kept in the vault, which is locked: {}.",
                                        kLockedVaultKeyAdvice));
    case 503:
      return error_response(503,
                            "No chat model is available: add a model provider under Settings, or see the "
                            "gateway's log.");
    default:
      return status_response(status);
  }
}

// `request`, `state` and `caller` live in the coroutine's frame, so the references handed to the
// awaited steps stay valid; `services` must outlive the turn.
asio::awaitable<tl::expected<AgentTurnOutcome, int>> run_chat_turn(CaptureChatRequest request,
                                                                   ServerState state, ChatCaller caller,
                                                                   const ChatServices& services) {
  auto prepared =
      co_await prepare_chat_turn(state, caller, request, services, UserTurnRecording::FileWithTheReply);
  if (!prepared) co_return tl::unexpected(prepared.error());
  PreparedTurn& turn = *prepared;
  const WorkspaceCtx& ctx = caller.ctx;

  // From here the loop owns the conversation, and `turn.messages` is no longer read.
  std::vector<llm::ChatMessage> messages = std::move(turn.messages);
  std::vector<ChatAction> actions;
  ResultCache cache;
  std::string final_text;
  // Rounds run from 0 to 5. A turn with one round of tool calls uses two: round 0 asks for the
  // tools, round 1 answers in text.
  for (int round = 0; round < kMaxRounds; ++round) {
    auto req = completion_request(turn, messages, false);
    auto answer = co_await turn.model.provider->complete(std::move(req));
    if (!answer) {
      chat_log()->warn("chat agent LLM call failed error={}", answer.error().joined());
      // Preparation put the message only in the session buffer, so a failed call has to write it
      // to the chat file before leaving.
      std::string user_role = "user";
      co_await mirror_turn(*turn.world, ctx.workspace_id, turn.session_id, std::move(user_role),
                           request.message, turn.entity);
      co_return tl::unexpected(502);
    }
    // No tool calls means the model is done. A reply of nothing but whitespace trims to empty and
    // is replaced by the blank reply after the loop.
    if (answer->tool_calls.empty()) {
      final_text = std::string(trim_unicode(answer->content.value_or("")));
      chat_log()->debug("chat agent: final text produced iteration={}", round);
      break;
    }
    // The assistant message with its calls must precede the tool messages, since each of those
    // answers one of its call ids.
    llm::ChatMessage assistant;
    assistant.role = llm::ChatRole::Assistant;
    assistant.content = answer->content.value_or("");
    assistant.tool_calls = answer->tool_calls;
    messages.push_back(std::move(assistant));
    for (const auto& call : answer->tool_calls) {
      auto [result, fresh] = co_await execute_one_tool(turn_tools(turn), call, cache);
      // Only a call that really ran can add an action, so a repeat served from the cache is not
      // reported twice. The output is read here before it is moved into the tool message.
      if (fresh) {
        if (auto action = tool_effect_from_output(call.name, result.output))
          actions.push_back(std::move(*action));
      }
      llm::ChatMessage tool_message;
      tool_message.role = llm::ChatRole::Tool;
      tool_message.content = std::move(result.output);
      tool_message.tool_call_id = call.id;
      messages.push_back(std::move(tool_message));
    }
    // The last round's tools have run and their actions count, but the model gets no further call
    // to use the results, so a fixed reply stands in.
    if (round == kMaxRounds - 1) {
      chat_log()->warn("chat agent: tool iteration cap reached");
      final_text = std::string(kPlainCapReply);
    }
  }
  if (final_text.empty()) final_text = std::string(kBlankReply);

  // Only a finished reply gets this far; the error paths return earlier and leave no assistant
  // turn in the session.
  if (state.session_cache) {
    memory_buffer::push_session_turn(*state.session_cache, turn.session_key, "assistant", final_text);
  }
  mirror_exchange(ctx.workspace_id, turn.session_id, request.message, final_text, turn.entity);
  std::optional<std::string> about;
  if (turn.entity) about = turn.entity->id;
  co_await keep_exchange(state, ctx, turn.session_id, std::move(about), request.message, final_text,
                         CommitOn::Here, RememberIn::ConversationAndEntity);
  auto executor = co_await asio::this_coro::executor;
  start_shadow_run(state, turn.session_id, ctx, request, executor);
  std::optional<std::string> actor = ctx.actor;
  auto routing = co_await compute_chat_routing(*turn.world, ctx.workspace_id, std::move(actor), turn.entity,
                                               request.message, services.routing);
  // The reply, entity and session id are all used by the steps above, so they are moved or copied
  // out only here.
  co_return AgentTurnOutcome{turn.session_id, std::move(final_text), std::move(actions),
                             std::move(turn.entity), std::move(routing)};
}

// Takes the messages by value: the plain loop passes its list as a copy because it goes on
// appending to it for the next round.
llm::CompletionRequest completion_request(const PreparedTurn& turn, std::vector<llm::ChatMessage> messages,
                                          bool stream) {
  llm::CompletionRequest req;
  req.model = turn.model.model;
  req.messages = std::move(messages);
  // With no definitions the request's tools stay as default-constructed.
  if (!turn.definitions.empty()) req.tools = turn.definitions;
  req.max_tokens = kMaxTokens;
  req.temperature = kTemperature;
  req.stream = stream;
  return req;
}

CaptureChatResponse chat_response_from(const AgentTurnOutcome& outcome) {
  CaptureChatResponse r;
  r.message = outcome.reply;
  // The first action names the intent: actions A then B give intent A with confidence 0.9, while a
  // turn without actions is "chat" with 1.0.
  r.analysis.intent = outcome.actions.empty() ? "chat" : outcome.actions.front().action;
  r.analysis.confidence = outcome.actions.empty() ? 1.0f : 0.9f;
  if (outcome.entity) {
    r.analysis.entity_context = outcome.entity->name;
    // For a label "Ready" and 80 percent the note reads "Entity readiness: Ready (80%)". A turn
    // without an entity leaves both fields unset.
    r.analysis.readiness_note = fmt::format("Entity readiness: {} ({}%)", outcome.entity->readiness.label,
                                            static_cast<unsigned>(outcome.entity->readiness.percent));
  }
  r.actions = outcome.actions;
  r.needs_followup = false;
  r.session_id = outcome.session_id;
  r.routing = outcome.routing;
  return r;
}

}  // namespace qv::gateway::chat
