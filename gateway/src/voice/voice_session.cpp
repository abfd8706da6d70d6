#include "gateway/src/voice/voice_session.hpp"

#include <cstdlib>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"
#include "common/text.hpp"
#include "gateway/src/server/websocket.hpp"
#include "gateway/src/voice/live_client.hpp"
#include "gateway/src/voice/voice_context.hpp"
#include "gateway/src/voice/voice_frames.hpp"
#include "gateway/src/voice/voice_log.hpp"
#include "gateway/src/voice/voice_pod.hpp"
#include "gateway/src/voice/voice_tool.hpp"

namespace qv::gateway::voice {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;
using qv::use_tuple;
const error_code kNoError{};
// How long the ending waits for the client to answer the close frame, reading what it still sends.
constexpr std::chrono::milliseconds kCloseDrain{2000};

struct IdleCheck {};
struct LiveEnded {};
// What the loop waits for: the next client message, the next model event, the end of the model's
// events, or a look at the idle time. Producers queue them as they come, so neither side starves.
using Inbound = std::variant<WsMessage, LiveEvent, LiveEnded, IdleCheck>;

struct Loop {
  explicit Loop(asio::any_io_executor ex) : inbox(ex, 4), client_done(ex, 1), idle_timer(ex) {}
  asio::experimental::concurrent_channel<void(error_code, Inbound)> inbox;
  asio::experimental::concurrent_channel<void(error_code)> client_done;
  asio::steady_timer idle_timer;
};

asio::awaitable<void> client_pump(std::shared_ptr<Loop> loop, std::shared_ptr<WebSocket> socket) {
  for (;;) {
    WsMessage message = co_await socket->read();
    const bool last = message.kind == WsMessage::Kind::Closed || message.kind == WsMessage::Kind::Failed;
    Inbound in = std::move(message);
    auto [ec] = co_await loop->inbox.async_send(kNoError, std::move(in), use_tuple);
    if (ec || last) break;
  }
  loop->client_done.try_send(kNoError);
}

asio::awaitable<void> live_pump(std::shared_ptr<Loop> loop, std::shared_ptr<LiveSession> live) {
  for (;;) {
    std::optional<LiveEvent> event = co_await live->next_event();
    Inbound in = event ? Inbound(std::move(*event)) : Inbound(LiveEnded{});
    auto [ec] = co_await loop->inbox.async_send(kNoError, std::move(in), use_tuple);
    if (ec || !event) break;
  }
}

asio::awaitable<void> idle_watch(std::shared_ptr<Loop> loop, Steady::duration period) {
  for (;;) {
    loop->idle_timer.expires_after(period);
    auto [wec] = co_await loop->idle_timer.async_wait(use_tuple);
    if (wec) break;
    Inbound in = IdleCheck{};
    auto [ec] = co_await loop->inbox.async_send(kNoError, std::move(in), use_tuple);
    if (ec) break;
  }
}

// GEMINI_API_KEY when set (even empty), else GOOGLE_API_KEY; none when the key is empty or unset.
std::optional<std::string> model_key() {
  const char* key = std::getenv("GEMINI_API_KEY");
  if (key == nullptr) key = std::getenv("GOOGLE_API_KEY");
  if (key == nullptr || *key == '\0') return std::nullopt;
  return std::string(key);
}

LiveConfig config_of(const ConfigFrame& frame) {
  LiveConfig c;
  if (frame.model) c.model = *frame.model;
  c.system_instruction = frame.system_instruction;
  c.voice = frame.voice;
  if (frame.modalities && !frame.modalities->empty()) c.response_modalities = *frame.modalities;
  return c;
}

class Session {
 public:
  Session(std::shared_ptr<WebSocket> socket, SessionParams params, std::string key, std::string context,
          std::shared_ptr<Loop> loop)
      : socket_(std::move(socket)),
        p_(std::move(params)),
        key_(std::move(key)),
        context_(std::move(context)),
        loop_(std::move(loop)),
        last_activity_(Steady::now()) {}

