/*
 * Picks the embedding provider by asking the candidates one after another for a real embedding.
 * The choice builds the candidate list from the configuration and hands it to the probe, which
 * moves the work onto a strand. There each call runs as a detached coroutine while the loop sleeps
 * on a timer, and the two meet in a shared record: the call stores its answer and cancels the
 * timer to wake the loop early.
 */
#include "gateway/src/startup/embedding_probe.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/ops/alerts.hpp"
#include "gateway/src/startup/startup_log.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// One probe call and the timer its waiter sleeps on; the call outlives the wait when it is slow.
struct ProbeCall {
  explicit ProbeCall(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  // Empty until the call has ended; then it holds either the vector or the provider's error.
  std::optional<Result<std::vector<float>>> answer;
};

// Both pointers are taken by value: after a time-out the loop moves on, and this coroutine alone
// may keep the provider and the record alive.
asio::awaitable<void> embed_probe_text(std::shared_ptr<memory::EmbeddingProvider> provider,
                                       std::shared_ptr<ProbeCall> call) {
  std::string text(kEmbeddingProbeText);
  auto answer = co_await provider->embed(std::move(text));
  // Stored before the cancel, since the woken waiter judges the call by whether an answer is
  // there.
  call->answer.emplace(std::move(answer));
  call->timer.cancel();
}

// Runs on a strand: the probe call and its waiter share the timer and the answer.
asio::awaitable<std::optional<memory::EmbeddingCandidate>> probe_in_order(
    std::vector<memory::EmbeddingCandidate> candidates, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // The limits add up: three silent candidates at 10 seconds each hold the caller for about 30
  // seconds.
  for (auto& candidate : candidates) {
    // A new record for each candidate, so a late answer from a timed-out call can neither pass for
    // the next one's nor cancel its timer.
    auto call = std::make_shared<ProbeCall>(executor);
    call->timer.expires_after(limit);
    asio::co_spawn(executor, embed_probe_text(candidate.provider, call), asio::detached);
    // A provider that answers without suspending has done so already (the spawn ran it inline on
    // this strand), before any wait could be cancelled.
    if (!call->answer) co_await call->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The wait's error code is not looked at: expired or cancelled, an answer that is present
    // counts.
    if (!call->answer) {
      startup_log()->warn("embedding candidate probe timed out; trying next candidate={}", candidate.label);
      continue;
    }
    if (!*call->answer) {
      startup_log()->warn("embedding candidate failed probe; trying next candidate={} error={}",
                          candidate.label, call->answer->error().joined());
      continue;
    }
    co_return std::move(candidate);
  }
  co_return std::nullopt;
}

asio::awaitable<void> send_probe_alert(std::shared_ptr<HttpClient> http,
                                       std::optional<alerts::AlertConfig> settings) {
  co_await alerts::notify_failure(*http, settings, kEmbeddingAlertComponent,
                                  std::string(kEmbeddingAlertMessage));
}

}  // namespace

asio::awaitable<std::optional<memory::EmbeddingCandidate>> probe_embedding_candidates(
    std::vector<memory::EmbeddingCandidate> candidates, std::chrono::milliseconds limit) {
  // On an executor with several threads the strand keeps the call's cancel and the loop's use of
  // the same timer from running at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Named before the co_await: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto probing = asio::co_spawn(strand, probe_in_order(std::move(candidates), limit), asio::use_awaitable);
  co_return co_await std::move(probing);
}

asio::awaitable<std::shared_ptr<memory::EmbeddingProvider>> choose_embedding_provider(
    EmbeddingProbeInputs in) {
  const config::AppConfig& config = *in.config;
  // Leaves before the key resolver and the thread pool are used, so neither is needed while vector
  // search is off.
  if (!config.vector_search) co_return nullptr;

  memory::EmbeddingCandidateInputs inputs;
  inputs.default_base_url = config.llm_base_url;
  inputs.default_key_env = config.llm_api_key_env;
  if (auto it = config.llm_providers.find("openai"); it != config.llm_providers.end()) {
    inputs.openai_entry =
        memory::EmbeddingCandidateInputs::Entry{it->second.base_url, it->second.api_key_env};
  }
  inputs.resolve_key = in.resolve_key;
  auto candidates = memory::embedding_candidates(inputs, *in.net);
  auto chosen = co_await probe_embedding_candidates(std::move(candidates), in.limit);
  if (chosen) {
    startup_log()->info("Embedding provider enabled (semantic recall) provider={}", chosen->label);
    co_return chosen->provider;
  }
  startup_log()->warn(
      "vector_search enabled but no embeddings-capable provider passed the startup probe (default base: {}); "
      "semantic recall disabled",
      config.llm_base_url);
  if (in.alerts) {
    const auto executor = co_await asio::this_coro::executor;
    // Detached, so a slow webhook does not hold up the start; the coroutine owns its client
    // pointer and settings, as it can outlive this one.
    asio::co_spawn(executor, send_probe_alert(in.alerts, alerts::AlertConfig::from_env()), asio::detached);
  }
  co_return nullptr;
}

}  // namespace qv::gateway
