#include "memory/embedding.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json/record.hpp"
#include "common/key_transport.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"

namespace qv::memory {

struct OpenAiEmbedData {
  std::vector<float> embedding;
};
struct OpenAiEmbedResponse {
  std::vector<OpenAiEmbedData> data;
};
struct GeminiEmbedValues {
  std::vector<float> values;
};
struct GeminiEmbedResponse {
  GeminiEmbedValues embedding;
};

}  // namespace qv::memory

template <>
struct qv::json::RecordFields<qv::memory::OpenAiEmbedData> {
  static constexpr std::string_view name = "OpenAiEmbedData";
  static constexpr auto fields = std::make_tuple(required("embedding", &qv::memory::OpenAiEmbedData::embedding));
};
template <>
struct qv::json::RecordFields<qv::memory::OpenAiEmbedResponse> {
  static constexpr std::string_view name = "OpenAiEmbedResponse";
  static constexpr auto fields = std::make_tuple(required("data", &qv::memory::OpenAiEmbedResponse::data));
};
template <>
struct qv::json::RecordFields<qv::memory::GeminiEmbedValues> {
  static constexpr std::string_view name = "GeminiEmbedValues";
  static constexpr auto fields = std::make_tuple(required("values", &qv::memory::GeminiEmbedValues::values));
};
template <>
struct qv::json::RecordFields<qv::memory::GeminiEmbedResponse> {
  static constexpr std::string_view name = "GeminiEmbedResponse";
  static constexpr auto fields = std::make_tuple(required("embedding", &qv::memory::GeminiEmbedResponse::embedding));
};

namespace qv::memory {
namespace {

namespace asio = boost::asio;

struct HttpAnswer {
  long status = 0;
  std::string reason;
  std::string body;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Keeps the reason phrase of the last status line (a redirect or 100-continue may come first).
size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string reason;
    if (second != std::string_view::npos) reason = std::string(line.substr(second + 1));
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    *static_cast<std::string*>(user) = reason;
  }
  return size * n;
}

// `headers` carry the provider's key: they go only where a key may travel (common/key_transport.hpp).
Result<HttpAnswer> post_json(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body) {
  if (!headers.empty()) {
    if (auto allowed = key_may_travel_to(url); !allowed) return fail(std::move(allowed.error()));
  }
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value)) return fail("invalid value for header {}", name);
  }
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) return fail("the HTTP client could not be initialised");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("the HTTP client could not be initialised");
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, curl_slist_free_all);
  HttpAnswer answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.reason);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The status with its canonical reason phrase, as clients print it; the server's own phrase only
// for codes outside the table.
std::string status_text(const HttpAnswer& a) {
  static const std::pair<long, const char*> kReasons[] = {
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == a.status) return fmt::format("{} {}", code, reason);
  }
  return a.reason.empty() ? std::to_string(a.status) : fmt::format("{} {}", a.status, a.reason);
}

class HttpEmbedding : public EmbeddingProvider, public std::enable_shared_from_this<HttpEmbedding> {
 public:
  HttpEmbedding(std::string key, std::string base, std::string model, asio::thread_pool& pool)
      : key_(std::move(key)), base_(std::move(base)), model_(std::move(model)), pool_(pool) {}
  size_t dimensions() const override { return kEmbeddingDimensions; }

  asio::awaitable<Result<std::vector<float>>> embed(std::string text) override {
    // The work keeps the provider alive: the pool is shared and may run it after its caller is gone.
    return run_blocking(
        pool_, [self = shared_from_this(), text = std::move(text)] { return self->embed_now(text); });
  }

 protected:
  virtual Result<std::vector<float>> embed_now(const std::string& text) const = 0;

  std::string key_;
  std::string base_;
  std::string model_;

 private:
  asio::thread_pool& pool_;
};

class ApiEmbedding final : public HttpEmbedding {
 public:
  using HttpEmbedding::HttpEmbedding;

