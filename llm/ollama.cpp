/*
 * Sends a conversation to the server's chat address and returns either one whole response or a
 * stream of events. Both calls get their address from endpoint and their JSON from
 * ollama_request_body. A whole answer is decoded by read_ollama_chat_response; for a stream,
 * start_answer_stream receives the opened body together with read_line_stream, which cuts the
 * bytes into lines and has line_outcome turn each into events. The stream counts as complete only
 * once a line with "done" true has been seen.
 */
#include "llm/ollama.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "common/http_client.hpp"
#include "common/json/reader.hpp"
#include "common/text.hpp"
#include "llm/event_channel.hpp"
#include "llm/line_splitter.hpp"
#include "llm/ollama_wire.hpp"

namespace qv::llm {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOllamaBaseUrl = "http://localhost:11434";

HttpRequest chat_request(const std::string& url, std::string body) {
  return HttpRequest{"POST", url, {{"Content-Type", "application/json"}}, std::move(body)};
}

std::string http_error(int status, const std::string& body) {
  return fmt::format("Ollama HTTP error {}: {}", http_status_text(status), body);
}

// What one line of the streamed body means.
struct LineOutcome {
  std::vector<StreamEvent> events;
  bool last = false;  // the answer is over (done, or an error)
};

// Blank lines, text that does not parse and values other than objects give an outcome without
// events and with `last` false, so the reader skips them and goes on.
LineOutcome line_outcome(std::string_view raw) {
  LineOutcome out;
  std::string_view line = trim_ascii(raw);
  if (line.empty()) return out;
  Json value;
  json::JsonReader reader(line);
  if (!reader.read_value(value) || !reader.finish() || !value.is_object()) return out;
  // An error outranks the rest of the line: the function returns before looking at "message" or
  // "done". A null "error" does not count as one.
  if (auto error = value.find("error"); error != value.end() && !error->is_null()) {
    // An error that is an object or another JSON value is quoted as its JSON text, so no detail is
    // lost.
    std::string text = error->is_string() ? error->get<std::string>() : json::to_text(*error);
    out.events.push_back({StreamEvent::Error{"the model server reported an error: " + text}});
    out.last = true;
    return out;
  }
  if (auto message = value.find("message"); message != value.end() && message->is_object()) {
    if (auto content = message->find("content"); content != message->end() && content->is_string()) {
      std::string text = content->get<std::string>();
      // An empty text makes no event, so a closing line with empty content and "done" true yields
      // just `Done`.
      if (!text.empty()) out.events.push_back({StreamEvent::TextDelta{std::move(text)}});
    }
  }
  // Tested after the content so that text in the closing line is not lost:
  // {"message":{"content":"Hi"},"done":true} gives a `TextDelta` "Hi" and then `Done`.
  if (auto done = value.find("done"); done != value.end() && done->is_boolean() && done->get<bool>()) {
    out.events.push_back({StreamEvent::Done{}});
    out.last = true;
  }
  return out;
}

// The stream task: one JSON object per line, handled as each line completes.
asio::awaitable<void> read_line_stream(std::shared_ptr<HttpStream> http, EventSink sink) {
  // Outlives the single reads, since a line may begin in one piece and end in a later one.
  LineSplitter splitter;
  std::vector<std::string> lines;
  while (true) {
    auto piece = co_await http->read();
    if (!piece) {
      StreamEvent failure{StreamEvent::Error{piece.error().joined()}};
      // A false result from send_event means the consumer has gone; then there is nobody to end
      // the stream for, and the task just returns.
      if (co_await send_event(sink, std::move(failure))) co_await sink.end();
      co_return;
    }
    // A successful read without a piece marks the end of the body.
    if (!*piece) break;
    // feed appends to the vector, so lines already handled would be sent again without this.
    lines.clear();
    splitter.feed(**piece, lines);
    for (const auto& line : lines) {
      LineOutcome outcome = line_outcome(line);
      for (auto& event : outcome.events) {
        if (!co_await send_event(sink, std::move(event))) co_return;
      }
      // Tested after the line's events went out, so the consumer receives the final `Done` or
      // `Error` before the end. Later lines of the same piece are dropped.
      if (outcome.last) {
        co_await sink.end();
        co_return;
      }
    }
  }
  // The body ended without a line saying the answer was done: a cut-off answer, which must not
  // pass for a complete short one. (Bytes after the last line feed are an unfinished line.)
  StreamEvent cut{StreamEvent::Error{"the stream ended before the answer was complete"}};
  if (co_await send_event(sink, std::move(cut))) co_await sink.end();
}

}  // namespace

OllamaProvider::OllamaProvider(std::optional<std::string> base_url, std::shared_ptr<HttpClient> client,
                               AdapterTimeouts timeouts)
    : base_url_(base_url ? std::move(*base_url) : std::string(kOllamaBaseUrl)),
      client_(client ? std::move(client) : std::make_shared<HttpClient>()),
      timeouts_(timeouts) {}

AdapterTimeouts OllamaProvider::default_timeouts() {
  return {5s, 180s, 180s};
}

OllamaProvider::~OllamaProvider() = default;

std::string OllamaProvider::endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  while (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url) + "/api/chat";
}

asio::awaitable<Result<CompletionResponse>> OllamaProvider::complete(CompletionRequest req) {
  if (req.stream) co_return fail("streaming completions are not yet implemented for OllamaProvider");
  const std::string url = endpoint(base_url_);
  HttpRequest request = chat_request(url, ollama_request_body(req, false));
  const auto started = std::chrono::steady_clock::now();
  auto sending = client_->send(std::move(request), whole_answer_limits(timeouts_));
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return fail(std::move(sent.error()).context(fmt::format("failed to call Ollama chat at {}", url)));
  // Decoded before the status is looked at, because the error text and the parser both use this
  // copy.
  const std::string body = lossy_utf8(sent->body);
  const uint64_t latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  if (!sent->ok()) co_return fail(http_error(sent->status, body));
  auto answer = read_ollama_chat_response(body);
  if (!answer)
    co_return fail(std::move(answer.error()).context("failed to deserialize Ollama chat response"));
  CompletionResponse out;
  // An answer without a message is accepted and leaves the content at its default.
  if (answer->message) out.content = std::move(answer->message->content);
  out.model = std::move(answer->model);
  // Missing token counts are reported as 0, so a caller cannot tell them from a true zero.
  out.input_tokens = answer->prompt_eval_count.value_or(0);
  out.output_tokens = answer->eval_count.value_or(0);
  out.latency_ms = latency_ms;
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<EventStream>>> OllamaProvider::stream_complete(CompletionRequest req) {
  const std::string url = endpoint(base_url_);
  HttpRequest request = chat_request(url, ollama_request_body(req, true));
  auto opening = client_->open_stream(std::move(request), stream_limits(timeouts_));
  auto opened = co_await std::move(opening);
  // Only a failure to open the stream is returned here; once read_line_stream runs, broken reads
  // arrive as `Error` events.
  if (!opened)
    co_return fail(std::move(opened.error()).context(fmt::format("failed to call Ollama stream at {}", url)));
  auto starting = start_answer_stream(std::move(*opened), http_error, read_line_stream);
  co_return co_await std::move(starting);
}

}  // namespace qv::llm
