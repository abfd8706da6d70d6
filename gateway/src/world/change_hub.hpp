#pragma once
// What tells each signed-in tab that something of its workspace changed, instead of the tab asking
// over and over: every tab holds one subscription (the `/api/events` stream), and whatever changes a
// workspace's tasks, missions, captures, entities or feed, or keeps a turn of a person's
// conversation, publishes one short message to that workspace's subscriptions (a conversation's to
// its owner's only). A message says what changed, never the record itself: the tab asks for the
// record as it reads it anyway, so what it is shown passes the same access checks as ever.
//
// Publishing never waits: a subscription that is this far behind (a client that stopped reading) is
// ended instead of growing memory, and its tab reconnects and asks everything again.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"

namespace qv::gateway {

inline constexpr size_t kChangeBacklog = 256;

class ChangeHub;

// One tab's stream of messages, each a whole server-sent event ("event: …\ndata: …\n\n").
class ChangeSubscription {
 public:
  virtual ~ChangeSubscription() = default;
  // The next message, or none once the subscription has ended (the hub closed, or it fell behind).
  // Cancellable.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

class ChangeHub {
 public:
  ChangeHub();
  ~ChangeHub();
  ChangeHub(const ChangeHub&) = delete;
  ChangeHub& operator=(const ChangeHub&) = delete;

  // A subscription to the changes of `workspace_id` as `actor` sees them; ended at once when the
  // hub is closed.
  std::shared_ptr<ChangeSubscription> subscribe(boost::asio::any_io_executor executor,
                                                std::string workspace_id, std::string actor);

  // Tells every subscription of `workspace_id` (only `actor`'s, when given) that `topic` changed,
  // with `data` (a JSON object of ids). Any thread; never waits.
  void publish(std::string_view workspace_id, std::string_view topic, const Json& data,
               std::optional<std::string_view> actor = std::nullopt);

  // Ends every subscription and refuses new ones, so that a shutdown does not wait for open streams.
  void close();

  // How many subscriptions are open now.
  size_t open() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The one server-sent event of `topic` carrying `data`.
std::string change_event(std::string_view topic, const Json& data);

}  // namespace qv::gateway
