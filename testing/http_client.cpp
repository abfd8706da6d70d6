#include "testing/http_client.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "testing/waits.hpp"

namespace qv::gateway::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

bool iequal(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return {};
}

bool HttpReply::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return true;
  }
  return false;
}

struct GatewayClient::Impl {
  // Beast reads into free room of the buffer (at least 512 bytes) and never grows it past that, so an
  // answer of some kilobytes would come in many small reads: the load figures would count the
  // client's reads instead of the gateway's work.
  explicit Impl(std::uint16_t port) : port(port) { buffer.reserve(64 * 1024); }

  // Runs one asynchronous operation to completion, bounded by the stream's expiry.
  template <class Start>
  beast::error_code run(Start&& start) {
    beast::error_code result;
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): only attempt() calls this, after connect().
    stream->expires_after(qv::test::patience());
    start([&](beast::error_code ec, std::size_t) { result = ec; });
    io.restart();
    io.run();
    return result;
  }

  void connect() {
    stream.emplace(io);
    beast::error_code result;
    stream->expires_after(qv::test::patience());
    stream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                          [&](beast::error_code ec) { result = ec; });
    io.restart();
    io.run();
    if (result) {
      stream.reset();
      throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + result.message());
    }
    ++opened;
  }

  // nullopt when a reused connection turned out to be closed before any answer arrived.
  std::optional<HttpReply> attempt(http::request<http::string_body>& req, bool head, bool reused) {
    auto ec = run([&](auto handler) { http::async_write(*stream, req, handler); });
    if (!ec) {
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      parser.skip(head);
      ec = run([&](auto handler) { http::async_read(*stream, buffer, parser, handler); });
      if (!ec) {
        auto msg = parser.release();
        HttpReply reply;
        reply.status = static_cast<int>(msg.result_int());
        for (const auto& f : msg) {
          reply.headers.emplace_back(std::string(f.name_string().data(), f.name_string().size()),
                                     std::string(f.value().data(), f.value().size()));
        }
        reply.body = std::move(msg.body());
        if (!msg.keep_alive()) stream.reset();
        return reply;
      }
    }
    stream.reset();
    buffer.clear();
    const bool stale = ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
                       ec == asio::error::broken_pipe || ec == asio::error::eof;
    if (reused && stale) return std::nullopt;
    throw std::runtime_error(std::string(req.method_string()) + " " + std::string(req.target()) + ": " +
                             ec.message());
  }

  std::uint16_t port;
  asio::io_context io;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  int opened = 0;
};

GatewayClient::GatewayClient(std::uint16_t port) : impl_(std::make_unique<Impl>(port)) {}

GatewayClient::~GatewayClient() = default;

HttpReply GatewayClient::get(std::string_view target, const HeaderList& headers) {
  return request("GET", target, {}, headers);
}

HttpReply GatewayClient::request(std::string_view method, std::string_view target, std::string body,
                                 const HeaderList& headers) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(impl_->port));
  // A Host the caller gives replaces the default one instead of standing beside it.
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "host")) {
      req.set(http::field::host, value);
    } else {
      req.insert(name, value);
    }
  }
  const bool head = method == "HEAD";
  // A caller that sets Transfer-Encoding gets its body sent in chunks instead.
  if (req.find(http::field::transfer_encoding) == req.end() &&
      (!body.empty() || (method != "GET" && !head))) {
    req.content_length(body.size());
  }
  req.body() = std::move(body);

  bool reused = impl_->stream.has_value();
  if (!reused) impl_->connect();
  if (auto reply = impl_->attempt(req, head, reused)) return std::move(*reply);
  impl_->connect();
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): on a fresh connection a failure throws.
  return *impl_->attempt(req, head, false);
}

int GatewayClient::connections_opened() const {
  return impl_->opened;
}

}  // namespace qv::gateway::test
