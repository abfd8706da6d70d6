#pragma once
// What a beat is about (its scope) and what its director is given besides its own definition: the
// director's lessons that fit the beat, the brief of a beat whose condition names its kind (with the
// entity's recent beats), and the entity's memory lines. Every source is optional: a failing one is
// logged or skipped and the beat goes on with less.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"
#include "gateway/src/heartbeat/director_runner.hpp"
#include "gateway/src/state/director.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/heartbeat.hpp"
#include "gateway/src/state/mission.hpp"

namespace qv::memory {
class EmbeddingProvider;
class MemoryStore;
}  // namespace qv::memory

namespace qv::gateway {

class DirectorLessonsStore;
class HeartbeatResultsStore;

struct BeatScope {
  Timestamp now{};  // every time of the beat
  std::optional<Director> director;
  std::string director_label;  // the director's name, else the beat's director key
  Entity entity;               // the target, or a placeholder (id = name = target id or "global")
  std::string entity_name;
  std::optional<std::string> scope_entity_id;  // the target id of an "entity" beat
  std::optional<Mission> active_mission;
  std::vector<std::string> pinned_notes;
};

struct BeatContext {
  std::vector<DirectorLesson> lessons;  // at most 6
  std::optional<BeatBrief> brief;
  std::vector<std::string> memories;  // long-term lines, then short-term lines not already there
};

// Where the context comes from; any member may be null.
struct BeatContextSources {
  std::shared_ptr<memory::EmbeddingProvider> embedder;
  std::shared_ptr<DirectorLessonsStore> lessons;
  std::shared_ptr<HeartbeatResultsStore> results;
  std::shared_ptr<memory::MemoryStore> memory;
};

// How long the lesson query may take to embed before recall falls back to recency.
inline constexpr std::chrono::seconds kLessonEmbedTimeout{10};

// The placeholder for a beat whose entity is unknown or that has none.
Entity placeholder_entity(const std::string& id);

// The text lessons are matched against: the entity's name, the active mission's title, then each
// pinned note, one per line.
std::string lesson_query(const BeatScope& scope);

// Never fails.
boost::asio::awaitable<BeatContext> gather_beat_context(const Heartbeat& beat, const BeatScope& scope,
                                                        BeatContextSources sources);

}  // namespace qv::gateway
