/*
 * Runs an HTTP proxy on loopback that passes a browser connection on only after the interceptor
 * has admitted its destination. accept_loop gives each connection a Tunnel and a serve coroutine;
 * serve reads one request head, turns it into a Destination, asks the interceptor, dials the
 * admitted addresses and splices the two sockets with pump. A CONNECT becomes a blind tunnel,
 * while a plain request is rewritten and, unless it is an upgrade, held to one request and one
 * answer. Everything runs on one strand, so sockets, the stopped flag and the tunnel list need no
 * lock.
 */
#include "tools/browser/proxy.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "tools/browser/policy.hpp"

namespace qv::tools::browser {

namespace asio = boost::asio;
namespace urls = boost::urls;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// 65536 bytes, for a request head and an answer head alike. A head that has not ended by then
// makes async_read_until fail, and the tunnel is closed without an answer.
constexpr size_t kMaxHead = 64 * 1024;
// Covers the whole list of addresses for one connection, not each attempt.
constexpr auto kConnectLimit = std::chrono::seconds(10);

const std::shared_ptr<spdlog::logger>& plog() {
  static const auto log = qv::logger("browser");
  return log;
}

// One connection from the browser and, once admitted, the one it is spliced to.
struct Tunnel {
  // Both sockets take the strand as their executor, so their completions never run at the same
  // time as each other or as stop().
  explicit Tunnel(const Strand& strand) : client(strand), upstream(strand) {}
  tcp::socket client;
  tcp::socket upstream;
  // Closing makes reads, writes and connects still pending on either socket complete with an
  // error, which is how the coroutines waiting on them come to an end. Calling it again does no
  // harm.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    upstream.close(ignored);
  }
};

struct Field {
  std::string name;
  std::string value;
};

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<Field> fields;
};

// The request line and fields of a head that ends with its blank line.
std::optional<Head> parse_head(std::string_view text) {
  const size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos) return std::nullopt;
  const std::string_view line = text.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  Head head{std::string(line.substr(0, sp1)),
            std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)),
            std::string(line.substr(sp2 + 1)),
            {}};
  if (head.target.empty() || !head.version.starts_with("HTTP/1.")) return std::nullopt;
  for (size_t pos = eol + 2; pos < text.size();) {
    const size_t next = text.find("\r\n", pos);
    if (next == std::string_view::npos || next == pos) break;
    const std::string_view field = text.substr(pos, next - pos);
    const size_t colon = field.find(':');
    // A line without a colon, or with nothing before it, makes the whole head invalid, which serve
    // answers with 400.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.fields.push_back(
        Field{std::string(field.substr(0, colon)), std::string(trim_ascii(field.substr(colon + 1)))});
    pos = next + 2;
  }
  return head;
}

