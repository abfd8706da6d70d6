/*
 * Checks credentials, proves domain ownership and sends e-mail through an HttpClient supplied by
 * the caller. Each call first validates its input without touching the network, then builds a
 * request, sends it under its own time limit and folds a transport error or an unsuccessful status
 * into a failure text. Service base URLs and the loopback switch travel in AdapterEndpoints, so
 * nothing is remembered between calls. user_facing_adapter_error sorts failure texts by the status
 * codes and phrases in them, so rewording a failure can change what the user is told.
 */
#include "gateway/src/entity/entity_adapters.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "common/address_guard.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::entity_adapters {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Applies to every request built with limits_of; the domain check adds its own test of each
// redirect target on top.
constexpr int kMaxRedirects = 10;
constexpr size_t kUserTextLimit = 280;
// A proof file is a line or two; a larger answer is cut here and compared as it is.
constexpr size_t kProofBodyLimit = 64 * 1024;

// Reads a base URL. Trailing slashes are dropped because callers append paths that begin with one:
// "base//" becomes "base", and "/v3/scopes" then joins with a single slash. Unset, blank and
// slash-only values all give the fallback.
std::string setting(const char* variable, std::string fallback) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return fallback;
  std::string text(trim_ascii(value));
  while (text.ends_with('/')) text.pop_back();
  return text.empty() ? fallback : text;
}

// The connect timeout is capped by the total, so a short total is not outlasted by the default
// time allowed for connecting alone.
HttpLimits limits_of(std::chrono::milliseconds total) {
  HttpLimits limits;
  limits.total_timeout = total;
  limits.connect_timeout = std::min<std::chrono::milliseconds>(limits.connect_timeout, total);
  limits.max_redirects = kMaxRedirects;
  return limits;
}

// Expects a secret that is already trimmed and not empty, which the callers ensure through
// trimmed_or_none; a pasted line break would otherwise end up in the header.
HttpRequest bearer_request(std::string method, std::string url, std::string_view secret) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", secret));
  return request;
}

// The answer's body for an error text; a body that could not be read counts as empty.
std::string body_text(const HttpResponse& answer) {
  return answer.body_error ? std::string() : answer.body;
}

// A missing key, a value of another type and a parent that is not an object all give none, so
// callers need a single fallback. A numeric subject, for instance, is treated as no subject.
std::optional<std::string> string_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The host name of an absolute http(s) URL, lower-cased, without port; none when the URL has user
// information or is not http(s).
std::optional<std::string> url_host_name(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  // The authority ends at the first slash, question mark or hash, so an "@" in a path or query
  // does not count as user information. A backslash is refused because some URL readers treat it
  // as a slash and would see a different host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos || rest.find('\\') != std::string_view::npos)
    return std::nullopt;
  // An IPv6 literal contains colons itself, so it is cut at its bracket: "[::1]:8080" gives
  // "[::1]", where a cut at the first colon would leave "[".
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return ascii_lower(rest.substr(0, close + 1));
  }
  return ascii_lower(rest.substr(0, rest.find(':')));
}

// Accepts the token as the whole body or as a line of its own, never as part of a longer line. The
// token must be trimmed and not empty, or a blank line would match; verify_domain_ownership sees
// to both.
bool proof_matches(std::string_view body, std::string_view token) {
  if (trim_unicode(body) == token) return true;
  size_t start = 0;
  // The bound includes the body's size so that a last line without a line break is compared. That
  // line sets end to the size and start to one past it, which ends the loop.
  while (start <= body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    if (trim_unicode(body.substr(start, end - start)) == token) return true;
    start = end + 1;
  }
  return false;
}

bool is_x_provider(std::string_view provider) {
  return ascii_iequals(provider, "x") || ascii_iequals(provider, "twitter");
}

}  // namespace

// The struct's own defaults serve as fallbacks. Loopback is allowed by the exact value "1"; "true"
// or "1 " leaves it off.
AdapterEndpoints AdapterEndpoints::from_environment() {
  AdapterEndpoints e;
  e.sendgrid_base_url = setting(kSendgridBaseUrlVariable, e.sendgrid_base_url);
  e.x_api_base_url = setting(kXApiBaseUrlVariable, e.x_api_base_url);
  const char* loopback = std::getenv(kDomainLoopbackTestVariable);
  e.allow_loopback_domains = loopback != nullptr && std::string_view(loopback) == "1";
  return e;
}

