#pragma once
// The start-up choice of the process's one embedding provider (semantic recall, lesson embeddings):
// the candidates the configuration and the resolved keys give are probed in order, one embed of
// "startup probe" each, within 10 seconds each, and the first that answers with a vector is kept.
// When none does, semantic recall is off for this process and the operator is alerted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory/embedding.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway {

namespace config {
struct AppConfig;
}  // namespace config

inline constexpr std::string_view kEmbeddingProbeText = "startup probe";
inline constexpr std::chrono::seconds kEmbeddingProbeLimit{10};
inline constexpr std::string_view kEmbeddingAlertComponent = "embedding provider startup probe";
inline constexpr std::string_view kEmbeddingAlertMessage =
    "no candidate passed probe; semantic recall disabled for this process";

// Embeds the probe text with each candidate in turn, each within `limit`, and answers the first
// candidate that yields a vector (the rest are not asked). A failure logs "embedding candidate failed
// probe; trying next" (candidate, error), a time-out "embedding candidate probe timed out; trying
// next" (candidate); the timed-out call is left to end on its own. Null when none answered.
boost::asio::awaitable<std::optional<memory::EmbeddingCandidate>> probe_embedding_candidates(
    std::vector<memory::EmbeddingCandidate> candidates,
    std::chrono::milliseconds limit = kEmbeddingProbeLimit);

struct EmbeddingProbeInputs {
  const config::AppConfig* config = nullptr;  // never null
  // The key a key variable names, for the global scope ("" when none, "dummy" for keyless providers).
  std::function<std::string(const std::string& key_env)> resolve_key;
  boost::asio::thread_pool* net = nullptr;  // the providers' calls run here; outlives them
  std::shared_ptr<HttpClient> alerts;       // sends the failure alert (ALERT_WEBHOOK_URL)
  std::chrono::milliseconds limit = kEmbeddingProbeLimit;
};

// Nothing (and no log line) while `memory.vector_search` is off. Otherwise the candidates of the
// default model base, the "openai" provider entry and GEMINI_API_KEY (memory/embedding.hpp) are
// probed; the one kept is logged as "Embedding provider enabled (semantic recall)" (provider = its
// label). Without one: the warning "vector_search enabled but no embeddings-capable provider passed
// the startup probe (default base: <llm.base_url>); semantic recall disabled", and an alert is sent
// in the background (not waited for) when ALERT_WEBHOOK_URL is set.
boost::asio::awaitable<std::shared_ptr<memory::EmbeddingProvider>> choose_embedding_provider(
    EmbeddingProbeInputs in);

}  // namespace qv::gateway
