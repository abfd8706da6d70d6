/*
 * Creates one mission from a request: checks it, fills in defaults, stores the row, adds the
 * mission to the world, pushes a feed event and, for a mission with a loop config, provisions its
 * entity's drive beat. Failed checks come back as an integer code before anything is written.
 * Without a mission store the mission is added to the world's list alone. Once it is there, a
 * failure to provision the beat is logged and the mission is still returned.
 */
#include "gateway/src/world/mission_creator.hpp"

#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "common/work_scope.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/state/task_rules.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

using boost::asio::awaitable;

awaitable<tl::expected<Mission, int>> internal_create_mission(
    ControlState& world, const WorldServices& services, std::string workspace_id,
    std::optional<std::string> actor, CreateMissionRequest request,
    std::function<Status(memory::DbConnection&, const std::string&)> with_row) {
  // Trimming the entity id is for this test alone: the lookup below compares the id as given, so
  // one with stray spaces passes here and then gets 400 unless an entity has exactly that id.
  if (trim_unicode(request.entity_id).empty() || trim_unicode(request.title).empty())
    co_return tl::unexpected(400);
  if (request.priority && !is_valid_priority(*request.priority)) co_return tl::unexpected(400);
  const int refused = world.entities.read([&](const std::vector<Entity>& entities) {
    for (const auto& e : entities) {
      if (e.id != request.entity_id) continue;
      return is_entity_visible(e, workspace_id, actor) ? 0 : 403;
    }
    return 400;
  });
  if (refused != 0) co_return tl::unexpected(refused);

  Mission m;
  m.id = new_uuid();
  m.entity_id = request.entity_id;
  m.title = std::string(trim_unicode(request.title));
  m.summary = request.summary.value_or("");
  // An explicit status wins; otherwise a loop config gives Active and its absence gives Planned.
  m.status = request.status.value_or(request.loop_config ? MissionStatus::Active : MissionStatus::Planned);
  m.priority = request.priority.value_or("medium");
  m.goal = request.goal.value_or("");
  m.owner = request.owner;
  m.created_by = request.created_by;
  m.source = request.source;
  m.created_at = now_rfc3339(*system_clock());
  m.updated_at = m.created_at;
  m.review_cadence_hours = request.review_cadence_hours;
  m.narrative = request.narrative;
  m.canonical_notes = request.canonical_notes.value_or(std::vector<std::string>{});
  m.assigned_director_id = request.assigned_director_id;
  m.loop_config = request.loop_config;
  if (m.loop_config) m.loop_state = MissionLoopState{};

  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  std::function<void()> publish = [&world, &m] {
    world.missions.write([&](std::vector<Mission>& missions) { missions.push_back(m); });
  };
  if (services.missions) {
    std::function<Status(memory::DbConnection&)> alongside;
    // An empty with_row is left unwrapped, since calling an empty std::function throws. The
    // references stay valid because with_row and m live in this coroutine's frame, which lasts
    // through the awaited insert.
    if (with_row) alongside = [&with_row, &m](memory::DbConnection& c) { return with_row(c, m.id); };
    Status saved = co_await services.missions->insert_then(m, publish, std::move(alongside));
    if (!saved) {
      state_log()->warn("mission not created: its row could not be written mission_id={} error={}", m.id,
                        saved.error().joined());
      note_store_failure(saved.error().joined());
      co_return tl::unexpected(kMissionNotSaved);
    }
  } else {
    publish();
  }
  co_await push_mission_feed(world, services, OperatorFeedKind::MissionCreated, m, std::nullopt);

  // A goal-loop mission is driven by its entity's drive beat, unless the entity's beats are off.
  if (m.loop_config && services.heartbeats) {
    // The entity is copied out because a pointer into the list could dangle across the co_await
    // below. It may have been removed during the awaits above, and then no beat is provisioned.
    std::optional<Entity> driven =
        world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
          for (const auto& e : entities) {
            if (e.id == m.entity_id) return e;
          }
          return std::nullopt;
        });
    // An entity without an entity_runtime counts as having its beats on.
    if (driven &&
        (!driven->entity_runtime || driven->entity_runtime->heartbeat_mode != EntityHeartbeatMode::Off)) {
      // Refused when another entity's beat holds the id (ids fold every other character to "_").
      auto beat = co_await provision_drive_beat(services.heartbeats, *driven, workspace_id);
      if (!beat) {
        state_log()->warn("drive beat provisioning failed mission_id={} error={}", m.id,
                          beat.error().joined());
      }
    }
  }
  co_return m;
}

}  // namespace qv::gateway
