/*
 * Multiplexes DevTools commands and events over one message transport. A call files a reply
 * channel under its id and queues its text in the outbox; one coroutine writes the outbox to the
 * transport, another reads messages and hands each to the waiting call or to the subscribers. Both
 * loops run on the connection's strand, while calls may come from other executors, so what they
 * share is atomic, a concurrent channel or guarded by the mutex. The end of the reading loop is
 * what fails the waiting calls and tells the subscribers.
 */
#include "tools/browser/cdp.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "common/address_guard.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "common/websocket_client.hpp"
#include "tools/browser/cdp_transport.hpp"

namespace qv::tools::browser {

namespace asio = boost::asio;
using asio::use_awaitable;
using Reply = asio::experimental::concurrent_channel<void(boost::system::error_code, Json)>;
using Outbox = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

namespace {

class WebSocketTransport final : public CdpTransport {
 public:
  explicit WebSocketTransport(std::unique_ptr<WebSocketClient> ws) : ws_(std::move(ws)) {}
  asio::awaitable<Result<std::string>> read() override {
    auto message = co_await ws_->read();
    if (!message) co_return fail(std::move(message.error()));
    co_return std::move(message->data);
  }
  asio::awaitable<Status> write(std::string_view text) override { co_return co_await ws_->write_text(text); }
  void abort() override { ws_->abort(); }

 private:
  std::unique_ptr<WebSocketClient> ws_;
};

}  // namespace

// Each loop holds a shared pointer to this state, so it outlives the CdpConnection until both have
// ended.
struct CdpConnection::Impl {
  using Strand = asio::strand<asio::any_io_executor>;
  Impl(Strand s, std::unique_ptr<CdpTransport> t) : strand(s), transport(std::move(t)), outbox(s, 1024) {}

  Strand strand;
  std::unique_ptr<CdpTransport> transport;
  Outbox outbox;
  std::atomic<uint64_t> next_id{1};
  std::atomic<bool> open{true};

  std::mutex mutex;  // guards the two maps
  std::map<uint64_t, std::shared_ptr<Reply>> pending;
  // Changed under the mutex as well, unlike `next_id`, which is atomic because calls take their id
  // without the lock.
  uint64_t next_subscriber = 1;
  std::map<uint64_t, CdpConnection::EventHandler> subscribers;

  // Copies the handlers so that they run without the mutex held: a handler may then subscribe or
  // unsubscribe without a deadlock. One removed after the copy can still get that message.
  std::vector<CdpConnection::EventHandler> handlers() {
    std::lock_guard lock(mutex);
    std::vector<CdpConnection::EventHandler> out;
    for (auto& [id, h] : subscribers) out.push_back(h);
    return out;
  }

  // Only the first run gets past the exchange, so subscribers see the end once. `open` turns false
  // before the pending calls are taken, so calls that start later are refused at their first
  // check.
  void finish() {
    if (!open.exchange(false)) {
      return;
    }
    std::map<uint64_t, std::shared_ptr<Reply>> waiting;
    {
      std::lock_guard lock(mutex);
      waiting.swap(pending);
    }
    for (auto& [id, reply] : waiting) reply->try_send(asio::error::operation_aborted, Json());
    outbox.close();
    for (auto& h : handlers()) h(Json(nullptr));
  }

  // Text that is no JSON object is dropped, since the parse is told not to throw. Answers are
  // matched by id alone: with 7 and 8 pending, 8 may come first and leaves 7 waiting.
  void dispatch(const std::string& text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id != message.end() && id->is_number_unsigned()) {
      std::shared_ptr<Reply> reply;
      {
        std::lock_guard lock(mutex);
        auto it = pending.find(id->get<uint64_t>());
        // No entry means that the call has already given up, so its late answer is dropped.
        if (it == pending.end()) return;
        reply = it->second;
        pending.erase(it);
      }
      reply->try_send(boost::system::error_code(), std::move(message));
      return;
    }
    if (message.contains("method"))
      for (auto& h : handlers()) h(message);
  }
};

