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
boost::asio::awaitable<void> run_embedding_backfill_pass(DirectorLessonsStore& store, memory::EmbeddingProvider& provider);

// With a fit provider, starts on `executor` a task that forever waits `period` and runs a pass;
// otherwise does nothing.
void spawn_embedding_backfill_sweep(boost::asio::any_io_executor executor, std::shared_ptr<DirectorLessonsStore> store,
                                    ProviderPtr provider, std::chrono::seconds period = std::chrono::seconds(600));

}  // namespace qv::gateway::lessons
