/*
 * Supplies the architect with entities, missions and tasks as JSON, and starts its shadow passes
 * beside chat turns. The readers select and copy records inside a read callback on the control
 * state, or await the mission store when there is one, and hand back values of their own.
 * build_architect wires these readers together with the two empty sources. A shadow pass then runs
 * detached, so its outcome never reaches the turn that started it.
 */
#include "gateway/src/agent/architect_bindings.hpp"

#include <cstdlib>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/work_scope.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/server_state.hpp"
#include "gateway/src/store/mission_store.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Keeps the order of the records but drops those whose JSON form is null, so the result can be
// shorter than the input.
template <class T>
std::vector<Json> json_forms(const std::vector<T>& records) {
  std::vector<Json> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    Json j = json::to_json_value(r);
    if (!j.is_null()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

ControlStateEntityReader::ControlStateEntityReader(std::shared_ptr<const ControlState> state)
    : state_(std::move(state)) {}

// The first entity with the id decides the answer. One the actor may not see gives the same empty
// result as an unknown id, so the caller cannot tell the two apart.
asio::awaitable<Result<std::optional<Json>>> ControlStateEntityReader::read_entity(
    std::optional<std::string> workspace_id, std::string entity_id, std::optional<std::string> actor) {
  // Only an absent workspace becomes "default"; an empty string is used as given.
  const std::string workspace = workspace_id.value_or("default");
  std::optional<Json> found =
      state_->entities.read([&](const std::vector<Entity>& entities) -> std::optional<Json> {
        for (const auto& e : entities) {
          if (e.id != entity_id) continue;
          if (!is_entity_visible(e, workspace, actor)) return std::nullopt;
          Json j = json::to_json_value(e);
          if (j.is_null()) return std::nullopt;
          return j;
        }
        return std::nullopt;
      });
  co_return found;
}

ControlStateMissionsReader::ControlStateMissionsReader(std::shared_ptr<const ControlState> state,
                                                       std::shared_ptr<MissionStore> missions)
    : state_(std::move(state)), missions_(std::move(missions)) {}

asio::awaitable<Result<std::vector<Json>>> ControlStateMissionsReader::active_for_entity(
    std::string entity_id) {
  // An attached store is the sole source: its error is passed on and its empty list stands, with
  // no second look in the world.
  if (missions_) {
    auto stored = co_await missions_->list_active_for_entity(entity_id);
    if (!stored) co_return fail(std::move(stored.error()));
    co_return json_forms(*stored);
  }
  std::vector<Mission> of_entity = state_->missions.read([&](const std::vector<Mission>& missions) {
    std::vector<Mission> out;
    for (const auto& m : missions) {
      if (m.entity_id == entity_id) out.push_back(m);
    }
    return out;
  });
  co_return json_forms(of_entity);
}

asio::awaitable<Result<std::vector<Json>>> ControlStateMissionsReader::open_tasks_for_entity(
    std::string entity_id, uint64_t limit) {
  std::vector<Task> open = state_->tasks.read([&](const std::vector<Task>& tasks) {
    std::vector<Task> out;
    for (const auto& t : tasks) {
      // The limit counts matches, not tasks looked at. With limit 2 and the entity's tasks open,
      // completed, open, open, the first and third are taken and the loop stops at the fourth. A
      // limit of 0 gives none.
      if (out.size() >= limit) break;
      if (t.entity_id != entity_id) continue;
      if (t.status == TaskStatus::Completed || t.status == TaskStatus::Failed) continue;
      out.push_back(t);
    }
    return out;
  });
  co_return json_forms(open);
}

asio::awaitable<Result<std::vector<Json>>> NullMemoryReader::recent_for_entity(std::string, uint64_t) {
  co_return std::vector<Json>{};
}

asio::awaitable<Result<std::vector<Json>>> NullLessonsReader::recent_for_entity(std::string, uint64_t) {
  co_return std::vector<Json>{};
}

std::shared_ptr<architect::Architect> build_architect(std::shared_ptr<const ControlState> world,
                                                      std::shared_ptr<MissionStore> missions,
                                                      std::shared_ptr<architect::AuditWriter> audit) {
  architect::SnapshotSources sources;
  sources.entity = std::make_shared<ControlStateEntityReader>(world);
  sources.memory = std::make_shared<NullMemoryReader>();
  sources.lessons = std::make_shared<NullLessonsReader>();
  // The last use of world, so it may be moved here; moving it into the entity reader above would
  // leave this reader with a null state.
  sources.missions = std::make_shared<ControlStateMissionsReader>(std::move(world), std::move(missions));
  return std::make_shared<architect::Architect>(std::move(audit), std::move(sources));
}

// Reads the environment on each call. An unset variable is ruled out before strcmp, which must not
// get a null pointer.
bool architect_shadow_enabled() {
  const char* value = std::getenv("ARCHITECT_SHADOW");
  return value && std::strcmp(value, "1") == 0;
}

bool start_architect_shadow_pass(const ServerState& state, const asio::any_io_executor& executor,
                                 architect::TurnInput turn) {
  if (!architect_shadow_enabled() || !state.architect) return false;
  // The pass holds its own share of the architect: the turn may be answered long before it ends.
  auto pass = [](std::shared_ptr<architect::Architect> architect,
                 architect::TurnInput turn) -> asio::awaitable<void> {
    // The lambda captures nothing and takes both values as parameters, so they live in the
    // coroutine's frame. Captures would dangle once the starting function returns.
    co_await architect->run(std::move(turn));
  };
  // The strand keeps the pass's own handlers from running at the same time, even on an executor
  // with several threads.
  asio::co_spawn(asio::make_strand(outside_work_scope(executor)), pass(state.architect, std::move(turn)),
                 asio::detached);
  return true;
}

}  // namespace qv::gateway
