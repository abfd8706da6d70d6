/*
 * Sends a conversation to a chat-completions address and returns one whole response or a stream of
 * events. Both calls build the request through chat_request, which attaches the key. A whole
 * answer is decoded by read_openai_chat_response and its first choice is copied into the result.
 * For a stream, read_sse_stream splits the body into lines and passes the "data:" payloads to one
 * StreamParser, whose record of having seen the end decides whether the answer was complete.
 */
#include "llm/openai.hpp"

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_client.hpp"
#include "common/json/reader.hpp"
#include "common/key_transport.hpp"
#include "common/text.hpp"
#include "llm/event_channel.hpp"
#include "llm/http_error.hpp"
#include "llm/line_splitter.hpp"
#include "llm/openai_wire.hpp"
#include "llm/stream_parser.hpp"

namespace qv::llm {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// A key that attach_key refuses makes the result an error, so callers must test it before moving
// the request out.
Result<HttpRequest> chat_request(const std::string& url, const std::string& key, std::string body) {
  HttpRequest request{"POST", url, {{"Content-Type", "application/json"}}, std::move(body)};
  if (auto attached = attach_key(request, "Authorization", "Bearer ", key); !attached)
    return fail(std::move(attached.error()));
  return request;
}

// Arguments as the service wrote them: their JSON value, or the text itself when it is no JSON.
Json arguments_value(const std::string& text) {
  json::JsonReader reader(text);
  Json value;
  // Both steps must succeed: a value that reads but then fails finish() is handed on as plain
  // text, so a malformed call still reaches the caller.
  if (reader.read_value(value) && reader.finish()) return value;
  return Json(text);
}

// The events of one body line: a "data:" line's payload through the parser, nothing for others.
std::vector<StreamEvent> line_events(StreamParser& parser, std::string_view line) {
  if (!line.starts_with("data:")) return {};
  // Cuts just the five characters of "data:"; a space after the colon, or a carriage return at the
  // line's end, is left for the parser.
  return parser.feed_line(line.substr(5));
}

// The stream task: reads the body as it arrives and sends the events of each line in order. It
// stops after an `Error` event, when the consumer has gone, or at the end of the body.
asio::awaitable<void> read_sse_stream(std::shared_ptr<HttpStream> http, EventSink sink) {
  // One parser and one splitter serve the whole body, as both a line and the answer itself can
  // span several reads.
  StreamParser parser;
  LineSplitter splitter;
  std::vector<std::string> lines;
  bool body_ended = false;
  // The parser seeing the end of the answer does not stop this loop; reading goes on until the
  // body ends, an `Error` is sent or the consumer leaves.
  while (!body_ended) {
    auto piece = co_await http->read();
    if (!piece) {
      StreamEvent failure{StreamEvent::Error{piece.error().joined()}};
      if (co_await send_event(sink, std::move(failure))) co_await sink.end();
      co_return;
    }
    lines.clear();
    if (*piece) {
      splitter.feed(**piece, lines);
    } else {
      body_ended = true;
      // A last line without a line feed is still held in the splitter. It is fetched here and
      // handled by the loop below in this same round, before `body_ended` is tested again, so an
      // end marker in it still counts.
      if (auto last = splitter.finish()) lines.push_back(std::move(*last));
    }
    for (const auto& line : lines) {
      std::vector<StreamEvent> events = line_events(parser, line);
      for (auto& event : events) {
        // Must be read before the next line moves the event away.
        bool is_error = std::holds_alternative<StreamEvent::Error>(event.value);
        if (!co_await send_event(sink, std::move(event))) co_return;
        // Nothing may follow an `Error`, so the remaining events and lines are dropped and the
        // stream is ended at once.
        if (is_error) {
          co_await sink.end();
          co_return;
        }
      }
    }
  }
  // A body that stops before the service said the answer was over is a cut-off answer; it must
  // not pass for a complete short one.
  if (!parser.saw_end()) {
    StreamEvent cut{StreamEvent::Error{"the stream ended before the answer was complete"}};
    if (!co_await send_event(sink, std::move(cut))) co_return;
  }
  // Reached after a complete answer and after the cut-off error alike; both need the stream
  // closed.
  co_await sink.end();
}

}  // namespace

