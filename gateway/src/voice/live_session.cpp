// A live session's two tasks and the queues between them and the owner.

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"
#include "common/json/reader.hpp"
#include "common/key_transport.hpp"
#include "common/websocket_client.hpp"
#include "gateway/src/voice/live_client.hpp"
#include "gateway/src/voice/voice_log.hpp"

namespace qv::gateway::voice {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using qv::use_tuple;
constexpr size_t kQueue = 64;
// The channels' signatures start with an error code, so every send passes this one for success.
const error_code kNoError{};

namespace command {
struct Audio {
  std::string bytes;
};
struct AudioStreamEnd {};
struct Text {
  std::string text;
};
struct ToolResponse {
  std::string id;
  std::string name;
  Json response;
};
// Travels through the queue like data, so commands queued earlier are written before the close
// frame.
struct Close {};
// Every sender is gone: what was queued before it is sent, then the writer stops.
struct Detach {};
}  // namespace command

using ClientCommand = std::variant<command::Audio, command::AudioStreamEnd, command::Text,
                                   command::ToolResponse, command::Close, command::Detach>;

// Parses a whole server message; none with the parser's message when it is not JSON.
Result<Json> parse(const std::string& text) {
  json::JsonReader r(text);
  Json out;
  if (!r.read_value(out) || !r.finish()) return fail(r.error().render());
  return out;
}

}  // namespace

// State shared by the owner, the two tasks and the detach coroutine; each holds a shared_ptr, so
// it outlives the LiveSession. The socket is not here: only the tasks own it.
struct LiveSession::Shared {
  explicit Shared(asio::any_io_executor ex) : executor(ex), commands(ex, kQueue), events(ex, kQueue) {}
  asio::any_io_executor executor;
  asio::experimental::concurrent_channel<void(error_code, ClientCommand)> commands;
  // None marks the end of the stream, after every event the reader put.
  asio::experimental::concurrent_channel<void(error_code, std::optional<LiveEvent>)> events;
  // Atomic because the owner may read it from another thread than the one the writer runs on.
  std::atomic<bool> writer_stopped{false};
  // Touched by next_event alone and not atomic, so only one next_event may run at a time.
  bool ended = false;  // the owner has seen the end of the events
};

