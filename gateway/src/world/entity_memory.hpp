#pragma once
// An entity's two memories in the shared memory store: the short one (owner "entity_mem:<id>:short"),
// where recent notable events are appended, and the long one ("entity_mem:<id>:long"), which keeps
// what has come up again and again. Recall failures read as an empty memory.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv::memory {
class MemoryStore;
}  // namespace qv::memory

namespace qv::gateway::entity_memory {

std::string short_key(const std::string& entity_id);
std::string long_key(const std::string& entity_id);

// The newest `limit` lines, in the store's order (newest first); empty on a store failure.
boost::asio::awaitable<std::vector<std::string>> recall_entity_short(memory::MemoryStore& store,
                                                                     std::string entity_id, uint64_t limit);
boost::asio::awaitable<std::vector<std::string>> recall_entity_long(memory::MemoryStore& store,
                                                                    std::string entity_id, uint64_t limit);

// Saves the line as a short memory, without a vector; a line blank after trimming is not saved.
boost::asio::awaitable<Status> append_entity_short_line(memory::MemoryStore& store, std::string entity_id,
                                                        std::string line);

// Copies `line` into the long memory once it has repeated: when the equal lines (compared trimmed)
// among the newest 64 short ones, plus one, reach `threshold` (at least 2), and none of the newest
// 200 long lines already equals it. Failures are dropped.
boost::asio::awaitable<void> promote_repeated_short_to_long(memory::MemoryStore& store, std::string entity_id,
                                                            std::string line, uint64_t threshold);

}  // namespace qv::gateway::entity_memory
