#include "gateway/src/ops/relay_client.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <span>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "credentials/vault_crypto.hpp"
#include "relay/frame.hpp"
#include "relay/marker.hpp"

namespace qv::gateway::ops {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

const std::shared_ptr<spdlog::logger>& relay_log() {
  static const auto log = qv::logger("quorvessan_world::relay_client");
  return log;
}

constexpr size_t kQueueFrames = 256;
constexpr std::chrono::seconds kFirstDelay{2};
constexpr std::chrono::seconds kLongestDelay{60};

// Every frame bound for the relay passes this one queue; its single consumer is the writer.
using FrameQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, relay::Frame)>;

// Waits for room; false once the queue is closed (the connection is gone).
asio::awaitable<bool> enqueue(FrameQueue& queue, relay::Frame frame) {
  const boost::system::error_code no_error;
  auto [ec] = co_await queue.async_send(no_error, std::move(frame), asio::as_tuple(use_awaitable));
  co_return !ec;
}

// What outlives a single connection: the local client and the count of replays under way.
struct LinkShared {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<std::atomic<size_t>> replays;
  uint16_t port = 0;
};

bool valid_utf8(std::string_view text) {
  for (const auto& c : utf8_chars(text)) {
    if (c.length == 1 && static_cast<unsigned char>(text[c.offset]) >= 0x80) return false;
  }
  return true;
}

