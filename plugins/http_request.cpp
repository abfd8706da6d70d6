/*
 * Turns a plug-in's JSON text into one outgoing HTTP request, waits for the answer, and turns that
 * back into JSON text. The request's fields are checked first, so a URL without a host or a
 * malformed header name fails before anything is sent. The limits then carry the time, size,
 * address and redirect rules into the shared client. The transfer is awaited on an event loop
 * private to the call, and the answer's headers and body are reduced to text that JSON can hold.
 */
#include "plugins/http_request.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"

namespace qv::plugins {
namespace {

namespace asio = boost::asio;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds capitals onto small letters: 'A' (0x41) becomes 0x61. Bytes from 0x80
  // up keep their top bit and so stay above 'z'.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A request header value may be any text but control bytes (tab is allowed).
bool sendable_value(std::string_view value) {
  // The bytes are read as unsigned: in a signed char, UTF-8 bytes would be negative and count as
  // below 0x20. CR and LF are refused here, so a value cannot begin another header line.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Answer header values are handed over only as visible ASCII (tab allowed).
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Why `url` cannot be fetched at all, or nothing when it names a host.
std::optional<std::string> url_problem(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return "invalid URL: " + parsed.error().message();
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return std::string("URL has no host");
  return std::nullopt;
}

// Sends on a private io_context on this thread: the plug-in call is synchronous, and the client's
// own thread does the transfer.
Result<HttpResponse> send_blocking(HttpClient& client, HttpRequest request, HttpLimits limits) {
  asio::io_context io;
  // Keeps io.run() from returning for want of queued work while the client's thread is still busy
  // with the transfer.
  auto work = asio::make_work_guard(io);
  std::optional<Result<HttpResponse>> answer;
  auto job = [&]() -> asio::awaitable<void> {
    auto sending = client.send(std::move(request), std::move(limits));
    answer.emplace(co_await std::move(sending));
    work.reset();
  };
  asio::co_spawn(io, std::move(job), [&](std::exception_ptr thrown) {
    // An exception leaving the coroutine skips the reset inside it, so the guard is released here
    // too, or io.run() would not return. An answer already stored is kept.
    if (thrown && !answer) answer.emplace(fail("the request ended unexpectedly"));
    work.reset();
  });
  io.run();
  if (!answer) return fail("the request ended unexpectedly");
  return std::move(*answer);
}

}  // namespace

Result<std::string> perform_plugin_http_request(std::string_view request_text, HttpClient& client,
                                                const AddressGuardOptions& guard) {
  Json request;
  try {
    request = Json::parse(request_text);
  } catch (const std::exception& e) {
    return fail("invalid request JSON: {}", e.what());
  }
  // JSON that parses but is no object, such as `[1]`, ends as "missing url"; past this check the
  // lookups below work on an object.
  const Json* url = request.is_object() && request.contains("url") ? &request["url"] : nullptr;
  if (url == nullptr || !url->is_string()) return fail("missing url");

  HttpRequest out;
  out.url = url->get<std::string>();
  if (auto it = request.find("method"); it != request.end() && it->is_string()) {
    // Methods are case-sensitive and sent as written; text that is no method token is a GET.
    const auto& method = it->get_ref<const std::string&>();
    if (is_token(method)) out.method = method;
  }
  if (auto problem = url_problem(out.url)) return fail("http request failed: {}", *problem);
  if (auto it = request.find("headers"); it != request.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // The value is judged before the name: a malformed name with a number as its value is
      // skipped, but with a sendable string it fails the whole request.
      if (!value.is_string() || !sendable_value(value.get_ref<const std::string&>())) continue;
      if (!is_token(name)) return fail("http request failed: invalid header name `{}`", lossy_utf8(name));
      out.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (auto it = request.find("body"); it != request.end() && it->is_string())
    out.body = it->get<std::string>();

  HttpLimits limits;
  limits.total_timeout = std::chrono::seconds(kPluginHttpTimeoutSeconds);
  limits.max_body_bytes = kPluginHttpBodyCap;
  limits.truncate_at_max_body = true;
  limits.address_policy = address_guard(guard);
  limits.max_redirects = kPluginHttpMaxRedirects;
  limits.redirect_check = [](std::string_view target) -> Status {
    if (auto problem = url_problem(target)) return fail("redirect to `{}`: {}", target, *problem);
    return {};
  };
  auto answer = send_blocking(client, std::move(out), std::move(limits));
  if (!answer) return fail("http request failed: {}", answer.error().joined());

  Json headers = Json::object();
  for (const auto& [name, value] : answer->headers) {
    if (!visible_ascii(value)) continue;
    headers[ascii_lower(name)] = value;  // a repeated name: the last value wins
  }
  Json reply = Json::object();
  reply["status"] = answer->status;
  reply["headers"] = std::move(headers);
  // With body_error set, the status and headers are still handed over, beside an empty body.
  reply["body"] = answer->body_error ? std::string() : lossy_utf8(answer->body);
  try {
    return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail("serialize response: {}", e.what());
  }
}

}  // namespace qv::plugins
