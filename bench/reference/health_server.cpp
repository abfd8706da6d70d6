// The yardstick of the frame benchmark: the least a Beast server can do to answer `GET /health` with
// the gateway's own answer: one io_context on as many threads as the gateway starts, one coroutine per
// connection, keep-alive, and nothing else (no strand: a connection's one coroutine needs none).
// Whatever the gateway spends beyond this on `/health` is the frame's own cost.
//
//   qv_health_reference_server [--port N] [--strand]
//       port 0 (the default) picks a free one; prints "listening on 127.0.0.1:<port>" once it
//       accepts, and runs until killed. `--strand` runs each connection on a strand of its own, as
//       the gateway does, to show what the strand alone costs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The gateway's thread count: the machine's cores, at most eight.
unsigned worker_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) break;
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.target() == "/health") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"status":"ok","version":"0.1.0","memory_backend":"sqlite"})";
    } else {
      res.result(http::status::not_found);
    }
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    if (wec || !res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(asio::io_context& io, tcp::acceptor& acceptor, bool strand) {
  for (;;) {
    tcp::socket socket = strand ? tcp::socket(asio::make_strand(io)) : tcp::socket(io);
    auto [ec] = co_await acceptor.async_accept(socket, use_tuple);
    if (ec) continue;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  bool strand = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--strand") == 0) {
      strand = true;
    } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--strand]\n", argv[0]);
      return 2;
    }
  }
  const unsigned threads = worker_threads();
  asio::io_context io(static_cast<int>(threads));
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  asio::co_spawn(acceptor.get_executor(), accept_loop(io, acceptor, strand), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
}
