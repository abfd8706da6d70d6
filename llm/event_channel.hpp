#pragma once
// The producing side of a streamed answer: one task feeds a bounded channel of 64 events that the
// caller's `EventStream` reads. Include only from adapter sources: it brings in Asio.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/http_client.hpp"
#include "common/result.hpp"
#include "llm/adapter_timeouts.hpp"
#include "llm/provider.hpp"

namespace qv::llm {

inline constexpr size_t kStreamCapacity = 64;

struct EventChannel;

// The producer's end. The task that holds it is the only sender.
class EventSink {
 public:
  explicit EventSink(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}

  // Queues one event, waiting while 64 are queued. False once the consumer has dropped the
  // stream: the producer then stops at once.
  boost::asio::awaitable<bool> send(StreamEvent event);
  // Ends the stream after the events already queued (waiting for room like `send`).
  boost::asio::awaitable<void> end();
  // Closes the channel at once, queued events included: only for a producer that failed.
  void close_after_failure() const;

 private:
  friend void spawn_producer(EventSink sink, boost::asio::awaitable<void> producer);

  std::shared_ptr<EventChannel> channel_;
};

// A channel and its consumer's end. Dropping the consumer's end closes the channel (a producer
// waiting for room wakes with a refusal) and calls `on_drop` (from the dropping thread), so a
// producer waiting on the network stops too.
std::pair<EventSink, std::unique_ptr<EventStream>> make_event_channel(boost::asio::any_io_executor executor,
                                                                      std::function<void()> on_drop = {});

// Runs `producer` as the stream's task, detached, on a strand of the channel's executor. Should it
// throw, the channel is closed, so the consumer's stream ends instead of waiting for ever.
void spawn_producer(EventSink sink, boost::asio::awaitable<void> producer);

// Sends one event; false once the consumer has dropped the stream. The awaitable is kept in a
// variable first: g++ 12 destroys the temporaries of a co_await expression twice.
boost::asio::awaitable<bool> send_event(EventSink& sink, StreamEvent event);

// The HTTP bounds of a whole answer (connect and total) and of a stream (connect and idle).
HttpLimits whole_answer_limits(const AdapterTimeouts& timeouts);
HttpLimits stream_limits(const AdapterTimeouts& timeouts);

// Reads an opened answer body onto the stream's channel; it owns the producing task.
using AnswerReader = std::function<boost::asio::awaitable<void>(std::shared_ptr<HttpStream>, EventSink)>;

// The consumer's end of an answer whose head has arrived: for a non-2xx status, the refusal that
// `refusal` makes of the status and the whole body (decoded lossily) and no stream; otherwise a
// channel whose dropping stops the transfer, fed by `read` as its producer.
boost::asio::awaitable<Result<std::unique_ptr<EventStream>>> start_answer_stream(
    std::shared_ptr<HttpStream> http, std::function<std::string(int status, std::string body)> refusal,
    AnswerReader read);

}  // namespace qv::llm
