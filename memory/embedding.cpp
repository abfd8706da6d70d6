/*
 * Turns text into embedding vectors over HTTP and lists the providers a configuration makes
 * possible. A caller takes candidates in order and awaits `embed`, which moves the work to a
 * blocking pool; there the provider builds its JSON request, posts it through `post_json`, parses
 * the answer into the record types below and checks the vector's length. Both providers share that
 * path and differ in URL, key header, JSON shape and, for Gemini, a final scaling to unit length.
 * Failures come back as a `Result` with the step named in the error.
 */
#include "memory/embedding.hpp"

#include <algorithm>
#include <cmath>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_wait.hpp"
#include "common/json/record.hpp"
#include "common/key_transport.hpp"
#include "common/run_blocking.hpp"
#include "common/text.hpp"

namespace qv::memory {

// One item of an answer shaped {"data":[{"embedding":[0.1,0.2]}]}; only the members read here are
// declared.
struct OpenAiEmbedData {
  std::vector<float> embedding;
};
struct OpenAiEmbedResponse {
  std::vector<OpenAiEmbedData> data;
};
struct GeminiEmbedValues {
  std::vector<float> values;
};
// Answer shaped {"embedding":{"values":[0.1,0.2]}}: one object, not a list as in the other API.
struct GeminiEmbedResponse {
  GeminiEmbedValues embedding;
};

}  // namespace qv::memory

// The specializations stand outside `qv::memory` because a template of `qv::json` can only be
// specialized in a namespace that encloses it. They must also come before the `from_json` calls
// that use them.
template <>
struct qv::json::RecordFields<qv::memory::OpenAiEmbedData> {
  static constexpr std::string_view name = "OpenAiEmbedData";
  static constexpr auto fields =
      std::make_tuple(required("embedding", &qv::memory::OpenAiEmbedData::embedding));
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
  static constexpr auto fields =
      std::make_tuple(required("embedding", &qv::memory::GeminiEmbedResponse::embedding));
};

namespace qv::memory {
namespace {

namespace asio = boost::asio;

// `headers` carry the provider's key: they go only where a key may travel (common/key_transport.hpp).
// Runs on a blocking pool: the one outgoing client's transfer, waited for here.
Result<HttpResponse> post_json(const std::string& url,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const std::string& body) {
  // Checked before the request is built, so a refused URL means nothing is sent at all.
  if (!headers.empty()) {
    if (auto allowed = key_may_travel_to(url); !allowed) return fail(std::move(allowed.error()));
  }
  // A line break inside a key could otherwise end the header and start another. The error gives
  // the header's name and not its value, which is the key.
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value)) return fail("invalid value for header {}", name);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.headers.insert(request.headers.end(), headers.begin(), headers.end());
  request.body = body;
  // The bound covers the whole transfer, so a stalled server holds this pool thread for about 30
  // seconds at most.
  HttpLimits limits;
  limits.total_timeout = std::chrono::seconds(30);
  return send_and_wait(std::move(request), std::move(limits));
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Must be owned by a `shared_ptr`, as the factories below ensure, since `embed` calls
// `shared_from_this`, which throws otherwise. The pool is only referenced and has to outlive the
// provider.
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
  // Called on a pool thread and may block. Several calls can run at once on one provider, so an
  // implementation must not change members without locking.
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
    // With `replace`, bytes of the text that are not valid UTF-8 are sent as U+FFFD; the default
    // handler would throw instead.
    auto answer = post_json(url, {{"Authorization", "Bearer " + key_}},
                            body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!answer) return fail(std::move(answer.error()).context(fmt::format("embeddings request to {}", url)));
    if (answer->status < 200 || answer->status > 299) {
      return fail("embeddings API error {}: {}", http_status_text(answer->status), answer->body);
    }
    auto parsed = json::from_json<OpenAiEmbedResponse>(answer->body);
    if (!parsed) return fail(std::move(parsed.error()).context("parse embeddings response"));
    // Must precede `front()`, which is undefined on an empty vector. One input is sent, so only
    // the first item is read.
    if (parsed->data.empty()) return fail("embeddings response had no data");
    auto& v = parsed->data.front().embedding;
    // A vector of another length is an error and is never cut or padded, so callers can rely on
    // `dimensions()`.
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
    // Asks the server for the length that the check below insists on.
    body["outputDimensionality"] = kEmbeddingDimensions;
    auto answer =
        post_json(url, {{"x-goog-api-key", key_}}, body.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!answer)
      return fail(std::move(answer.error()).context(fmt::format("gemini embeddings request to {}", url)));
    if (answer->status < 200 || answer->status > 299) {
      return fail("gemini embeddings API error {}: {}", http_status_text(answer->status), answer->body);
    }
    auto parsed = json::from_json<GeminiEmbedResponse>(answer->body);
    if (!parsed) return fail(std::move(parsed.error()).context("parse gemini embed response"));
    auto& v = parsed->embedding.values;
    if (v.size() != kEmbeddingDimensions) {
      return fail("unexpected gemini embedding dimension {} (expected {})", v.size(), kEmbeddingDimensions);
    }
    // Scales to length 1: (3, 4) gives sum 25, norm 5 and the result (0.6, 0.8). A norm at or
    // below the threshold, such as that of an all-zero vector, skips the division, and the values
    // are returned as received.
    float sum = 0;  // 32-bit, in index order, as the vector is defined
    for (float x : v) sum += x * x;
    float norm = std::sqrt(sum);
    if (norm > 1.1920929e-7f) {
      for (float& x : v) x /= norm;
    }
    return std::move(v);
  }
};

