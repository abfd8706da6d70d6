#pragma once
// The gateway's client of the live speech model service: one bidirectional session over a secure
// WebSocket. `LiveSession::connect` sends the setup message and returns; from then on the session is
// fed through a queue of commands (audio, text, end of audio, tool responses, close) and read through
// a queue of events (setup done, model audio and text, transcriptions, turn signals, tool calls,
// errors). Two tasks per session do the work: a writer turning commands into the service's JSON
// messages and a reader turning its messages into events. Both queues hold 64 entries and give
// back-pressure both ways.
//
// The service address is a setting (`live_base_url`), the key a parameter: the key rides in the
// URL's query string, so no error text or log line ever carries the URL.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/value.hpp"
#include "common/result.hpp"

namespace qv::gateway::voice {

struct LiveConfig {
  std::string model = "models/gemini-2.0-flash-live-001";
  std::vector<std::string> response_modalities{"AUDIO"};
  std::vector<Json> tools{};
  std::optional<std::string> system_instruction{};
  std::optional<std::string> voice{};
  bool input_transcription = true;
};

namespace live_event {
struct SetupComplete {};
struct Audio {
  std::string bytes;
};
struct Text {
  std::string text;
};
struct InputTranscription {
  std::string text;
};
struct TurnComplete {};
struct Interrupted {};
struct ToolCall {
  std::string id;
  std::string name;
  Json args;
};
struct Other {
  Json message;
};
struct Error {
  std::string message;
};
}  // namespace live_event

using LiveEvent =
    std::variant<live_event::SetupComplete, live_event::Audio, live_event::Text,
                 live_event::InputTranscription, live_event::TurnComplete, live_event::Interrupted,
                 live_event::ToolCall, live_event::Other, live_event::Error>;

// The service's endpoint before the query: `base` (scheme, host and port; "wss://…" in production,
// "ws://127.0.0.1:…" for a loopback fake) followed by the fixed live path.
std::string live_endpoint(std::string_view base);
// The configured base: QUORVESSAN_WORLD_GEMINI_LIVE_URL when set and not blank, else the service's
// published host.
std::string live_base_url();

// The service's JSON messages.
Json build_setup(const LiveConfig& config);
Json build_client_text(std::string_view text);
Json build_realtime_audio(std::string_view bytes);
Json build_audio_stream_end();
Json build_tool_response(std::string_view id, std::string_view name, const Json& response);

// Maps one parsed server message onto events, in order (the first matching rule applies).
std::vector<LiveEvent> forward_server_message(const Json& message);

class LiveSession {
 public:
  // Opens the WebSocket at live_endpoint(base_url) with "?key=<api_key>", sends the setup message and
  // starts the two tasks on the caller's executor, which must be a strand (the tasks share one
  // connection). Does not wait for the service's answer (it comes as SetupComplete). Errors:
  // "failed to open Gemini Live websocket" (with the transport's cause; certificates and host names
  // are verified on wss), "serialize setup", "send setup".
  static boost::asio::awaitable<Result<LiveSession>> connect(LiveConfig config, std::string api_key,
                                                             std::string base_url);
  static boost::asio::awaitable<Result<LiveSession>> connect(LiveConfig config, std::string api_key) {
    return connect(std::move(config), std::move(api_key), live_base_url());
  }

  LiveSession(LiveSession&&) noexcept;
  LiveSession& operator=(LiveSession&&) noexcept;
  // Drops both queue ends: later events are discarded, and the writer stops once the commands already
  // queued are sent.
  ~LiveSession();

  // Each queues one command, waiting while the queue is full; "send loop closed" once the writer has
  // stopped. None waits for the frame to reach the service.
  boost::asio::awaitable<Status> send_audio(std::string bytes);
  boost::asio::awaitable<Status> send_text(std::string text);
  boost::asio::awaitable<Status> send_audio_stream_end();
  boost::asio::awaitable<Status> send_tool_response(std::string id, std::string name, Json response);
  // Queues the close command: the writer sends a close frame and stops.
  boost::asio::awaitable<Status> close();

  // The next event; none once the reader has stopped and every queued event was taken.
  boost::asio::awaitable<std::optional<LiveEvent>> next_event();

  struct Shared;

 private:
  explicit LiveSession(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::gateway::voice
