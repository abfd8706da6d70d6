#include "gateway/src/store/lesson_embeddings.hpp"

#include <spdlog/logger.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::gateway::lessons {
namespace {

namespace asio = boost::asio;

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
                            std::chrono::seconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    co_await run_embedding_backfill_pass(*store, *provider);
  }
}

}  // namespace

bool provider_fit(const ProviderPtr& provider) {
  return provider && provider->dimensions() == memory::kEmbeddingDimensions;
}

asio::awaitable<Result<DirectorLesson>> record_lesson(asio::any_io_executor executor,
                                                      std::shared_ptr<DirectorLessonsStore> store,
                                                      ProviderPtr provider, DirectorLesson lesson) {
  auto written = co_await store->append_lesson(lesson);
  if (!written) co_return tl::unexpected(std::move(written.error()));
  if (provider_fit(provider)) {
    auto job = embedding_job(store, provider, lesson);
    asio::co_spawn(executor, std::move(job), asio::detached);
  }
  co_return lesson;
}

asio::awaitable<std::optional<std::vector<float>>> embed_query(ProviderPtr provider, std::string text) {
  if (!provider_fit(provider)) co_return std::nullopt;
  auto vector = co_await provider->embed(std::move(text));
  if (!vector) {
    store_log()->warn("lesson query embedding failed; using recency recall error={}", vector.error().joined());
    co_return std::nullopt;
  }
  co_return std::move(*vector);
}

asio::awaitable<void> run_embedding_backfill_pass(DirectorLessonsStore& store, memory::EmbeddingProvider& provider) {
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
      store_log()->warn("lesson embedding sweep failed; will retry next pass lesson_id={} error={}", lesson.id,
                        vector.error().joined());
      continue;
    }
    auto written = co_await store.set_embedding(lesson.id, std::move(*vector));
    if (!written) {
      store_log()->warn("lesson embedding sweep write failed lesson_id={} error={}", lesson.id,
                        written.error().joined());
    }
  }
}

void spawn_embedding_backfill_sweep(asio::any_io_executor executor, std::shared_ptr<DirectorLessonsStore> store,
                                    ProviderPtr provider, std::chrono::seconds period) {
  if (!provider_fit(provider)) return;
  asio::co_spawn(executor, sweep(std::move(store), std::move(provider), period), asio::detached);
}

}  // namespace qv::gateway::lessons
