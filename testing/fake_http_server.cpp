/*
 * Answers one connection at a time on a single thread. The constructor opens the socket and starts
 * the thread; `serve` waits for a client, and `handle` reads its request, calls the handler, logs
 * the request and writes the answer. The log is shared with the test's thread, so `mutex_` guards
 * it. The destructor sets `stopping_` and joins the thread before it closes the listening socket,
 * which the loop polls until then.
 */
#include "testing/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "common/text.hpp"

namespace qv::test {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // `send` may take only part of the data, hence the loop. Without MSG_NOSIGNAL a client that
    // has hung up could end the test process with SIGPIPE.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is 0, so the kernel picks a free one; `getsockname` reads it back for
  // `port_`.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("fake http server: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string FakeHttpServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHttpServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms bound how long an idle loop takes to notice `stopping_`.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    handle(client);
    ::close(client);
  }
}

void FakeHttpServer::handle(int client) {
  std::string data;
  char buf[4096];
  size_t head_end = std::string::npos;
  size_t content_length = 0;
  FakeRequest request;
  while (true) {
    pollfd p{client, POLLIN, 0};
    // Five seconds for each read, not for the whole request; a connection given up here is neither
    // logged nor answered.
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    // A TLS handshake (its first byte is 0x16) is no plain HTTP request: close at once, as a server
    // without TLS does, instead of waiting out the time-out for a head that never comes.
    if (static_cast<unsigned char>(data[0]) == 0x16) return;
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      size_t line_end = data.find("\r\n");
      std::string line = data.substr(0, line_end);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 + 1);
      request.method = line.substr(0, sp1);
      request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end + 2;
      while (pos < head_end) {
        // The last header's line break is the one at `head_end`, so it is found like the others
        // and the loop then ends.
        size_t end = data.find("\r\n", pos);
        std::string header = data.substr(pos, end - pos);
        size_t colon = header.find(':');
        if (colon != std::string::npos) {
          std::string name = header.substr(0, colon);
          for (char& c : name) c = ascii_lower(c);
          size_t v = header.find_first_not_of(' ', colon + 1);
          request.headers[name] = v == std::string::npos ? "" : header.substr(v);
        }
        pos = end + 2;
      }
      if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        content_length = std::stoul(it->second);
      }
    }
    // With `head_end` at 60 and a Content-Length of 5, the request is complete at 60 + 4 + 5 = 69
    // bytes.
    if (data.size() >= head_end + 4 + content_length) break;
  }
  request.body = data.substr(head_end + 4, content_length);
  FakeResponse response = handler_(request);
  {
    // Logged before the answer goes out, so a client that has its answer finds its request in
    // `requests()`. The handler has already run, without the lock.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  if (!response.raw.empty()) {
    send_all(client, response.raw);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  send_all(client, out);
}

}  // namespace qv::test
