#include "gateway/src/world/feed_appender.hpp"

#include <algorithm>
#include <utility>

#include <spdlog/logger.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/entity_runtime.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/state/retention.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/world/change_hub.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

void trim_operator_feed(std::vector<OperatorFeedEvent>& feed, const EntityWorkspaces& workspaces) {
  static const std::string kDefault = "default";
  // No workspace is named by the empty text (a blank owner means "default").
  static const std::string kUnknown;
  auto workspace_of = [&](const OperatorFeedEvent& e) -> const std::string& {
    if (!e.entityId) return kDefault;
    auto found = workspaces.find(*e.entityId);
    return found == workspaces.end() ? kUnknown : found->second;
  };
  trim_per_workspace(feed, kOperatorFeedMemoryCap, workspace_of,
                     [](const OperatorFeedEvent&) { return true; });
}

namespace {

// Commits the rows in queue order; each ticket is collected, so that no outcome stays behind. The
// positions of the rows refused are noted in `refused` (a failure is logged by the store).
asio::awaitable<void> commit_feed_rows(const WorldServices& services, std::vector<uint64_t> tickets,
                                       std::vector<size_t>& refused) {
  for (size_t i = 0; i < tickets.size(); ++i) {
    if (Status stored = co_await services.feed->commit_queued(tickets[i]); !stored) refused.push_back(i);
  }
}

// What one event needs besides itself: where it is mirrored, and its signal when it sends one.
struct Placed {
  EventHome home;
  std::function<void(const Status&)> signal;
};

Placed place(const ControlState& world, const WorldServices& services, const OperatorFeedEvent& event,
             const Clock& clock) {
  Placed out{find_event_home(world, event.entityId), {}};
  const bool quiet = out.home.entity && entity_quiet_at(out.home.entity->entity_runtime, clock.now());
  std::shared_ptr<NotificationSender> sender =
      kind_notifies(event.kind) && !quiet ? services.notifications : nullptr;
  if (sender) {
    // A stopped dispatcher refuses the signal; the event is in the feed regardless, and a row that
    // failed to store is logged by the store and signalled all the same.
    out.signal = [sender, signal = NotificationSignal{event, out.home.workspace_id}](const Status&) mutable {
      sender->send(std::move(signal));
    };
  }
  return out;
}

// The feed's readers are told of an event once it is in the feed to be read.
void announce(const WorldServices& services, const OperatorFeedEvent& event, const EventHome& home) {
  if (!services.changes) return;
  Json data = {{"id", event.id}, {"kind", std::string(json::to_wire(event.kind))}};
  if (event.taskId) data["taskId"] = *event.taskId;
  if (event.missionId) data["missionId"] = *event.missionId;
  if (event.entityId) data["entityId"] = *event.entityId;
  services.changes->publish(home.workspace_id, "feed", data);
}

asio::awaitable<void> write_feed_notes(const ControlState& world,
                                       const std::vector<OperatorFeedEvent>& events,
                                       const std::vector<Placed>& placed, const std::function<void()>& first,
                                       const Clock& clock) {
  std::function<void()> notes = [&events, &placed, &first, &clock] {
    if (first) first();
    for (size_t i = 0; i < events.size(); ++i) {
      const EventHome& home = placed[i].home;
      mirror::mirror_operator_feed_event(events[i], home.workspace_id, home.entity ? &*home.entity : nullptr,
                                         clock);
    }
  };
  co_await run_mirror_work(world, std::move(notes));
}

}  // namespace

EventHome find_event_home(const ControlState& world, const std::optional<std::string>& entity_id) {
  EventHome home{std::nullopt, "default"};
  if (!entity_id) return home;
  home.entity = world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<Entity> {
    for (const auto& e : entities) {
      if (e.id == *entity_id) return e;
    }
    return std::nullopt;
  });
  if (home.entity && home.entity->workspace_id) home.workspace_id = *home.entity->workspace_id;
  return home;
}

asio::awaitable<void> run_mirror_work(const ControlState& world, std::function<void()> work) {
  auto job = [work = std::move(work)]() -> Status {
    work();
    return {};
  };
  Status done = co_await run_blocking_or_inline(world.file_pool.load(), std::move(job));
  if (!done) {
    qv::logger("quorvessan_world::local_vault")
        ->warn("local vault: mirror write failed error={}", done.error().joined());
  }
}

asio::awaitable<void> append_operator_feed_event(ControlState& world, const WorldServices& services,
                                                 OperatorFeedEvent event, const Clock& clock) {
  std::vector<OperatorFeedEvent> events;
  events.push_back(std::move(event));
  co_await append_operator_feed_events(world, services, std::move(events), FeedRowCompanion{}, {}, clock);
}

asio::awaitable<void> append_operator_feed_events(ControlState& world, const WorldServices& services,
                                                  std::vector<OperatorFeedEvent> events,
                                                  FeedRowCompanion alongside,
                                                  std::function<void()> note_alongside, const Clock& clock) {
  // The entities lock is taken and released before the feed lock: never two world locks at once.
  std::vector<Placed> placed;
  placed.reserve(events.size());
  for (const auto& event : events) placed.push_back(place(world, services, event, clock));
  world.entity_workspace_index.refresh(world.entities);

  // The feed lock covers only what fixes the events' places: the memory append, the rows' places in
  // the table's queue and, with no table, the signals. The commit and the notes come after it, so
  // appends that arrive together share one commit, and the order still holds because the store
  // writes and settles rows in the order they were queued.
  std::vector<uint64_t> tickets;
  bool carried = false;
  {
    auto feed = co_await world.operator_feed.write();
    for (const auto& event : events) feed->push_back(event);
    world.entity_workspace_index.read(
        [&](const EntityWorkspaces& workspaces) { trim_operator_feed(*feed, workspaces); });
    for (size_t i = 0; i < events.size(); ++i) {
      if (const auto& store = services.feed) {
        FeedRowCompanion with;
        // NOLINTNEXTLINE(bugprone-use-after-move): `carried` lets it move with the first event only.
        if (!std::exchange(carried, true)) with = std::move(alongside);
        tickets.push_back(store->queue_operator_feed_event(events[i], std::nullopt,
                                                           std::move(placed[i].signal), std::move(with)));
      } else if (placed[i].signal) {
        placed[i].signal(Status{});
      }
    }
  }
  if (!carried && alongside.settled) alongside.settled(fail("no feed row to commit with"));

  // The notes are copies for reading, not records the feed is rebuilt from: they need not wait for
  // the commit, and the append pays for the slower of the two.
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  using namespace asio::experimental::awaitable_operators;
  std::vector<size_t> refused;
  asio::awaitable<void> both = commit_feed_rows(services, std::move(tickets), refused) &&
                               write_feed_notes(world, events, placed, note_alongside, clock);
  co_await std::move(both);
  // An event whose row the table refused leaves the feed again: the feed shows what a restart shows.
  if (!refused.empty()) {
    auto feed = co_await world.operator_feed.write();
    for (size_t i : refused) {
      std::erase_if(*feed, [&](const OperatorFeedEvent& e) { return e.id == events[i].id; });
    }
  }
  for (size_t i = 0; i < events.size(); ++i) {
    const bool kept = std::find(refused.begin(), refused.end(), i) == refused.end();
    if (kept) announce(services, events[i], placed[i].home);
  }
}

}  // namespace qv::gateway
