#include "gateway/src/chat/chat_stream.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/json/writer.hpp"
#include "common/unicode.hpp"
#include "gateway/src/chat/chat_log.hpp"
#include "gateway/src/chat/chat_memory.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;

// Lines are written by hand around the record writer: two members, `type` first.
std::string line_of(std::string_view type, std::string_view key, const std::string& value_json) {
  std::string out;
  out.reserve(value_json.size() + 32);
  out += "{\"type\":\"";
  out += type;
  out += "\",\"";
  out += key;
  out += "\":";
  out += value_json;
  out += "}\n";
  return out;
}

std::string json_string(const std::string& text) {
  std::string out;
  json::JsonWriter w(out);
  w.string(text);
  return out;
}

// A call the model is assembling from stream events.
struct PendingCall {
  std::string id;
  std::string name;
  std::string arguments;
};

PendingCall& pending_for(std::vector<PendingCall>& calls, const std::string& id, const std::string& name) {
  for (auto& c : calls) {
    if (c.id == id) return c;
  }
  calls.push_back(PendingCall{id, name, {}});
  return calls.back();
}

// The calls whose arguments parse as JSON, in the order their ids first appeared; others are dropped.
std::vector<ToolCall> assembled_calls(std::vector<PendingCall> pending) {
  std::vector<ToolCall> calls;
  for (auto& p : pending) {
    Json args = Json::parse(p.arguments, nullptr, false);
    if (args.is_discarded()) continue;
    calls.push_back(ToolCall{std::move(p.id), std::move(p.name), std::move(args)});
  }
  return calls;
}

struct RoundAnswer {
  std::string text;
  std::vector<ToolCall> calls;
};

}  // namespace

std::string meta_line(const std::string& session_id) {
  return line_of("meta", "sessionId", json_string(session_id));
}

std::string token_line(const std::string& text) {
  return line_of("token", "text", json_string(text));
}

std::string done_line(const CaptureChatResponse& response) {
  return line_of("done", "payload", json::to_json(response));
}

asio::awaitable<void> emit_done(std::vector<ChatAction> actions, std::string final_text,
                                const StreamingTurnCtx& ctx, LineSender& sender, bool remember) {
  // A turn the client abandoned leaves nothing behind. One it did not is recorded whole, even if the
  // client leaves meanwhile: from here on, its going no longer cancels the turn.
  if (sender.gone()) co_return;
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  const PreparedTurn& turn = ctx.turn;
  // The session's short memory first (it costs nothing), so that the client's next message, which
  // may follow the done line at once, is answered knowing this exchange.
  if (ctx.state.session_cache) {
    memory_buffer::push_session_turn(*ctx.state.session_cache, turn.session_key, "user", ctx.message);
    memory_buffer::push_session_turn(*ctx.state.session_cache, turn.session_key, "assistant", final_text);
  }
  // The routing is part of the done line; it only has work to do in a personal space.
  std::optional<ChatRouting> routing;
  if (remember) {
    std::optional<std::string> actor = ctx.caller.actor;
    std::optional<Entity> entity = turn.entity;
    std::string message = ctx.message;
    routing = co_await compute_chat_routing(*turn.world, ctx.caller.workspace_id, std::move(actor),
                                            std::move(entity), std::move(message), ctx.routing);
  }
  AgentTurnOutcome outcome{turn.session_id, final_text, std::move(actions), turn.entity, std::move(routing)};
  std::string line = done_line(chat_response_from(outcome));
  (void)co_await sender.send(std::move(line));
  // The client has its answer; the kept conversation, the turn's files and the entity's memory are
  // written while the body is still open, so its end still means the turn is on disk (a client that
  // reads the conversation back does so once the body has ended).
  std::optional<std::string> about;
  if (turn.entity) about = turn.entity->id;
  co_await keep_exchange(ctx.state, ctx.caller, turn.session_id, std::move(about), ctx.message, final_text,
                         CommitOn::OnWriter,
                         remember ? RememberIn::ConversationAndEntity : RememberIn::Conversation);
  co_await mirror_exchange_on_pool(*turn.world, ctx.caller.workspace_id, turn.session_id, ctx.message,
                                   final_text, turn.entity);
}

std::string stream_unreachable_reply(std::string_view provider, std::string_view model) {
  return fmt::format(
      "I couldn't reach an AI model just now: {} ({}) did not answer. Try again in a moment, or open AI "
      "settings "
      "(the gear icon in the sidebar) to check the connected provider.",
      provider, model);
}

