/*
 * Hands short change messages to the open subscriptions of a workspace. The hub and its
 * subscriptions share one `Impl`, whose mutex guards the lists, the count and the closed flag.
 * Publishing formats a message once and offers it to each matching subscription's bounded channel,
 * from which `next` reads. The lists hold plain pointers, kept valid because a subscription
 * removes itself under the same mutex before its members are destroyed.
 */
#include "gateway/src/world/change_hub.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::gateway {
namespace asio = boost::asio;

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

class Subscription;

}  // namespace

struct ChangeHub::Impl {
  mutable std::mutex mu;
  bool closed = false;
  // By workspace; a subscription leaves its list when it ends.
  std::map<std::string, std::vector<Subscription*>, std::less<>> by_workspace;
  // Registered subscriptions: it falls when one is destroyed, not when its channel is closed.
  size_t count = 0;

  void leave(const std::string& workspace, Subscription* s);
};

namespace {

class Subscription final : public ChangeSubscription {
 public:
  Subscription(asio::any_io_executor executor, std::shared_ptr<ChangeHub::Impl> hub, std::string workspace,
               std::string actor)
      : channel_(std::move(executor), kChangeBacklog),
        hub_(std::move(hub)),
        workspace_(std::move(workspace)),
        actor_(std::move(actor)) {}
  // Holding `hub_` as a shared pointer keeps the mutex and the lists alive even when the hub
  // object is destroyed first.
  ~Subscription() override { hub_->leave(workspace_, this); }

  asio::awaitable<std::optional<std::string>> next() override {
    // `as_tuple` delivers the error as a value instead of throwing, so a closed channel reads as
    // the end of the stream.
    auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return std::move(message);
  }

  const std::string& actor() const { return actor_; }

  // Called with the hub's lock held. A full channel ends the subscription: its tab asks again.
  void offer(const std::string& message) {
    // `try_send` does not wait. With 256 messages lying unread the next one does not fit, and the
    // channel is closed.
    if (!channel_.try_send(boost::system::error_code{}, message)) channel_.close();
  }
  void end() { channel_.close(); }

 private:
  Channel channel_;
  std::shared_ptr<ChangeHub::Impl> hub_;
  std::string workspace_;
  std::string actor_;
};

}  // namespace

void ChangeHub::Impl::leave(const std::string& workspace, Subscription* s) {
  std::lock_guard lock(mu);
  auto it = by_workspace.find(workspace);
  if (it == by_workspace.end()) return;
  auto& list = it->second;
  auto found = std::find(list.begin(), list.end(), s);
  // A subscription made on a closed hub was never listed, so leaving must not lower the count for
  // it.
  if (found == list.end()) return;
  list.erase(found);
  --count;
  // Drops the emptied workspace, so the map does not grow with every workspace ever watched.
  if (list.empty()) by_workspace.erase(it);
}

ChangeHub::ChangeHub() : impl_(std::make_shared<Impl>()) {}
ChangeHub::~ChangeHub() {
  close();
}

std::shared_ptr<ChangeSubscription> ChangeHub::subscribe(asio::any_io_executor executor,
                                                         std::string workspace_id, std::string actor) {
  // Copies `workspace_id`, because it is moved into the map key further down.
  auto s = std::make_shared<Subscription>(std::move(executor), impl_, workspace_id, std::move(actor));
  std::lock_guard lock(impl_->mu);
  // Checked under the lock that `close` takes, so no subscription can slip in after the hub has
  // closed.
  if (impl_->closed) {
    s->end();
    return s;
  }
  impl_->by_workspace[std::move(workspace_id)].push_back(s.get());
  ++impl_->count;
  return s;
}

void ChangeHub::publish(std::string_view workspace_id, std::string_view topic, const Json& data,
                        std::optional<std::string_view> actor) {
  const std::string message = change_event(topic, data);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->by_workspace.find(workspace_id);
  if (it == impl_->by_workspace.end()) return;
  for (Subscription* s : it->second) {
    if (!actor || s->actor() == *actor) s->offer(message);
  }
}

void ChangeHub::close() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
  for (auto& [workspace, list] : impl_->by_workspace) {
    for (Subscription* s : list) s->end();
  }
}

size_t ChangeHub::open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

std::string change_event(std::string_view topic, const Json& data) {
  // The blank line ends the event. Topic `tasks` gives the line `event: tasks`, then `data: ` with
  // the JSON; a line break inside the topic would split the event.
  return fmt::format("event: {}\ndata: {}\n\n", topic, data.dump());
}

}  // namespace qv::gateway
