/*
 * Sends one HTTP request over a blocking loopback socket and hands the answer's body out line by
 * line. Both constructors build the request text and pass it to open, which returns once the
 * answer's head is complete; body bytes that came along with the head stay in raw_. From there
 * fill appends what the socket delivers to raw_, decode_chunk moves the payload into body_, and
 * next_line cuts lines off the front of body_. Reading consumes these buffers, so a line is handed
 * out once.
 */
#include "gateway/tests/support/line_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qv::gateway::test {

LineStream::LineStream(uint16_t port, const std::string& target, const std::string& body,
                       const std::string& token, std::chrono::milliseconds wait)
    : wait_(wait) {
  open(port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                 "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\nConnection: close\r\n\r\n" + body);
}

LineStream::LineStream(Get, uint16_t port, const std::string& target, const std::string& token,
                       std::chrono::milliseconds wait)
    : wait_(wait) {
  open(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                 "\r\nAccept: text/event-stream\r\nConnection: close\r\n\r\n");
}

void LineStream::open(uint16_t port, const std::string& request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // The destructor does not run for an object whose constructor throws, so each failure in here
    // closes the descriptor itself.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to the gateway");
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it the
  // SIGPIPE would end the test process.
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd_);
    throw std::runtime_error("cannot send the request");
  }
  while (raw_.find("\r\n\r\n") == std::string::npos) {
    if (!fill()) {
      ::close(fd_);
      throw std::runtime_error("no answer head");
    }
  }
  const size_t end = raw_.find("\r\n\r\n");
  // The cut keeps the CRLF of the last header, so each line of head_ ends alike. The blank line is
  // dropped, which leaves raw_ starting at the body's first byte.
  head_ = raw_.substr(0, end + 2);
  raw_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the status code starts at offset 9.
  status_ = std::stoi(head_.substr(9, 3));
  chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
}

LineStream::~LineStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> LineStream::next_line() {
  while (true) {
    const size_t nl = body_.find('\n');
    if (nl != std::string::npos) {
      std::string line = body_.substr(0, nl);
      body_.erase(0, nl + 1);
      return line;
    }
    if (ended_) return std::nullopt;
    if (!decode_chunk() && !fill()) return std::nullopt;
  }
}

std::vector<Json> LineStream::rest() {
  std::vector<Json> lines;
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
  while (auto l = next_line()) lines.push_back(Json::parse(*l));
  return lines;
}

bool LineStream::decode_chunk() {
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
    return false;
  }
  const size_t line_end = raw_.find("\r\n");
  if (line_end == std::string::npos) return false;
  const size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
  // For "5\r\nab\ncd\r\n" line_end is 1 and size is 5, so 1 + 2 + 5 + 2 = 10 bytes must have
  // arrived before any are taken; a partial chunk stays in raw_ until fill has added more.
  if (raw_.size() < line_end + 2 + size + 2) return false;
  if (size == 0) {
    ended_ = true;
    return true;
  }
  body_ += raw_.substr(line_end + 2, size);
  raw_.erase(0, line_end + 2 + size + 2);
  return true;
}

bool LineStream::fill() {
  pollfd p{fd_, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait_.count()));
  if (ready <= 0) throw std::runtime_error("no bytes within the wait");
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    // A chunked body ends with its zero-sized chunk, so a connection closed before that one does
    // not set ended_.
    ended_ = !chunked_;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace qv::gateway::test