asio::awaitable<void> run_streaming_task(StreamingTurnCtx ctx, LineSender& sender) {
  PreparedTurn& turn = ctx.turn;
  std::string meta = meta_line(turn.session_id);
  if (!co_await sender.send(std::move(meta))) co_return;

  std::vector<llm::ChatMessage> messages = turn.messages;
  std::vector<ChatAction> actions;
  ResultCache cache;
  for (int round = 0; round < kMaxRounds; ++round) {
    llm::CompletionRequest req = completion_request(turn, messages, true);
    llm::CompletionRequest kept = req;
    RoundAnswer answer;
    auto opened = co_await turn.model.provider->stream_complete(std::move(req));
    if (!opened) {
      chat_log()->debug("stream chat unavailable; falling back to one completion call error={}",
                        opened.error().joined());
      kept.stream = false;
      auto whole = co_await turn.model.provider->complete(std::move(kept));
      if (!whole) {
        chat_log()->warn("stream chat completion failed error={}", whole.error().joined());
        std::string text = stream_unreachable_reply(turn.model.provider->provider_name(), turn.model.model);
        co_await emit_done(std::move(actions), std::move(text), ctx, sender, false);
        co_return;
      }
      answer.text = whole->content.value_or("");
      answer.calls = std::move(whole->tool_calls);
    } else {
      std::vector<PendingCall> pending;
      auto& events = **opened;
      while (auto event = co_await events.next()) {
        if (auto* delta = std::get_if<llm::StreamEvent::TextDelta>(&event->value)) {
          answer.text += delta->text;
          std::string line = token_line(delta->text);
          // The client is gone: stop here, dropping the model's stream.
          if (!co_await sender.send(std::move(line))) co_return;
        } else if (auto* start = std::get_if<llm::StreamEvent::ToolCallStart>(&event->value)) {
          (void)pending_for(pending, start->id, start->name);
        } else if (auto* part = std::get_if<llm::StreamEvent::ToolCallDelta>(&event->value)) {
          pending_for(pending, part->id, "").arguments += part->fragment;
        } else if (auto* error = std::get_if<llm::StreamEvent::Error>(&event->value)) {
          chat_log()->warn("stream chat: provider stream error error={}", error->message);
        }
      }
      answer.calls = assembled_calls(std::move(pending));
    }
    // The client left while the model answered (its stream then ends early): no tool runs for it.
    if (sender.gone()) co_return;

    if (answer.calls.empty()) {
      std::string final_text(trim_unicode(answer.text));
      co_await emit_done(std::move(actions), std::move(final_text), ctx, sender, true);
      co_return;
    }
    llm::ChatMessage assistant;
    assistant.role = llm::ChatRole::Assistant;
    assistant.content = answer.text;
    assistant.tool_calls = answer.calls;
    messages.push_back(std::move(assistant));
    for (const auto& call : answer.calls) {
      auto [result, fresh] = co_await execute_one_tool(turn_tools(turn), call, cache);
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
  }
  std::string cap(kStreamCapReply);
  co_await emit_done(std::move(actions), std::move(cap), ctx, sender, true);
}

asio::awaitable<Response> stream_chat_turn_ndjson(ServerState state, ChatCaller caller,
                                                  CaptureChatRequest request, const ChatServices& services) {
  auto prepared =
      co_await prepare_chat_turn(state, caller, request, services, UserTurnRecording::WithTheReply);
  if (!prepared) co_return chat_turn_refusal(prepared.error());
  auto executor = co_await asio::this_coro::executor;
  auto ends = make_line_channel(executor);
  StreamingTurnCtx ctx{state, caller.ctx, std::move(request.message), std::move(*prepared), services.routing};
  asio::co_spawn(
      executor,
      [ctx = std::move(ctx), sender = std::move(ends.sender)]() mutable -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        try {
          // The client's going cancels the turn where it stands: the model call, a tool, a wait.
          // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
          auto turn = run_streaming_task(std::move(ctx), *sender) || sender->wait_gone();
          co_await std::move(turn);
          if (sender->gone()) chat_log()->debug("stream chat: the client left; turn cancelled");
        } catch (const std::exception& e) {
          chat_log()->warn("stream chat: turn failed error={}", e.what());
        }
        co_await sender->close();
      },
      asio::detached);
  Response r;
  r.status = 200;
  r.content_type = std::string(kNdjsonType);
  r.headers.set("cache-control", "no-store");
  r.stream = std::move(ends.body);
  co_return r;
}

}  // namespace qv::gateway::chat
