// Director lessons: recall by director, and their embeddings in the background.
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/lesson_embeddings.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;
namespace asio = boost::asio;

// Covers how lessons are stored and recalled, and how their vectors are added later by a job after
// each write, by a backfill pass and by a repeating sweep. Vectors here are 1536 long with a
// single 1 at a chosen position, so two different positions are perpendicular and closeness is
// easy to predict; a tilt adds a little along position 0. A fake provider turns a text into such a
// vector by its length and can refuse chosen texts. Writing never waits for the vector: a lesson
// starts without one and counts as missing until something fills it in.
std::vector<float> axis(size_t i, float tilt = 0) {
  std::vector<float> v(1536, 0.0f);
  v[i] = 1.0f;
  v[0] += tilt;
  return v;
}

// The size it reports is only a claim: embed produces 1536 values whatever was passed to the
// constructor. That lets a test offer an unfit provider and see from the count that it was never
// asked.
class FakeProvider : public memory::EmbeddingProvider {
 public:
  explicit FakeProvider(size_t dims = 1536) : dims_(dims) {}
  asio::awaitable<Result<std::vector<float>>> embed(std::string text) override {
    // Counted before the refusal, so refused texts count as calls too.
    ++calls;
    if (failing.contains(text)) co_return fail("refused");
    // The length picks the position: "rule" has 4 characters and becomes axis(4).
    co_return axis(text.size() % 1536);
  }
  size_t dimensions() const override { return dims_; }
  // Read by embed without a lock, so change it only while no embedding is running.
  std::set<std::string> failing;
  std::atomic<int> calls{0};

 private:
  size_t dims_;
};

// Leaves the embedding unset, which makes the lesson show up among the missing ones once it is
// stored.
DirectorLesson lesson(std::string id, std::string director, std::string text, std::string created_at) {
  DirectorLesson l;
  l.id = std::move(id);
  l.director_id = std::move(director);
  l.scope = "global";
  l.lesson = std::move(text);
  l.source = "user";
  l.created_at = std::move(created_at);
  return l;
}

// record_lesson wants an executor for its background work, and a coroutine can hand over the one
// it is running on. The embedding then runs on the context that run_coro drives, and the tests
// look for its effect once run_coro has returned.
asio::awaitable<Result<DirectorLesson>> record_here(std::shared_ptr<DirectorLessonsStore> store,
                                                    lessons::ProviderPtr provider, DirectorLesson l) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await lessons::record_lesson(ex, std::move(store), std::move(provider), std::move(l));
}

// Gives run_coro a value to return, as the pass itself has none to offer. Taking the shared
// pointers by value keeps the store and the provider alive in this coroutine until the pass has
// finished.
asio::awaitable<int> pass(std::shared_ptr<DirectorLessonsStore> store,
                          std::shared_ptr<FakeProvider> provider) {
  co_await lessons::run_embedding_backfill_pass(*store, *provider);
  co_return 0;
}

struct LessonsTest : ::testing::TestWithParam<std::string> {
  // Declared first and so destroyed last, after the database that may keep its files there.
  qv::test::TempDir dir;
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir.path(), &why);
    if (!url) GTEST_SKIP() << why;
    auto opened = memory::open_database(*url, pools.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db = *opened;
    store = std::make_shared<DirectorLessonsStore>(db);
    ASSERT_TRUE(run_coro(store->init_schema()));
  }
  BlockingPools pools;
  std::shared_ptr<Database> db;
  std::shared_ptr<DirectorLessonsStore> store;
};

