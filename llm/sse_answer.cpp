#include "llm/sse_answer.hpp"

namespace qv::llm {

HttpLimits streamed_answer_limits() {
  HttpLimits limits;
  limits.total_timeout = std::chrono::milliseconds(0);
  limits.idle_timeout = std::chrono::seconds(60);
  return limits;
}

boost::asio::awaitable<void> pump_sse_answer(std::shared_ptr<HttpStream> body, EventSink sink,
                                             std::unique_ptr<SseAnswerDecoder> decoder,
                                             std::function<std::string(const Error&)> error_text) {
  SseSplitter splitter;
  std::vector<SseEvent> sse;
  std::vector<StreamEvent> events;
  bool ended = false;
  while (!ended) {
    auto piece = co_await body->read();
    if (!piece) {
      events.push_back({StreamEvent::Error{error_text(piece.error())}});
      ended = true;
    } else if (!*piece) {
      splitter.finish(sse);
      for (const auto& e : sse) {
        if (decoder->on_event(e, events)) break;
      }
      decoder->on_end(events);
      ended = true;
    } else {
      splitter.feed(**piece, sse);
      for (const auto& e : sse) {
        if (decoder->on_event(e, events)) {
          ended = true;
          break;
        }
      }
    }
    sse.clear();
    for (auto& e : events) {
      // Held before it is awaited: g++ 12 destroys a co_await expression's temporaries twice.
      auto sending = sink.send(std::move(e));
      if (!co_await std::move(sending)) co_return;
    }
    events.clear();
  }
  // The transfer stops before the consumer hears of the end, so nothing reads on behind its back.
  body.reset();
  co_await sink.end();
}

}  // namespace qv::llm
