/*
 * Uses blocking sockets: one thread accepts, and each connection gets a worker thread that answers
 * the WebSocket handshake, waits for a first message, plays the script and then reads until the
 * client goes. The workers and the test's thread share the recorded targets, messages and finished
 * count under `mu`, and `cv` wakes the waiting methods. The script is set before a thread starts
 * and not changed after, so the workers read it without the lock.
 */
#include "testing/fake_live_model.hpp"

#include <sys/socket.h>

#include <atomic>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct FakeLiveModel::Impl {
  std::vector<LiveStep> script;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> targets;
  std::vector<std::string> received;
  // The sockets themselves move into the workers; these descriptors let the destructor wake a
  // worker blocked in a read.
  std::vector<int> fds;  // open connections, shut down at the end
  std::vector<std::thread> workers;
  int finished = 0;

  void record(std::string text) {
    std::lock_guard lock(mu);
    received.push_back(std::move(text));
    cv.notify_all();
  }

  // Reads one message, recording a text one; false when the connection is over.
  bool read_one(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return false;
    // A binary message is read but not recorded, though it does satisfy an `Await` step.
    if (ws.got_text()) record(beast::buffers_to_string(buffer.data()));
    return true;
  }

  void serve(tcp::socket socket) {
    beast::error_code ec;
    websocket::stream<tcp::socket> ws(std::move(socket));
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    // The upgrade request is read by hand and then passed to `accept`, because its target is
    // wanted for the record.
    beast::http::read(ws.next_layer(), buffer, req, ec);
    if (!ec) {
      {
        // Done before the handshake is answered, so a client whose connection is open finds its
        // target in `targets()`.
        std::lock_guard lock(mu);
        targets.emplace_back(req.target());
      }
      ws.accept(req, ec);
    }
    if (!ec && read_one(ws)) {
      bool open = true;
      for (const LiveStep& step : script) {
        if (!open) break;
        switch (step.kind) {
          case LiveStep::Kind::Text:
          case LiveStep::Kind::Binary:
            ws.text(step.kind == LiveStep::Kind::Text);
            ws.write(asio::buffer(step.data), ec);
            open = !ec;
            break;
          case LiveStep::Kind::Await:
            open = read_one(ws);
            break;
          case LiveStep::Kind::Close:
            ws.close(websocket::close_code::normal, ec);
            // Read until the client's answering close frame.
            while (read_one(ws)) {
            }
            open = false;
            break;
        }
      }
      // After the script, go on recording what the client sends until it closes or drops.
      while (open && read_one(ws)) {
      }
    }
    // Reached on every path, so a connection whose handshake failed counts as finished too.
    std::lock_guard lock(mu);
    ++finished;
    cv.notify_all();
  }
};

FakeLiveModel::FakeLiveModel(std::vector<LiveStep> script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(16, ec);
  if (ec) throw std::runtime_error("fake live model cannot listen: " + ec.message());
  port_ = impl_->acceptor.local_endpoint().port();
  // The thread may hold a bare pointer because the destructor joins it before `impl_` is freed.
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      beast::error_code aec;
      tcp::socket socket(impl->io);
      impl->acceptor.accept(socket, aec);
      // Checked before the error: the destructor's shutdown makes `accept` fail, and `continue`
      // would then loop for ever.
      if (impl->stopping) break;
      if (aec) continue;
      std::lock_guard lock(impl->mu);
      impl->fds.push_back(socket.native_handle());
      impl->workers.emplace_back([impl, s = std::move(socket)]() mutable { impl->serve(std::move(s)); });
    }
  });
}

// The order matters: once the accept thread is joined no new worker can appear, so shutting down
// the listed connections reaches all of them and the join below can end.
FakeLiveModel::~FakeLiveModel() {
  impl_->stopping = true;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->accept_thread.join();
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without `mu`, since each worker needs it to count itself finished.
  for (auto& t : impl_->workers) t.join();
}

std::string FakeLiveModel::base_url() const {
  return "ws://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> FakeLiveModel::targets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->targets;
}

std::vector<std::string> FakeLiveModel::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

int FakeLiveModel::finished() const {
  std::lock_guard lock(impl_->mu);
  return impl_->finished;
}

bool FakeLiveModel::wait_received(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // The condition is tested before the first wait, so messages that came before the call count as
  // well.
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= count; });
}

bool FakeLiveModel::wait_finished(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->finished >= count; });
}

}  // namespace qv::test
