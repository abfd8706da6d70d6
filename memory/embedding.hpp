#pragma once
// Embedding providers: text in, a vector of 1536 floats out, over a hosted embeddings API.
// `ApiEmbedding` speaks the OpenAI-compatible `/embeddings` endpoint, `GeminiEmbedding` the Gemini
// `embedContent` method. Both are immutable after construction and may embed concurrently; the
// HTTP call runs on the blocking pool the provider was made with.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::memory {

inline constexpr size_t kEmbeddingDimensions = 1536;
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta";

class EmbeddingProvider {
 public:
  virtual ~EmbeddingProvider();
  // The text's vector, or an error carrying the failed step and its cause.
  virtual boost::asio::awaitable<Result<std::vector<float>>> embed(std::string text) = 0;
  // The length of every vector this provider yields.
  virtual size_t dimensions() const = 0;
};

// POST {base}/embeddings with a bearer key; model "text-embedding-3-small"; the vector as received.
// Errors: "embeddings request to <url>" over the transport error (a key with a control character
// other than tab is refused before anything is sent), "embeddings API error <status reason>: <body>",
// "parse embeddings response", "embeddings response had no data",
// "unexpected embedding dimension <n> (expected 1536)".
std::shared_ptr<EmbeddingProvider> make_api_embedding(std::string api_key,
                                                      std::optional<std::string> base_url,
                                                      boost::asio::thread_pool& pool);

// POST {base}/models/gemini-embedding-001:embedContent with the key in `x-goog-api-key`, asking for
// 1536 dimensions; the vector is scaled to unit length. Errors as above with "gemini embeddings …",
// "parse gemini embed response" and "unexpected gemini embedding dimension <n> (expected 1536)".
std::shared_ptr<EmbeddingProvider> make_gemini_embedding(std::string api_key,
                                                         std::optional<std::string> base_url,
                                                         boost::asio::thread_pool& pool);

// ---- start-up candidates ----

struct EmbeddingCandidate {
  std::string label;  // "default LLM base", "openai provider entry", "gemini embedContent"
  std::shared_ptr<EmbeddingProvider> provider;
};

struct EmbeddingCandidateInputs {
  std::string default_base_url;  // the default model provider's base URL
  std::string default_key_env;   // and the name of its key
  struct Entry {
    std::string base_url;
    std::string key_env;
  };
  std::optional<Entry> openai_entry;  // the `openai` model provider entry, when configured
  // Resolves a key name to its value ("" when none, "dummy" for keyless providers).
  std::function<std::string(const std::string& key_env)> resolve_key;
  // Base URLs for the Gemini candidate; empty means the hosted default.
  std::optional<std::string> gemini_base_url;
};

// The candidates to probe, in probing order. A key counts when it is neither empty nor "dummy"; the
// default base counts as OpenAI-compatible unless it names the Anthropic or Gemini host, ":11434"
// or "ollama" (any case); the `openai` entry is skipped when the default base is compatible and
// equals the entry's base ignoring case.
// Each candidate's calls run on `pool`.
std::vector<EmbeddingCandidate> embedding_candidates(const EmbeddingCandidateInputs& in,
                                                     boost::asio::thread_pool& pool);

// True when `value` may be sent as an HTTP header value: no control character other than tab.
bool valid_header_value(std::string_view value);

}  // namespace qv::memory
