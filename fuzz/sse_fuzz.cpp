// The model services' server-sent event streams: the event splitter, then each protocol's decoder
// (Anthropic messages, Gemini, OpenAI-compatible chunks) over the events it yields. A body read in
// two pieces, cut anywhere, must give the same events as the body read whole; every decoder must
// take any event, and say nothing more once it has ended the answer.

#include <string>
#include <vector>

#include "common/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/line_splitter.hpp"
#include "llm/sse_splitter.hpp"
#include "llm/stream_parser.hpp"

namespace {

using namespace qv::llm;
using qv::fuzz::require;

std::vector<SseEvent> split(std::string_view body, size_t cut) {
  SseSplitter splitter;
  std::vector<SseEvent> out;
  splitter.feed(body.substr(0, cut), out);
  splitter.feed(body.substr(cut), out);
  splitter.finish(out);
  return out;
}

std::vector<SseEvent> byte_by_byte(std::string_view body) {
  SseSplitter splitter;
  std::vector<SseEvent> out;
  for (size_t i = 0; i < body.size(); ++i) splitter.feed(body.substr(i, 1), out);
  splitter.finish(out);
  return out;
}

void decoders(const std::vector<SseEvent>& events) {
  AnthropicStreamDecoder anthropic;
  GeminiStreamDecoder gemini;
  StreamParser openai;
  std::vector<StreamEvent> out;
  for (const auto& event : events) {
    const bool was_done = anthropic.finished();
    const size_t before = out.size();
    anthropic.on_event(event.event, event.data, out);
    if (was_done) require(out.size() == before, "the Anthropic decoder speaks after the end");
    const bool gemini_done = gemini.finished();
    const size_t g_before = out.size();
    gemini.on_data(event.data, out);
    if (gemini_done) require(out.size() == g_before, "the Gemini decoder speaks after the end");
    // The OpenAI-compatible services put one payload on each "data:" line.
    LineSplitter lines;
    std::vector<std::string> payloads;
    lines.feed(event.data, payloads);
    if (auto last = lines.finish()) payloads.push_back(std::move(*last));
    for (const auto& payload : payloads) {
      auto events = openai.feed_line(payload);
      out.insert(out.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
  }
  if (!anthropic.finished()) anthropic.on_end(out);
  if (!gemini.finished()) gemini.on_end(out);
  for (const auto& event : out) {
    if (const auto* text = std::get_if<StreamEvent::TextDelta>(&event.value)) {
      require(qv::is_valid_utf8(text->text), "a text delta is not UTF-8");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  if (input.empty()) return 0;
  const size_t cut = static_cast<uint8_t>(input[0]) % input.size();
  const std::string_view body = input.substr(1);
  const auto whole = split(body, body.size());
  for (const auto& event : whole) {
    require(qv::is_valid_utf8(event.event) && qv::is_valid_utf8(event.data), "an event is not UTF-8");
  }
  require(split(body, std::min(cut, body.size())) == whole, "a body cut in two reads differently");
  if (body.size() <= 512) require(byte_by_byte(body) == whole, "a body read byte by byte reads differently");
  decoders(whole);
  return 0;
}