  // Serves the inbox until something ends the session.
  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, in] = co_await loop_->inbox.async_receive(use_tuple);
      if (ec) co_return;
      bool go_on = false;
      if (auto* m = std::get_if<WsMessage>(&in)) {
        go_on = co_await on_client(std::move(*m));
      } else if (auto* e = std::get_if<LiveEvent>(&in)) {
        go_on = co_await on_event(std::move(*e));
      } else if (std::holds_alternative<LiveEnded>(in)) {
        voice_log()->info("live event stream closed");
        co_await send_error(kModelConnectionClosed);
      } else {
        go_on = Steady::now() - last_activity_ < p_.settings.idle_limit;
        if (!go_on) {
          voice_log()->info("voice session idle: ending it");
          co_await send_error(kIdleTimeout);
        }
      }
      if (!go_on) co_return;
    }
  }

  // Closes the model session (its writer sends the close frame) and lets go of it.
  asio::awaitable<void> close_live() {
    if (!live_) co_return;
    co_await live_->close();
    live_.reset();
  }

 private:
  asio::awaitable<void> send_control(const ServerControl& frame) {
    std::string text = text_frame(frame);
    co_await socket_->write_text(std::move(text));
  }
  asio::awaitable<void> send_error(std::string_view message) {
    const ServerControl frame = ServerControl::error(message);
    co_await send_control(frame);
  }

  // False when the session must end.
  asio::awaitable<bool> on_client(WsMessage m) {
    switch (m.kind) {
      case WsMessage::Kind::Closed:
        co_return false;
      case WsMessage::Kind::Failed:
        voice_log()->warn("voice ws recv error: {}", m.data);
        co_return false;
      case WsMessage::Kind::Binary: {
        last_activity_ = Steady::now();
        if (!live_) {
          const bool connected = co_await connect();
          if (!connected) co_return false;
        }
        auto sent = co_await live_->send_audio(std::move(m.data));
        if (!sent) {
          voice_log()->warn("live send_audio failed: {}", sent.error().message());
          co_return false;
        }
        co_return true;
      }
      case WsMessage::Kind::Text:
        break;
    }
    auto control = read_client_control(m.data);
    if (!control) {
      voice_log()->debug("voice ws unknown control json: {}", control.error().message());
      co_return true;
    }
    if (auto* config = std::get_if<ConfigFrame>(&*control)) {
      pending_ = config_of(*config);
      co_return true;
    }
    if (auto* text = std::get_if<TextFrame>(&*control)) {
      last_activity_ = Steady::now();
      if (!live_) {
        const bool connected = co_await connect();
        if (!connected) co_return false;
      }
      auto sent = co_await live_->send_text(std::move(text->text));
      if (!sent) {
        voice_log()->warn("live send_text failed: {}", sent.error().message());
        co_return false;
      }
      co_return true;
    }
    // audioDone: only meaningful once the model is listening.
    if (!live_) co_return true;
    auto sent = co_await live_->send_audio_stream_end();
    if (!sent) {
      voice_log()->warn("live send_audio_stream_end failed: {}", sent.error().message());
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> connect() {
    LiveConfig config = pending_ ? std::move(*pending_) : LiveConfig{};
    pending_.reset();
    config.system_instruction = merge_instruction(context_, config.system_instruction);
    config.tools = {run_on_computer_declaration()};
    auto connected = co_await LiveSession::connect(std::move(config), key_, p_.settings.live_base_url);
    if (!connected) {
      const std::string message = "live connect failed: " + connected.error().message();
      co_await send_error(message);
      co_return false;
    }
    live_ = std::make_shared<LiveSession>(std::move(*connected));
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, live_pump(loop_, live_), asio::detached);
    co_return true;
  }

  asio::awaitable<bool> on_event(LiveEvent event) {
    using namespace live_event;
    std::optional<ServerControl> frame;
    if (std::holds_alternative<SetupComplete>(event)) {
      frame = ServerControl::setup_complete();
    } else if (auto* audio = std::get_if<Audio>(&event)) {
      const bool written = co_await socket_->write_binary(std::move(audio->bytes));
      if (!written) co_return false;
    } else if (auto* text = std::get_if<Text>(&event)) {
      frame = ServerControl::text(text->text);
    } else if (auto* heard = std::get_if<InputTranscription>(&event)) {
      frame = ServerControl::input_transcription(heard->text);
    } else if (std::holds_alternative<TurnComplete>(event)) {
      frame = ServerControl::turn_complete();
    } else if (std::holds_alternative<Interrupted>(event)) {
      frame = ServerControl::interrupted();
    } else if (auto* call = std::get_if<ToolCall>(&event)) {
      Json response = co_await handle_voice_tool_call(p_.state, p_.workspace_id, p_.principal, call->name,
                                                      std::move(call->args));
      auto sent =
          co_await live_->send_tool_response(std::move(call->id), std::move(call->name), std::move(response));
      if (!sent) {
        voice_log()->warn("live send_tool_response failed: {}", sent.error().message());
        co_return false;
      }
    } else if (auto* error = std::get_if<live_event::Error>(&event)) {
      co_await send_error(error->message);
      co_return false;
    }
    // A control frame that cannot be written is not worth ending the session for.
    if (frame) co_await send_control(*frame);
    co_return true;
  }

  std::shared_ptr<WebSocket> socket_;
  SessionParams p_;
  std::string key_;
  std::string context_;
  std::shared_ptr<Loop> loop_;
  Steady::time_point last_activity_;
  std::optional<LiveConfig> pending_;
  std::shared_ptr<LiveSession> live_;
};

}  // namespace

