// Turning a streamed Anthropic or Gemini answer of 10,000 events into stream events: the body is cut
// into network-sized pieces and goes through the event splitter and the protocol decoder, as the
// adapters' reading task does (without the socket and the channel).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/sse_splitter.hpp"

namespace qv::llm {
namespace {

constexpr int kEvents = 10'000;
constexpr size_t kPiece = 1400;

std::string anthropic_body() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += fmt::format(
        "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{{\"type\":\"text_delta\",\"text\":\"token {} \"}}}}\n\n",
        i);
  }
  body += "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  return body;
}

std::string gemini_body() {
  std::string body;
  for (int i = 0; i < kEvents; ++i) {
    body += fmt::format(
        "data: {{\"candidates\":[{{\"content\":{{\"role\":\"model\",\"parts\":[{{\"text\":\"token {} "
        "\"}}]}}}}]}}\r\n\r\n",
        i);
  }
  body += "data: {\"candidates\":[{\"content\":{\"parts\":[]},\"finishReason\":\"STOP\"}]}\r\n\r\n";
  return body;
}

// One whole answer per iteration; `feed` hands one splitter event to the decoder.
template <class Decoder, class Feed>
void run(benchmark::State& state, const std::string& body, Feed feed) {
  size_t events = 0;
  for (auto _ : state) {
    SseSplitter splitter;
    Decoder decoder;
    std::vector<SseEvent> sse;
    std::vector<StreamEvent> out;
    for (size_t at = 0; at < body.size(); at += kPiece) {
      splitter.feed(std::string_view(body).substr(at, kPiece), sse);
      for (const auto& e : sse) feed(decoder, e, out);
      events += out.size();
      sse.clear();
      out.clear();
    }
    splitter.finish(sse);
    for (const auto& e : sse) feed(decoder, e, out);
    decoder.on_end(out);
    events += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}

void BM_AnthropicStream10k(benchmark::State& state) {
  run<AnthropicStreamDecoder>(state, anthropic_body(), [](auto& d, const SseEvent& e, auto& out) {
    d.on_event(e.event, e.data, out);
  });
}
BENCHMARK(BM_AnthropicStream10k)->Unit(benchmark::kMillisecond);

void BM_GeminiStream10k(benchmark::State& state) {
  run<GeminiStreamDecoder>(state, gemini_body(),
                           [](auto& d, const SseEvent& e, auto& out) { d.on_data(e.data, out); });
}
BENCHMARK(BM_GeminiStream10k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::llm