OpenAiProvider::OpenAiProvider(std::string api_key, std::optional<std::string> base_url,
                               std::shared_ptr<HttpClient> client, AdapterTimeouts timeouts)
    : api_key_(std::move(api_key)),
      base_url_(base_url ? std::move(*base_url) : std::string(kOpenAiBaseUrl)),
      client_(client ? std::move(client) : std::make_shared<HttpClient>()),
      timeouts_(timeouts) {}

AdapterTimeouts OpenAiProvider::default_timeouts() {
  return {10s, 60s, 60s};
}

OpenAiProvider::~OpenAiProvider() = default;

std::string OpenAiProvider::endpoint(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

asio::awaitable<Result<CompletionResponse>> OpenAiProvider::complete(CompletionRequest req) {
  if (req.stream) co_return fail("streaming completions are not yet implemented");
  const std::string url = endpoint(base_url_);
  auto request = chat_request(url, api_key_, openai_request_body(req, false));
  if (!request)
    co_return fail(
        std::move(request.error()).context(fmt::format("failed to call OpenAI chat completions at {}", url)));
  // Started after the request is built, so the latency covers sending, waiting and receiving the
  // body.
  const auto started = std::chrono::steady_clock::now();
  auto sending = client_->send(std::move(*request), whole_answer_limits(timeouts_));
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return fail(
        std::move(sent.error()).context(fmt::format("failed to call OpenAI chat completions at {}", url)));
  // A body cut by the time-out counts as empty text, as one that could not be read.
  const std::string body = lossy_utf8(sent->body);
  const uint64_t latency_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
          .count());
  // Comes before parsing so that a refused request is reported with its status and body, not as a
  // failed deserialization.
  if (!sent->ok()) co_return fail(llm_http_error_text(sent->status, body));

  auto answer = read_openai_chat_response(body);
  if (!answer)
    co_return fail(
        std::move(answer.error()).context("failed to deserialize OpenAI chat completion response"));
  // Guards the front() below, which is undefined on an empty vector; the reader accepts an empty
  // "choices" list.
  if (answer->choices.empty()) co_return fail("LLM response contained no choices");
  // A reference into `answer`, whose strings are moved out from here on; the message must not be
  // read again afterwards.
  auto& message = answer->choices.front().message;
  CompletionResponse out;
  out.content = std::move(message.content);
  for (auto& call : message.tool_calls) {
    // Calls of another type are dropped without an error, so the result may hold fewer calls than
    // the service sent.
    if (call.type != "function") continue;
    // The protocol carries arguments as a string of JSON text; callers get the parsed value
    // instead.
    out.tool_calls.push_back(ToolCall{std::move(call.id), std::move(call.function.name),
                                      arguments_value(call.function.arguments)});
  }
  out.model = std::move(answer->model);
  // Without a usage record the counts keep their defaults.
  if (answer->usage) {
    out.input_tokens = answer->usage->prompt_tokens;
    out.output_tokens = answer->usage->completion_tokens;
  }
  out.latency_ms = latency_ms;
  co_return out;
}

asio::awaitable<Result<std::unique_ptr<EventStream>>> OpenAiProvider::stream_complete(CompletionRequest req) {
  const std::string url = endpoint(base_url_);
  auto request = chat_request(url, api_key_, openai_request_body(req, true));
  if (!request)
    co_return fail(
        std::move(request.error()).context(fmt::format("failed to call OpenAI stream at {}", url)));
  auto opening = client_->open_stream(std::move(*request), stream_limits(timeouts_));
  auto opened = co_await std::move(opening);
  if (!opened)
    co_return fail(std::move(opened.error()).context(fmt::format("failed to call OpenAI stream at {}", url)));
  // Here the shared error wording is passed directly as the status formatter, and read_sse_stream
  // becomes the task that feeds the returned stream.
  auto starting = start_answer_stream(std::move(*opened), llm_http_error_text, read_sse_stream);
  co_return co_await std::move(starting);
}

}  // namespace qv::llm
