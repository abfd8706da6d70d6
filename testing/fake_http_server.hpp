#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of clients that talk to hosted services: it accepts
// connections on an ephemeral port in a thread of its own, hands each request to a handler and writes
// the handler's answer with Connection: close.
//
//   FakeHttpServer server([](const FakeRequest& r) { return FakeResponse{200, "text/plain", "hi"}; });
//   client.get(server.base_url() + "/path");
//   server.requests();   // what the client sent

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct FakeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string content_type = "text/plain";
  std::string body;
  // When not empty, written as the whole answer, status line and head included, instead of the
  // fields above: for answers with headers of their own (redirects, odd values, none at all).
  std::string raw{};
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Listens at once; throws std::runtime_error when it cannot.
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Every request received so far, in order.
  std::vector<FakeRequest> requests() const;

 private:
  void serve();
  void handle(int client);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  std::thread thread_;
};

}  // namespace qv::test
