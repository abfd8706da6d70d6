#pragma once
// A loopback HTTP/1.1 server that keeps its connections open between requests, as hosted services
// do, for tests of what a client does with a kept connection. It counts the connections it
// accepted, records every request, and ends each answer as the test's handler says: the connection
// kept; the connection closed a moment after the answer (a server ending an idle connection); the
// connection closed or reset once the request was read, with no answer; or closed halfway through
// the body.
// Each connection is served by a thread of its own, so a client may hold several.
//
//   KeptConnectionServer server([](const FakeRequest&) { return KeptReply{.body = "{}"}; });
//   ... two requests to server.base_url() ...
//   EXPECT_EQ(server.connections_accepted(), 1);

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_server.hpp"
#include "testing/waits.hpp"

namespace qv::test {

struct KeptReply {
  enum class Then {
    Keep,             // the next request may follow on the same connection
    CloseWhenIdle,    // the connection is closed `idle_close` after the answer
    CloseUnanswered,  // the connection is closed once the request was read; nothing is written
    ResetUnanswered,  // the same, ended by a reset (RST) instead of an orderly close
    CloseMidAnswer,   // the head and half the body are written, then the connection is closed
  };
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Then then = Then::Keep;
  std::chrono::milliseconds idle_close{20};
};

class KeptConnectionServer {
 public:
  using Handler = std::function<KeptReply(const FakeRequest&)>;

  // Listens at once; throws std::runtime_error when it cannot.
  explicit KeptConnectionServer(Handler handler);
  ~KeptConnectionServer();
  KeptConnectionServer(const KeptConnectionServer&) = delete;
  KeptConnectionServer& operator=(const KeptConnectionServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  int connections_accepted() const;
  // Every request read so far, in order, answered or not.
  std::vector<FakeRequest> requests() const;
  // Blocks until the server has closed `n` connections of its own accord (any way but Keep) or
  // `within` passes; answers whether it had.
  bool wait_for_server_closes(int n, std::chrono::milliseconds within = patience()) const;

 private:
  void serve();
  void serve_connection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  bool stopping_ = false;  // guarded by m_
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  int accepted_ = 0;
  int server_closes_ = 0;
  std::vector<FakeRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace qv::test
