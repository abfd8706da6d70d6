// The message loop of a runtime agent: recall, replay, then model and tool turns until a plain
// answer or the turn cap.

#include <utility>

#include "agents/agent.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"

namespace qv::agents {
namespace {

llm::ChatMessage chat_message(llm::ChatRole role, std::string content) {
  llm::ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> Agent::handle_message(Message message) const {
  static const auto log = qv::logger("quorvessan_world::agents");
  if (!memory || !provider) co_return fail("agent {} has no memory store or model provider", id);
  const std::string& session_id = message.conversation_key;

  std::vector<std::string> memories;
  if (embedding) {
    auto vector = co_await embedding->embed(message.content);
    if (!vector) co_return fail(std::move(vector.error()));
    auto found = co_await memory->search_memories_semantic(id, std::move(*vector), kMemoriesRecalled);
    if (!found) co_return fail(std::move(found.error()));
    memories = std::move(*found);
  }

  auto history = co_await memory->get_session_messages(session_id, kHistoryMessages);
  if (!history) co_return fail(std::move(history.error()));

  std::vector<llm::ChatMessage> conversation;
  push_system_with_memory(conversation, system_prompt, memories);
  for (auto& [role, content] : *history)
    conversation.push_back(chat_message(chat_role_from_stored(role), content));
  conversation.push_back(chat_message(llm::ChatRole::User, message.content));

  std::optional<std::vector<llm::ToolDefinition>> definitions;
  if (tools) {
    auto listed = tools->list_definitions();
    if (!listed.empty()) definitions = llm::tool_definitions_from_json(listed);
  }

  for (int turn = 1;; ++turn) {
    // The cap is checked before each model call, so the tools of the last allowed answer still run.
    if (turn > kMaxModelTurns) {
      log->debug("agents: {} hit the tool loop cap in session {}", id, session_id);
      co_return std::string(kToolLoopCapReply);
    }

    llm::CompletionRequest request;
    request.model = model;
    request.messages = conversation;
    request.tools = definitions;
    request.max_tokens = kMaxTokensPerCall;
    request.temperature = kTemperature;
    request.stream = false;
    auto response = co_await provider->complete(std::move(request));
    if (!response) co_return fail(std::move(response.error()));

    if (cost_tracker && cost_calculator) {
      const double cost =
          cost_calculator->calculate(response->model, response->input_tokens, response->output_tokens)
              .value_or(0.0);
      cost_tracker->write([&](CostTracker& tracker) {
        tracker.record(id, response->model, response->input_tokens, response->output_tokens, cost,
                       response->latency_ms);
      });
    }

    // Saved only once the model has answered, so a failing first call leaves no trace.
    if (turn == 1) {
      auto saved = co_await memory->save_message(new_uuid(), session_id, "user", message.content);
      if (!saved) co_return fail(std::move(saved.error()));
      // The conversation is listed among the sessions, as of its latest message.
      Session session;
      session.id = session_id;
      session.agent_id = id;
      session.peer_id = message.sender.id;
      session.created_at = message.timestamp;
      session.last_active = message.timestamp;
      auto listed = co_await memory->upsert_session(session);
      if (!listed) co_return fail(std::move(listed.error()));
    }

    if (response->tool_calls.empty()) {
      std::string reply = response->content.value_or(std::string());
      auto saved = co_await memory->save_message(new_uuid(), session_id, "assistant", reply);
      if (!saved) co_return fail(std::move(saved.error()));
      co_return reply;
    }

    llm::ChatMessage assistant =
        chat_message(llm::ChatRole::Assistant, response->content.value_or(std::string()));
    assistant.tool_calls = response->tool_calls;
    conversation.push_back(std::move(assistant));
    // One at a time, in the model's order; a failing call stops the ones after it.
    for (auto& call : response->tool_calls) {
      std::string call_id = call.id;
      auto result = co_await execute_tool_for_message(std::move(call), message);
      if (!result) co_return fail(std::move(result.error()));
      // An error-flagged result goes back to the model like any other output.
      llm::ChatMessage tool_message = chat_message(llm::ChatRole::Tool, std::move(result->output));
      tool_message.tool_call_id = std::move(call_id);
      conversation.push_back(std::move(tool_message));
    }
  }
}

}  // namespace qv::agents
