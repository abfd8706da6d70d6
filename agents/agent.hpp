#pragma once
// A runtime agent: an AI worker declared in the configuration that answers one inbound message at a
// time with its model, its tools and its conversation memory. Built once, then shared read-only;
// several messages may be handled at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agents/tool_policy.hpp"
#include "common/conversation.hpp"
#include "common/cost_tracker.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "llm/price_table.hpp"
#include "llm/provider.hpp"
#include "memory/embedding.hpp"
#include "memory/memory_store.hpp"
#include "tools/tool.hpp"

namespace qv::agents {

// Limits of one message's run.
inline constexpr uint64_t kMemoriesRecalled = 5;
inline constexpr uint64_t kHistoryMessages = 50;
inline constexpr uint32_t kMaxTokensPerCall = 512;
inline constexpr float kTemperature = 0.2f;
inline constexpr int kMaxModelTurns = 10;
inline constexpr std::string_view kToolLoopCapReply = "Tool loop cap reached";

struct Agent {
  std::string id;         // key among the runtime agents; agent id of memories and cost records
  std::string model;      // put into every completion request
  std::string workspace;  // handed to the tool-policy provider with every tool call
  std::optional<std::string> system_prompt;
  std::shared_ptr<memory::MemoryStore> memory;  // required
  std::shared_ptr<llm::LlmProvider> provider;   // required
  std::shared_ptr<tools::ToolRegistry> tools;   // required (may be empty)
  // Optional services: without an embedding provider nothing is recalled; cost is recorded only
  // when both the tracker and the calculator are present; without a policy provider tools get the
  // model's arguments unchanged.
  std::shared_ptr<memory::EmbeddingProvider> embedding;
  std::shared_ptr<Guarded<CostTracker>> cost_tracker;
  std::shared_ptr<const llm::CostCalculator> cost_calculator;
  std::shared_ptr<ToolPolicyProvider> tool_policy;

  // An agent with the required parts and none of the optional services or a system prompt.
  static Agent create(std::string id, std::string model, std::string workspace,
                      std::shared_ptr<memory::MemoryStore> memory, std::shared_ptr<llm::LlmProvider> provider,
                      std::shared_ptr<tools::ToolRegistry> tools);
  // Each answers the agent with that service set, releasing any earlier one.
  Agent with_tool_policy_provider(std::shared_ptr<ToolPolicyProvider> provider) &&;
  Agent with_embedding_provider(std::shared_ptr<memory::EmbeddingProvider> provider) &&;
  Agent with_cost_tracking(std::shared_ptr<Guarded<CostTracker>> tracker,
                           std::shared_ptr<const llm::CostCalculator> calculator) &&;

  // Answers `message`: recalls up to 5 memories (with an embedding provider), replays the newest 50
  // messages of its session (`conversation_key`), then asks the model, running the tools it asks
  // for one at a time, for at most 10 model calls. Saves the incoming message (after the first
  // answer arrives) and the final reply in the memory store; tool turns are never saved. When every
  // one of the 10 answers asks for tools the reply is "Tool loop cap reached" (not saved, not an
  // error). The first failing step ends the run with its error unchanged; a tool the registry does
  // not hold fails with "unknown tool: <name>". The agent must outlive the returned awaitable.
  boost::asio::awaitable<Result<std::string>> handle_message(Message message) const;

  // Runs one tool call of `message`: looks the tool up by name ("unknown tool: <name>" when
  // missing), passes the arguments through the policy provider when there is one, and answers the
  // tool's result with `tool_call_id` set to the call's id. A tool's error is passed on unchanged.
  boost::asio::awaitable<Result<tools::ToolResult>> execute_tool_for_message(ToolCall call,
                                                                             Message message) const;
};

// Appends to `messages`: when `memories` is not empty, a System message "[Memory]\n" followed by
// the memories joined by "\n"; then, when `system_prompt` is present, a System message holding it.
void push_system_with_memory(std::vector<llm::ChatMessage>& messages,
                             const std::optional<std::string>& system_prompt,
                             const std::vector<std::string>& memories);

// The chat role a stored role text replays as: "system", "assistant" and "tool" (exact case) as
// themselves, every other text as User.
llm::ChatRole chat_role_from_stored(std::string_view role);

}  // namespace qv::agents
