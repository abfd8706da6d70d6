#pragma once
// Embeddings for director lessons: a new lesson is embedded in the background right after it is
// stored, a sweep embeds every 600 s the lessons still without one, and recall queries are embedded
// on demand. Only a provider of 1536 dimensions is ever asked; without one, recall uses recency.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "gateway/src/store/director_lessons_store.hpp"
#include "memory/embedding.hpp"

namespace qv::gateway::lessons {

using ProviderPtr = std::shared_ptr<memory::EmbeddingProvider>;

// Present and yielding 1536-component vectors.
bool provider_fit(const ProviderPtr& provider);

// Stores the lesson (its error is returned and nothing else happens), then, with a fit provider,
// starts its embedding job on `executor` and returns the lesson as written without waiting. The
// job writes back only the vector of the stored lesson; failures are logged.
boost::asio::awaitable<Result<DirectorLesson>> record_lesson(boost::asio::any_io_executor executor,
                                                             std::shared_ptr<DirectorLessonsStore> store,
                                                             ProviderPtr provider, DirectorLesson lesson);

// The text's vector; none without a fit provider (silently) or when embedding fails (with a warning).
boost::asio::awaitable<std::optional<std::vector<float>>> embed_query(ProviderPtr provider, std::string text);

// One sweep pass: embeds every lesson listed without a vector, one at a time, logging failures.
boost::asio::awaitable<void> run_embedding_backfill_pass(DirectorLessonsStore& store,
                                                         memory::EmbeddingProvider& provider);

// The running sweep, as its starter holds it to end it at shutdown.
class EmbeddingSweep {
 public:
  struct State;
  explicit EmbeddingSweep(std::weak_ptr<State> state) : state_(std::move(state)) {}

  // Ends the sweep at its next suspension point (a pass under way is abandoned there). Safe from any
  // thread, and after the sweep or its executor's context is gone.
  void stop();

 private:
  // Reaches the sweep's state only while the sweep runs, so the handle may outlive its context.
  std::weak_ptr<State> state_;
};

// With a store and a fit provider, starts on a strand of `executor` a task that waits `period`, runs a
// pass, and waits again, so each pass starts `period` after the previous one ended; returns its
// handle. Otherwise starts nothing, logs nothing and returns null.
std::shared_ptr<EmbeddingSweep> spawn_embedding_backfill_sweep(
    boost::asio::any_io_executor executor, std::shared_ptr<DirectorLessonsStore> store, ProviderPtr provider,
    std::chrono::milliseconds period = std::chrono::seconds(600));

}  // namespace qv::gateway::lessons
