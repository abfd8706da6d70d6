#pragma once
// The reading task shared by the adapters whose streamed answers are server-sent events: bytes from
// the HTTP body go through the event splitter and a protocol decoder onto the event channel.
// Include only from adapter sources: it brings in Asio.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/http_client.hpp"
#include "llm/event_channel.hpp"
#include "llm/sse_splitter.hpp"

namespace qv::llm {

// A streamed answer may run for as long as the model writes: only connecting and silence are
// limited, never the total.
HttpLimits streamed_answer_limits();

// What one protocol makes of the events of one answer.
class SseAnswerDecoder {
 public:
  virtual ~SseAnswerDecoder() = default;
  // Appends the stream events that `event` yields; true once the answer has ended.
  virtual bool on_event(const SseEvent& event, std::vector<StreamEvent>& out) = 0;
  // The body ended before the decoder said the answer had.
  virtual void on_end(std::vector<StreamEvent>& out) = 0;
};

// Reads `body` to its end, or until the decoder ends the answer, or until the consumer drops the
// stream, sending every event in order; then ends the stream. A read failure is sent as `Error`
// with the failure's text passed through `error_text` (so an adapter can keep secrets out of it).
boost::asio::awaitable<void> pump_sse_answer(std::shared_ptr<HttpStream> body, EventSink sink,
                                             std::unique_ptr<SseAnswerDecoder> decoder,
                                             std::function<std::string(const Error&)> error_text);

}  // namespace qv::llm