namespace {

using Shared = LiveSession::Shared;

asio::awaitable<void> put_event(Shared& s, LiveEvent event) {
  // Fails once the owner dropped the session: the event is discarded.
  std::optional<LiveEvent> item(std::move(event));
  // Waits while the queue is full. The reader then stops taking frames from the socket, which is
  // how a slow owner holds the service back.
  co_await s.events.async_send(kNoError, std::move(item), use_tuple);
}

asio::awaitable<void> forward(Shared& s, const Json& message) {
  std::vector<LiveEvent> events = forward_server_message(message);
  if (events.size() == 1 && std::holds_alternative<live_event::Other>(events.front())) {
    // Replaces invalid UTF-8 instead of throwing, so logging cannot end the reader. The event is
    // still delivered below.
    voice_log()->debug("unhandled Live message: {}",
                       message.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  for (auto& e : events) co_await put_event(s, std::move(e));
}

// The cause of a transport error without the step above it, which may name the service's host.
std::string bare_cause(const Error& e) {
  return e.chain().empty() ? std::string("unknown error") : e.chain().back();
}

asio::awaitable<void> reader_task(std::shared_ptr<Shared> s, std::shared_ptr<WebSocketClient> socket) {
  for (;;) {
    auto frame = co_await socket->read();
    if (!frame) {
      // A close by the service in order ends the events quietly.
      if (frame.error().message() != "closed") {
        LiveEvent failed = live_event::Error{"ws error: " + bare_cause(frame.error())};
        co_await put_event(*s, std::move(failed));
      }
      break;
    }
    // Parsing comes before the look at the frame type, as JSON may arrive in binary frames too.
    // The type matters only when parsing fails: text becomes an Error event, binary is taken as
    // raw audio. Neither stops the loop.
    auto parsed = parse(frame->data);
    if (parsed) {
      co_await forward(*s, *parsed);
    } else if (!frame->binary) {
      LiveEvent invalid = live_event::Error{"invalid server json: " + parsed.error().message()};
      co_await put_event(*s, std::move(invalid));
    } else {
      LiveEvent audio = live_event::Audio{std::move(frame->data)};
      co_await put_event(*s, std::move(audio));
    }
  }
  // Every way out of the loop leads here. Without this marker, an owner waiting in next_event
  // would not learn that the reader has stopped.
  std::optional<LiveEvent> end;
  co_await s->events.async_send(kNoError, std::move(end), use_tuple);
}

// Close and Detach must be handled before this call: the last std::get throws for anything but a
// ToolResponse. A new command type needs its own branch here.
Json message_of(ClientCommand& c) {
  if (auto* a = std::get_if<command::Audio>(&c)) return build_realtime_audio(a->bytes);
  if (std::holds_alternative<command::AudioStreamEnd>(c)) return build_audio_stream_end();
  if (auto* t = std::get_if<command::Text>(&c)) return build_client_text(t->text);
  auto& r = std::get<command::ToolResponse>(c);
  return build_tool_response(r.id, r.name, r.response);
}

asio::awaitable<void> writer_task(std::shared_ptr<Shared> s, std::shared_ptr<WebSocketClient> socket) {
  for (;;) {
    auto [ec, cmd] = co_await s->commands.async_receive(use_tuple);
    // Detach ends the writer without a close frame, unlike Close below.
    if (ec || std::holds_alternative<command::Detach>(cmd)) break;
    if (std::holds_alternative<command::Close>(cmd)) {
      co_await socket->close();
      break;
    }
    std::string text;
    try {
      // Strict mode throws on invalid UTF-8, for example a text holding the byte FF. Only that
      // command is dropped, and its sender has already been told it was queued. Audio cannot fail
      // this way, being base64.
      text = message_of(cmd).dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      voice_log()->warn("serialize client msg failed: {}", e.what());
      continue;
    }
    // Awaited before the next command is taken, so one write is in progress at a time and frames
    // keep the order of the queue.
    auto sent = co_await socket->write_text(text);
    if (!sent) {
      voice_log()->warn("ws send failed: {}", bare_cause(sent.error()));
      break;
    }
  }
  // The flag lets queue refuse at once; a send that passed that check just before still fails on
  // the closed channel.
  s->writer_stopped = true;
  s->commands.close();
}

// A destructor cannot await, so this coroutine waits for room in a full queue in its place. Its
// own shared_ptr keeps the state alive meanwhile.
asio::awaitable<void> detach(std::shared_ptr<Shared> s) {
  ClientCommand d = command::Detach{};
  co_await s->commands.async_send(kNoError, std::move(d), use_tuple);
}

// Success means queued, not sent: a later write failure shows only in the log.
asio::awaitable<Status> queue(Shared& s, ClientCommand c) {
  if (s.writer_stopped) co_return fail("send loop closed");
  auto [ec] = co_await s.commands.async_send(kNoError, std::move(c), use_tuple);
  if (ec) co_return fail("send loop closed");
  co_return Status{};
}

}  // namespace

LiveSession::LiveSession(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
LiveSession::LiveSession(LiveSession&&) noexcept = default;
LiveSession& LiveSession::operator=(LiveSession&& other) noexcept {
  if (this != &other) {
    // Takes over the current session so that its destructor closes the events and detaches the
    // writer at the end of this block. Assigning shared_ alone would skip both.
    LiveSession old(std::move(*this));
    shared_ = std::move(other.shared_);
  }
  return *this;
}

LiveSession::~LiveSession() {
  // A moved-from session holds nothing and has nothing to stop.
  if (!shared_) return;
  shared_->events.close();
  // Once the writer has stopped, nobody would receive the Detach.
  if (!shared_->writer_stopped) asio::co_spawn(shared_->executor, detach(shared_), asio::detached);
}

// The tasks start only after every step that can fail, so a failed connect leaves no coroutine
// behind.
asio::awaitable<Result<LiveSession>> LiveSession::connect(LiveConfig config, std::string api_key,
                                                          std::string base_url) {
  const std::string endpoint = live_endpoint(base_url);
  // The key rides in the URL: it goes only where a key may travel. The refusal names no address.
  if (auto allowed = key_may_travel_to(endpoint); !allowed) {
    co_return fail(std::move(allowed.error()).context("failed to open Gemini Live websocket"));
  }
  const std::string url = endpoint + "?key=" + api_key;
  auto ex = co_await asio::this_coro::executor;
  const WebSocketOptions options{};
  auto opened = co_await WebSocketClient::connect(ex, url, options);
  if (!opened) {
    // Only the bare cause: the key rides in the URL, and not even its host is shown.
    Error cause(bare_cause(opened.error()));
    co_return fail(std::move(cause).context("failed to open Gemini Live websocket"));
  }
  std::shared_ptr<WebSocketClient> socket = std::move(*opened);
  std::string setup;
  try {
    // Invalid UTF-8 in the configuration, such as in the system instruction, fails the connect
    // here instead of reaching the service.
    setup = build_setup(config).dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    co_return fail(Error(e.what()).context("serialize setup"));
  }
  // Written directly, not through the queue, so the setup is the first frame whatever the owner
  // sends later.
  auto sent = co_await socket->write_text(setup);
  if (!sent) {
    Error cause(bare_cause(sent.error()));
    co_return fail(std::move(cause).context("send setup"));
  }
  auto shared = std::make_shared<Shared>(ex);
  // Both tasks run on the caller's strand and share the socket, so their steps never overlap.
  asio::co_spawn(ex, reader_task(shared, socket), asio::detached);
  asio::co_spawn(ex, writer_task(shared, socket), asio::detached);
  co_return LiveSession(std::move(shared));
}

// As with the other members that use the queues, the session must not be moved-from, since shared_
// is not checked, and must stay alive until the awaitable completes.
asio::awaitable<Status> LiveSession::send_audio(std::string bytes) {
  ClientCommand c = command::Audio{std::move(bytes)};
  co_return co_await queue(*shared_, std::move(c));
}
asio::awaitable<Status> LiveSession::send_text(std::string text) {
  ClientCommand c = command::Text{std::move(text)};
  co_return co_await queue(*shared_, std::move(c));
}
asio::awaitable<Status> LiveSession::send_audio_stream_end() {
  ClientCommand c = command::AudioStreamEnd{};
  co_return co_await queue(*shared_, std::move(c));
}
asio::awaitable<Status> LiveSession::send_tool_response(std::string id, std::string name, Json response) {
  ClientCommand c = command::ToolResponse{std::move(id), std::move(name), std::move(response)};
  co_return co_await queue(*shared_, std::move(c));
}
// Commands queued behind this one may report success but are not written. Events keep coming until
// the reader stops, so read next_event until it gives none.
asio::awaitable<Status> LiveSession::close() {
  ClientCommand c = command::Close{};
  co_return co_await queue(*shared_, std::move(c));
}

asio::awaitable<std::optional<LiveEvent>> LiveSession::next_event() {
  // The end marker is sent once; without this check a second call after the end would wait for an
  // event that never comes.
  if (shared_->ended) co_return std::nullopt;
  auto [ec, event] = co_await shared_->events.async_receive(use_tuple);
  if (ec || !event) {
    shared_->ended = true;
    co_return std::nullopt;
  }
  // The explicit move matters: a structured binding is not moved implicitly on return, so the
  // event and its audio bytes would be copied.
  co_return std::move(event);
}

}  // namespace qv::gateway::voice
