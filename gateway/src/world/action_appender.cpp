/*
 * Records an action event in a fixed order: first the in-memory list, then the feed store's row if
 * there is a store, then a mirror note.
 */
#include "gateway/src/world/action_appender.hpp"

#include <functional>
#include <utility>

#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/world/feed_appender.hpp"

namespace qv::gateway {

boost::asio::awaitable<void> append_action_event(ControlState& world, const WorldServices& services,
                                                 ActionEvent event, const Clock& clock) {
  // Pushes a copy, since `event` is still needed for the row and the note.
  world.action_events.write([&](std::vector<ActionEvent>& events) { events.push_back(event); });

  if (auto store = services.feed) {
    // A failure is logged by the store; the event stays in memory and its note follows.
    auto stored = co_await store->append_action_event(event);
    (void)stored;
  }

  const EventHome home = find_event_home(world, event.entityId);
  const Entity* entity = home.entity ? &*home.entity : nullptr;
  // The closure refers to `event` and `home`, so both must live until the awaited mirror work
  // ends.
  std::function<void()> note = [&event, &home, entity, &clock] {
    mirror::mirror_action_event(event, home.workspace_id, entity, clock);
  };
  co_await run_mirror_work(world, std::move(note));
}

}  // namespace qv::gateway
