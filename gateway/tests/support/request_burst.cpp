/*
 * Writes a list of HTTP requests, each on its own blocking loopback connection, and then collects
 * the answers in the same order. send_burst keeps all the sockets open while it writes, and starts
 * reading after the last request is out. Each answer is read until the gateway closes that
 * connection, which is why request_text asks for the close, and parse_reply then splits the
 * complete text into status, headers and body. Failures surface as exceptions, and unwinding
 * closes the sockets that are open.
 */
#include "gateway/tests/support/request_burst.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "testing/waits.hpp"

namespace qv::gateway::test {
namespace {

class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("burst: cannot connect to the gateway");
    }
  }
  // No check is needed: the constructor throws unless it has a connected descriptor, so a Socket
  // that exists owns one.
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A send may take just part of the data, so the part taken is dropped from the front and the
  // loop goes on with the rest; an interrupted call is repeated.
  void write_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("burst: cannot send a request");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything the gateway sends until it closes the connection, by `deadline`.
  std::string read_to_end(std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[16384];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The time left is cut to whole milliseconds, so less than 1 ms counts as none. A poll that
      // times out loops back to here and throws.
      if (left.count() <= 0) throw std::runtime_error("burst: no answer in time");
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error("burst: the connection failed");
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

std::string request_text(const BurstRequest& r) {
  std::string text = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!r.bearer.empty()) text += "Authorization: Bearer " + r.bearer + "\r\n";
  if (!r.body.empty()) text += "Content-Type: application/json\r\n";
  // The length is sent for an empty body too, as 0, so the end of the request is explicit.
  text += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
  return text;
}

HttpReply parse_reply(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  const size_t line_end = raw.find("\r\n");
  if (head_end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) {
    throw std::runtime_error("burst: not an HTTP answer: " + raw.substr(0, 200));
  }
  HttpReply reply;
  const size_t space = raw.find(' ');
  reply.status = std::stoi(raw.substr(space + 1, 3));
  // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\nhi" line_end is 15 and head_end is 21: the loop reads one
  // line from 17, stores "A" with "b", moves to 23 and stops. The body starts at 25. Without
  // headers both ends are equal and the loop is skipped.
  size_t at = line_end + 2;
  while (at < head_end) {
    const size_t end = raw.find("\r\n", at);
    const std::string line = raw.substr(at, end - at);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      reply.headers.emplace_back(line.substr(0, colon), line.substr(value));
    }
    at = end + 2;
  }
  // The body is taken as it came, so chunk sizes would end up mixed into it; such an answer is
  // refused instead.
  if (!reply.header("transfer-encoding").empty())
    throw std::runtime_error("burst: chunked answers are not read");
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace

std::vector<HttpReply> send_burst(std::uint16_t port, const std::vector<BurstRequest>& requests) {
  // Socket can be neither copied nor moved, so the vector holds pointers.
  std::vector<std::unique_ptr<Socket>> open;
  open.reserve(requests.size());
  for (const auto& r : requests) {
    open.push_back(std::make_unique<Socket>(port));
    open.back()->write_all(request_text(r));
  }
  // One deadline covers the whole burst: time spent waiting for one answer is gone for those after
  // it.
  const auto deadline = std::chrono::steady_clock::now() + qv::test::patience();
  std::vector<HttpReply> replies;
  replies.reserve(open.size());
  for (auto& s : open) replies.push_back(parse_reply(s->read_to_end(deadline)));
  return replies;
}

}  // namespace qv::gateway::test