namespace {

// Subscribers run inside this loop, between two reads, so a slow handler holds up every answer
// behind it.
asio::awaitable<void> read_loop(std::shared_ptr<CdpConnection::Impl> impl) {
  for (;;) {
    auto message = co_await impl->transport->read();
    if (!message) break;
    impl->dispatch(*message);
  }
  impl->finish();
}

// The only writer of the transport: commands go out one at a time, in outbox order.
asio::awaitable<void> write_loop(std::shared_ptr<CdpConnection::Impl> impl) {
  for (;;) {
    auto [ec, text] = co_await impl->outbox.async_receive(asio::as_tuple(use_awaitable));
    if (ec) break;
    if (!co_await impl->transport->write(text)) break;
  }
  // Reached when the outbox closes or a write fails. `finish` is left to the reading loop, which
  // the abort is there to end.
  impl->transport->abort();
}

std::shared_ptr<CdpConnection::Impl> start(asio::strand<asio::any_io_executor> strand,
                                           std::unique_ptr<CdpTransport> transport) {
  auto impl = std::make_shared<CdpConnection::Impl>(strand, std::move(transport));
  asio::co_spawn(impl->strand, read_loop(impl), asio::detached);
  asio::co_spawn(impl->strand, write_loop(impl), asio::detached);
  return impl;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<CdpConnection>>> CdpConnection::connect(std::string ws_url) {
  auto parsed = boost::urls::parse_uri(ws_url);
  if (!parsed || parsed->scheme() != "ws" || parsed->encoded_host().empty())
    co_return fail("not a ws:// DevTools address: {}", ws_url);

  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  WebSocketOptions options;
  options.max_message_bytes = kCdpMaxMessageBytes;
  auto socket = co_await WebSocketClient::connect(strand, ws_url, options);
  if (!socket)
    co_return fail(std::move(socket.error()).context(fmt::format("DevTools connection to {}", ws_url)));
  auto impl = start(strand, std::make_unique<WebSocketTransport>(std::move(*socket)));
  // The constructor is private, so make_shared could not reach it.
  co_return std::shared_ptr<CdpConnection>(new CdpConnection(impl));
}

std::shared_ptr<CdpConnection> CdpConnection::over_pipe(asio::any_io_executor executor, int fd) {
  auto strand = asio::make_strand(executor);
  return std::shared_ptr<CdpConnection>(new CdpConnection(start(strand, pipe_transport(strand, fd))));
}

CdpConnection::~CdpConnection() {
  close();
}

bool CdpConnection::is_open() const {
  return impl_->open.load();
}

void CdpConnection::close() {
  // The posted work keeps its own pointer, as the destructor calls this and `this` may be gone
  // when it runs. The post also brings the abort onto the strand where the loops use the
  // transport; the close is therefore not complete on return.
  auto impl = impl_;
  asio::post(impl->strand, [impl] {
    impl->transport->abort();
    impl->outbox.close();
  });
}

uint64_t CdpConnection::subscribe(EventHandler handler) {
  std::lock_guard lock(impl_->mutex);
  const uint64_t id = impl_->next_subscriber++;
  impl_->subscribers.emplace(id, std::move(handler));
  return id;
}

// An unknown or already removed id changes nothing.
void CdpConnection::unsubscribe(uint64_t id) {
  std::lock_guard lock(impl_->mutex);
  impl_->subscribers.erase(id);
}

// The connection object must stay alive until the call ends, because `impl_` is used again after
// the wait.
asio::awaitable<Result<Json>> CdpConnection::call(std::string_view method, Json params,
                                                  std::string_view session_id,
                                                  std::chrono::milliseconds timeout) {
  if (!impl_->open) co_return fail("browser connection closed");
  auto ex = co_await asio::this_coro::executor;
  const uint64_t id = impl_->next_id++;
  // Room for one message lets the answer, the time-out or the end of the connection be stored even
  // before the caller starts to receive.
  auto reply = std::make_shared<Reply>(ex, 1);
  {
    std::lock_guard lock(impl_->mutex);
    // Filed before the text is queued: the answer could otherwise arrive before its entry and be
    // dropped.
    impl_->pending.emplace(id, reply);
  }
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params.is_object() ? std::move(params) : Json::object();
  if (!session_id.empty()) message["sessionId"] = std::string(session_id);
  // Invalid UTF-8 in the parameters is replaced, where the default handler would throw.
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Does not wait: it fails when the outbox is closed or full, and the entry must go since no
  // answer will come for it.
  if (!impl_->outbox.try_send(boost::system::error_code(), std::move(text))) {
    std::lock_guard lock(impl_->mutex);
    impl_->pending.erase(id);
    co_return fail("browser connection closed");
  }
  // The time-out answers in the reply's place; whichever comes first is taken.
  auto timer = std::make_shared<asio::steady_timer>(ex, timeout);
  // A cancelled timer arrives with an error code and sends nothing.
  timer->async_wait([reply](boost::system::error_code ec) {
    if (!ec) reply->try_send(asio::error::timed_out, Json());
  });
  auto [ec, answer] = co_await reply->async_receive(asio::as_tuple(use_awaitable));
  timer->cancel();
  if (ec == asio::error::timed_out) {
    std::lock_guard lock(impl_->mutex);
    // On a time-out nobody else has removed the entry; `dispatch` and `finish` take out theirs
    // before they reply.
    impl_->pending.erase(id);
    co_return fail("{} timed out", method);
  }
  if (ec) co_return fail("browser connection closed");
  auto err = answer.find("error");
  if (err != answer.end()) {
    // An error of {"code":-32000,"message":"No target"} to Page.navigate gives "Page.navigate: No
    // target"; one without a text message is shown as its whole JSON.
    std::string text_message = err->is_object() && err->contains("message") && (*err)["message"].is_string()
                                   ? (*err)["message"].get<std::string>()
                                   : err->dump();
    co_return fail("{}: {}", method, text_message);
  }
  auto result = answer.find("result");
  if (result == answer.end()) co_return Json::object();
  co_return std::move(*result);
}

asio::awaitable<Result<std::string>> resolve_cdp_endpoint(std::string endpoint) {
  if (endpoint.starts_with("ws://")) co_return endpoint;
  if (!endpoint.starts_with("http://")) co_return fail("unsupported DevTools address {}", endpoint);
  std::string url = endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  HttpRequest request;
  request.url = url + "/json/version";
  HttpLimits limits;
  limits.total_timeout = std::chrono::seconds(10);
  limits.max_body_bytes = 1u << 20;
  // The endpoint comes from the operator's own setting, never from a model or a page.
  limits.address_policy = address_guard({.allow_private = true, .allow_loopback = true});
  HttpClient client;
  auto response = co_await client.send(std::move(request), std::move(limits));
  if (!response) co_return fail(response.error());
  if (!response->ok()) co_return fail("json/version answered {}", response->status);
  // A body that is not JSON fails the object check below instead of throwing.
  Json doc = Json::parse(response->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("webSocketDebuggerUrl") || !doc["webSocketDebuggerUrl"].is_string())
    co_return fail("json/version has no webSocketDebuggerUrl");
  co_return doc["webSocketDebuggerUrl"].get<std::string>();
}

}  // namespace qv::tools::browser
