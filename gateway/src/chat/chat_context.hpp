#pragma once
// What a chat turn knows before the model's first call, shared by the plain and the streamed turn:
// the model it talks to, the persona its session opens with, the entity's canonical context and the
// opening messages.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/chat/chat_records.hpp"
#include "gateway/src/chat/memory_buffer.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/state/entity.hpp"
#include "llm/provider.hpp"
#include "tools/tool.hpp"

namespace qv::gateway {
class ControlState;
namespace config {
struct AppConfig;
}  // namespace config
}  // namespace qv::gateway

namespace qv::gateway::chat {

// The model a whole turn talks to.
struct ResolvedProvider {
  std::string model;
  std::shared_ptr<llm::LlmProvider> provider;
};

// The operations model for this configuration and world; none when no model can be resolved. The
// gateway resolves the operations lane (api/); tests hand in a scripted provider.
using ModelResolver = std::function<std::optional<ResolvedProvider>(const ControlState& world,
                                                                    const config::AppConfig& config)>;

// Lesson recall constants of the chat.
inline constexpr const char* kLessonDirector = "operations";
inline constexpr size_t kLessonsRecalled = 24;
inline constexpr size_t kLessonsKept = 6;
inline constexpr std::chrono::milliseconds kLessonEmbedTimeout{300};
// At most this many history entries reach the model.
inline constexpr size_t kHistoryKept = 20;

// The persona a session opens with: the entity's, or the workspace assistant's without one.
EntitySnapshot snapshot_for(const std::optional<Entity>& entity);

// The entity's canonical context (its active mission and the operations director's lessons) as the
// entity system prompt writes it; none without an entity, without a mission store, or when blank.
boost::asio::awaitable<std::optional<std::string>> build_canonical_block(ServerState state,
                                                                         std::string message,
                                                                         std::optional<Entity> entity);

// Up to six lessons of the operations director learned in `workspace_id` and scoped "global" or to
// this entity: nearest the message when it can be embedded within the time-out, else the newest.
// Never fails.
boost::asio::awaitable<std::vector<DirectorLesson>> recall_chat_lessons(
    ServerState state, std::string message, std::string workspace_id, std::string entity_id,
    std::chrono::milliseconds embed_timeout = kLessonEmbedTimeout);

// The workspace assistant prompt, the canonical block, the UI hint, the last history entries and the
// user's message, in that order.
std::vector<llm::ChatMessage> build_initial_messages(const std::vector<CaptureChatMessage>& history,
                                                     const std::string& message,
                                                     const std::optional<Entity>& entity,
                                                     const std::optional<std::string>& workspace_context,
                                                     const std::optional<std::string>& canonical_block);

// The definitions the model is offered, one per tool in order.
std::vector<llm::ToolDefinition> tool_defs(const std::vector<std::shared_ptr<const tools::Tool>>& tools);

}  // namespace qv::gateway::chat
