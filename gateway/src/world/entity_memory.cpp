/*
 * Keeps an entity's short and long memories in one store, told apart only by the owner key. Lines
 * are appended to the short memory, and promotion compares a line with recent ones before copying
 * it to the long memory.
 */
#include "gateway/src/world/entity_memory.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::entity_memory {
namespace {

namespace asio = boost::asio;

constexpr uint64_t kShortLinesCounted = 64;
constexpr uint64_t kLongLinesChecked = 200;

asio::awaitable<std::vector<std::string>> recall(memory::MemoryStore& store, std::string owner,
                                                 uint64_t limit) {
  auto lines = co_await store.list_recent_memories(std::move(owner), limit);
  if (!lines) co_return std::vector<std::string>{};
  co_return std::move(*lines);
}

}  // namespace

// These keys are the owners under which lines are stored; changing the format would leave existing
// lines unfound.
std::string short_key(const std::string& entity_id) {
  return fmt::format("entity_mem:{}:short", entity_id);
}
std::string long_key(const std::string& entity_id) {
  return fmt::format("entity_mem:{}:long", entity_id);
}

asio::awaitable<std::vector<std::string>> recall_entity_short(memory::MemoryStore& store,
                                                              std::string entity_id, uint64_t limit) {
  co_return co_await recall(store, short_key(entity_id), limit);
}

asio::awaitable<std::vector<std::string>> recall_entity_long(memory::MemoryStore& store,
                                                             std::string entity_id, uint64_t limit) {
  co_return co_await recall(store, long_key(entity_id), limit);
}

asio::awaitable<Status> append_entity_short_line(memory::MemoryStore& store, std::string entity_id,
                                                 std::string line) {
  if (trim_ascii(line).empty()) co_return Status{};
  co_return co_await store.save_memory(short_key(entity_id), std::move(line), std::nullopt);
}

asio::awaitable<void> promote_repeated_short_to_long(memory::MemoryStore& store, std::string entity_id,
                                                     std::string line, uint64_t threshold) {
  const std::string wanted(trim_ascii(line));
  // A threshold below 2 promotes nothing; without this test, 1 would promote a line on its first
  // appearance.
  if (wanted.empty() || threshold < 2) co_return;
  const auto recent = co_await recall_entity_short(store, entity_id, kShortLinesCounted);
  uint64_t seen = 0;
  for (const auto& l : recent) {
    if (trim_ascii(l) == wanted) ++seen;
  }
  // With a threshold of 3, two equal short lines suffice, as 2 + 1 = 3. A line appended before
  // this call is found among the recent ones and also covered by the plus one.
  if (seen + 1 < threshold) co_return;
  const auto kept = co_await recall_entity_long(store, entity_id, kLongLinesChecked);
  for (const auto& l : kept) {
    // Keeps the long memory from repeating itself, but only within the lines checked: an equal
    // line older than the newest 200 does not stop the copy.
    if (trim_ascii(l) == wanted) co_return;
  }
  (void)co_await store.save_memory(long_key(entity_id), std::move(line), std::nullopt);
}

}  // namespace qv::gateway::entity_memory
