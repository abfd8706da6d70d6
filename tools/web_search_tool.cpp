/*
 * Turns a query into one HTTP request to Brave or Tavily and the JSON reply into plain numbered
 * text. The service is fixed when the tool is built, and execute branches on it twice, to shape
 * the request and to parse the reply. The record structs and their field tables describe the two
 * reply formats; both are reduced to the same list of hits, which one renderer prints. Failures
 * after the argument check pass through a helper that blanks out the key.
 */
#include "tools/web_search_tool.hpp"

#include <stdlib.h>

#include <optional>
#include <vector>

#include "common/json/record.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::tools {

struct BraveResult {
  std::string title;
  std::string url;
  std::string description;
};
struct BraveWebSection {
  std::vector<BraveResult> results;
};
// A reply without a "web" section is valid and ends as "(no results)", not as a parse failure.
struct BraveResponse {
  std::optional<BraveWebSection> web;
};
struct TavilyResult {
  std::string title;
  std::string url;
  std::string content;
};
struct TavilyResponse {
  std::optional<std::string> answer;
  std::vector<TavilyResult> results;
};

}  // namespace qv::tools

namespace qv::json {

using namespace qv::tools;

// These specializations must stand before execute, whose from_json calls use them, and in the
// namespace of the primary template.
template <>
struct RecordFields<BraveResult> {
  static constexpr std::string_view name = "BraveResult";
  static constexpr auto fields =
      std::make_tuple(required("title", &BraveResult::title), required("url", &BraveResult::url),
                      defaulted("description", &BraveResult::description));
};
template <>
struct RecordFields<BraveWebSection> {
  static constexpr std::string_view name = "BraveWebSection";
  static constexpr auto fields = std::make_tuple(required("results", &BraveWebSection::results));
};
template <>
struct RecordFields<BraveResponse> {
  static constexpr std::string_view name = "BraveResponse";
  static constexpr auto fields = std::make_tuple(optional("web", &BraveResponse::web));
};
template <>
struct RecordFields<TavilyResult> {
  static constexpr std::string_view name = "TavilyResult";
  static constexpr auto fields =
      std::make_tuple(required("title", &TavilyResult::title), required("url", &TavilyResult::url),
                      defaulted("content", &TavilyResult::content));
};
template <>
struct RecordFields<TavilyResponse> {
  static constexpr std::string_view name = "TavilyResponse";
  static constexpr auto fields = std::make_tuple(optional("answer", &TavilyResponse::answer),
                                                 defaulted("results", &TavilyResponse::results));
};

}  // namespace qv::json