TEST_P(LessonsTest, RecallRanksTheDirectorsOwnLessonsFirst) {
  // Director B has many lessons close to the query; A has one far away and one unembedded.
  for (int i = 0; i < 40; ++i) {
    auto l =
        lesson("b" + std::to_string(i), "B", "b", "2025-01-01T00:00:" + std::to_string(10 + i) + "+00:00");
    // The tilt grows with i, so b0 matches the query axis(1) exactly and each later lesson lies a
    // little further off, up to 0.39 for b39. Starting the seconds at 10 keeps them two digits, 10
    // to 49.
    l.embedding = axis(1, 0.01f * i);
    ASSERT_TRUE(run_coro(store->append_lesson(l)));
  }
  auto far = lesson("a1", "A", "far", "2025-01-01T00:00:00+00:00");
  // Perpendicular to the query, so all 40 of B's lessons are closer than this one.
  far.embedding = axis(900);
  ASSERT_TRUE(run_coro(store->append_lesson(far)));
  ASSERT_TRUE(run_coro(store->append_lesson(lesson("a2", "A", "plain", "2025-01-02T00:00:00+00:00"))));
  // Taking the 5 nearest lessons first and filtering by director afterwards would leave A with
  // nothing. The one without a vector is still recalled, but after the embedded one, although it
  // is newer.
  auto recalled = run_coro(store->recall_lessons("A", "default", 5, axis(1)));
  ASSERT_TRUE(recalled);
  ASSERT_EQ(recalled->size(), 2u);
  EXPECT_EQ(recalled->at(0).id, "a1");
  EXPECT_EQ(recalled->at(1).id, "a2");
  // With no query vector the order is by date alone, and a2 is a day younger than a1.
  auto by_recency = run_coro(store->recall_lessons("A", "default", 1, std::nullopt));
  ASSERT_EQ(by_recency->size(), 1u);
  EXPECT_EQ(by_recency->at(0).id, "a2");
  auto b = run_coro(store->recall_lessons("B", "default", 3, axis(1)));
  ASSERT_EQ(b->size(), 3u);
  // b0 is the oldest of B's lessons, so it can lead only by closeness, not by date.
  EXPECT_EQ(b->at(0).id, "b0");
}

TEST_P(LessonsTest, WithoutAFitProviderNothingIsEmbedded) {
  // 768 does not match the 1536 that the stored vectors have, so this provider has to be treated
  // like no provider at all.
  auto small = std::make_shared<FakeProvider>(768);
  auto written = run_coro(record_here(store, small, lesson("l1", "A", "rule", "2025-01-01T00:00:00+00:00")));
  ASSERT_TRUE(written);
  written = run_coro(record_here(store, nullptr, lesson("l2", "A", "rule", "2025-01-01T00:00:01+00:00")));
  ASSERT_TRUE(written);
  EXPECT_EQ(run_coro(lessons::embed_query(small, "q")), std::nullopt);
  EXPECT_EQ(run_coro(lessons::embed_query(nullptr, "q")), std::nullopt);
  EXPECT_EQ(small->calls, 0);
  // Both lessons were still written; they merely lack a vector and remain for a later pass.
  EXPECT_EQ(run_coro(store->list_missing_embeddings())->size(), 2u);
}