// A key that is empty or exactly "dummy" counts as not configured, so no candidate is made from
// it.
bool usable(const std::string& key) {
  return !key.empty() && key != "dummy";
}

}  // namespace

EmbeddingProvider::~EmbeddingProvider() = default;

// Refuses control characters except tab. The `unsigned char` parameter matters: where `char` is
// signed, bytes from 0x80 up would be negative, fall below 0x20 and be refused.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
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

// Answers zero to three candidates in a fixed order: the default base, the OpenAI entry, then
// Gemini. Nothing is sent here, so a listed candidate has a plausible key but has not been tried.
std::vector<EmbeddingCandidate> embedding_candidates(const EmbeddingCandidateInputs& in,
                                                     asio::thread_pool& pool) {
  std::vector<EmbeddingCandidate> out;
  auto base = ascii_lower(in.default_base_url);
  bool compatible = true;
  for (std::string_view marker :
       {"api.anthropic.com", "generativelanguage.googleapis.com", ":11434", "ollama"}) {
    if (base.find(marker) != std::string::npos) compatible = false;
  }
  if (compatible) {
    auto key = in.resolve_key(in.default_key_env);
    if (usable(key)) out.push_back({"default LLM base", make_api_embedding(key, in.default_base_url, pool)});
  }
  // Skips the entry when it names the same endpoint as a compatible default base, ignoring case,
  // so one endpoint is not listed twice. With an incompatible default the entry is always
  // considered.
  if (in.openai_entry && !(compatible && ascii_lower(in.openai_entry->base_url) == base)) {
    auto key = in.resolve_key(in.openai_entry->key_env);
    if (usable(key)) {
      out.push_back({"openai provider entry", make_api_embedding(key, in.openai_entry->base_url, pool)});
    }
  }
  // Independent of the two choices above: this key alone decides whether Gemini is listed, even
  // when the default base is a Gemini one.
  auto gemini_key = in.resolve_key("GEMINI_API_KEY");
  if (usable(gemini_key)) {
    out.push_back({"gemini embedContent", make_gemini_embedding(gemini_key, in.gemini_base_url, pool)});
  }
  return out;
}

}  // namespace qv::memory
