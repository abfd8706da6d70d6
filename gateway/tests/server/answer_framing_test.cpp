// How the frame puts a handler's answer on the wire: the body is framed by the frame alone, whatever
// header fields the handler set, and statuses that carry no body never send one.

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "gateway/src/server/http_server.hpp"
#include "testing/http_client.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using test::GatewayClient;

// GET /answer/{status} answers that status with the body "hello" and a handler-set
// `Transfer-Encoding: chunked`.
class AnsweringServer {
 public:
  AnsweringServer() {
    auto bound = HttpServer::bind(io_, "127.0.0.1", 0);
    if (!bound) throw std::runtime_error(bound.error().joined());
    server_ = std::move(*bound);
    Router router;
    router.get("/answer/{status}", Access::Public, [](Request& req) -> asio::awaitable<Response> {
      Response r = text_response(std::stoi(std::string(req.path_param("status"))), "hello");
      r.headers.set("Transfer-Encoding", "chunked");
      r.headers.set("X-Kept", "yes");
      co_return r;
    });
    server_->serve(std::make_shared<const Router>(std::move(router)));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AnsweringServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  asio::io_context io_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST(AnswerFraming, BodyIsFramedByLengthAndBodylessStatusesSendNone) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* content_length;  // nullptr: no such field
  };
  AnsweringServer server;
  GatewayClient client{server.port()};
  // One kept-alive connection for all: a stray body byte or chunk would corrupt the next answer.
  for (const Case& c :
       {Case{"GET", "/answer/200", 200, "hello", "5"}, Case{"HEAD", "/answer/200", 200, "", "5"},
        Case{"GET", "/answer/404", 404, "hello", "5"}, Case{"GET", "/answer/204", 204, "", nullptr},
        Case{"GET", "/answer/304", 304, "", nullptr}, Case{"GET", "/answer/200", 200, "hello", "5"}}) {
    auto reply = client.request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
    EXPECT_FALSE(reply.has_header("Transfer-Encoding")) << c.method << " " << c.target;
    EXPECT_EQ(reply.has_header("Content-Length"), c.content_length != nullptr) << c.method << " " << c.target;
    if (c.content_length) {
      EXPECT_EQ(reply.header("Content-Length"), c.content_length) << c.method << " " << c.target;
    }
    EXPECT_EQ(reply.header("X-Kept"), "yes") << c.method << " " << c.target;
  }
  EXPECT_EQ(client.connections_opened(), 1);
}

}  // namespace
}  // namespace qv::gateway
