#include "gateway/src/chat/line_channel.hpp"

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;
using Line = std::optional<std::string>;  // none: the sender is done
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Line)>;
// Carries one signal, the receiver's departure, to whoever waits for it.
using GoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
using qv::use_tuple;

struct SharedChannel {
  SharedChannel(asio::any_io_executor ex, size_t room) : channel(ex, room), gone(std::move(ex), 1) {}
  Channel channel;
  GoneChannel gone;
  std::atomic<bool> receiver_gone{false};

  // The client is gone: accept whatever a waiting sender holds so it resumes, then close, so every
  // later send fails at once instead of waiting for room forever; and wake whoever waits for it.
  void receiver_left() {
    if (receiver_gone.exchange(true)) return;
    while (channel.try_receive([](boost::system::error_code, Line) {})) {
    }
    channel.close();
    gone.try_send(boost::system::error_code{});
  }
};

class ChannelSender final : public LineSender {
 public:
  explicit ChannelSender(std::shared_ptr<SharedChannel> shared) : shared_(std::move(shared)) {}
  // Best effort when `close` never ran: a receiver still reading then sees its body end.
  ~ChannelSender() override {
    if (!closed_) shared_->channel.try_send(boost::system::error_code{}, Line{});
  }

  asio::awaitable<bool> send(std::string line) override {
    if (shared_->receiver_gone.load()) co_return false;
    Line item{std::move(line)};
    auto [ec] = co_await shared_->channel.async_send(boost::system::error_code{}, std::move(item), use_tuple);
    co_return !ec && !shared_->receiver_gone.load();
  }

  // Waits for room for the end marker, so a full channel still ends after its last line.
  asio::awaitable<void> close() override {
    closed_ = true;
    if (shared_->receiver_gone.load()) co_return;
    Line end;
    auto [ec] = co_await shared_->channel.async_send(boost::system::error_code{}, std::move(end), use_tuple);
    (void)ec;
  }

  bool gone() const override { return shared_->receiver_gone.load(); }

  asio::awaitable<void> wait_gone() override {
    if (gone()) co_return;
    // Also ends when the wait is cancelled (the turn ended first), which the caller then ignores.
    auto [ec] = co_await shared_->gone.async_receive(use_tuple);
    (void)ec;
  }

 private:
  std::shared_ptr<SharedChannel> shared_;
  bool closed_ = false;
};

class ChannelBody final : public BodyStream {
 public:
  explicit ChannelBody(std::shared_ptr<SharedChannel> shared) : shared_(std::move(shared)) {}
  // Dropped before its end, the body's client is gone; read to its end, nobody sends any more.
  ~ChannelBody() override { shared_->receiver_left(); }

  void abandon() override { shared_->receiver_left(); }

  asio::awaitable<std::optional<std::string>> next_chunk() override {
    if (done_) co_return std::nullopt;
    auto [ec, line] = co_await shared_->channel.async_receive(use_tuple);
    if (ec || !line) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return std::move(line);
  }

 private:
  std::shared_ptr<SharedChannel> shared_;
  bool done_ = false;
};

}  // namespace

LineChannelEnds make_line_channel(asio::any_io_executor executor, size_t room) {
  auto shared = std::make_shared<SharedChannel>(std::move(executor), room);
  return LineChannelEnds{std::make_unique<ChannelSender>(shared), std::make_shared<ChannelBody>(shared)};
}

}  // namespace qv::gateway::chat
