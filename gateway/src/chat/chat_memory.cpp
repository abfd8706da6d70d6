/*
 * Saves a finished exchange and shortens it for the entity's memory. keep_exchange writes the
 * conversation and picks one of three ways to save the entity memory: as a step of the same store
 * call, through remember_exchange after it, or through remember_exchange alone when there is no
 * conversation store. Each way uses entity_memory_line, so the stored wording is the same. The
 * mirror functions are a separate path to the chat file, either on the calling thread or through
 * run_mirror_work.
 */
#include "gateway/src/chat/chat_memory.hpp"

#include <functional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/time.hpp"
#include "gateway/src/chat/chat_log.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/src/world/change_hub.hpp"
#include "gateway/src/world/entity_memory.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::chat {

namespace asio = boost::asio;

// Returns a view into `text`, not a copy, so the caller must keep the underlying bytes alive.
std::string_view first_chars(std::string_view text, size_t count) {
  size_t seen = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Tested at the start of a character, so the cut never splits one, and a count of 0 gives an
    // empty view. For "añb" and a count of 2, the steps are 1 and 2 bytes, and the first 3 bytes
    // are returned.
    if (seen == count) return text.substr(0, i);
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the first byte give the length: 0xC3 shifted right by 5 is 6, so two bytes.
    // A byte that cannot start a character counts as one.
    size_t len = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 1;
    // A broken sequence counts one byte at a time and is never cut through a following character.
    for (size_t k = 1; k < len; ++k) {
      // The end of the text is tested first, so a sequence cut off there is not read past its last
      // byte.
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    i += len;
    ++seen;
  }
  return text;
}

std::string entity_memory_line(std::string_view message, std::string_view reply) {
  return fmt::format("Operator: {}\nAssistant: {}", first_chars(message, kMemoryMessageChars),
                     first_chars(reply, kMemoryReplyChars));
}

asio::awaitable<void> remember_exchange(ServerState state, std::string entity_id, std::string message,
                                        std::string reply) {
  if (!state.memory) co_return;
  std::string line = entity_memory_line(message, reply);
  auto saved = co_await entity_memory::append_entity_short_line(*state.memory, entity_id, std::move(line));
  if (!saved) {
    chat_log()->debug("entity conversation memory append failed entity_id={} error={}", entity_id,
                      saved.error().joined());
  }
}

asio::awaitable<void> mirror_turn(const ControlState& world, std::string workspace_id, std::string session_id,
                                  std::string role, std::string text, std::optional<Entity> entity) {
  // The lambda refers to this coroutine's parameters, so it must not run after the coroutine has
  // ended.
  std::function<void()> work = [&] {
    mirror::mirror_chat_turn(workspace_id, session_id, role, text, entity ? &*entity : nullptr);
  };
  co_await run_mirror_work(world, std::move(work));
}

void mirror_exchange(std::string_view workspace_id, std::string_view session_id, std::string_view message,
                     std::string_view reply, const std::optional<Entity>& entity) {
  mirror::mirror_chat_exchange(workspace_id, session_id, message, reply, entity ? &*entity : nullptr);
}

asio::awaitable<void> mirror_exchange_on_pool(const ControlState& world, std::string workspace_id,
                                              std::string session_id, std::string message, std::string reply,
                                              std::optional<Entity> entity) {
  std::function<void()> work = [&] { mirror_exchange(workspace_id, session_id, message, reply, entity); };
  co_await run_mirror_work(world, std::move(work));
}

asio::awaitable<bool> keep_exchange(const ServerState& state, WorkspaceCtx caller, std::string session_id,
                                    std::optional<std::string> entity_id, std::string message,
                                    std::string reply, CommitOn where, RememberIn remember) {
  const auto& store = services_or_none(state.world_services).chat_transcripts;
  // The entity whose memory the exchange also goes to; none when it goes to none.
  std::optional<std::string> remembered;
  // Stays none when the turn has no entity or the gateway has no memory, even if the caller asked
  // for both.
  if (remember == RememberIn::ConversationAndEntity && state.memory) remembered = entity_id;
  // The entity memory is still written here, but the answer is false because the conversation
  // itself was not kept.
  if (!store) {
    if (remembered) co_await remember_exchange(state, *remembered, std::move(message), std::move(reply));
    co_return false;
  }
  std::function<Status(memory::DbConnection&)> memory_row;
  // The line is built now because the message and reply are moved into the store call below.
  if (remembered) {
    memory_row = state.memory->memory_step(store->database(), entity_memory::short_key(*remembered),
                                           entity_memory_line(message, reply));
  }
  // A memory kept on another database than the conversations is saved apart, after them.
  struct Apart {
    std::string entity_id, message, reply;
  };
  std::optional<Apart> apart;
  // Copies both texts for the same reason: the originals are gone after append_exchange.
  if (remembered && !memory_row) apart.emplace(Apart{*remembered, message, reply});
  std::optional<std::string> about = entity_id;
  ChatOwner owner{caller.workspace_id, caller.actor};
  // Fixed-width stamps: the store orders conversations by comparing them as text.
  auto kept = co_await store->append_exchange(
      std::move(owner), session_id, std::move(about), std::move(message), std::move(reply),
      format_rfc3339_micros_z(system_clock()->now()), where, std::move(memory_row));
  // Runs before the result is tested, so the separate memory is written even when the conversation
  // could not be kept.
  if (apart) {
    co_await remember_exchange(state, std::move(apart->entity_id), std::move(apart->message),
                               std::move(apart->reply));
  }
  if (!kept) {
    chat_log()->warn("chat exchange not kept session_id={} error={}", session_id, kept.error().joined());
    co_return false;
  }
  // The owner's other tabs and devices read the turn now instead of asking whether there is one.
  if (const auto& changes = services_or_none(state.world_services).changes) {
    // Reached only after a successful append, so a failed exchange announces nothing.
    changes->publish(caller.workspace_id, "chat", Json{{"sessionId", session_id}}, caller.actor);
  }
  co_return true;
}

}  // namespace qv::gateway::chat
