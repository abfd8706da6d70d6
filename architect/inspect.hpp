#pragma once
// The architect's inspection: what is known about the entity a chat turn is about (the entity, its
// recent memories and lessons, its active missions and open tasks), read from pluggable sources
// into one snapshot. The inspection changes nothing and never fails: a failing source is logged
// and leaves its part of the snapshot empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::architect {

// Reads one entity as the caller of a turn may see it.
class EntityReader {
 public:
  virtual ~EntityReader();
  // The entity's JSON form, or none when it is unknown or not visible to `workspace_id` (absent:
  // "default") and `actor` (the turn's principal; none sees no personal space).
  virtual boost::asio::awaitable<Result<std::optional<Json>>> read_entity(
      std::optional<std::string> workspace_id, std::string entity_id, std::optional<std::string> actor) = 0;
};

// An entity's recent memories; at most `limit`, newest first.
class MemoryReader {
 public:
  virtual ~MemoryReader();
  virtual boost::asio::awaitable<Result<std::vector<Json>>> recent_for_entity(std::string entity_id,
                                                                              uint64_t limit) = 0;
};

// An entity's recent lessons; at most `limit`, newest first.
class LessonsReader {
 public:
  virtual ~LessonsReader();
  virtual boost::asio::awaitable<Result<std::vector<Json>>> recent_for_entity(std::string entity_id,
                                                                              uint64_t limit) = 0;
};

// An entity's active missions and its open tasks.
class MissionsReader {
 public:
  virtual ~MissionsReader();
  virtual boost::asio::awaitable<Result<std::vector<Json>>> active_for_entity(std::string entity_id) = 0;
  // At most `limit` tasks that are neither completed nor failed.
  virtual boost::asio::awaitable<Result<std::vector<Json>>> open_tasks_for_entity(std::string entity_id,
                                                                                  uint64_t limit) = 0;
};

// Where an inspection reads from; an absent source is skipped.
struct SnapshotSources {
  std::shared_ptr<EntityReader> entity{};
  std::shared_ptr<MemoryReader> memory{};
  std::shared_ptr<LessonsReader> lessons{};
  std::shared_ptr<MissionsReader> missions{};
};

// What one inspection found. Its JSON form writes every key, an absent one as null.
struct Snapshot {
  std::optional<std::string> workspace_id;
  std::optional<std::string> entity_id;
  std::optional<Json> entity;
  std::vector<Json> recent_memories;
  std::vector<Json> recent_lessons;
  std::vector<Json> active_missions;
  std::vector<Json> open_tasks;
  std::string inspected_at;  // when the inspection started

  // "entity=yes|no mem=N lessons=N missions=N tasks=N".
  std::string summary_note() const;

  bool operator==(const Snapshot&) const = default;
};

// How many of each list an inspection asks for.
inline constexpr uint64_t kInspectMemoryLimit = 10;
inline constexpr uint64_t kInspectLessonsLimit = 10;
inline constexpr uint64_t kInspectTaskLimit = 20;

// Reads the sources one after another (entity, memories, lessons, missions, tasks), each awaited
// before the next. Without an entity id no source is asked. With an entity source, the memories,
// lessons, missions and tasks of an entity it does not answer (unknown, hidden from this workspace
// and actor, or unreadable) are not asked for either: the snapshot lands in the audit trail, which
// this workspace's callers list, and must not carry what they may not see.
// Warnings go to "quorvessan_world_architect::inspect" as "inspect: <source> read failed".
boost::asio::awaitable<Snapshot> inspect(const SnapshotSources& sources,
                                         std::optional<std::string> workspace_id,
                                         std::optional<std::string> entity_id,
                                         std::optional<std::string> actor = std::nullopt);

// The current time in UTC as RFC 3339 ("+00:00", as many fraction digits as needed).
std::string now_iso();

}  // namespace qv::architect

QV_JSON_CODEC(qv::architect::Snapshot);
