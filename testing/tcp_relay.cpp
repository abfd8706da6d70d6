/*
 * Relays TCP connections on the loopback interface to a PostgreSQL server and breaks them on
 * demand. One thread accepts clients and opens a server connection for each; two threads per link
 * then run forward(), one in each direction. The client's bytes are also split into protocol
 * messages, so that a connection can be cut around a chosen transaction's COMMIT. The public calls
 * change the mode and the armed cut under mutex_, and the forwarding threads read both under the
 * same lock after each receive, so a change applies to the next bytes that arrive.
 */
#include "testing/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace qv::test {
namespace {

// The untyped requests a client may send before its startup packet, each answered by one byte.
constexpr uint32_t kSslRequest = 80877103;
constexpr uint32_t kGssRequest = 80877104;

// Needs four bytes from `at` on; callers check the size first. The inner cast to unsigned char
// keeps a byte of 0x80 or more from being sign-extended over the higher ones.
uint32_t read_be32(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// Ignores case, surrounding white space and trailing semicolons: " commit; " is trimmed to six
// letters and matches, while "COMMIT WORK" keeps eleven characters and does not. An empty query,
// which forward() passes for other message types, is false.
bool is_commit(std::string_view query) {
  while (!query.empty() && (std::isspace(static_cast<unsigned char>(query.front())) != 0))
    query.remove_prefix(1);
  while (!query.empty() &&
         (std::isspace(static_cast<unsigned char>(query.back())) != 0 || query.back() == ';')) {
    query.remove_suffix(1);
  }
  if (query.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i) {
    if (std::toupper(static_cast<unsigned char>(query[i])) != "COMMIT"[i]) return false;
  }
  return true;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Where the port of the URL's authority is: its first and one-past-last character.
std::optional<std::pair<size_t, size_t>> port_span(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end);
  const size_t host = at != std::string::npos && at >= start ? at + 1 : start;
  const size_t colon = url.rfind(':', end);
  if (colon == std::string::npos || colon < host || colon + 1 >= end) return std::nullopt;
  return std::make_pair(colon + 1, end);
}

}  // namespace

std::optional<uint16_t> url_port(const std::string& url) {
  const auto span = port_span(url);
  if (!span) return std::nullopt;
  return static_cast<uint16_t>(std::stoul(url.substr(span->first, span->second - span->first)));
}

// A URL that names no port comes back unchanged, with no error.
std::string with_port(const std::string& url, uint16_t port) {
  const auto span = port_span(url);
  if (!span) return url;
  return url.substr(0, span->first) + std::to_string(port) + url.substr(span->second);
}

// One client's connection and the relay's connection to the server for it.
struct TcpRelay::Link {
  int client = -1;
  int server = -1;
  bool closed = false;           // forwarded no more
  bool lost = false;             // bytes were dropped by a silence
  bool answers_dropped = false;  // the server's answers no longer reach the client (a delivered cut)
  // The client's stream, read message by message.
  bool started = false;  // past the startup packet: typed messages from here
  std::string message;   // the message being read
  bool needle_seen = false;
  bool cut_after_execute = false;  // a COMMIT was parsed; cut once its Execute has gone

  // Runs once links_ and both forwarding threads have let go. Elsewhere a link's sockets are only
  // shut down, never closed, so a descriptor's number cannot be reused while a thread still
  // receives on it.
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // The size of the message being read once its length is known; 0 before.
  size_t message_size() const {
    // The length field counts itself but not the type byte before it. A simple query "COMMIT"
    // carries 4 + 7 = 11 and so takes 12 bytes; the startup packet has no type byte, and its
    // length is the whole.
    if (!started) return message.size() >= 4 ? read_be32(message, 0) : 0;
    return message.size() >= 5 ? 1 + static_cast<size_t>(read_be32(message, 1)) : 0;
  }
  size_t header_size() const { return started ? 5 : 4; }
};

TcpRelay::TcpRelay(uint16_t server_port) : server_port_(server_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("relay: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error(std::string("relay: cannot listen: ") + std::strerror(errno));
  }
  // The bind asked for port 0, so the system chose a free one, which getsockname() wrote back into
  // `addr`.
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(listener_);
    throw std::runtime_error("relay: pipe failed");
  }
  // Started last: the thread uses the listener and the wake pipe, and a throw after it ran would
  // destroy a joinable thread.
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& link : links_) {
      link->closed = true;
      ::shutdown(link->client, SHUT_RDWR);
      ::shutdown(link->server, SHUT_RDWR);
    }
  }
  (void)!::write(wake_[1], "x", 1);
  // The acceptor goes first because it appends to threads_; once it has ended, the list is stable.
  // The pipe's byte wakes its poll, and the shutdowns above end each blocked recv().
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRelay::pass() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Pass;
  for (auto& link : links_) {
    // A link that lost bytes has a hole in its stream and cannot be resumed, so its client sees
    // the connection end. Links that lost nothing carry on.
    if (link->closed || !link->lost) continue;
    link->closed = true;
    ::shutdown(link->client, SHUT_RDWR);
  }
}

void TcpRelay::refuse() {
  std::lock_guard lock(mutex_);
  refuse_locked();
}

// The caller holds mutex_: forward() comes here with the lock already taken after a cut.
void TcpRelay::refuse_locked() {
  mode_ = Mode::Refuse;
  for (auto& link : links_) {
    if (link->closed) continue;
    link->closed = true;
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->server, SHUT_RDWR);
  }
}

// Closes nothing and still lets new clients connect; a link is marked lost when bytes arrive on it
// and are dropped.
void TcpRelay::silence() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Silence;
}

