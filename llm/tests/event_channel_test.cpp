/*
 * Runs a producer coroutine and a reader over one event channel on a single-threaded io_context,
 * checking back-pressure, order and both ways a stream can end early. Nothing moves until the test
 * calls poll() or run(), so the counters can be read between the two without waiting.
 */
#include "llm/event_channel.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "testing/stream_events.hpp"

namespace qv::llm {
namespace {

namespace asio = boost::asio;

// Counts only accepted events. A send that yields false means the stream is gone, so the producer
// leaves without calling end().
asio::awaitable<void> produce(EventSink sink, int count, std::atomic<int>& sent, std::atomic<bool>& refused) {
  for (int i = 0; i < count; ++i) {
    StreamEvent event{StreamEvent::TextDelta{std::to_string(i)}};
    auto sending = sink.send(std::move(event));
    if (!co_await std::move(sending)) {
      refused = true;
      co_return;
    }
    ++sent;
  }
  co_await sink.end();
}

TEST(EventChannel, HoldsTheProducerAt64QueuedEventsAndKeepsTheirOrder) {
  asio::io_context io;
  auto [sink, stream] = make_event_channel(io.get_executor());
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  spawn_producer(sink, produce(sink, 100, sent, refused));
  // poll() runs what is ready and returns, leaving the producer suspended in its 65th send.
  io.poll();
  EXPECT_EQ(sent.load(), 64);

  std::vector<std::string> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await qv::test::drain(*stream); }, asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], "text:" + std::to_string(i));
  EXPECT_FALSE(refused);
}

TEST(EventChannel, DroppingTheStreamStopsTheProducerAndCallsTheStopper) {
  asio::io_context io;
  bool stopped = false;
  auto [sink, stream] = make_event_channel(io.get_executor(), [&] { stopped = true; });
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  spawn_producer(sink, produce(sink, 100, sent, refused));
  io.poll();
  // The stopper is called from within reset(), while the suspended send sees the refusal only when
  // io runs again.
  stream.reset();
  EXPECT_TRUE(stopped);
  io.run();
  EXPECT_TRUE(refused);
  EXPECT_EQ(sent.load(), 64);
}

TEST(EventChannel, AProducerThatThrowsEndsTheStream) {
  asio::io_context io;
  auto [sink, stream] = make_event_channel(io.get_executor());
  spawn_producer(sink, []() -> asio::awaitable<void> {
    throw std::runtime_error("broken");
    // Makes the lambda a coroutine, so the throw happens when it is run, not when it is called.
    co_return;
  }());
  // The placeholder tells a drained empty stream from a reader that never finished.
  std::vector<std::string> got = {"unset"};
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await qv::test::drain(*stream); }, asio::detached);
  io.run();
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace qv::llm
