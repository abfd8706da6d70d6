#include "llm/event_channel.hpp"

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.hpp"

namespace qv::llm {

namespace asio = boost::asio;

// Items are events; an empty item marks the end. The end travels through the channel because
// closing it would drop the events still queued. Concurrent: producer and consumer may run on
// different threads of the runtime. The producer runs on `strand`, and so does the shutting of the
// channel when the consumer goes: closing does not wake a send already waiting for room and
// cancelling must come first, so the two must not interleave with the producer's next send.
struct EventChannel {
  explicit EventChannel(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), channel(std::move(ex), kStreamCapacity) {}
  asio::strand<asio::any_io_executor> strand;
  asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<StreamEvent>)> channel;
};

namespace {

class ChannelEventStream : public EventStream {
 public:
  ChannelEventStream(std::shared_ptr<EventChannel> channel, std::function<void()> on_drop)
      : channel_(std::move(channel)), on_drop_(std::move(on_drop)) {}
  ~ChannelEventStream() override {
    asio::post(channel_->strand, [channel = channel_] {
      channel->channel.cancel();
      channel->channel.close();
    });
    if (on_drop_) on_drop_();
  }

  asio::awaitable<std::optional<StreamEvent>> next() override {
    if (ended_) co_return std::nullopt;
    // A queued event is taken without suspending; only an empty channel waits.
    boost::system::error_code ec;
    std::optional<StreamEvent> item;
    bool taken =
        channel_->channel.try_receive([&](boost::system::error_code e, std::optional<StreamEvent> i) {
          ec = e;
          item = std::move(i);
        });
    if (!taken) {
      auto receiving = channel_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
      std::tie(ec, item) = co_await std::move(receiving);
    }
    if (ec || !item) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(item);
  }

 private:
  std::shared_ptr<EventChannel> channel_;
  std::function<void()> on_drop_;
  bool ended_ = false;
};

}  // namespace

asio::awaitable<bool> EventSink::send(StreamEvent event) {
  // Built outside the co_await expression: g++ 12 destroys that expression's temporaries twice.
  std::optional<StreamEvent> item(std::move(event));
  // With room in the channel the event is queued without suspending (the item is moved only then).
  if (channel_->channel.try_send(boost::system::error_code(), std::move(item))) co_return true;
  // NOLINTNEXTLINE(bugprone-use-after-move): a refused try_send leaves its arguments as they were.
  auto sending = channel_->channel.async_send(boost::system::error_code(), std::move(item),
                                              asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(sending);
  co_return !ec;
}

asio::awaitable<void> EventSink::end() {
  std::optional<StreamEvent> end_marker;
  if (channel_->channel.try_send(boost::system::error_code(), std::move(end_marker))) co_return;
  // NOLINTNEXTLINE(bugprone-use-after-move): a refused try_send leaves its arguments as they were.
  auto sending = channel_->channel.async_send(boost::system::error_code(), std::move(end_marker),
                                              asio::as_tuple(asio::use_awaitable));
  co_await std::move(sending);
}

void EventSink::close_after_failure() const {
  channel_->channel.close();
}

std::pair<EventSink, std::unique_ptr<EventStream>> make_event_channel(asio::any_io_executor executor,
                                                                      std::function<void()> on_drop) {
  auto channel = std::make_shared<EventChannel>(std::move(executor));
  return {EventSink(channel), std::make_unique<ChannelEventStream>(channel, std::move(on_drop))};
}

void spawn_producer(EventSink sink, asio::awaitable<void> producer) {
  auto strand = sink.channel_->strand;
  asio::co_spawn(strand, std::move(producer), [sink = std::move(sink)](std::exception_ptr e) {
    if (e) sink.close_after_failure();
  });
}

asio::awaitable<Result<std::unique_ptr<EventStream>>> start_answer_stream(
    std::shared_ptr<HttpStream> http, std::function<std::string(int, std::string)> refusal,
    AnswerReader read) {
  if (http->status() < 200 || http->status() > 299) {
    std::string rest = co_await http->read_rest();
    co_return fail(refusal(http->status(), lossy_utf8(rest)));
  }
  auto executor = co_await asio::this_coro::executor;
  // A consumer that lets go wakes the reader even while the server is silent.
  auto [sink, events] = make_event_channel(executor, http->stopper());
  spawn_producer(sink, read(std::move(http), sink));
  co_return std::move(events);
}

asio::awaitable<bool> send_event(EventSink& sink, StreamEvent event) {
  auto sending = sink.send(std::move(event));
  co_return co_await std::move(sending);
}

HttpLimits whole_answer_limits(const AdapterTimeouts& timeouts) {
  HttpLimits limits;
  limits.connect_timeout = timeouts.connect;
  limits.total_timeout = timeouts.total;
  return limits;
}

HttpLimits stream_limits(const AdapterTimeouts& timeouts) {
  HttpLimits limits;
  limits.connect_timeout = timeouts.connect;
  limits.idle_timeout = timeouts.idle;
  return limits;
}

}  // namespace qv::llm
