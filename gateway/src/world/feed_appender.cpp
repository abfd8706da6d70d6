#include "gateway/src/world/feed_appender.hpp"

#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include "common/logging.hpp"
#include "common/run_blocking.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/entity_runtime.hpp"
#include "gateway/src/state/entity_workspace.hpp"
#include "gateway/src/state/retention.hpp"
#include "gateway/src/store/feed_store.hpp"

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
  trim_per_workspace(feed, kOperatorFeedMemoryCap, workspace_of, [](const OperatorFeedEvent&) { return true; });
}

namespace {

asio::awaitable<void> commit_feed_row(const WorldServices& services, std::optional<uint64_t> ticket) {
  if (!ticket) co_return;
  // A failure is logged by the store; the event stays in memory and the note is written regardless.
  auto stored = co_await services.feed->commit_queued(*ticket);
  (void)stored;
}

asio::awaitable<void> write_feed_note(const ControlState& world, const OperatorFeedEvent& event, const EventHome& home,
                                      const Clock& clock) {
  std::function<void()> note = [&event, &home, &clock] {
    mirror::mirror_operator_feed_event(event, home.workspace_id, home.entity ? &*home.entity : nullptr, clock);
  };
  co_await run_mirror_work(world, std::move(note));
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
  // The entities lock is taken and released before the feed lock: never two world locks at once.
  const EventHome home = find_event_home(world, event.entityId);
  const EntityWorkspaces workspaces =
      world.entities.read([](const std::vector<Entity>& entities) { return entity_workspaces(entities); });
  const bool quiet = home.entity && entity_quiet_at(home.entity->entity_runtime, clock.now());
  std::shared_ptr<NotificationSender> sender = kind_notifies(event.kind) && !quiet ? services.notifications : nullptr;
  std::function<void(const Status&)> signal;
  if (sender) {
    // A stopped dispatcher refuses the signal; the event is in the feed regardless, and a row that
    // failed to store is logged by the store and signalled all the same.
    signal = [sender, signal = NotificationSignal{event, home.workspace_id}](const Status&) mutable {
      sender->send(std::move(signal));
    };
  }

  // The feed lock covers only what fixes the event's place: the memory append, the row's place in the
  // table's queue and, with no table, the signal. The commit and the note come after it, so appends
  // that arrive together share one commit, and the order still holds because the store writes and
  // settles rows in the order they were queued.
  std::optional<uint64_t> ticket;
  {
    auto feed = co_await world.operator_feed.write();
    feed->push_back(event);
    trim_operator_feed(*feed, workspaces);
    if (auto store = services.feed) {
      ticket = store->queue_operator_feed_event(event, std::nullopt, std::move(signal));
    } else if (signal) {
      signal(Status{});
    }
  }

  // The note is a copy for reading, not a record the feed is rebuilt from: it need not wait for the
  // commit, and the append pays for the slower of the two.
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  using namespace asio::experimental::awaitable_operators;
  asio::awaitable<void> both = commit_feed_row(services, ticket) && write_feed_note(world, event, home, clock);
  co_await std::move(both);
}

}  // namespace qv::gateway