// A config without a provider text counts as "twitter". The token is checked before the provider,
// so with both wrong the missing token is what gets reported.
asio::awaitable<Result<std::string>> test_social_bearer(HttpClient& http, const AdapterEndpoints& endpoints,
                                                        std::optional<std::string> token, Json config) {
  const std::string provider = string_at(config, "provider").value_or("twitter");
  const std::optional<std::string> bearer = trimmed_or_none(token);
  if (!bearer) co_return fail("missing bearer token in connection secret");
  if (!is_x_provider(provider))
    co_return fail("only twitter/x bearer test is implemented; provider={}", provider);
  HttpRequest request = bearer_request("GET", endpoints.x_api_base_url + "/2/users/me", *bearer);
  auto answer = co_await http.send(std::move(request), limits_of(20s));
  if (!answer) co_return fail("{}", answer.error().joined());
  if (answer->ok()) co_return std::string("twitter_bearer_ok");
  co_return fail("twitter api {}: {}", http_status_text(answer->status), body_text(*answer));
}

// Asks for the key's scopes, which proves that the service accepts the key without sending a
// message.
asio::awaitable<Result<std::string>> test_sendgrid_key(HttpClient& http, const AdapterEndpoints& endpoints,
                                                       std::optional<std::string> key) {
  const std::optional<std::string> bearer = trimmed_or_none(key);
  if (!bearer) co_return fail("missing SendGrid API key in connection secret");
  HttpRequest request = bearer_request("GET", endpoints.sendgrid_base_url + "/v3/scopes", *bearer);
  auto answer = co_await http.send(std::move(request), limits_of(15s));
  if (!answer) co_return fail("{}", answer.error().joined());
  if (answer->ok()) co_return std::string("sendgrid_key_ok");
  co_return fail("sendgrid {}: {}", http_status_text(answer->status), body_text(*answer));
}

std::string normalize_host(std::string_view text) {
  std::string_view host = trim_unicode(text);
  if (host.starts_with("https://")) {
    host.remove_prefix(8);
  } else if (host.starts_with("http://")) {
    host.remove_prefix(7);
  }
  host = host.substr(0, host.find('/'));
  return unicode_lower(trim_unicode(host));
}

