// A streamed chat answer of 10,000 events from a loopback fake service, through the whole path a
// caller sees: HTTP transfer, line splitting, chunk parsing, the bounded channel to the consumer.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "common/http_client.hpp"
#include "llm/openai.hpp"
#include "llm/stream_parser.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::llm {
namespace {

constexpr int kEvents = 10000;

// Yields kEvents + 1 payloads: 9,999 content chunks ("token 0" to "token 9998"), one chunk with an
// empty delta and finish_reason "stop", then the [DONE] marker.
std::string ten_thousand_events() {
  std::vector<std::string> payloads;
  payloads.reserve(kEvents + 2);
  for (int i = 0; i < kEvents - 1; ++i) {
    payloads.push_back(
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"token )" +
        std::to_string(i) + R"("},"finish_reason":null}]})");
  }
  payloads.push_back(
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
  payloads.push_back("[DONE]");
  return test::FakeModelServer::sse(payloads);
}

void BM_OpenAiStreamFromFakeServer(benchmark::State& state) {
  const std::string body = ten_thousand_events();
  // The handler holds `body` by reference, so `body` must stay declared before the server and
  // outlive it.
  test::FakeModelServer server([&](const test::FakeRequest&) { return test::ModelReply::events(body); });
  OpenAiProvider provider("sk-bench", server.base_url(), std::make_shared<HttpClient>());
  CompletionRequest req;
  req.model = "m";
  req.messages = {ChatMessage{ChatRole::User, "go", std::nullopt, std::nullopt}};
  int64_t events = 0;
  for (auto _ : state) {
    // The provider and request come in as parameters because a coroutine keeps those in its own
    // frame, while captures would stay in the lambda object.
    events += test::run_coro([](OpenAiProvider& p, CompletionRequest r) -> boost::asio::awaitable<int64_t> {
      auto opening = p.stream_complete(std::move(r));
      auto stream = co_await std::move(opening);
      // A stream that fails to open adds nothing, so the total falls short and the check after the
      // loop reports it.
      if (!stream) co_return 0;
      int64_t n = 0;
      while (auto event = co_await (*stream)->next()) ++n;
      co_return n;
    }(provider, req));
  }
  // Each iteration must deliver one event per payload, 9,999 + 1 + 1 = 10,001; a surplus fails as
  // well as a shortfall.
  if (events != static_cast<int64_t>(state.iterations()) * (kEvents + 1))
    state.SkipWithError("events were lost");
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}
// Wall time, since waiting on the loopback server uses no CPU time on this thread; the rates above
// are divided by it too.
BENCHMARK(BM_OpenAiStreamFromFakeServer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChunkParserAlone(benchmark::State& state) {
  const std::string payload =
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"content":"token"},"finish_reason":null}]})";
  // One parser serves all iterations, so its construction is not timed; the payload has no
  // finish_reason and keeps it mid-stream.
  StreamParser parser;
  for (auto _ : state) {
    auto events = parser.feed_line(payload);
    benchmark::DoNotOptimize(events);
  }
  // Counts lines fed, one per iteration, not the events the parser returns.
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkParserAlone);

}  // namespace
}  // namespace qv::llm
