/*
 * Runs a scripted HTTP/1.1 server on loopback, with one thread accepting clients and another for
 * each connection. A connection thread cuts requests out of its byte buffer, asks the handler for
 * a reply, records the request, then writes, closes or resets as the reply says. The mutex m_
 * guards the stop flag, the counters, the recorded requests and the lists of sockets and threads.
 * Shutdown sets the flag, wakes the waiting threads, joins the accepting thread and only then the
 * connection threads.
 */
#include "testing/kept_connection_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "common/text.hpp"

namespace qv::test {

namespace {

// A send may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns a write
// to a closed peer into an error instead of a SIGPIPE, and the remaining bytes are then dropped.
void send_all(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The next request on the connection, reading into `pending` (which keeps what follows it); none
// once the client has closed or the server stops.
std::optional<FakeRequest> read_request(int fd, std::string& pending, const bool& stopping, std::mutex& m) {
  char buf[16384];
  while (true) {
    const size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      FakeRequest request;
      const size_t line_end = pending.find("\r\n");
      const std::string line = pending.substr(0, line_end);
      const size_t sp1 = line.find(' ');
      const size_t sp2 = line.find(' ', sp1 + 1);
      request.method = line.substr(0, sp1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
      // "/a".
      request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // The last header's CRLF is the one at head_end, so pos ends at head_end + 2 and the loop
      // stops. Without headers, line_end equals head_end and it never starts.
      for (size_t pos = line_end + 2; pos < head_end;) {
        const size_t end = pending.find("\r\n", pos);
        const std::string header = pending.substr(pos, end - pos);
        if (const size_t colon = header.find(':'); colon != std::string::npos) {
          const size_t v = header.find_first_not_of(' ', colon + 1);
          request.headers[ascii_lower(header.substr(0, colon))] =
              v == std::string::npos ? "" : header.substr(v);
        }
        pos = end + 2;
      }
      size_t length = 0;
      if (auto it = request.headers.find("content-length"); it != request.headers.end())
        length = std::stoul(it->second);
      // With head_end 40 and a length of 10 the request takes 54 bytes, 4 of them the blank-line
      // separator. Fewer means reading on and parsing again from the start; extra bytes stay in
      // pending for the next call.
      if (pending.size() >= head_end + 4 + length) {
        request.body = pending.substr(head_end + 4, length);
        pending.erase(0, head_end + 4 + length);
        return request;
      }
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    {
      std::lock_guard lock(m);
      if (stopping) return std::nullopt;
    }
    if (ready <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    pending.append(buf, static_cast<size_t>(n));
  }
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

KeptConnectionServer::KeptConnectionServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("kept-connection server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

KeptConnectionServer::~KeptConnectionServer() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    // Shut down but not closed: the connection's own thread closes the descriptor, so its number
    // can't be reused while that thread still polls it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  thread_.join();
  {
    std::lock_guard lock(m_);
    // Joined outside the lock, because each connection thread takes m_ to finish. The accepting
    // thread has ended, so nothing is added after the swap.
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
}

std::string KeptConnectionServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

int KeptConnectionServer::connections_accepted() const {
  std::lock_guard lock(m_);
  return accepted_;
}

std::vector<FakeRequest> KeptConnectionServer::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

bool KeptConnectionServer::wait_for_server_closes(int n, std::chrono::milliseconds within) const {
  std::unique_lock lock(m_);
  return changed_.wait_for(lock, within, [&] { return server_closes_ >= n; });
}

void KeptConnectionServer::serve() {
  while (true) {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // One lock covers the check and the registration: either the destructor finds fd in open_ and
    // shuts it down, or this thread sees stopping_ and closes it.
    std::lock_guard lock(m_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_.push_back(fd);
    connections_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

void KeptConnectionServer::serve_connection(int fd) {
  std::string pending;
  bool closed_by_server = false;
  // NOLINTBEGIN(bugprone-unchecked-optional-access): clang 16 misses the while's own check.
  while (auto request = read_request(fd, pending, stopping_, m_)) {
    // Called without the lock, so handlers of several connections may run at once. The request is
    // recorded only after its handler returns.
    KeptReply reply = handler_(*request);
    {
      std::lock_guard lock(m_);
      requests_.push_back(std::move(*request));
    }
    // NOLINTEND(bugprone-unchecked-optional-access)
    if (reply.then == KeptReply::Then::CloseUnanswered || reply.then == KeptReply::Then::ResetUnanswered) {
      if (reply.then == KeptReply::Then::ResetUnanswered) {
        // No time to linger: the close sends a reset, as a server that crashed or dropped the
        // connection does.
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      closed_by_server = true;
      break;
    }
    const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                             "\r\nContent-Type: " + reply.content_type +
                             "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
    if (reply.then == KeptReply::Then::CloseMidAnswer) {
      // The head announces the whole body: for 10 bytes, Content-Length says 10 and 5 are sent.
      send_all(fd, head + reply.body.substr(0, reply.body.size() / 2));
      closed_by_server = true;
      break;
    }
    send_all(fd, head + reply.body);
    if (reply.then == KeptReply::Then::CloseWhenIdle) {
      std::unique_lock lock(m_);
      // The wait releases m_ and is cut short only by a stop; other notifications just recheck the
      // predicate.
      changed_.wait_for(lock, reply.idle_close, [this] { return stopping_; });
      closed_by_server = true;
      break;
    }
  }
  std::lock_guard lock(m_);
  // Removal and close share one lock, so the destructor never shuts down a descriptor that is
  // already closed.
  std::erase(open_, fd);
  ::close(fd);
  if (closed_by_server) ++server_closes_;
  changed_.notify_all();
}

}  // namespace qv::test