// Expects the lower-cased output of normalize_host, since capitals in a name are refused. User
// information, queries and spaces fail the character test, so the text cannot shift the host or
// path once it is placed in a URL. Names outside ASCII must be given in their "xn--" form.
bool is_plain_host(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with("[")) {
    const auto close = host.find(']');
    // The closing bracket at index 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    const std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return false;
      port = after.substr(1);
      // A colon promises a port, so "[::1]:" is refused, as "example.com:" is in the other branch.
      if (port.empty()) return false;
    }
    name = {};
  } else {
    const auto colon = host.find(':');
    if (colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
      if (port.empty()) return false;
    }
    // 253 is the longest a DNS name may be in text form; the port was split off before and does
    // not count.
    if (name.empty() || name.size() > 253 || name.starts_with(".") || name.starts_with("-")) return false;
    for (char c : name) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
      if (!ok) return false;
    }
    if (name.find("..") != std::string_view::npos) return false;
  }
  if (!port.empty()) {
    // Five digits keep the value at 99999 or below, so the sum cannot overflow before the range
    // test.
    if (port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  return true;
}

// "hostname" is looked up when "domain" is absent. A "domain" that is present but not a text gives
// none without trying the other key.
std::optional<std::string> domain_from_config(const Json& config) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find("domain");
  if (it == config.end()) it = config.find("hostname");
  if (it == config.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Success needs one scheme to serve the token. Input errors return at once, while a failed fetch,
// an unsuccessful status or a body without the token moves on to the next scheme, and the final
// message stands for all of these.
asio::awaitable<Status> verify_domain_ownership(HttpClient& http, const AdapterEndpoints& endpoints,
                                                std::string domain, std::string token) {
  const std::string host = normalize_host(domain);
  if (host.empty()) co_return fail("empty hostname");
  if (!is_plain_host(host)) co_return fail("invalid hostname {}: expected hostname[:port]", host);
  const std::string wanted(trim_unicode(token));
  if (wanted.empty()) co_return fail("empty verification token");
  const std::optional<std::string> own_name = url_host_name("http://" + host);
  for (const char* scheme : {"https://", "http://"}) {
    // Built afresh for each scheme because send takes the limits by move. The 12 seconds apply to
    // each try, so both together may take about 24.
    HttpLimits limits = limits_of(12s);
    limits.max_body_bytes = kProofBodyLimit;
    limits.truncate_at_max_body = true;
    // The proof must come from the host itself: a redirect elsewhere would let any site vouch for it.
    limits.redirect_check = [own_name](std::string_view target) -> Status {
      if (url_host_name(target) != own_name) return fail("redirect to another host refused");
      return Status{};
    };
    AddressGuardOptions guard;
    guard.allow_loopback = endpoints.allow_loopback_domains;
    limits.address_policy = address_guard(std::move(guard));
    HttpRequest request;
    request.url = fmt::format("{}{}{}", scheme, host, kProofPath);
    auto answer = co_await http.send(std::move(request), std::move(limits));
    if (!answer || !answer->ok()) continue;
    if (proof_matches(body_text(*answer), wanted)) co_return Status{};
  }
  co_return fail("Token not found at https://{}{} (and http fallback). Place the token in that file.", host,
                 kProofPath);
}

// Subject and body come from the payload and have defaults; both addresses come from the
// connection's config and are required. A "to" in the payload has no effect, so the caller of an
// action cannot pick the recipient.
asio::awaitable<Status> send_email_via_adapter(HttpClient& http, const AdapterEndpoints& endpoints,
                                               EntityConnection connection, Json payload,
                                               std::optional<std::string> secret) {
  const std::string subject = string_at(payload, "subject").value_or("(no subject)");
  const std::string body = string_at(payload, "body").value_or("");
  const std::optional<std::string> key = trimmed_or_none(secret);
  if (!key) co_return fail("missing email API secret (store SendGrid key in connection secret)");
  const std::optional<std::string> from = string_at(connection.config, "from");
  if (!from) co_return fail("config.from required for email send");
  const std::optional<std::string> to = string_at(connection.config, "to");
  if (!to) co_return fail("config.to required for email send");

  // Nested the way the mail endpoint expects it: the recipient sits in a list inside a
  // personalization, itself in a list, and the text is one entry of the content list.
  Json mail = Json::object();
  Json recipient = Json::object();
  recipient["email"] = *to;
  Json personalization = Json::object();
  personalization["to"] = Json::array({recipient});
  mail["personalizations"] = Json::array({personalization});
  Json sender = Json::object();
  sender["email"] = *from;
  mail["from"] = sender;
  mail["subject"] = subject;
  Json content = Json::object();
  content["type"] = "text/plain";
  content["value"] = body;
  mail["content"] = Json::array({content});

  HttpRequest request = bearer_request("POST", endpoints.sendgrid_base_url + "/v3/mail/send", *key);
  request.headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 in a subject or body is replaced while dumping; the strict mode would throw out
  // of the coroutine instead of returning a Status.
  request.body = mail.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto answer = co_await http.send(std::move(request), limits_of(30s));
  if (!answer) co_return fail("{}", answer.error().joined());
  if (answer->ok()) co_return Status{};
  co_return fail("sendgrid error {}: {}", http_status_text(answer->status), body_text(*answer));
}

namespace {

// Whether `code` stands in `text` as a status of its own, not as digits of a port, a host or a
// longer number: a proof missing at "example.com:4010" is no failed sign-in.
bool has_status(std::string_view text, std::string_view code) {
  const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const auto address_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '/' || c == ':';
  };
  // Goes on after a rejected hit, because a real status may follow one: in "host:4040 gave 404"
  // the first hit follows a colon and is skipped, the second stands alone and counts.
  for (size_t at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const size_t end = at + code.size();
    if (at > 0 && address_char(text[at - 1])) continue;
    // A colon may end the status ("http 404: gone"), but not lead into a port's digits.
    if (end < text.size() && address_char(text[end]) &&
        !(text[end] == ':' && (end + 1 == text.size() || !digit(text[end + 1])))) {
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

// The tests run in order and the first match wins, so a text holding both 401 and 404 is reported
// as a failed sign-in. The domain check's "Token not found at ..." carries no status but matches
// "not found". "config.to required for email send" matches nothing and is returned as written.
std::string user_facing_adapter_error(std::string_view message) {
  const std::string lower = unicode_lower(message);
  const auto has = [&](std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
      if (lower.find(n) != std::string::npos) return true;
    }
    return false;
  };
  if (has_status(lower, "401") || has_status(lower, "403") || has({"unauthorized", "invalid credentials"})) {
    return "Authentication failed \u2014 reconnect or rotate credentials (reauth required).";
  }
  if (has_status(lower, "404") || has({"not found"}))
    return "Resource not found \u2014 check domain, token path, or provider configuration.";
  if (has({"timeout", "timed out"})) return "Network timeout \u2014 try again or check connectivity.";
  const std::string_view trimmed = trim_unicode(message);
  // The limit counts bytes, so text in a script with multi-byte characters reaches it after fewer
  // characters. The ellipsis is added on top of the limit.
  if (trimmed.size() <= kUserTextLimit) return std::string(trimmed);
  return std::string(utf8_prefix(trimmed, kUserTextLimit)) + "\u2026";
}

}  // namespace qv::gateway::entity_adapters
