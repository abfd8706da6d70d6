/*
 * Gathers a snapshot by awaiting each configured source in turn and passing its answer through
 * `take`, which stores the value or logs the error. The entity read comes first because its
 * outcome decides whether the remaining sources are asked.
 */
#include "architect/inspect.hpp"

#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "common/time.hpp"

namespace qv::architect {
namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& inspect_log() {
  static const auto log = qv::logger("quorvessan_world_architect::inspect");
  return log;
}

// The answer of a source, or its failure logged and an empty part left in its place.
template <class T>
bool take(Result<T>& answer, T& into, const char* message, const std::string& entity_id) {
  // On failure `into` keeps its previous value, here the empty default of a new Snapshot, so one
  // failing source does not stop the later reads.
  if (!answer) {
    inspect_log()->warn("{} error={} entity_id={}", message, answer.error().joined(), entity_id);
    return false;
  }
  into = std::move(*answer);
  return true;
}

}  // namespace

EntityReader::~EntityReader() = default;
MemoryReader::~MemoryReader() = default;
LessonsReader::~LessonsReader() = default;
MissionsReader::~MissionsReader() = default;

std::string Snapshot::summary_note() const {
  return fmt::format("entity={} mem={} lessons={} missions={} tasks={}", entity ? "yes" : "no",
                     recent_memories.size(), recent_lessons.size(), active_missions.size(),
                     open_tasks.size());
}

std::string now_iso() {
  return format_rfc3339(system_clock()->now());
}

// `sources` is held by reference across every await, so the caller must keep it alive until the
// coroutine finishes; the other parameters are copies in the coroutine's frame.
asio::awaitable<Snapshot> inspect(const SnapshotSources& sources, std::optional<std::string> workspace_id,
                                  std::optional<std::string> entity_id, std::optional<std::string> actor) {
  Snapshot snap;
  snap.workspace_id = workspace_id;
  snap.entity_id = entity_id;
  snap.inspected_at = now_iso();
  // The snapshot returned here still carries the workspace and start time, and its note reads
  // "entity=no mem=0 lessons=0 missions=0 tasks=0".
  if (!entity_id) co_return snap;
  const std::string& id = *entity_id;

  // Stays true when no entity source is configured, so the lists are then read without a
  // visibility check.
  bool entity_seen = true;
  if (sources.entity) {
    auto answer = co_await sources.entity->read_entity(workspace_id, id, std::move(actor));
    take(answer, snap.entity, "inspect: entity read failed", id);
    // Tests the stored entity rather than the result of `take`: a successful answer of "none" must
    // block the later reads just as an error does.
    entity_seen = snap.entity.has_value();
  }
  if (sources.memory && entity_seen) {
    auto answer = co_await sources.memory->recent_for_entity(id, kInspectMemoryLimit);
    take(answer, snap.recent_memories, "inspect: memories read failed", id);
  }
  if (sources.lessons && entity_seen) {
    auto answer = co_await sources.lessons->recent_for_entity(id, kInspectLessonsLimit);
    take(answer, snap.recent_lessons, "inspect: lessons read failed", id);
  }
  if (sources.missions && entity_seen) {
    auto missions = co_await sources.missions->active_for_entity(id);
    take(missions, snap.active_missions, "inspect: missions read failed", id);
    // Asked even if the missions read failed; the two lists are filled independently.
    auto tasks = co_await sources.missions->open_tasks_for_entity(id, kInspectTaskLimit);
    take(tasks, snap.open_tasks, "inspect: tasks read failed", id);
  }
  co_return snap;
}

}  // namespace qv::architect