 private:
  Result<std::vector<float>> embed_now(const std::string& text) const override {
    std::string url = trim_slashes(base_) + "/embeddings";
    Json body = Json::object();
    body["model"] = model_;
    body["input"] = text;
    body["encoding_format"] = "float";
    auto answer = post_json(url, {{"Authorization", "Bearer " + key_}},
                            body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!answer) return fail(std::move(answer.error()).context(fmt::format("embeddings request to {}", url)));
    if (answer->status < 200 || answer->status > 299) {
      return fail("embeddings API error {}: {}", status_text(*answer), answer->body);
    }
    auto parsed = json::from_json<OpenAiEmbedResponse>(answer->body);
    if (!parsed) return fail(std::move(parsed.error()).context("parse embeddings response"));
    if (parsed->data.empty()) return fail("embeddings response had no data");
    auto& v = parsed->data.front().embedding;
    if (v.size() != kEmbeddingDimensions) {
      return fail("unexpected embedding dimension {} (expected {})", v.size(), kEmbeddingDimensions);
    }
    return std::move(v);
  }
};

class GeminiEmbedding final : public HttpEmbedding {
 public:
  using HttpEmbedding::HttpEmbedding;

 private:
  Result<std::vector<float>> embed_now(const std::string& text) const override {
    std::string url = trim_slashes(base_) + "/models/" + model_ + ":embedContent";
    Json part = Json::object();
    part["text"] = text;
    Json content = Json::object();
    content["parts"] = Json::array({part});
    Json body = Json::object();
    body["model"] = "models/" + model_;
    body["content"] = content;
    body["outputDimensionality"] = kEmbeddingDimensions;
    auto answer =
        post_json(url, {{"x-goog-api-key", key_}}, body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!answer) return fail(std::move(answer.error()).context(fmt::format("gemini embeddings request to {}", url)));
    if (answer->status < 200 || answer->status > 299) {
      return fail("gemini embeddings API error {}: {}", status_text(*answer), answer->body);
    }
    auto parsed = json::from_json<GeminiEmbedResponse>(answer->body);
    if (!parsed) return fail(std::move(parsed.error()).context("parse gemini embed response"));
    auto& v = parsed->embedding.values;
    if (v.size() != kEmbeddingDimensions) {
      return fail("unexpected gemini embedding dimension {} (expected {})", v.size(), kEmbeddingDimensions);
    }
    float sum = 0;  // 32-bit, in index order, as the vector is defined
    for (float x : v) sum += x * x;
    float norm = std::sqrt(sum);
    if (norm > 1.1920929e-7f) {
      for (float& x : v) x /= norm;
    }
    return std::move(v);
  }
};

bool usable(const std::string& key) { return !key.empty() && key != "dummy"; }

}  // namespace

EmbeddingProvider::~EmbeddingProvider() = default;

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::shared_ptr<EmbeddingProvider> make_api_embedding(std::string api_key,
                                                      std::optional<std::string> base_url,
                                                      asio::thread_pool& pool) {
  return std::make_shared<ApiEmbedding>(std::move(api_key), base_url.value_or(std::string(kOpenAiBaseUrl)),
                                        "text-embedding-3-small", pool);
}

std::shared_ptr<EmbeddingProvider> make_gemini_embedding(std::string api_key,
                                                         std::optional<std::string> base_url,
                                                         asio::thread_pool& pool) {
  return std::make_shared<GeminiEmbedding>(std::move(api_key), base_url.value_or(std::string(kGeminiBaseUrl)),
                                           "gemini-embedding-001", pool);
}

std::vector<EmbeddingCandidate> embedding_candidates(const EmbeddingCandidateInputs& in,
                                                     asio::thread_pool& pool) {
  std::vector<EmbeddingCandidate> out;
  auto base = ascii_lower(in.default_base_url);
  bool compatible = true;
  for (std::string_view marker : {"api.anthropic.com", "generativelanguage.googleapis.com", ":11434", "ollama"}) {
    if (base.find(marker) != std::string::npos) compatible = false;
  }
  if (compatible) {
    auto key = in.resolve_key(in.default_key_env);
    if (usable(key)) out.push_back({"default LLM base", make_api_embedding(key, in.default_base_url, pool)});
  }
  if (in.openai_entry && !(compatible && ascii_lower(in.openai_entry->base_url) == base)) {
    auto key = in.resolve_key(in.openai_entry->key_env);
    if (usable(key)) {
      out.push_back({"openai provider entry", make_api_embedding(key, in.openai_entry->base_url, pool)});
    }
  }
  auto gemini_key = in.resolve_key("GEMINI_API_KEY");
  if (usable(gemini_key)) {
    out.push_back({"gemini embedContent", make_gemini_embedding(gemini_key, in.gemini_base_url, pool)});
  }
  return out;
}

}  // namespace qv::memory
