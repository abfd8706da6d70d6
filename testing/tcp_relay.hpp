#pragma once
// A loopback TCP relay between a client and a server, for tests of what a client does when the path
// to its server fails: the client connects to the relay's port and the relay forwards both ways to
// the server, until the test tells it otherwise.
//
//   TcpRelay relay(server_port);          // the client is pointed at relay.port()
//   relay.refuse();  ...  relay.pass();   // connections reset for a while
//   relay.silence(); ...  relay.pass();   // a path that forwards nothing, and resets nothing
//   relay.cut_at_commit("tag-7", true);   // a PostgreSQL commit that lands, its answer lost
//   relay.cut_at_commit("tag-8", true, true); ... relay.pass();   // and the server gone for a while
//
// It reads the PostgreSQL protocol the client sends (startup, then typed messages) only to find a
// COMMIT, sent as a simple query or in the extended protocol (Parse … Execute).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// The port a URL's authority names ("postgresql://u:p@127.0.0.1:5432/db" → 5432); none without one.
std::optional<uint16_t> url_port(const std::string& url);
// The URL with the port of its authority replaced by `port`.
std::string with_port(const std::string& url, uint16_t port);

class TcpRelay {
 public:
  // Listens on 127.0.0.1, on a free port, and forwards to 127.0.0.1:`server_port`.
  explicit TcpRelay(uint16_t server_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }

  // Forwards both ways. A connection that lost bytes to a silence is not forwarded again: its
  // client end is reset, and its server end is left open and unattended, as a server that never
  // heard of the loss keeps its session.
  void pass();
  // Resets every connection (the client's end and the server's), and every new one as it arrives,
  // until `pass`.
  void refuse();
  // Forwards nothing either way, on every connection and on those that arrive, and resets nothing:
  // what is sent meanwhile is lost, as on a path that drops every packet. Until `pass`.
  void silence();
  // The next COMMIT a client sends on a connection after `needle` went by on it (in the same
  // transaction: since that connection's last COMMIT) cuts the connection: with `deliver`, after
  // the COMMIT went to the server (which keeps the transaction; its answer never reaches the
  // client), without it, before (the server sees the connection end with the transaction open).
  // Once. With `then_refuse`, the cut is followed by `refuse` (as when the server goes down at the
  // commit and comes back later), until `pass`.
  void cut_at_commit(std::string needle, bool deliver, bool then_refuse = false);

  // Holds each answer of the server for `delay` before it goes on to the client, as a path with a
  // round trip does: what the server answered just before a reset then never reaches the client.
  void delay_answers(std::chrono::milliseconds delay);

  // How many connections `cut_at_commit` cut.
  int cuts() const;
  // How many connections the relay accepted.
  int accepted() const;

  struct Link;
  enum class Mode { Pass, Refuse, Silence };

 private:
  void refuse_locked();
  void accept_loop();
  void forward(const std::shared_ptr<Link>& link, bool to_server);

  uint16_t server_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  Mode mode_ = Mode::Pass;
  std::string needle_;
  bool armed_ = false;
  bool deliver_ = false;
  bool refuse_after_cut_ = false;
  std::chrono::milliseconds delay_{0};
  int cuts_ = 0;
  int accepted_ = 0;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qv::test