SessionSettings session_settings_from_env() {
  SessionSettings s;
  if (const char* v = std::getenv("QUORVESSAN_WORLD_VOICE_IDLE_SECS")) {
    const std::string_view text = trim_ascii(v);
    uint64_t secs = 0;
    bool ok = !text.empty() && text.size() <= 9;
    for (char c : text)
      ok = ok && c >= '0' && c <= '9' && ((secs = secs * 10 + static_cast<uint64_t>(c - '0')), true);
    if (ok && secs > 0) s.idle_limit = std::chrono::seconds(secs);
  }
  s.live_base_url = live_base_url();
  return s;
}

asio::awaitable<void> handle_socket(std::shared_ptr<WebSocket> socket, SessionParams params) {
  auto ex = co_await asio::this_coro::executor;
  PodSessionGuard pod(voice_pod_global(ex));
  std::optional<std::string> key = model_key();
  if (!key) {
    std::string frame = text_frame(ServerControl::error(kNoModelKey));
    co_await socket->write_text(std::move(frame));
    co_await socket->close(kCloseDrain);
    co_return;
  }
  std::string context = co_await build_voice_context(params.state, params.workspace_id, params.principal);

  auto loop = std::make_shared<Loop>(ex);
  const Steady::duration period = std::clamp<Steady::duration>(
      params.settings.idle_limit / 10, std::chrono::seconds(1), std::chrono::seconds(30));
  asio::co_spawn(ex, client_pump(loop, socket), asio::detached);
  asio::co_spawn(ex, idle_watch(loop, period), asio::detached);
  Session session(socket, std::move(params), std::move(*key), std::move(context), loop);
  co_await session.run();

  loop->inbox.close();
  loop->idle_timer.cancel();
  co_await session.close_live();
  // A close frame and a short drain, not a bare drop: a client whose audio is still unread would get
  // a reset that can swallow the error frame just written. The client pump's read goes on meanwhile
  // and drops what it reads, the inbox being closed.
  co_await socket->close(kCloseDrain);
  // The client pump reads the socket: it must be gone before the connection is.
  co_await loop->client_done.async_receive(use_tuple);
}

}  // namespace qv::gateway::voice