namespace qv::tools {

namespace asio = boost::asio;

namespace {

// Repeated as a plain 5 in parameters_schema; change both together, and likewise the bounds 1 and
// 10 in limit_of.
constexpr size_t kDefaultLimit = 5;

// Unset, blank and invalid UTF-8 values all count as no key, which lets from_env go on to the next
// service. The value is copied because a later change of the environment may overwrite getenv's
// storage.
std::optional<std::string> key_from(const char* variable) {
  const char* value = ::getenv(variable);
  if (!value) return std::nullopt;
  std::string key(value);
  if (!is_valid_utf8(key) || trim_unicode(key).empty()) return std::nullopt;
  return key;
}

// Never fails: 25 gives 10, 0 gives 1, and -3, 2.5 or "3" give the default 5.
size_t limit_of(const Json& arguments) {
  auto it = arguments.find("limit");
  if (it == arguments.end() || !it->is_number_integer()) return kDefaultLimit;
  // Read as unsigned first, since a value above the signed 64-bit range could turn negative and
  // give 5 instead of 10.
  if (it->is_number_unsigned()) return std::clamp<uint64_t>(it->get<uint64_t>(), 1, 10);
  int64_t n = it->get<int64_t>();
  if (n < 0) return kDefaultLimit;
  return static_cast<size_t>(std::clamp<int64_t>(n, 1, 10));
}

// application/x-www-form-urlencoded: blanks become "+", everything but letters, digits and "*-._"
// is escaped.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Setting bit 0x20 folds upper case onto lower case, so one range test covers both. Bytes from
    // 0x80 up keep their high bit and fall through to escaping.
    if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Escapes byte by byte, so "é" in UTF-8 becomes "%C3%A9", and "a&b c" becomes "a%26b+c".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Accepts tab and printable ASCII. Line breaks are refused, as they would end the header early; an
// empty value passes.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Borrows its strings from the parsed reply, which must outlive it. The reference members also
// rule out assignment, so a vector of hits can grow but not be sorted.
struct Hit {
  const std::string& title;
  const std::string& url;
  const std::string& snippet;
};

// The limit is applied again here in case a service sends more hits than asked for. "(no results)"
// appears only when there is neither a hit nor a non-blank answer.
std::string render(const std::optional<std::string>& answer, const std::vector<Hit>& hits, size_t limit) {
  std::string out;
  if (answer && !trim_unicode(*answer).empty()) out += "Answer: " + *answer + "\n\n";
  for (size_t i = 0; i < hits.size() && i < limit; ++i) {
    out += fmt::format("{}. {} \u2014 {}\n   {}\n", i + 1, hits[i].title, hits[i].url, hits[i].snippet);
  }
  if (out.empty()) out = "(no results)";
  return out;
}

}  // namespace

std::unique_ptr<WebSearchTool> WebSearchTool::from_env(WebSearchToolConfig config) {
  if (auto key = key_from("BRAVE_SEARCH_API_KEY")) {
    return std::make_unique<WebSearchTool>(SearchProvider{SearchService::Brave, std::move(*key)},
                                           std::move(config));
  }
  if (auto key = key_from("TAVILY_API_KEY")) {
    return std::make_unique<WebSearchTool>(SearchProvider{SearchService::Tavily, std::move(*key)},
                                           std::move(config));
  }
  return nullptr;
}

// Members are initialized in the order the class declares them; client_ reads the config_ member
// because the parameter has been moved from, so config_ must stay declared first.
WebSearchTool::WebSearchTool(SearchProvider provider, WebSearchToolConfig config)
    : provider_(std::move(provider)),
      config_(std::move(config)),
      client_(config_.client ? config_.client : std::make_shared<HttpClient>()) {}

std::string WebSearchTool::name() const {
  return "web_search";
}

std::string WebSearchTool::description() const {
  return "Search the public web for current information. Returns a ranked list of results (title, url, "
         "snippet). "
         "Use for research, fact-checking, or finding sources to read further with the http or browser tool.";
}

Json WebSearchTool::parameters_schema() const {
  Json query = Json::object();
  query["type"] = "string";
  query["description"] = "Search query.";
  Json limit = Json::object();
  limit["type"] = "integer";
  limit["minimum"] = 1;
  limit["maximum"] = 10;
  limit["default"] = 5;
  Json properties = Json::object();
  properties["query"] = std::move(query);
  properties["limit"] = std::move(limit);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // The braces make a one-element array, the form JSON Schema expects for "required".
  schema["required"] = {"query"};
  return schema;
}

asio::awaitable<Result<ToolResult>> WebSearchTool::execute(Json arguments) const {
  if (!arguments.is_object() || !arguments.contains("query") || !arguments["query"].is_string()) {
    co_return fail("web_search: missing `query`");
  }
  std::string query = arguments["query"].get<std::string>();
  size_t limit = limit_of(arguments);
  bool brave = provider_.service == SearchService::Brave;
  std::string service = brave ? "Brave" : "Tavily";

  // An error text may quote what the service got back, and a service may echo a rejected key there;
  // the model never sees the key.
  std::string_view key_core = trim_unicode(provider_.key);
  auto answer_with = [&](std::string text, bool is_error) {
    // An empty search text would match at every position and the loop would never end.
    if (is_error && !key_core.empty()) {
      // The step of 10 is the length of "[redacted]". Without it, a key such as "red" would be
      // found again inside its own replacement, endlessly.
      for (size_t at = text.find(key_core); at != std::string::npos; at = text.find(key_core, at + 10)) {
        text.replace(at, key_core.size(), "[redacted]");
      }
    }
    return ToolResult{{}, std::move(text), is_error};
  };

  HttpRequest request;
  if (brave) {
    // Checked before the request is built, so an unfit key is reported and nothing is sent.
    // Tavily's key travels in the JSON body and needs no such test.
    if (!valid_header_value(provider_.key)) {
      co_return answer_with("web_search Brave request failed: the API key is not a valid header value", true);
    }
    request.method = "GET";
    request.url =
        fmt::format("{}/res/v1/web/search?q={}&count={}", config_.brave_base_url, form_encode(query), limit);
    request.headers = {{"Accept", "application/json"}, {"X-Subscription-Token", provider_.key}};
  } else {
    Json body = Json::object();
    body["api_key"] = provider_.key;
    body["query"] = query;
    body["max_results"] = limit;
    body["include_answer"] = true;
    request.method = "POST";
    request.url = config_.tavily_base_url + "/search";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  }

  auto sending = client_->send(std::move(request), HttpLimits{});
  auto response = co_await std::move(sending);
  if (!response) {
    co_return answer_with(fmt::format("web_search {} request failed: {}", service, response.error().joined()),
                          true);
  }
  // The status is judged before body_error, so a refused request is reported by its status and
  // whatever body arrived.
  if (!response->ok()) {
    co_return answer_with(
        fmt::format("web_search {} HTTP {}: {}", service, http_status_text(response->status), response->body),
        true);
  }
  // Stops here so that a body that was not received properly is never parsed.
  if (response->body_error) {
    co_return answer_with(
        fmt::format("web_search {} parse failed: {}", service, response->body_error->joined()), true);
  }
  std::vector<Hit> hits;
  if (brave) {
    auto parsed = json::from_json<BraveResponse>(response->body);
    if (!parsed)
      co_return answer_with(fmt::format("web_search Brave parse failed: {}", parsed.error().joined()), true);
    if (parsed->web) {
      for (const auto& r : parsed->web->results) hits.push_back({r.title, r.url, r.description});
    }
    // Rendering must happen inside this block: the hits point into parsed, which ends with it.
    co_return answer_with(render(std::nullopt, hits, limit), false);
  }
  auto parsed = json::from_json<TavilyResponse>(response->body);
  if (!parsed)
    co_return answer_with(fmt::format("web_search Tavily parse failed: {}", parsed.error().joined()), true);
  // Only Tavily supplies a summary answer, printed above the hits; it does not count toward the
  // limit.
  for (const auto& r : parsed->results) hits.push_back({r.title, r.url, r.content});
  co_return answer_with(render(parsed->answer, hits, limit), false);
}

}  // namespace qv::tools
