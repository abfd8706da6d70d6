/*
 * Assembles agents and holds the helpers their message loop calls: the leading System messages,
 * the mapping of stored roles, and the run of a single tool call. `create` fills in the required
 * parts, and the `with_` methods chain after it. Those methods work on an rvalue only and move the
 * whole agent into their result, so a named agent needs `std::move` and is left moved-from.
 */
#include "agents/agent.hpp"

#include <utility>

#include <fmt/format.h>

namespace qv::agents {

ToolPolicyProvider::~ToolPolicyProvider() = default;

Agent Agent::create(std::string id, std::string model, std::string workspace,
                    std::shared_ptr<memory::MemoryStore> memory, std::shared_ptr<llm::LlmProvider> provider,
                    std::shared_ptr<tools::ToolRegistry> tools) {
  Agent agent;
  agent.id = std::move(id);
  agent.model = std::move(model);
  agent.workspace = std::move(workspace);
  agent.memory = std::move(memory);
  agent.provider = std::move(provider);
  agent.tools = std::move(tools);
  return agent;
}

Agent Agent::with_tool_policy_provider(std::shared_ptr<ToolPolicyProvider> provider) && {
  tool_policy = std::move(provider);
  return std::move(*this);
}

Agent Agent::with_embedding_provider(std::shared_ptr<memory::EmbeddingProvider> provider) && {
  embedding = std::move(provider);
  return std::move(*this);
}

Agent Agent::with_cost_tracking(std::shared_ptr<Guarded<CostTracker>> tracker,
                                std::shared_ptr<const llm::CostCalculator> calculator) && {
  cost_tracker = std::move(tracker);
  cost_calculator = std::move(calculator);
  return std::move(*this);
}

void push_system_with_memory(std::vector<llm::ChatMessage>& messages,
                             const std::optional<std::string>& system_prompt,
                             const std::vector<std::string>& memories) {
  // Recalled memories go before the system prompt.
  if (!memories.empty()) {
    llm::ChatMessage m;
    m.role = llm::ChatRole::System;
    // The memories {"a", "", "b"} give "[Memory]\na\n\nb": a blank memory keeps its own line.
    m.content = fmt::format("[Memory]\n{}", fmt::join(memories, "\n"));
    messages.push_back(std::move(m));
  }
  // Presence decides, not length: a present but empty prompt still adds an empty System message.
  if (system_prompt) {
    llm::ChatMessage m;
    m.role = llm::ChatRole::System;
    m.content = *system_prompt;
    messages.push_back(std::move(m));
  }
}

llm::ChatRole chat_role_from_stored(std::string_view role) {
  if (role == "system") return llm::ChatRole::System;
  if (role == "assistant") return llm::ChatRole::Assistant;
  if (role == "tool") return llm::ChatRole::Tool;
  return llm::ChatRole::User;
}

boost::asio::awaitable<Result<tools::ToolResult>> Agent::execute_tool_for_message(ToolCall call,
                                                                                  Message message) const {
  // A null registry ends in the same "unknown tool" error as a name that is not registered.
  const tools::Tool* tool = tools ? tools->get(call.name) : nullptr;
  if (!tool) co_return fail("unknown tool: {}", call.name);
  Json arguments = tool_policy
                       ? tool_policy->enrich_tool_arguments(message, call.name, call.arguments, workspace)
                       : call.arguments;
  auto result = co_await tool->execute(std::move(arguments));
  if (!result) co_return fail(std::move(result.error()));
  // Set after the tool has run, so it replaces whatever id the tool put into its result.
  result->tool_call_id = call.id;
  co_return std::move(*result);
}

}  // namespace qv::agents