bool method_token(std::string_view method) {
  if (method.empty()) return false;
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(method.begin(), method.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// Tab and visible ASCII only: anything else could not be carried faithfully as header text.
bool plain_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::string base64(std::string_view bytes) {
  return credentials::base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

relay::Frame failed_frame(uint64_t id, std::string message) {
  return relay::Failed{id, std::move(message)};
}

// Keeps the count of replays under way right however a replay ends.
struct ReplaySlot {
  explicit ReplaySlot(std::shared_ptr<std::atomic<size_t>> c) : count(std::move(c)) {}
  ~ReplaySlot() { count->fetch_sub(1); }
  ReplaySlot(const ReplaySlot&) = delete;
  ReplaySlot& operator=(const ReplaySlot&) = delete;
  std::shared_ptr<std::atomic<size_t>> count;
};

// Carries out one forwarded request against the gateway itself and queues its answer: one failed
// frame, or a response, its chunks and then an end or a failed frame.
asio::awaitable<void> replay_locally(std::shared_ptr<HttpClient> http, uint16_t port, relay::Request request,
                                     std::shared_ptr<FrameQueue> queue,
                                     std::shared_ptr<ReplaySlot> /* held while the replay runs */) {
  const uint64_t id = request.id;
  if (!replay_path_allowed(request.path)) {
    relay::Frame refused = failed_frame(id, "bad path");
    co_await enqueue(*queue, std::move(refused));
    co_return;
  }
  if (!method_token(request.method)) {
    relay::Frame refused = failed_frame(id, "bad method");
    co_await enqueue(*queue, std::move(refused));
    co_return;
  }
  HttpRequest local;
  local.method = std::move(request.method);
  local.url = "http://127.0.0.1:" + std::to_string(port) + request.path;
  for (auto& [name, value] : request.headers) {
    if (replay_header_forwarded(name)) local.headers.emplace_back(std::move(name), std::move(value));
  }
  local.headers.emplace_back(std::string(relay::kRelayMarkerHeader), "1");
  if (!request.body.empty()) {
    // A body that is not canonical Base64 is left out rather than guessed at.
    if (auto bytes = credentials::base64_decode(request.body))
      local.body.assign(bytes->begin(), bytes->end());
  }

  HttpLimits limits;
  limits.connect_timeout = std::chrono::seconds(10);
  limits.idle_timeout = std::chrono::milliseconds(0);
  // An event stream runs for as long as it lasts, whatever it adds up to.
  limits.max_body_bytes = SIZE_MAX;
  auto opened = co_await http->open_stream(std::move(local), std::move(limits));
  if (!opened) {
    relay::Frame failed = failed_frame(id, opened.error().message());
    co_await enqueue(*queue, std::move(failed));
    co_return;
  }
  auto stream = std::move(*opened);
  relay::Response head{id, static_cast<uint16_t>(stream->status()), {}};
  for (const auto& [name, value] : stream->headers()) {
    if (plain_header_value(value)) head.headers.emplace_back(ascii_lower(name), value);
  }
  relay::Frame head_frame = std::move(head);
  if (!co_await enqueue(*queue, std::move(head_frame))) co_return;
  while (true) {
    auto piece = co_await stream->read();
    if (!piece) {
      relay::Frame failed = failed_frame(id, piece.error().message());
      co_await enqueue(*queue, std::move(failed));
      co_return;
    }
    if (!*piece) break;
    relay::Frame chunk = relay::Chunk{id, base64(**piece)};
    if (!co_await enqueue(*queue, std::move(chunk))) co_return;
  }
  relay::Frame end = relay::End{id};
  co_await enqueue(*queue, std::move(end));
}

// The only sender on the socket. A failed send leaves the socket unusable, so it ends the whole
// connection: otherwise producers waiting for room in a queue nobody empties would hold the link
// up forever.
asio::awaitable<void> write_frames(std::shared_ptr<FrameQueue> queue, std::shared_ptr<WebSocketClient> ws) {
  while (true) {
    auto [ec, frame] = co_await queue->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    const std::string text = relay::encode_frame(frame);
    auto sent = co_await ws->write_text(text);
    if (!sent) break;
  }
  queue->close();
  ws->abort();
}

asio::awaitable<void> keep_alive(std::shared_ptr<FrameQueue> queue, std::shared_ptr<asio::steady_timer> timer,
                                 std::chrono::seconds period) {
  while (true) {
    relay::Frame ping = relay::Ping{};
    if (!co_await enqueue(*queue, std::move(ping))) co_return;
    // The connection may have ended while this task waited to resume; its cancel came too early.
    if (!queue->is_open()) co_return;
    timer->expires_after(period);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

// One connection: register, then serve the relay's frames until the connection ends. Success when
// it ended after registering; an error when it could not be opened or the register frame not sent.
asio::awaitable<Status> run_once(const RelayClientConfig& config, const LinkShared& shared,
                                 const RelayLinkOptions& options) {
  auto executor = co_await asio::this_coro::executor;
  const std::string url = config.link_url();
  auto opened = co_await WebSocketClient::connect(executor, url, options.websocket);
  if (!opened) co_return fail(std::move(opened.error()));
  std::shared_ptr<WebSocketClient> ws = std::move(*opened);
  {
    const relay::Frame hello = relay::Register{config.gateway_id, config.secret};
    const std::string text = relay::encode_frame(hello);
    auto sent = co_await ws->write_text(text);
    if (!sent) co_return fail(std::move(sent.error()));
  }

  auto queue = std::make_shared<FrameQueue>(executor, kQueueFrames);
  auto ping_timer = std::make_shared<asio::steady_timer>(executor);
  asio::co_spawn(executor, write_frames(queue, ws), asio::detached);
  asio::co_spawn(executor, keep_alive(queue, ping_timer, options.ping_period), asio::detached);

  while (true) {
    auto message = co_await ws->read();
    if (!message) break;
    if (message->binary) continue;
    auto frame = relay::decode_frame(message->data);
    if (!frame) continue;
    if (const auto* registered = std::get_if<relay::Registered>(&*frame)) {
      relay_log()->info("relay link established gateway_id={}", registered->gateway_id);
    } else if (std::holds_alternative<relay::Ping>(*frame)) {
      relay::Frame pong = relay::Pong{};
      co_await enqueue(*queue, std::move(pong));
    } else if (auto* request = std::get_if<relay::Request>(&*frame)) {
      if (shared.replays->fetch_add(1) >= kMaxConcurrentReplays) {
        shared.replays->fetch_sub(1);
        relay::Frame refused = failed_frame(request->id, "too many requests in flight");
        co_await enqueue(*queue, std::move(refused));
        continue;
      }
      auto slot = std::make_shared<ReplaySlot>(shared.replays);
      asio::co_spawn(executor,
                     replay_locally(shared.http, shared.port, std::move(*request), queue, std::move(slot)),
                     asio::detached);
    }
  }
  // Replays still running notice the closed queue at their next frame and end.
  queue->close();
  ping_timer->cancel();
  ws->abort();
  co_return Status{};
}

}  // namespace

std::optional<std::string> non_empty(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  const std::string_view value(raw);
  if (!valid_utf8(value)) return std::nullopt;
  const auto trimmed = trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<RelayClientConfig> RelayClientConfig::from_env(uint16_t port) {
  auto url = non_empty("QUORVESSAN_WORLD_RELAY_URL");
  if (!url) return std::nullopt;
  auto secret = non_empty("QUORVESSAN_WORLD_RELAY_SECRET");
  if (!secret) return std::nullopt;
  auto gateway_id = non_empty("QUORVESSAN_WORLD_RELAY_GATEWAY_ID");
  if (!gateway_id) return std::nullopt;
  return RelayClientConfig{std::move(*url), std::move(*gateway_id), std::move(*secret), port};
}

std::string RelayClientConfig::link_url() const {
  std::string link(trim_unicode(url));
  while (!link.empty() && link.back() == '/') link.pop_back();
  if (link.starts_with("https://")) {
    link = "wss://" + link.substr(8);
  } else if (link.starts_with("http://")) {
    link = "ws://" + link.substr(7);
  }
  if (!link.ends_with("/link")) link += "/link";
  return link;
}

bool replay_path_allowed(std::string_view path) {
  if (!path.starts_with('/')) return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f || c == '#';
  });
}

bool replay_header_forwarded(std::string_view name) {
  static constexpr std::string_view kDropped[] = {
      "host", "content-length", "transfer-encoding", "connection", "upgrade", "keep-alive", "te", "trailer"};
  for (auto dropped : kDropped) {
    if (ascii_iequals(name, dropped)) return false;
  }
  if (name.size() >= 6 && ascii_iequals(name.substr(0, 6), "proxy-")) return false;
  return !ascii_iequals(name, relay::kRelayMarkerHeader);
}

asio::awaitable<void> run_loop(RelayClientConfig config, RelayLinkOptions options) {
  const LinkShared shared{std::make_shared<HttpClient>(), std::make_shared<std::atomic<size_t>>(0),
                          config.port};
  std::chrono::seconds delay = kFirstDelay;
  while (true) {
    auto ended = co_await run_once(config, shared, options);
    if (ended) {
      relay_log()->warn("relay link closed; reconnecting");
    } else {
      relay_log()->warn("relay link failed; reconnecting error={}", ended.error().joined());
    }
    if (options.sleep) {
      co_await options.sleep(delay);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(use_awaitable);
    }
    delay = std::min(delay * 2, kLongestDelay);
  }
}

void start_relay_link(asio::any_io_executor executor, RelayClientConfig config) {
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, run_loop(std::move(config)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      relay_log()->error("relay link stopped: {}", ex.what());
    }
  });
}

}  // namespace qv::gateway::ops
