#pragma once
// The heartbeats every entity gets by default: the entity is sorted into an archetype from its own
// text, and the archetype picks a fixed plan of two or three beats. Fixed ids ("hb_<entity>_<slug>")
// make provisioning idempotent: a beat written twice replaces itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/heartbeat.hpp"

namespace qv::gateway {

class HeartbeatStore;

// Declaration order is the tie-break order of the keyword scoring.
enum class Archetype : uint8_t { Product, Content, Growth, Client, Legal, Personal, Venture };

// "product", "content", "growth", "client", "legal", "personal", "venture".
std::string_view archetype_label(Archetype a);

// Personal when flagged personal or typed exactly "personal"; product when the setup names a stack
// or a repository; otherwise the keyword group with the highest score (venture when none scores).
Archetype classify(const Entity& entity);

// The entity id with every character outside 0-9, A-Z, a-z replaced by one "_".
std::string beat_id(std::string_view entity_id);

// The entity's default plan as heartbeats, in plan order: the daily pulse and the ideas scan for a
// ready entity (readiness at least 40 and a goal), else the setup brief; the weekly review last.
// The first beat is due at once (no next fire time); later ones wait for their first cron time
// after `now`. Workspace: `workspace_id`, else the entity's own, else none.
std::vector<Heartbeat> default_heartbeats_for_entity(const Entity& entity,
                                                     const std::optional<std::string>& workspace_id,
                                                     Timestamp now);

// Writes the entity's default plan unless its heartbeat mode is "off" or it already has a beat.
// A failed write is logged and skipped, and so is a beat whose id another target's beat holds.
// Reads only the beats aimed at the entity and those holding the plan's ids, however many others
// are stored. Returns how many beats were written; fails only when those beats cannot be read
// (nothing is written then).
boost::asio::awaitable<Result<uint32_t>> provision_default_heartbeats(std::shared_ptr<HeartbeatStore> store,
                                                                      Entity entity,
                                                                      std::optional<std::string> workspace_id,
                                                                      const Clock& clock = *system_clock());

// Start-up backfill: the default plan for every entity of `entities` that has no beat and whose
// heartbeat mode is not "off", each in its own workspace; a plan's beat whose id another target's
// beat holds (stored, or written earlier in the same pass) is skipped. Returns the total written;
// fails only when the beats of the entities or of the plans' ids cannot be read.
boost::asio::awaitable<Result<uint32_t>> backfill_default_heartbeats(std::shared_ptr<HeartbeatStore> store,
                                                                     std::vector<Entity> entities,
                                                                     const Clock& clock = *system_clock());

// The entity's mission-drive beat (not stored): hourly, director "operations", in `workspace_id`,
// due at once. One per entity, whatever the mission: its id comes from the entity id alone.
Heartbeat mission_drive_beat(const Entity& entity, const std::string& workspace_id, Timestamp now);

// Writes the entity's mission-drive beat afresh (due at once, lease and last fire cleared) unless its
// heartbeat mode is "off". Refuses, writing nothing, when its id is already taken by a beat of
// another target.
boost::asio::awaitable<Status> provision_drive_beat(std::shared_ptr<HeartbeatStore> store, Entity entity,
                                                    std::string workspace_id,
                                                    const Clock& clock = *system_clock());

}  // namespace qv::gateway