// Arms a single cut, which the cut itself disarms. Clearing needle_seen makes each link wait for
// the needle in messages completed from now on; an empty needle never matches.
void TcpRelay::cut_at_commit(std::string needle, bool deliver, bool then_refuse) {
  std::lock_guard lock(mutex_);
  needle_ = std::move(needle);
  deliver_ = deliver;
  refuse_after_cut_ = then_refuse;
  armed_ = true;
  for (auto& link : links_) link->needle_seen = false;
}

void TcpRelay::delay_answers(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

int TcpRelay::cuts() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}

int TcpRelay::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void TcpRelay::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    std::lock_guard lock(mutex_);
    ++accepted_;
    if (stopping_ || mode_ == Mode::Refuse) continue;  // the link's end closes the client at once
    link->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port_);
    if (link->server < 0 || ::connect(link->server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      continue;
    // Listed only once both sockets are open. On a failed connect the link goes out of scope and
    // its destructor closes them.
    links_.push_back(link);
    threads_.emplace_back([this, link] { forward(link, true); });
    threads_.emplace_back([this, link] { forward(link, false); });
  }
}

void TcpRelay::forward(const std::shared_ptr<Link>& link, bool to_server) {
  const int from = to_server ? link->client : link->server;
  const int to = to_server ? link->server : link->client;
  std::string chunk(64 * 1024, '\0');
  while (true) {
    const ssize_t n = ::recv(from, chunk.data(), chunk.size(), 0);
    // Taken after recv(), so a thread waiting for bytes does not block the other direction or a
    // mode change.
    std::unique_lock lock(mutex_);
    if (n <= 0) {
      // The end passes on, unless the path is silent: then the other side never hears of it.
      if (!link->closed && !link->lost && mode_ != Mode::Silence) {
        link->closed = true;
        ::shutdown(to, SHUT_RDWR);
        ::shutdown(from, SHUT_RDWR);
      }
      return;
    }
    if (link->closed || stopping_) continue;
    if (mode_ == Mode::Silence || link->lost) {
      link->lost = true;
      continue;
    }
    if (!to_server) {
      if (link->answers_dropped) continue;
      if (delay_.count() > 0) {
        // Copied under the lock and slept without it. The wait applies to each received chunk, not
        // to each message.
        const auto delay = delay_;
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
        // A reset while the answer was on its way loses it.
        if (link->closed || link->answers_dropped || mode_ != Mode::Pass) continue;
      }
      lock.unlock();
      if (!send_all(to, chunk.data(), static_cast<size_t>(n))) return;
      continue;
    }
    // The client's bytes, message by message: where a COMMIT to cut ends (or begins), the bytes up
    // to there go and the connection is cut.
    std::optional<size_t> cut_at;
    const size_t size = static_cast<size_t>(n);
    for (size_t i = 0; i < size && !cut_at;) {
      const size_t header = link->header_size();
      // First the header is collected, then the rest of the message: a 12-byte query takes 5
      // bytes, then 7. The max() covers a declared length shorter than the header, and the inner
      // min() keeps the subtraction from wrapping.
      size_t want = header;
      if (link->message.size() >= header) want = std::max(link->message_size(), header);
      const size_t take = std::min(want - std::min(want, link->message.size()), size - i);
      const size_t start_in_chunk = link->message.empty() ? i : 0;
      link->message.append(chunk, i, take);
      i += take;
      // An unfinished message stays in link->message for the next chunk, though its bytes are
      // forwarded already.
      if (link->message.size() < header || link->message.size() < link->message_size()) continue;
      // A whole message.
      const std::string m = std::exchange(link->message, std::string());
      if (!link->started) {
        const uint32_t code = m.size() >= 8 ? read_be32(m, 4) : 0;
        // After an encryption request another untyped packet follows, so the link does not count
        // as started yet.
        if (code != kSslRequest && code != kGssRequest) link->started = true;
        continue;
      }
      if (armed_ && !needle_.empty() && m.find(needle_) != std::string::npos) link->needle_seen = true;
      const char type = m[0];
      // `i` is just past the Execute message, so the server receives it whole.
      if (link->cut_after_execute && type == 'E') {
        cut_at = i;
        break;
      }
      std::string_view body(m.data() + 5, m.size() - 5);
      std::string_view query;
      if (type == 'Q') query = body.substr(0, body.find('\0'));
      // Parse holds a statement name and then the query, each ended by a NUL; an unnamed statement
      // has an empty name, and one byte is skipped.
      if (type == 'P') {
        const size_t name_end = body.find('\0');
        if (name_end != std::string_view::npos) {
          body.remove_prefix(name_end + 1);
          query = body.substr(0, body.find('\0'));
        }
      }
      if (!is_commit(query)) continue;
      if (!(armed_ && link->needle_seen)) {
        link->needle_seen = false;  // the needle's transaction ended without a cut
        continue;
      }
      if (!deliver_) {
        cut_at = start_in_chunk;
      } else if (type == 'Q') {
        cut_at = i;
      } else {
        link->cut_after_execute = true;
      }
    }
    // Set before the chunk is sent, so no answer to the parsed COMMIT can slip through to the
    // client while its Execute is still to come.
    if (link->cut_after_execute) link->answers_dropped = true;
    if (!cut_at) {
      lock.unlock();
      if (!send_all(to, chunk.data(), size)) return;
      continue;
    }
    armed_ = false;
    ++cuts_;
    link->answers_dropped = true;
    link->closed = true;
    // What goes to the server arrives before its end of the connection: the server runs it first.
    (void)send_all(to, chunk.data(), *cut_at);
    ::shutdown(link->server, SHUT_WR);
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->server, SHUT_RD);
    // Still under the lock: a client that reconnects at once is checked by accept_loop() only
    // after the mode is Refuse.
    if (refuse_after_cut_) refuse_locked();
    return;
  }
}

}  // namespace qv::test
