/*
 * Turns lesson text into vectors on three paths: a detached job after a lesson is written, a
 * direct call for a query, and a periodic pass over lessons listed as missing an embedding.
 * Embedding is best effort: its failures are logged and never fail the lesson's write or the
 * query, which falls back to recency recall. The sweep runs on its own strand until `stop` cancels
 * it through the state both share.
 */
#include "gateway/src/store/lesson_embeddings.hpp"

#include <spdlog/logger.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/work_scope.hpp"

namespace qv::gateway::lessons {

namespace asio = boost::asio;

struct EmbeddingSweep::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand, where the sweep runs: the signal is not thread-safe.
  asio::cancellation_signal cancel;
};

namespace {

// Takes everything by value, because the job runs detached and may outlive the call that started
// it.
asio::awaitable<void> embedding_job(std::shared_ptr<DirectorLessonsStore> store, ProviderPtr provider,
                                    DirectorLesson lesson) {
  auto vector = co_await provider->embed(lesson.lesson);
  if (!vector) {
    store_log()->warn("lesson embedding failed; recency recall only lesson_id={} error={}", lesson.id,
                      vector.error().joined());
    co_return;
  }
  auto written = co_await store->set_embedding(lesson.id, std::move(*vector));
  if (!written) {
    store_log()->warn("lesson embedding backfill write failed lesson_id={} error={}", lesson.id,
                      written.error().joined());
  }
}

asio::awaitable<void> sweep(std::shared_ptr<DirectorLessonsStore> store, ProviderPtr provider,
                            std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    // The wait comes first, so the first pass runs one period after the start, and each period
    // counts from the end of the previous pass: passes never overlap.
    timer.expires_after(period);
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) co_return;  // stopped
    co_await run_embedding_backfill_pass(*store, *provider);
  }
}

}  // namespace

// A null provider is unfit too, so callers need no null check of their own.
bool provider_fit(const ProviderPtr& provider) {
  return provider && provider->dimensions() == memory::kEmbeddingDimensions;
}

asio::awaitable<Result<DirectorLesson>> record_lesson(asio::any_io_executor executor,
                                                      std::shared_ptr<DirectorLessonsStore> store,
                                                      ProviderPtr provider, DirectorLesson lesson) {
  // The row is written before the job starts, as the job stores its vector by lesson id. The
  // caller gets the lesson without waiting for the embedding.
  auto written = co_await store->append_lesson(lesson);
  if (!written) co_return tl::unexpected(std::move(written.error()));
  if (provider_fit(provider)) {
    auto job = embedding_job(store, provider, lesson);
    asio::co_spawn(asio::make_strand(outside_work_scope(executor)), std::move(job), asio::detached);
  }
  co_return lesson;
}

asio::awaitable<std::optional<std::vector<float>>> embed_query(ProviderPtr provider, std::string text) {
  // An unfit provider and a failed embedding look the same to the caller: no vector.
  if (!provider_fit(provider)) co_return std::nullopt;
  auto vector = co_await provider->embed(std::move(text));
  if (!vector) {
    store_log()->warn("lesson query embedding failed; using recency recall error={}",
                      vector.error().joined());
    co_return std::nullopt;
  }
  co_return std::move(*vector);
}

// Holds only references, so the caller must keep the store and provider alive until the pass ends;
// `sweep` does so with its shared pointers.
asio::awaitable<void> run_embedding_backfill_pass(DirectorLessonsStore& store,
                                                  memory::EmbeddingProvider& provider) {
  auto listed = co_await store.list_missing_embeddings();
  if (!listed) {
    store_log()->warn("lesson embedding sweep listing failed error={}", listed.error().joined());
    co_return;
  }
  if (listed->empty()) co_return;
  store_log()->info("backfilling stale lesson embeddings count={}", listed->size());
  for (const auto& lesson : *listed) {
    auto vector = co_await provider.embed(lesson.lesson);
    if (!vector) {
      store_log()->warn("lesson embedding sweep failed; will retry next pass lesson_id={} error={}",
                        lesson.id, vector.error().joined());
      // One failure does not end the pass: with three lessons listed and the second failing, the
      // first and third are still embedded and written.
      continue;
    }
    auto written = co_await store.set_embedding(lesson.id, std::move(*vector));
    if (!written) {
      store_log()->warn("lesson embedding sweep write failed lesson_id={} error={}", lesson.id,
                        written.error().joined());
    }
  }
}

void EmbeddingSweep::stop() {
  // The lock fails once the task has ended and released the state, and stopping is then a no-op.
  auto state = state_.lock();
  if (!state) return;
  // Posting makes `stop` callable from other threads, and the captured state keeps the signal
  // alive until it is emitted. `stop` returns at once, possibly before the sweep has ended.
  asio::post(state->strand, [state] { state->cancel.emit(asio::cancellation_type::terminal); });
}

std::shared_ptr<EmbeddingSweep> spawn_embedding_backfill_sweep(asio::any_io_executor executor,
                                                               std::shared_ptr<DirectorLessonsStore> store,
                                                               ProviderPtr provider,
                                                               std::chrono::milliseconds period) {
  // The answer is null when there is no store or no fit provider, so callers must check the handle
  // before using it.
  if (!store || !provider_fit(provider)) return nullptr;
  auto state = std::make_shared<EmbeddingSweep::State>(executor);
  auto handle = std::make_shared<EmbeddingSweep>(state);
  // The task owns the store, the provider and the state (with the signal its slot belongs to).
  asio::co_spawn(
      state->strand,
      [state, store = std::move(store), provider = std::move(provider), period]() -> asio::awaitable<void> {
        co_await sweep(store, provider, period);
      },
      asio::bind_cancellation_slot(state->cancel.slot(), asio::detached));
  return handle;
}

}  // namespace qv::gateway::lessons
