#include "tools/http_tool.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "common/text.hpp"
#include "common/url_reading.hpp"

namespace qv::tools {

namespace asio = boost::asio;

namespace {

constexpr size_t kMaxBody = 1024 * 1024;
constexpr int kMaxRedirects = 10;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Visible ASCII, blanks and tabs: what a header value may carry as text.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool matches_any(std::string_view host, const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (host_matches_domain(host, entry)) return true;
  }
  return false;
}

// The lower-cased host of a parsed URL; IPv6 literals keep their brackets, percent-escapes in a name
// are decoded (so an escaped spelling cannot slip past the domain rules).
std::string host_of(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::name) return ascii_lower(std::string(u.host()));
  return ascii_lower(std::string(u.encoded_host()));
}

// "Domain not allowed: <host>" when the rules refuse the host, else nothing.
std::optional<std::string> domain_refusal(const HttpToolConfig& config, const std::string& host) {
  if (matches_any(host, config.denied_domains) ||
      (config.allowed_domains && !matches_any(host, *config.allowed_domains))) {
    return "Domain not allowed: " + host;
  }
  return std::nullopt;
}

// Bytes past the last complete character when `text` was cut inside a multi-byte sequence.
size_t cut_character_bytes(std::string_view text) {
  for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

std::string compose(const HttpResponse& response) {
  std::string reason = http_status_text(response.status).substr(std::to_string(response.status).size() + 1);
  if (reason == "<unknown status code>") reason.clear();
  std::string out = fmt::format("{:03} {}\n", response.status, reason);
  for (size_t i = 0; i < response.headers.size(); ++i) {
    const auto& [name, value] = response.headers[i];
    if (i > 0) out += '\n';
    out += ascii_lower(name);
    out += ": ";
    out += visible_ascii(value) ? value : "(binary)";
  }
  if (!response.headers.empty()) out += '\n';
  out += '\n';
  if (response.body_truncated) {
    std::string_view body = response.body;
    size_t cut = cut_character_bytes(body);
    out += lossy_utf8(body.substr(0, body.size() - cut));
    if (cut > 0) out += "\xEF\xBF\xBD";
    out += "\n...[truncated, max 1MB]";
  } else {
    out += lossy_utf8(response.body);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

ToolResult failed(std::string output) {
  return ToolResult{{}, std::move(output), true};
}

}  // namespace

bool host_matches_domain(std::string_view host, std::string_view entry) {
  std::string h = ascii_lower(host);
  std::string e = ascii_lower(entry);
  return h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.');
}

HttpTool::HttpTool(HttpToolConfig config)
    : config_(std::move(config)), client_(config_.client ? config_.client : std::make_shared<HttpClient>()) {}

std::string HttpTool::name() const {
  return "http";
}

std::string HttpTool::description() const {
  return "Make HTTP requests (GET, POST, etc.). Respects domain allow/deny list; response body capped at "
         "1MB.";
}

Json HttpTool::parameters_schema() const {
  Json properties = Json::object();
  properties["method"] = {{"type", "string"}, {"enum", {"GET", "POST", "PUT", "DELETE", "PATCH"}}};
  properties["url"] = {{"type", "string"}};
  properties["headers"] = {{"type", "object"}};
  properties["body"] = {{"type", "string"}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = {"method", "url"};
  return schema;
}

asio::awaitable<Result<ToolResult>> HttpTool::execute(Json arguments) const {
  const Json* method_arg =
      arguments.is_object() && arguments.contains("method") ? &arguments["method"] : nullptr;
  if (!method_arg || !method_arg->is_string()) co_return fail("http tool missing `method`");
  const Json* url_arg = arguments.contains("url") ? &arguments["url"] : nullptr;
  if (!url_arg || !url_arg->is_string()) co_return fail("http tool missing `url`");
  std::string method_text = method_arg->get<std::string>();
  std::string url_text = url_arg->get<std::string>();

  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) {
    bool relative = boost::urls::parse_uri_reference(url_text).has_value();
    co_return failed("Invalid URL: " +
                     (relative ? std::string("relative URL without a base") : parsed.error().message()));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) co_return failed("URL has no host");
  if (host_read_short(*parsed))
    co_return failed("Invalid URL: the host is followed by more than a port or a path");
  if (auto refused = domain_refusal(config_, host_of(*parsed))) co_return failed(*refused);

  std::string method = ascii_upper(method_text);
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") {
    co_return failed("Unsupported method: " + method_text);
  }

  HttpRequest request;
  request.method = method;
  request.url = url_text;
  std::optional<std::string> spoiled;
  if (auto it = arguments.find("headers"); it != arguments.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) continue;
      if (!valid_header_name(name)) {
        spoiled = fmt::format("invalid header name `{}`", lossy_utf8(name));
        break;
      }
      const auto& text = value.get_ref<const std::string&>();
      if (!visible_ascii(text)) continue;
      request.headers.emplace_back(name, text);
    }
  }
  if (spoiled) co_return failed("Request failed: " + *spoiled);
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    if (auto it = arguments.find("body"); it != arguments.end() && it->is_string())
      request.body = it->get<std::string>();
  }

  HttpLimits limits;  // the client's default time-outs bound a server that never answers
  limits.max_body_bytes = kMaxBody;
  limits.truncate_at_max_body = true;
  limits.address_policy = address_guard(config_.address_guard);
  limits.max_redirects = kMaxRedirects;
  limits.redirect_check = [this](std::string_view target) -> Status {
    auto hop = boost::urls::parse_uri(target);
    if (!hop || !hop->has_authority() || hop->encoded_host().empty()) {
      return fail("redirect to `{}`, which has no host", target);
    }
    if (host_read_short(*hop)) return fail("redirect to `{}`, which is not a valid URL", target);
    if (auto refused = domain_refusal(config_, host_of(*hop))) return fail("redirect refused: {}", *refused);
    return {};
  };
  auto sending = client_->send(std::move(request), std::move(limits));
  auto answer = co_await std::move(sending);
  if (!answer) co_return failed("Request failed: " + answer.error().joined());
  if (answer->body_error) co_return failed("Failed to read body: " + answer->body_error->joined());
  co_return ToolResult{{}, compose(*answer), !answer->ok()};
}

}  // namespace qv::tools