// Only the header's side is lower-cased, so `name` and `token` must be passed in lower case.
// Repeated fields are all searched, and a list is split at commas: "Connection: keep-alive,
// Upgrade" contains "upgrade".
bool field_has_token(const Head& head, std::string_view name, std::string_view token) {
  for (const auto& f : head.fields) {
    if (ascii_lower(f.name) != name) continue;
    std::string_view rest = f.value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      if (ascii_lower(trim_ascii(rest.substr(0, comma))) == token) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// What one request asks to reach: the URL the policy judges, the text the blocked log shows, and
// for a plain request the head to send on (origin-form, without the proxy's own fields).
struct Destination {
  std::string judged;
  std::string shown;
  std::optional<std::string> forward_head;
  // A plain request other than a WebSocket handshake: exactly one request and its answer cross,
  // so a connection admitted for one host never carries a request meant for another.
  bool one_request = false;
  uint64_t body_length = 0;
  // A body of unknown length: answered 411 rather than read without knowing where it ends.
  bool unsized_body = false;
};

// None means the request cannot be understood or is not one this proxy serves, and becomes a 400
// before any policy question is asked. Accepted are CONNECT with a bare host:port and other
// methods with an absolute http URL.
std::optional<Destination> destination_of(const Head& head) {
  if (head.method == "CONNECT") {
    auto authority = urls::parse_authority(head.target);
    if (!authority || !authority->has_port() || authority->has_userinfo() ||
        authority->encoded_host().empty())
      return std::nullopt;
    // The tunnel's scheme is not known here (https, wss or ws): the host and port are what count.
    Destination out;
    out.judged = "https://" + head.target + "/";
    out.shown = head.target;
    return out;
  }
  auto url = urls::parse_absolute_uri(head.target);
  // User info is turned down here as it is for CONNECT, so the text before the host cannot be
  // mistaken for the host.
  if (!url || ascii_lower(std::string(url->scheme())) != "http" || url->encoded_host().empty() ||
      url->has_userinfo())
    return std::nullopt;
  Destination out;
  out.judged = head.target;
  out.shown = head.target;
  out.one_request = !field_has_token(head, "connection", "upgrade");
  std::optional<uint64_t> length;
  for (const auto& f : head.fields) {
    const std::string name = ascii_lower(f.name);
    if (name == "transfer-encoding") out.unsized_body = true;
    if (name != "content-length") continue;
    uint64_t n = 0;
    // At most 18 digits: the largest such number, 999999999999999999, fits in 64 bits, so stoull
    // cannot throw. Signs, spaces and lists such as "5, 5" fail the digit test.
    if (f.value.empty() || f.value.size() > 18 ||
        f.value.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    n = std::stoull(f.value);
    // A repeated Content-Length is accepted only when the values agree; two different lengths
    // would leave it open where the body ends.
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  out.body_length = length.value_or(0);
  std::string origin = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
  if (url->has_query()) origin += "?" + std::string(url->encoded_query());
  std::string text = head.method + " " + origin + " " + head.version + "\r\n";
  for (const auto& f : head.fields) {
    const std::string name = ascii_lower(f.name);
    // Fields meant for the proxy stop here, for upgrades too. Connection and Keep-Alive are
    // dropped only for a one-request exchange, because a WebSocket handshake needs its
    // "Connection: Upgrade" to reach the server.
    if (name.starts_with("proxy-")) continue;
    if (out.one_request && (name == "connection" || name == "keep-alive")) continue;
    text += f.name + ": " + f.value + "\r\n";
  }
  // Asks the server to close after its answer; pass_answer relies on that end of stream, since it
  // does not work out the answer's length.
  if (out.one_request) text += "Connection: close\r\n";
  text += "\r\n";
  out.forward_head = std::move(text);
  return out;
}

// The answer's head with the connection closing after it, so the browser sends nothing more on
// this connection.
std::string closing_head(std::string_view head) {
  // The head must contain a line end, which holds for pass_answer because it read up to the blank
  // line. The status line is copied as it stands.
  const size_t eol = head.find("\r\n");
  std::string out(head.substr(0, eol + 2));
  for (size_t pos = eol + 2; pos < head.size();) {
    const size_t next = head.find("\r\n", pos);
    if (next == std::string_view::npos || next == pos) break;
    const std::string_view field = head.substr(pos, next - pos);
    const std::string name = ascii_lower(trim_ascii(field.substr(0, field.find(':'))));
    // The old connection fields go, so the closing ones appended below are the only ones the
    // browser sees.
    if (name != "connection" && name != "keep-alive" && name != "proxy-connection")
      out += std::string(field) + "\r\n";
    pos = next + 2;
  }
  out += "Connection: close\r\nProxy-Connection: close\r\n\r\n";
  return out;
}

}  // namespace

struct PolicyProxy::Impl {
  // Shared by the PolicyProxy, the accept loop, the serve coroutines and the handler stop() posts,
  // so it outlives the PolicyProxy for as long as one of them still runs.
  Impl(Strand s, std::shared_ptr<Interceptor> i) : strand(s), acceptor(s), interceptor(std::move(i)) {}
  Strand strand;
  tcp::acceptor acceptor;
  std::shared_ptr<Interceptor> interceptor;
  uint16_t port = 0;
  // Used on the strand only.
  bool stopped = false;
  // Weak, so that the list does not keep a finished connection's sockets open; a Tunnel goes away
  // with the last coroutine that holds it.
  std::vector<std::weak_ptr<Tunnel>> tunnels;
};

namespace {

// `t` is the caller's, alive while it waits here.
asio::awaitable<void> answer_and_close(Tunnel& t, const char* status) {
  // Kept in the coroutine's frame because async_write only borrows the buffer until it completes.
  // A failed write is ignored, as the tunnel is closed either way.
  const std::string text = std::string("HTTP/1.1 ") + status +
                           "\r\nContent-Length: 0\r\nConnection: close\r\nProxy-Connection: close\r\n\r\n";
  co_await asio::async_write(t.client, asio::buffer(text), asio::as_tuple(use_awaitable));
  boost::system::error_code ignored;
  t.client.shutdown(tcp::socket::shutdown_send, ignored);
  t.close();
}

// Copies one direction until it ends (or, with a limit, until that many bytes have crossed); an end
// is passed on as a half-close, a failure closes both.
asio::awaitable<void> pump(std::shared_ptr<Tunnel> t, bool upward, std::optional<uint64_t> limit) {
  tcp::socket& from = upward ? t->client : t->upstream;
  tcp::socket& to = upward ? t->upstream : t->client;
  std::array<char, 16 * 1024> buffer;
  while (!limit || *limit > 0) {
    size_t want = buffer.size();
    // Never reads past the limit, so bytes beyond the request's body are left unread. With a limit
    // of 20000 the first read takes at most 16384 bytes, and after a full one the next takes at
    // most 3616.
    if (limit && *limit < want) want = static_cast<size_t>(*limit);
    auto [rec, n] =
        co_await from.async_read_some(asio::buffer(buffer.data(), want), asio::as_tuple(use_awaitable));
    // Bytes that arrived are written before `rec` is examined, so data delivered together with an
    // end or an error is not lost.
    if (n > 0) {
      if (limit) *limit -= n;
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(use_awaitable));
      if (wec) {
        t->close();
        co_return;
      }
    }
    if (rec == asio::error::eof) break;
    if (rec) {
      t->close();
      co_return;
    }
  }
  // A limited copy ends without a half-close: the request is complete, but the upstream connection
  // stays open both ways for the answer.
  if (limit) co_return;
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The answer to a one-request connection: its head rewritten to close, then the rest as it comes.
asio::awaitable<void> pass_answer(std::shared_ptr<Tunnel> t) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(t->upstream, asio::dynamic_buffer(buffer, kMaxHead),
                                                 "\r\n\r\n", asio::as_tuple(use_awaitable));
  if (ec) {
    t->close();
    co_return;
  }
  // async_read_until may read past the blank line; `n` counts only the head, and the bytes of the
  // body already in the buffer are sent behind the rewritten head.
  const std::string first = closing_head(std::string_view(buffer).substr(0, n)) + buffer.substr(n);
  auto [wec, w] = co_await asio::async_write(t->client, asio::buffer(first), asio::as_tuple(use_awaitable));
  if (wec) {
    t->close();
    co_return;
  }
  std::optional<uint64_t> no_limit;
  co_await pump(std::move(t), false, no_limit);
}

// Opens the upstream connection to the first admitted address that answers within the limit.
asio::awaitable<bool> connect_upstream(std::shared_ptr<Tunnel> t, std::vector<std::string> addresses,
                                       uint16_t port) {
  // The flag is shared because the timer's handler can run after this coroutine has returned. The
  // handler holds the tunnel weakly, so a pending timer does not keep it alive.
  auto timer = std::make_shared<asio::steady_timer>(t->upstream.get_executor(), kConnectLimit);
  auto expired = std::make_shared<bool>(false);
  std::weak_ptr<Tunnel> weak = t;
  timer->async_wait([weak, expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    if (auto alive = weak.lock()) {
      boost::system::error_code ignored;
      alive->upstream.close(ignored);
    }
  });
  bool connected = false;
  // Addresses are tried in order against the one timer: if the first two fail after 4 seconds
  // each, the third has 2 seconds left before the handler closes the socket and the attempt fails.
  for (const auto& text : addresses) {
    boost::system::error_code ec;
    // Only numeric addresses parse here. No name is looked up again, so what is dialled is what
    // was judged.
    const auto address = asio::ip::make_address(text, ec);
    if (ec) continue;
    const tcp::endpoint endpoint(address, port);
    // A failed attempt leaves the socket open. Closing it lets async_connect open a new one of the
    // right family, which matters when an IPv6 address follows an IPv4 one.
    if (t->upstream.is_open()) t->upstream.close(ec);
    co_await t->upstream.async_connect(endpoint, asio::redirect_error(use_awaitable, ec));
    if (!ec) {
      connected = true;
      break;
    }
    if (*expired) break;
  }
  timer->cancel();
  co_return connected && !*expired;
}

uint16_t port_of(const std::string& judged) {
  auto url = urls::parse_uri(judged);
  if (!url || !url->has_port()) return 80;
  return url->port_number();
}

asio::awaitable<void> serve(std::shared_ptr<PolicyProxy::Impl> impl, std::shared_ptr<Tunnel> t) {
  std::string buffer;
  auto [ec, n] = co_await asio::async_read_until(t->client, asio::dynamic_buffer(buffer, kMaxHead),
                                                 "\r\n\r\n", asio::as_tuple(use_awaitable));
  if (ec) {
    t->close();
    co_return;
  }
  // What the browser sent behind its head, such as the start of a body or of a TLS handshake. It
  // must be forwarded by hand, because pump sees only bytes still in the socket.
  const std::string rest = buffer.substr(n);
  const auto head = parse_head(std::string_view(buffer).substr(0, n));
  std::optional<Destination> destination;
  if (head) destination = destination_of(*head);
  if (!destination) {
    co_await answer_and_close(*t, "400 Bad Request");
    co_return;
  }
  if (destination->one_request && destination->unsized_body) {
    co_await answer_and_close(*t, "411 Length Required");
    co_return;
  }
  // A copy, since the original is needed again below to find the port.
  std::string judged = destination->judged;
  auto admission = co_await impl->interceptor->admit(std::move(judged));
  using Verdict = Interceptor::Admission::Verdict;
  if (admission.verdict == Verdict::Refused) {
    impl->interceptor->record_block(destination->shown);
    plog()->debug("browser policy blocked a connection url={}", destination->shown);
    co_await answer_and_close(*t, "403 Forbidden");
    co_return;
  }
  // A name without an address is not a refusal: there is simply nothing to connect to (the
  // browser's own background requests end here on a machine without a resolver).
  if (admission.verdict == Verdict::Unresolved) {
    co_await answer_and_close(*t, "502 Bad Gateway");
    co_return;
  }
  std::shared_ptr<Tunnel> dialling = t;
  std::vector<std::string> admitted = std::move(admission.addresses);
  const uint16_t port = port_of(destination->judged);
  const bool connected = co_await connect_upstream(std::move(dialling), std::move(admitted), port);
  if (!connected) {
    co_await answer_and_close(*t, "502 Bad Gateway");
    co_return;
  }
  std::string first;
  std::optional<uint64_t> upward_limit;
  if (destination->forward_head) {
    // Of what followed the head, only the request's own body goes on.
    std::string body = rest;
    if (destination->one_request) {
      // For a declared length of 10, a `rest` of 15 bytes is cut to 10 and leaves nothing to pump;
      // a `rest` of 4 bytes leaves an upward limit of 6.
      if (body.size() > destination->body_length) body.resize(destination->body_length);
      upward_limit = destination->body_length - body.size();
    }
    first = *destination->forward_head + body;
  } else {
    // Sent only once the upstream is connected, so the browser never takes a failed dial for an
    // open tunnel.
    const std::string established = "HTTP/1.1 200 Connection Established\r\n\r\n";
    auto [wec, w] =
        co_await asio::async_write(t->client, asio::buffer(established), asio::as_tuple(use_awaitable));
    if (wec) {
      t->close();
      co_return;
    }
    first = rest;
  }
  if (!first.empty()) {
    auto [wec, w] =
        co_await asio::async_write(t->upstream, asio::buffer(first), asio::as_tuple(use_awaitable));
    if (wec) {
      t->close();
      co_return;
    }
  }
  // The upward copy runs beside the downward one, so a server may answer before the body is
  // complete. With nothing left to send, no upward copy is started.
  if (!upward_limit || *upward_limit > 0)
    asio::co_spawn(impl->strand, pump(t, true, upward_limit), asio::detached);
  std::shared_ptr<Tunnel> downward = t;
  if (destination->one_request) {
    co_await pass_answer(std::move(downward));
  } else {
    std::optional<uint64_t> no_limit;
    co_await pump(std::move(downward), false, no_limit);
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<PolicyProxy::Impl> impl) {
  for (;;) {
    auto t = std::make_shared<Tunnel>(impl->strand);
    auto [ec] = co_await impl->acceptor.async_accept(t->client, asio::as_tuple(use_awaitable));
    // Checked before `ec`, because closing the acceptor also ends the accept with an error, and
    // that one must end the loop rather than be retried.
    if (impl->stopped || !impl->acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      asio::steady_timer pause(impl->strand, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    // Finished tunnels are dropped from the list at each accept, which keeps it from growing with
    // every connection ever served.
    std::erase_if(impl->tunnels, [](const std::weak_ptr<Tunnel>& w) { return w.expired(); });
    impl->tunnels.push_back(t);
    asio::co_spawn(impl->strand, serve(impl, t), asio::detached);
  }
}

}  // namespace

Result<std::shared_ptr<PolicyProxy>> PolicyProxy::start(asio::any_io_executor executor,
                                                        std::shared_ptr<Interceptor> interceptor) {
  auto impl = std::make_shared<Impl>(asio::make_strand(executor), std::move(interceptor));
  boost::system::error_code ec;
  // Port 0 lets the system choose; the number is read back below and stored before the loop
  // starts, so port() has it from the moment start returns.
  const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(local.protocol(), ec);
  if (!ec) impl->acceptor.bind(local, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("request proxy: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail("request proxy: {}", ec.message());
  asio::co_spawn(impl->strand, accept_loop(impl), asio::detached);
  return std::shared_ptr<PolicyProxy>(new PolicyProxy(impl));
}

PolicyProxy::~PolicyProxy() {
  stop();
}

uint16_t PolicyProxy::port() const {
  return impl_->port;
}

void PolicyProxy::stop() {
  auto impl = impl_;
  // Posted to the strand, where the tunnels are used, so the call returns before anything is
  // closed. The captured `impl` keeps the state alive when the call comes from the destructor, and
  // a second call finds nothing left to close.
  asio::post(impl->strand, [impl] {
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto& w : impl->tunnels)
      if (auto t = w.lock()) t->close();
    impl->tunnels.clear();
  });
}

}  // namespace qv::tools::browser
