#pragma once
// The one outgoing HTTP(S) client. Transfers run on libcurl's multi interface in one thread the
// client owns, so a long stream never holds a pool thread; coroutines await a whole answer or read
// a body piece by piece as it arrives. TLS goes through libcurl's OpenSSL with the system's trusted
// certificates; the usual proxy variables apply, except to transfers under an address policy (the
// policy must see the address actually dialled, not a proxy's). Redirects are followed only when
// asked to (HttpLimits::max_redirects).
//
// Connections stay open after an answer and carry the next request to the same server (scheme, host
// and port), sparing it a connect and, over TLS, a handshake. A kept connection that the server
// closed while it was idle is noticed before use and replaced. One that dies after the request went
// out and before any answer came is another matter: only a GET or HEAD, or a request of which not a
// byte was sent, is sent again (once, on a new connection); any other request fails with the reason,
// as the server may have acted on it.
//
//   auto client = std::make_shared<HttpClient>();
//   auto answer = co_await client->send({"POST", url, {{"Content-Type", "application/json"}}, body}, limits);
//   auto stream = co_await client->open_stream(request, limits);   // after the head has arrived
//   while (auto piece = co_await (*stream)->read()) { ... }           // none at the end of the body
//
// Cancelling the awaiting coroutine (an asio cancellation signal) stops a whole-body call; dropping
// an HttpStream stops its transfer. Asio and curl stay out of this header.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace qv {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given; header values are never logged (they carry keys)
  std::string body;     // sent when not empty, or always for POST, PUT and PATCH; with no
                        // Content-Type header it goes out without one
};

// Decides, for every connection a transfer is about to open, whether the resolved address may be
// reached; refusing fails the transfer before a byte is sent. The address is the one the socket is
// then connected to, so a check here cannot be raced by a second name look-up. URLs that users,
// models or files supply get `address_guard` (common/address_guard.hpp) here. Unset: any address
// (endpoints the user configured, such as a model server on this machine). Called on the client's
// transfer thread.
using AddressPolicy = std::function<bool(std::string_view ip, uint16_t port)>;

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole-body calls: from the start until the last body byte; zero means none. Streams ignore it:
  // a long streamed answer must not be cut by a total limit.
  std::chrono::milliseconds total_timeout{60'000};
  // No byte from the server for this long fails the transfer; zero means none. Time in which a
  // stream's reader keeps the transfer waiting does not count.
  std::chrono::milliseconds idle_timeout{0};
  // A body larger than this fails the transfer, unless `truncate_at_max_body` is set.
  size_t max_body_bytes = 32u << 20;
  // Whole-body calls: keep the first `max_body_bytes` of a larger body, stop the transfer there and
  // answer with HttpResponse::body_truncated set, instead of failing.
  bool truncate_at_max_body = false;
  // Checked for every connection, redirect hops included. A connection opened under a policy is
  // never reused by a later transfer, whose policy may differ.
  AddressPolicy address_policy;
  // `send` and `open_stream` follow at most this many redirects (301, 302, 303, 307, 308 with a
  // Location; a stream drops the redirect's own body); more fail the call. 303, and 301/302 after a POST,
  // continue as a body-less GET (HEAD stays HEAD); a hop to another origin drops the Authorization, Cookie
  // and Proxy-Authorization headers. For `send` the total time-out covers all hops together.
  int max_redirects = 0;
  // Shown every redirect target (absolute URL) before it is fetched; an error refuses the hop and
  // fails the call with that error.
  std::function<Status(std::string_view url)> redirect_check;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final answer, names as received
  std::string body;
  // Set when the head arrived but the body could not be read whole (time-out, connection lost,
  // too large); `body` is then empty.
  std::optional<Error> body_error;
  // Set when the body was cut at HttpLimits::max_body_bytes (truncate_at_max_body): more followed.
  bool body_truncated = false;

  // The first header named `name` (any case), or empty.
  std::string header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

// "404 Not Found": the status number, a space and its standard reason phrase, or
// "<unknown status code>" for a number that has none.
std::string http_status_text(int status);

class HttpTransferEngine;
struct HttpTransfer;

// The body of an answer whose head has arrived, read as it comes. One reader at a time.
class HttpStream {
 public:
  ~HttpStream();  // stops the transfer if it is still running
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }

  // The next bytes of the body, as many as have arrived; none once the body has ended; an error
  // when reading failed (time-out, connection lost, body too large, cancelled).
  boost::asio::awaitable<Result<std::optional<std::string>>> read();
  // The rest of the body; on failure what had arrived counts, as callers of error answers want.
  boost::asio::awaitable<std::string> read_rest();
  // A function that stops the transfer from any thread, so a reader waiting in `read` wakes with
  // an error; harmless once the stream or the client is gone.
  std::function<void()> stopper() const;

 private:
  friend class HttpClient;
  HttpStream(std::shared_ptr<HttpTransferEngine> engine, std::shared_ptr<HttpTransfer> transfer, int status,
             HttpHeaders headers);

  std::shared_ptr<HttpTransferEngine> engine_;
  std::shared_ptr<HttpTransfer> transfer_;
  int status_;
  HttpHeaders headers_;
};

class HttpClient {
 public:
  HttpClient();
  // Fails the transfers still running ("the HTTP client was shut down") and ends the thread.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The whole answer. An error means no answer head arrived (connection refused, TLS failure, a URL
  // that does not parse, time-out before the head, refused address) or the call was cancelled; its
  // kind is ErrorKind::NoAnswerAfterSend when the request, or some of it, had gone out before the
  // connection ended or the time ran out.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request, HttpLimits limits);

  // The answer's head, with its body to be read from the stream. Errors as for `send`.
  boost::asio::awaitable<Result<std::unique_ptr<HttpStream>>> open_stream(HttpRequest request,
                                                                          HttpLimits limits);

 private:
  std::shared_ptr<HttpTransferEngine> engine_;
};

}  // namespace qv
