/*
 * Brings the in-memory operator feed and action list into line with their tables. Each log goes
 * through the same steps: copy the list, read the rows, append what the rows lack, read again if
 * something was appended, then replace the list. The feed is replaced before the actions are read,
 * so a failure among the actions comes after the feed has changed.
 */
#include "gateway/src/world/feed_hydration.hpp"

#include <unordered_set>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/retention.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

template <class T>
std::vector<T> missing_from(const std::vector<T>& memory, const std::vector<T>& rows) {
  // Compares ids alone, so an event stored with other contents still counts as present. Memory a,
  // b, c against a row b gives a, c, in memory order.
  std::unordered_set<std::string> stored;
  stored.reserve(rows.size());
  for (const auto& r : rows) stored.insert(r.id);
  std::vector<T> out;
  for (const auto& m : memory) {
    if (!stored.contains(m.id)) out.push_back(m);
  }
  return out;
}

}  // namespace

asio::awaitable<Status> hydrate_feed_and_actions(ControlState& world, const WorldServices& services) {
  auto store = services.feed;
  if (!store) co_return Status{};

  // Written first: an older snapshot's events reach the table before the table becomes the list.
  std::vector<OperatorFeedEvent> snapshot_feed;
  {
    // The copy lets the read guard go at the end of this block, before the store is awaited.
    auto feed = co_await world.operator_feed.read();
    snapshot_feed = *feed;
  }
  auto feed_rows = co_await store->list_operator_feed();
  if (!feed_rows) co_return tl::unexpected(std::move(feed_rows.error()));
  const auto feed_only = missing_from(snapshot_feed, *feed_rows);
  for (const auto& e : feed_only) {
    if (auto s = co_await store->append_operator_feed_event(e); !s) co_return s;
  }
  if (!feed_only.empty()) {
    // Rereading lets the table decide where the appended events fall, so nothing is merged here.
    feed_rows = co_await store->list_operator_feed();
    if (!feed_rows) co_return tl::unexpected(std::move(feed_rows.error()));
  }
  const EntityWorkspaces workspaces = entity_workspaces(world);
  {
    auto feed = co_await world.operator_feed.write();
    *feed = std::move(*feed_rows);
    trim_operator_feed(*feed, workspaces);
  }

  const auto actions = world.action_events.copy();
  auto action_rows = co_await store->list_action_events();
  if (!action_rows) co_return tl::unexpected(std::move(action_rows.error()));
  const auto actions_only = missing_from(actions, *action_rows);
  for (const auto& e : actions_only) {
    if (auto s = co_await store->append_action_event(e); !s) co_return s;
  }
  if (!actions_only.empty()) {
    action_rows = co_await store->list_action_events();
    if (!action_rows) co_return tl::unexpected(std::move(action_rows.error()));
  }
  world.action_events.write([&](std::vector<ActionEvent>& list) { list = std::move(*action_rows); });
  co_return Status{};
}

}  // namespace qv::gateway
