/*
 * Decides which URLs the browser may load and which addresses it may connect to, and builds the
 * tool's results and errors. The interceptor judges the text of a URL first, by scheme and domain
 * lists, and file URLs also by folder; only then does it resolve a host and judge its addresses.
 * Its domain lists and its log of blocked URLs have a mutex each, so changing the policy does not
 * hold up the logging. The remaining functions read the tool's arguments and policy overrides and
 * turn values into compact JSON.
 */
#include "tools/browser/policy.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url_reading.hpp"
#include "tools/confined_files.hpp"

namespace qv::tools::browser {
namespace {

namespace urls = boost::urls;
namespace asio = boost::asio;

std::string normalise_entry(std::string_view entry) {
  return ascii_lower(trim_unicode(entry));
}

// Tells a real allowlist from one holding only blanks. host_allowed skips blanks, so such a list
// would otherwise refuse every host.
bool has_non_blank(const DomainList& list) {
  for (const auto& e : list)
    if (!trim_unicode(e).empty()) return true;
  return false;
}

ErrorPair domain_denied(std::string_view host) {
  return {"BROWSER_DOMAIN_DENIED",
          fmt::format("navigation to `{}` is blocked by the browser domain policy", host)};
}

// The lower-cased scheme when `text` begins with one (a letter, then letters, digits, "+", "-" or
// ".", then ":").
std::optional<std::string> leading_scheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return ascii_lower(text.substr(0, i));
    // Any other character before the colon means there is no scheme: "example.com/a:b" stops at
    // the slash and gives none.
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Percent-encodes the characters browsers accept in a URL but the strict grammar does not.
std::string encode_loose(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Spaces, control characters and non-ASCII bytes are escaped byte by byte: "a b" becomes
    // "a%20b" and "é" in UTF-8 becomes "%C3%A9". "%" itself is left alone, so text already escaped
    // is not escaped twice.
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>`{}|^").find(static_cast<char>(c)) != std::string_view::npos)
      out += fmt::format("%{:02X}", c);
    else
      out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace

// An entry covers the host itself and its subdomains. The host must already be in lower case;
// entries are trimmed and lower-cased here.
bool host_allowed(std::string_view host, const DomainList& list) {
  for (const auto& raw : list) {
    const std::string entry = normalise_entry(raw);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The character before the suffix must be a dot. For the entry "example.com", "a.example.com"
    // has one at index 1 and matches, while "badexample.com" has a "d" there and does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

// Returns the URL in normalised form, or the error to show. Only the text is judged: neither the
// folder of a file URL nor the addresses behind a host are looked at here.
tl::expected<std::string, ErrorPair> check_navigation_url(const std::optional<DomainList>& allowed,
                                                          const DomainList& denied, std::string_view url) {
  const std::string_view trimmed = trim_unicode(url);
  if (trimmed.empty())
    return tl::unexpected(
        ErrorPair{"BROWSER_MISSING_ARGUMENT", "the `navigate` action requires a non-empty `url`"});

  // The scheme decides how the rest is read: data:, about: and other non-hierarchical forms take
  // any text after it (as browsers do); http(s) and file are parsed as URLs.
  std::optional<std::string> scheme_of = leading_scheme(trimmed);
  if (scheme_of && *scheme_of != "http" && *scheme_of != "https" && *scheme_of != "file") {
    // Only the scheme's case changes: "DATA:text/plain,Hi" becomes "data:text/plain,Hi". There is
    // no host to hold against the domain lists.
    if (*scheme_of == "data" || *scheme_of == "about")
      return *scheme_of + std::string(trimmed.substr(scheme_of->size()));
    return tl::unexpected(ErrorPair{
        "BROWSER_SCHEME_DENIED",
        fmt::format("`{}:` URLs are not allowed; use http, https, file, data or about", *scheme_of)});
  }
  // Stays the message for text without a scheme that is not retried as https below.
  std::string failure = "relative URL without a base";
  std::optional<urls::url> u;
  if (scheme_of) {
    const std::string encoded = encode_loose(trimmed);
    auto parsed = urls::parse_absolute_uri(encoded);
    if (parsed)
      u.emplace(*parsed);
    else
      failure = parsed.error().message();
  } else if (trimmed.find("://") == std::string_view::npos && trimmed.find(' ') == std::string_view::npos) {
    const std::string encoded = encode_loose("https://" + std::string(trimmed));
    auto second = urls::parse_absolute_uri(encoded);
    if (second)
      u.emplace(*second);
    else
      failure = second.error().message();
  }
  if (!u)
    return tl::unexpected(
        ErrorPair{"BROWSER_INVALID_URL", fmt::format("invalid URL `{}`: {}", trimmed, failure)});
  u->normalize_scheme();
  const std::string scheme = std::string(u->scheme());
  if (scheme == "file") {
    // A file URL has no domain that could match an allowlist, so a configured one rules it out.
    if (allowed && !allowed->empty())
      return tl::unexpected(ErrorPair{"BROWSER_DOMAIN_DENIED",
                                      "file:// URLs are not allowed while a domain allowlist is configured"});
    return std::string(u->buffer());
  }
  if (scheme != "http" && scheme != "https")
    return tl::unexpected(
        ErrorPair{"BROWSER_SCHEME_DENIED",
                  fmt::format("`{}:` URLs are not allowed; use http, https, file, data or about", scheme)});
  if (!u->has_authority() || u->encoded_host().empty())
    return tl::unexpected(ErrorPair{"BROWSER_INVALID_URL", fmt::format("URL has no host: {}", trimmed)});
  if (host_read_short(*u))
    return tl::unexpected(ErrorPair{
        "BROWSER_INVALID_URL",
        fmt::format("invalid URL `{}`: the host is followed by more than a port or a path", trimmed)});
  // Normalised before the host is compared, so that an escaped or upper-case spelling meets the
  // same entries as the plain one.
  u->normalize_authority();
  if (!u->encoded_path().empty()) u->normalize_path();
  const std::string host = ascii_lower(std::string(u->encoded_host()));
  // The denylist comes first: a host on both lists is refused.
  if (host_allowed(host, denied)) return tl::unexpected(domain_denied(host));
  if (allowed && has_non_blank(*allowed) && !host_allowed(host, *allowed))
    return tl::unexpected(domain_denied(host));
  if (u->encoded_path().empty()) {
    // An http(s) URL always has a path: "https://example.com" is "https://example.com/".
    std::string out = scheme + "://" + std::string(u->encoded_authority()) + "/";
    if (u->has_query()) out += "?" + std::string(u->encoded_query());
    if (u->has_fragment()) out += "#" + std::string(u->encoded_fragment());
    return out;
  }
  return std::string(u->buffer());
}

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || host_read_short(*parsed)) return std::nullopt;
  std::string host = ascii_lower(std::string(parsed->encoded_host_address()));
  if (host.empty()) return std::nullopt;
  return host;
}

bool file_url_allowed(std::string_view url, const std::vector<std::filesystem::path>& roots) {
  auto parsed = urls::parse_uri(url);
  if (!parsed || ascii_lower(std::string(parsed->scheme())) != "file") return false;
  const std::string host = std::string(parsed->encoded_host());
  // Only an empty host or "localhost" means a file on this machine.
  if (!host.empty() && host != "localhost") return false;
  const std::string path = std::string(parsed->path());  // escapes decoded
  // System calls end a path at a NUL, so the path checked would not be the path opened.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  // The file may not exist yet (a listing, a missing page): judge its deepest existing folder.
  std::filesystem::path p(path);
  std::error_code ec;
  // Resolves symbolic links and ".." before comparing: with the root "/srv/a", the path
  // "/srv/a/../b" becomes "/srv/b" and lies outside.
  std::filesystem::path resolved = std::filesystem::weakly_canonical(p, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    // The roots are resolved as well, or a root reached through a link would never match. One that
    // cannot be resolved is skipped, and without roots no file is allowed.
    auto canonical_root = confined::canonical(root.string());
    if (canonical_root && confined::is_within(resolved, *canonical_root)) return true;
  }
  return false;
}

asio::awaitable<std::optional<std::vector<std::string>>> resolve_host(std::string host, uint16_t port) {
  using Addresses = std::optional<std::vector<std::string>>;
  // An address literal needs no lookup and is returned as it stands.
  if (classify_address(host)) co_return Addresses(std::vector<std::string>{host});
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec || results.empty()) co_return Addresses();
  std::vector<std::string> out;
  for (const auto& entry : results) {
    std::string ip = entry.endpoint().address().to_string();
    // A resolver may list an address more than once; the first mention keeps its place.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  co_return Addresses(std::move(out));
}

bool all_addresses_allowed(const AddressGuardOptions& options, const std::vector<std::string>& addresses,
                           uint16_t port) {
  // Without this an empty list would pass, as the loop would find nothing to refuse.
  if (addresses.empty()) return false;
  for (const auto& ip : addresses)
    if (!address_allowed(options, ip, port)) return false;
  return true;
}

asio::awaitable<std::optional<std::vector<std::string>>> permitted_addresses(std::string host, uint16_t port,
                                                                             AddressGuardOptions options) {
  auto addresses = co_await resolve_host(std::move(host), port);
  // A refused host and one that did not resolve both end as none. Callers that must tell them
  // apart use admit() instead.
  if (addresses && !all_addresses_allowed(options, *addresses, port)) addresses.reset();
  co_return addresses;
}

asio::awaitable<bool> host_addresses_allowed(std::string host, uint16_t port, AddressGuardOptions options) {
  auto addresses = co_await permitted_addresses(std::move(host), port, std::move(options));
  co_return addresses.has_value();
}

void Interceptor::set_policy(std::optional<DomainList> allowed, DomainList denied) {
  // Both lists change under one exclusive lock, so a check running at the same time never sees the
  // new allowlist with the old denylist.
  std::unique_lock lock(policy_mutex_);
  allowed_ = std::move(allowed);
  denied_ = std::move(denied);
}

bool Interceptor::allows(std::string_view url) const {
  // WebSocket handshakes are judged as the http(s) request they start as.
  std::string as_http;
  if (url.starts_with("ws://") || url.starts_with("wss://")) {
    as_http = "http" + std::string(url.substr(2));
    url = as_http;
  }
  {
    std::shared_lock lock(policy_mutex_);
    if (!check_navigation_url(allowed_, denied_, url)) return false;
  }
  auto parsed = urls::parse_uri(trim_unicode(url));
  // A file URL that passes the scheme check must also lie under one of the permitted roots.
  if (parsed && ascii_lower(std::string(parsed->scheme())) == "file")
    return file_url_allowed(trim_unicode(url), guard_.file_roots);
  return true;
}

namespace {
// The host and port an http(s) or ws(s) URL connects to; none for other schemes. A URL of one of
// these schemes without a host gives an empty host.
std::optional<std::pair<std::string, uint16_t>> connect_target(std::string_view url) {
  auto parsed = urls::parse_uri(trim_unicode(url));
  if (!parsed) return std::nullopt;
  const std::string scheme = ascii_lower(std::string(parsed->scheme()));
  const bool secure = scheme == "https" || scheme == "wss";
  if (!secure && scheme != "http" && scheme != "ws") return std::nullopt;
  uint16_t port = secure ? 443 : 80;
  if (parsed->has_port()) port = parsed->port_number();
  return std::make_pair(url_host(trim_unicode(url)).value_or(""), port);
}
}  // namespace

asio::awaitable<bool> Interceptor::addresses_allowed(std::string url) const {
  auto target = connect_target(url);
  // A scheme that names no host to connect to, such as data:, has no address to judge and passes.
  // An http(s) or ws(s) URL without a host is refused.
  if (!target) co_return true;
  if (target->first.empty()) co_return false;
  AddressGuardOptions options = guard_.addresses;
  co_return co_await host_addresses_allowed(std::move(target->first), target->second, std::move(options));
}

asio::awaitable<bool> Interceptor::permits(std::string url) const {
  // The policy is asked first, so a domain it refuses is never looked up.
  if (!allows(url)) co_return false;
  bool ok = co_await addresses_allowed(std::move(url));
  co_return ok;
}

asio::awaitable<Interceptor::Admission> Interceptor::admit(std::string url) const {
  Admission out;
  auto target = connect_target(url);
  // Unlike addresses_allowed(), a URL with no connection target is not let through: it leaves with
  // the initial verdict, as does one the policy refuses.
  if (!target || target->first.empty() || !allows(url)) co_return out;
  auto addresses = co_await resolve_host(std::move(target->first), target->second);
  if (!addresses) {
    out.verdict = Admission::Verdict::Unresolved;
    co_return out;
  }
  if (!all_addresses_allowed(guard_.addresses, *addresses, target->second)) co_return out;
  out.verdict = Admission::Verdict::Admitted;
  // Hands back the very addresses that were judged, so the caller can connect to them without a
  // second lookup that might answer differently.
  out.addresses = std::move(*addresses);
  co_return out;
}

void Interceptor::record_block(std::string_view url) {
  std::lock_guard lock(log_mutex_);
  // The total counts each blocked request, the list only distinct URLs up to its limit. One URL
  // blocked three times gives a total of 3 and one entry.
  ++log_.total;
  if (log_.urls.size() >= BlockedLog::kMaxUrls) return;
  for (const auto& u : log_.urls)
    if (u == url) return;
  log_.urls.emplace_back(url);
}

BlockedLog Interceptor::take_blocked() {
  std::lock_guard lock(log_mutex_);
  BlockedLog out = std::move(log_);
  // Moving a number only copies it, so without this reset the total would carry over into the next
  // log.
  log_ = {};
  return out;
}

void attach_blocked(Json& value, BlockedLog log) {
  if (!value.is_object()) return;
  const uint64_t listed = log.urls.size();
  Json urls_json = Json::array();
  for (auto& u : log.urls) urls_json.push_back(std::move(u));
  json::set_member(value, "blocked", std::move(urls_json));
  // The count appears only when the list does not tell the whole story: a total of 3 with one URL
  // listed adds it, 2 with two listed does not.
  if (log.total > listed) json::set_member(value, "blocked_count", log.total);
}

std::string compact(const Json& value) {
  // Bytes that are not valid UTF-8, as page text may hold, are replaced; the default handler would
  // throw. Without indentation the JSON stays on one line, which a protocol of one message per
  // line needs.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {
Json error_object(std::string_view code, std::string_view message) {
  Json body = Json::object();
  body["type"] = "error";
  body["code"] = std::string(code);
  body["message"] = std::string(message);
  return body;
}
}  // namespace

ToolResult blocked_error_result(std::string_view code, std::string_view message, BlockedLog log) {
  Json body = error_object(code, message);
  attach_blocked(body, std::move(log));
  return ToolResult{.tool_call_id = {}, .output = compact(body), .is_error = true};
}

ToolResult ok_result(const Json& value) {
  return ToolResult{.tool_call_id = {}, .output = compact(value), .is_error = false};
}

ToolResult error_result(std::string_view code, std::string_view message) {
  return ToolResult{.tool_call_id = {}, .output = compact(error_object(code, message)), .is_error = true};
}

ToolResult error_result(const ErrorPair& e) {
  return error_result(e.code, e.message);
}

tl::expected<std::string, ErrorPair> required_str(const Json& args, std::string_view key,
                                                  std::string_view action) {
  if (args.is_object()) {
    auto it = args.find(std::string(key));
    // Blank text counts as missing, but a value that passes is returned untrimmed.
    if (it != args.end() && it->is_string() && !trim_unicode(it->get_ref<const std::string&>()).empty())
      return it->get<std::string>();
  }
  return tl::unexpected(ErrorPair{"BROWSER_MISSING_ARGUMENT",
                                  fmt::format("the `{}` action requires a non-empty `{}`", action, key)});
}

ErrorPair no_page_error() {
  return {"BROWSER_NO_PAGE",
          "no page is open: run the `navigate` action with a `url` first, then retry this action"};
}

// Gives the trimmed value; unset, blank and invalid UTF-8 all count as none.
std::optional<std::string> env_non_empty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  std::string_view t = trim_unicode(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

namespace {
// An array of strings, or none when the value is of another type.
std::optional<DomainList> string_array(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  DomainList out;
  for (const auto& e : v) {
    // One element of another type rejects the whole array, rather than leaving a list shorter than
    // the one sent.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The index is the member's position in kKeys. Null leaves the allowlist or the screenshot folder
// unset, but is refused for the denylist, which must be an array when present. False makes the
// whole override invalid.
bool read_member(BrowserPolicyOverride& o, int index, const Json& v) {
  switch (index) {
    case 0:
      if (v.is_null()) return true;
      if (auto list = string_array(v)) {
        o.allowed_domains = std::move(*list);
        return true;
      }
      return false;
    case 1:
      if (auto list = string_array(v)) {
        o.denied_domains = std::move(*list);
        return true;
      }
      return false;
    default:
      if (v.is_null()) return true;
      if (v.is_string()) {
        o.screenshot_dir = v.get<std::string>();
        return true;
      }
      return false;
  }
}
}  // namespace

// Takes an object with named members or an array by position. [null, ["a.com"]] denies a.com and
// leaves the other two unset. Missing members keep their defaults, unknown names are ignored, and
// a longer array is refused.
std::optional<BrowserPolicyOverride> read_policy_override(const Json& value) {
  BrowserPolicyOverride o;
  static constexpr const char* kKeys[] = {"allowedDomains", "deniedDomains", "screenshotDir"};
  if (value.is_object()) {
    for (int i = 0; i < 3; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end() && !read_member(o, i, *it)) return std::nullopt;
    }
    return o;
  }
  if (value.is_array() && value.size() <= 3) {
    for (size_t i = 0; i < value.size(); ++i)
      if (!read_member(o, static_cast<int>(i), value[i])) return std::nullopt;
    return o;
  }
  return std::nullopt;
}

EffectiveDomains effective_domains(const std::optional<DomainList>& allowed, const DomainList& denied,
                                   const std::optional<BrowserPolicyOverride>& override_) {
  EffectiveDomains out{allowed, denied};
  if (!override_) return out;
  // An override replaces the allowlist but only adds to the denylist. Allowing a.com and denying
  // b.com, overridden by c.com and d.com, gives c.com allowed and both b.com and d.com denied. An
  // empty allowlist in the override keeps the configured one.
  if (override_->allowed_domains && !override_->allowed_domains->empty())
    out.allowed = override_->allowed_domains;
  for (const auto& d : override_->denied_domains) out.denied.push_back(d);
  return out;
}

}  // namespace qv::tools::browser
