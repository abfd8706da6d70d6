/*
 * Lists the models a provider offers with a single GET. The provider's style is decided once, from
 * the base and the name of the key variable, and that choice then fixes the path, whether a key is
 * attached and which JSON shape is expected. Each failure, from key refusal to an unexpected
 * shape, comes back as an error Result.
 */
#include "gateway/src/ops/llm_provider_probe.hpp"

#include "common/json/value.hpp"
#include "common/key_transport.hpp"
#include "common/text.hpp"

namespace qv::gateway::llm_provider_probe {

bool is_ollama_style_base(std::string_view base_url, std::string_view api_key_env) {
  return api_key_env == "OLLAMA_API_KEY" || base_url.find(":11434") != std::string_view::npos ||
         ascii_lower(base_url).find("ollama") != std::string::npos;
}

// The limit counts bytes before the ellipsis, which adds three more in UTF-8, so a result can
// reach 243 bytes.
std::string truncate_body(std::string_view body) {
  constexpr size_t kMax = 240;
  const std::string_view trimmed = trim_ascii(body);
  if (trimmed.size() <= kMax) return std::string(trimmed);
  std::string out(utf8_prefix(trimmed, kMax));
  out += "\u2026";
  return out;
}

namespace {

Result<std::vector<std::string>> read_ids(std::string_view body, bool ollama) {
  const std::string_view shape =
      ollama ? "unexpected Ollama /api/tags shape" : "unexpected OpenAI-style /v1/models shape";
  Json doc;
  // Parsing throws on malformed JSON; catching it here turns a bad body into an ordinary error.
  try {
    doc = Json::parse(body);
  } catch (const std::exception& e) {
    // Passed as an argument and not as the format string, because the message may itself contain
    // braces.
    return fail("{}", e.what());
  }
  const char* array_key = ollama ? "models" : "data";
  const char* id_key = ollama ? "name" : "id";
  // The order matters: `contains` guards the indexing, which on a mutable object would insert a
  // missing key.
  if (!doc.is_object() || !doc.contains(array_key) || !doc[array_key].is_array()) return fail("{}", shape);
  std::vector<std::string> ids;
  for (const auto& element : doc[array_key]) {
    // Odd entries are skipped without failing the list: {"id":"a"}, {"id":7} and "x" give just
    // "a". An empty array is a success with no ids.
    if (!element.is_object()) continue;
    auto it = element.find(id_key);
    if (it != element.end() && it->is_string()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

}  // namespace

// The strings are taken by value so they live in the coroutine across its suspension; `http` is a
// reference and must outlive the call.
boost::asio::awaitable<Result<std::vector<std::string>>> fetch_model_ids(HttpClient& http,
                                                                         std::string base_url,
                                                                         std::string api_key,
                                                                         std::string api_key_env,
                                                                         ProbeLimits limits) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  const bool ollama = is_ollama_style_base(base_url, api_key_env);
  HttpRequest request;
  request.method = "GET";
  // OpenAI-style bases are usually configured with their version segment (".../v1"), which must not
  // be doubled: ".../v1/v1/models" does not exist.
  const bool versioned = base_url.size() >= 3 && base_url.compare(base_url.size() - 3, 3, "/v1") == 0;
  // With the slashes already dropped, "host/v1/" becomes "host/v1/models", and plain "host" also
  // becomes "host/v1/models".
  request.url = base_url + (ollama ? "/api/tags" : versioned ? "/models" : "/v1/models");
  if (!ollama) {
    // A refused key ends the call before anything is sent.
    if (auto attached = attach_key(request, "Authorization", "Bearer ", api_key); !attached) {
      co_return fail(std::move(attached.error()));
    }
  }
  HttpLimits http_limits;
  http_limits.total_timeout = limits.timeout;
  // The minimum only ever shortens the default connect timeout, so connecting never gets longer
  // than the whole probe.
  http_limits.connect_timeout = std::min(http_limits.connect_timeout, limits.timeout);
  http_limits.max_body_bytes = 8u << 20;
  http_limits.address_policy = std::move(limits.address_policy);
  auto answer = co_await http.send(std::move(request), std::move(http_limits));
  if (!answer) co_return fail("{}", answer.error().joined());
  // An answer can carry a status and still have a broken body, so this is checked before the body
  // is quoted or parsed.
  if (answer->body_error) co_return fail("{}", answer->body_error->joined());
  if (!answer->ok()) co_return fail("HTTP {}: {}", answer->status, truncate_body(answer->body));
  co_return read_ids(answer->body, ollama);
}

}  // namespace qv::gateway::llm_provider_probe