TEST_P(LessonsTest, TheJobWritesBackOnlyTheVector) {
  auto provider = std::make_shared<FakeProvider>();
  auto written =
      run_coro(record_here(store, provider, lesson("l1", "A", "rule", "2025-01-01T00:00:00+00:00")));
  ASSERT_TRUE(written);
  // The returned lesson is the one that was written, before the job added its vector, so callers
  // must not expect an embedding on it.
  EXPECT_FALSE(written->embedding);
  EXPECT_TRUE(run_coro(store->list_missing_embeddings())->empty());
  auto stored = run_coro(store->recall_lessons("A", "default", 1, std::nullopt))->at(0);
  EXPECT_EQ(stored.embedding, axis(4));
  EXPECT_EQ(stored.lesson, "rule");
  // A write-back for a lesson deleted meanwhile does not bring it back.
  ASSERT_TRUE(run_coro(db->execute("DELETE FROM director_lessons")));
  // Succeeds without a matching row, because it only updates and never inserts.
  ASSERT_TRUE(run_coro(store->set_embedding("l1", axis(3))));
  EXPECT_TRUE(run_coro(store->recall_lessons("A", "default", 5, std::nullopt))->empty());
  // A first write that fails returns its error and asks for no embedding.
  ASSERT_TRUE(run_coro(db->execute("DROP TABLE director_lessons")));
  int before = provider->calls;
  auto failed = run_coro(record_here(store, provider, lesson("l2", "A", "rule", "x")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("append lesson l2: ", 0), 0u);
  EXPECT_EQ(provider->calls, before);
}

TEST_P(LessonsTest, APassEmbedsWhatItCanAndRetriesTheRestNextTime) {
  auto provider = std::make_shared<FakeProvider>();
  ASSERT_TRUE(run_coro(store->append_lesson(lesson("l1", "A", "one", "2025-01-01T00:00:01+00:00"))));
  ASSERT_TRUE(run_coro(store->append_lesson(lesson("l2", "A", "two!", "2025-01-01T00:00:02+00:00"))));
  ASSERT_TRUE(run_coro(store->append_lesson(lesson("l3", "A", "three", "2025-01-01T00:00:03+00:00"))));
  // One refusal must not end the pass: l1 and l3 still get their vectors, and l2 simply stays on
  // the missing list, which is all the retry relies on.
  provider->failing = {"two!"};
  run_coro(pass(store, provider));
  auto missing = run_coro(store->list_missing_embeddings());
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ(missing->at(0).id, "l2");
  provider->failing.clear();
  run_coro(pass(store, provider));
  EXPECT_TRUE(run_coro(store->list_missing_embeddings())->empty());
  int calls = provider->calls;
  run_coro(pass(store, provider));  // nothing listed: nothing asked
  EXPECT_EQ(provider->calls, calls);
}

TEST_P(LessonsTest, TheSweepStartsOnlyWithAFitProvider) {
  // With no sweep started, run returns at once. A sweep left running would keep it here, since its
  // timer counts as work.
  asio::io_context io;
  auto small = std::make_shared<FakeProvider>(768);
  EXPECT_EQ(lessons::spawn_embedding_backfill_sweep(io.get_executor(), store, nullptr), nullptr);
  EXPECT_EQ(lessons::spawn_embedding_backfill_sweep(io.get_executor(), store, small), nullptr);
  EXPECT_EQ(
      lessons::spawn_embedding_backfill_sweep(io.get_executor(), nullptr, std::make_shared<FakeProvider>()),
      nullptr);
  // Nothing was left waiting on the context: it has no work at all.
  io.run();
  EXPECT_EQ(small->calls, 0);
}

TEST_P(LessonsTest, TheSweepEmbedsWhatIsMissingUntilStopped) {
  ASSERT_TRUE(run_coro(store->append_lesson(lesson("l1", "A", "one", "2025-01-01T00:00:01+00:00"))));
  ASSERT_TRUE(run_coro(store->append_lesson(lesson("l2", "A", "two!", "2025-01-01T00:00:02+00:00"))));
  auto provider = std::make_shared<FakeProvider>();
  asio::io_context io;
  auto sweep = lessons::spawn_embedding_backfill_sweep(io.get_executor(), store, provider,
                                                       std::chrono::milliseconds(1));
  ASSERT_NE(sweep, nullptr);
  // Nothing else runs this context, so the sweep advances only during run_for, in slices of 5 ms
  // between looks at the table. The deadline keeps a sweep that never finishes from hanging the
  // test.
  const auto give_up = std::chrono::steady_clock::now() + qv::test::patience();
  while (!run_coro(store->list_missing_embeddings())->empty() && std::chrono::steady_clock::now() < give_up) {
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(run_coro(store->list_missing_embeddings())->empty());
  // Stopped, the sweep ends and leaves the context without work; before, its timer kept it busy.
  // Returns as soon as nothing is left.
  sweep->stop();
  // The context counts as stopped only if it ran out of work; had run_for merely used up its time,
  // the check below would fail.
  io.run_for(qv::test::patience());
  EXPECT_TRUE(io.stopped());
  sweep->stop();  // a second stop, after the sweep ended, does nothing
}

INSTANTIATE_TEST_SUITE_P(Engines, LessonsTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
