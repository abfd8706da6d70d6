/*
 * Runs an accept loop and one coroutine per connection on a single `io_context` thread, so a
 * stalled reply does not hold up other connections. Each connection carries one request: `serve`
 * reads it, `next_reply` chooses the answer, and the body goes out in chunks, with the pauses,
 * holds, stalls or early close that the `ModelReply` asks for. The test's thread shares the queue,
 * the log and the counters with the server under `m`, and `changed` signals each connection the
 * client dropped.
 */
#include "testing/fake_model_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/text.hpp"

namespace qv::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

ModelReply ModelReply::json(std::string body, int status) {
  ModelReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

ModelReply ModelReply::chat_completion(const std::string& content, const std::string& model) {
  using J = nlohmann::ordered_json;
  // The token counts are fixed whatever the content is, and they add up: 12 + 9 = 21.
  J answer = {{"id", "chatcmpl-1"},
              {"object", "chat.completion"},
              {"model", model},
              {"choices", J::array({{{"index", 0},
                                     {"message", {{"role", "assistant"}, {"content", content}}},
                                     {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}, {"total_tokens", 21}}}};
  return json(answer.dump());
}

ModelReply ModelReply::text(int status, std::string body) {
  ModelReply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

ModelReply ModelReply::events(std::string body) {
  ModelReply r;
  r.content_type = "text/event-stream";
  r.body = std::move(body);
  return r;
}

ModelReply ModelReply::lines(std::string body) {
  ModelReply r;
  r.content_type = "application/x-ndjson";
  r.body = std::move(body);
  return r;
}

// The offsets are positions in the body at which `serve` starts a new chunk. Like the modifiers
// below it works on a temporary and moves it on, so calls can be chained after a factory such as
// `events`.
ModelReply ModelReply::cut_at(std::vector<size_t> offsets, std::chrono::milliseconds pause) && {
  cuts = std::move(offsets);
  gap = pause;
  return std::move(*this);
}

// After `n` bytes the answer stops without its last chunk and the connection stays open until the
// client acts.
ModelReply ModelReply::stall_after_bytes(size_t n) && {
  stall_after = n;
  return std::move(*this);
}

// The pause lasts while the flag is true; the test clears it to let the rest go. Shared ownership
// keeps the flag alive for the server's thread.
ModelReply ModelReply::held_after_first_piece(std::shared_ptr<std::atomic<bool>> flag) && {
  hold = std::move(flag);
  return std::move(*this);
}

// Cuts the answer off only if `n` is less than the body's size; otherwise the answer ends
// normally.
ModelReply ModelReply::close_after_bytes(size_t n) && {
  close_after = n;
  return std::move(*this);
}

struct FakeModelServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::deque<ModelReply> queue;
  std::vector<FakeRequest> requests;
  size_t dropped = 0;
  std::function<bool(const FakeRequest&)> aside_matches;
  Handler aside_answer;
  size_t aside = 0;

  // Chooses in this order: the aside answer, the oldest queued reply, the handler, a 500. Aside
  // requests are counted but left out of `requests`. The callbacks run with `m` held, so they must
  // not call server methods that lock it, such as `push` or `requests`: that would deadlock.
  ModelReply next_reply(const FakeRequest& request) {
    std::lock_guard lock(m);
    if (aside_matches && aside_matches(request)) {
      ++aside;
      return aside_answer(request);
    }
    requests.push_back(request);
    if (!queue.empty()) {
      ModelReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    if (handler) return handler(request);
    return ModelReply::text(500, "no scripted reply");
  }

  void note_dropped() {
    std::lock_guard lock(m);
    ++dropped;
    changed.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // The first failed accept ends the loop for good.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Otherwise the kernel may hold small writes back and join them, and the client would not see
    // the pieces as cut.
    socket.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [read_ec, read_n] =
        co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    (void)read_n;
    // A connection that ends before a whole request is neither logged nor counted as dropped.
    if (read_ec) co_return;
    FakeRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (char& c : name) c = ascii_lower(c);
      request.headers[name] = std::string(field.value());
    }
    request.body = req.body();
    ModelReply reply = next_reply(request);

    // Chunked, so no length is announced and a body broken off early shows by its missing last
    // chunk.
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        std::string(http::obsolete_reason(http::int_to_status(static_cast<unsigned>(reply.status)))) +
        "\r\nContent-Type: " + reply.content_type +
        "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!co_await write(socket, head)) co_return;

    const std::string& body = reply.body;
    size_t limit = body.size();
    if (reply.stall_after) limit = std::min(limit, *reply.stall_after);
    if (reply.close_after) limit = std::min(limit, *reply.close_after);
    std::vector<size_t> cuts;
    for (size_t c : reply.cuts) {
      // Keeps only rising offsets strictly inside the body: with a limit of 10, {0, 3, 3, 2, 8,
      // 50} becomes 3 and 8, and the limit added below gives the pieces 0–3, 3–8 and 8–10.
      if (c > 0 && c < limit && (cuts.empty() || c > cuts.back())) cuts.push_back(c);
    }
    cuts.push_back(limit);
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      size_t to = cuts[i];
      // A chunk of size zero would end the body, so an empty piece is not sent.
      if (to > from) {
        // The size is in hexadecimal: 26 bytes start with "1a".
        std::string chunk = fmt::format("{:x}\r\n", to - from) + body.substr(from, to - from) + "\r\n";
        if (!co_await write(socket, chunk)) co_return;
      }
      from = to;
      // Polled through a timer, which leaves the thread free for other connections while this one
      // is held.
      while (i == 0 && reply.hold && reply.hold->load()) {
        asio::steady_timer timer(io, std::chrono::milliseconds(2));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.gap.count() > 0 && i + 1 < cuts.size()) {
        asio::steady_timer timer(io, reply.gap);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    // True when the stall set the limit. With a body of 10 bytes, a stall at 50 is never reached
    // and the answer ends normally, while a stall at 10 sends it all but withholds the last chunk.
    // If stall and close name the same offset, the close wins.
    if (reply.stall_after && *reply.stall_after <= limit &&
        (!reply.close_after || *reply.stall_after < *reply.close_after)) {
      // Hold the connection until the client gives up on it.
      char byte;
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      (void)n;
      // The read fails when the client closes; a stray byte from it ends the wait uncounted.
      if (ec) note_dropped();
      co_return;
    }
    // The server hangs up here itself, so this is not counted as dropped by the client.
    if (reply.close_after && *reply.close_after < body.size()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
    const std::string last_chunk = "0\r\n\r\n";
    co_await write(socket, last_chunk);
  }

  // False means the client has gone. The caller then ends its coroutine, so a connection is
  // counted once at most.
  asio::awaitable<bool> write(tcp::socket& socket, const std::string& data) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      note_dropped();
      co_return false;
    }
    co_return true;
  }
};

FakeModelServer::FakeModelServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(64, ec);
  if (ec) throw std::runtime_error("fake model server: cannot listen on loopback: " + ec.message());
  // Spawned before the thread starts, because `run` returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeModelServer::~FakeModelServer() {
  // Stops without waiting for open connections, as a stalled or held one might never end; their
  // coroutines are destroyed with the `io_context`.
  impl_->io.stop();
  impl_->thread.join();
}

void FakeModelServer::push(ModelReply reply) {
  std::lock_guard lock(impl_->m);
  impl_->queue.push_back(std::move(reply));
}

void FakeModelServer::answer_aside(std::function<bool(const FakeRequest&)> matches, Handler answer) {
  // Both callbacks change under one lock, so the server's thread never pairs a new matcher with an
  // old answer.
  std::lock_guard lock(impl_->m);
  impl_->aside_matches = std::move(matches);
  impl_->aside_answer = std::move(answer);
}

size_t FakeModelServer::aside_count() const {
  std::lock_guard lock(impl_->m);
  return impl_->aside;
}

uint16_t FakeModelServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FakeModelServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<FakeRequest> FakeModelServer::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->requests;
}

size_t FakeModelServer::connections_dropped_by_client() const {
  std::lock_guard lock(impl_->m);
  return impl_->dropped;
}

bool FakeModelServer::wait_for_dropped(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(impl_->m);
  // Drops from before the call count too, so `n` is a total since the server started.
  return impl_->changed.wait_for(lock, within, [&] { return impl_->dropped >= n; });
}

std::string FakeModelServer::sse(const std::vector<std::string>& payloads) {
  std::string out;
  // The blank line ends an event. A payload must be a single line, since only its start gets the
  // "data: " prefix.
  for (const auto& p : payloads) out += "data: " + p + "\n\n";
  return out;
}

std::string FakeModelServer::ndjson(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Offsets for `cut_at` that send each byte in a chunk of its own: a size of 4 gives {1, 2, 3}, and
// 0 or 1 gives none.
std::vector<size_t> FakeModelServer::every_byte(size_t body_size) {
  std::vector<size_t> cuts;
  for (size_t i = 1; i < body_size; ++i) cuts.push_back(i);
  return cuts;
}

}  // namespace qv::test
