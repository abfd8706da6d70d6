// A store's write whose transaction the database refuses before its work runs (no connection to the
// server can be had, and the backend answers at once) is a failure: it used to read as a write with
// nothing to write, so an entity or a mission made during an outage was answered as saved and lost.

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;
using qv::test::run_coro;

// A real database whose transactions are refused, while `refusing`, before their work is run.
class Unreachable final : public memory::Database {
 public:
  explicit Unreachable(std::shared_ptr<memory::Database> inner) : inner_(std::move(inner)) {}
  std::string_view backend() const override { return inner_->backend(); }
  awaitable<Result<uint64_t>> execute(std::string sql, memory::DbParams params = {}) override {
    return inner_->execute(std::move(sql), std::move(params));
  }
  awaitable<Result<memory::DbRows>> query(std::string sql, memory::DbParams params = {}) override {
    return inner_->query(std::move(sql), std::move(params));
  }
  awaitable<Status> transaction(std::function<Status(memory::DbConnection&)> work) override {
    if (refusing) return refused();
    return inner_->transaction(std::move(work));
  }
  awaitable<Status> with_connection(std::function<Status(memory::DbConnection&)> work) override {
    return inner_->with_connection(std::move(work));
  }
  bool refusing = false;

 private:
  static awaitable<Status> refused() {
    co_return fail("the connection to the database was lost: Connection refused");
  }
  std::shared_ptr<memory::Database> inner_;
};

Entity entity(std::string id) {
  Entity e;
  e.id = std::move(id);
  e.name = "N";
  e.status = "active";
  return e;
}

Mission mission(std::string id) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = "e1";
  m.title = "M";
  return m;
}

TEST(StoreRowWrites, ATransactionRefusedBeforeItsWorkRanIsAFailureNotANothingToWrite) {
  qv::test::TempDir dir;
  BlockingPools pools;
  std::string why;
  auto url = qv::test::test_database_url(qv::test::kSqliteEngine, dir.path(), &why);
  ASSERT_TRUE(url) << why;
  auto opened = memory::open_database(*url, pools.io());
  ASSERT_TRUE(opened) << opened.error().joined();
  auto db = std::make_shared<Unreachable>(*opened);
  EntityStore entities(db);
  MissionStore missions(db);
  TaskStore tasks(db);
  ASSERT_TRUE(run_coro(entities.init_schema()));
  ASSERT_TRUE(run_coro(missions.init_schema()));
  ASSERT_TRUE(run_coro(tasks.init_schema()));

  db->refusing = true;
  const Entity e = entity("e1");
  std::function<std::optional<Entity>()> latest = [&e] { return std::optional<Entity>(e); };
  const Status entity_saved = run_coro(entities.upsert_latest(std::move(latest)));
  ASSERT_FALSE(entity_saved);
  EXPECT_NE(entity_saved.error().joined().find("Connection refused"), std::string::npos)
      << entity_saved.error().joined();
  EXPECT_FALSE(run_coro(missions.upsert(mission("m1"))));
  Task t;
  t.id = "t1";
  t.title = "T";
  std::function<std::optional<Task>(const RowRef&)> current = [&t](const RowRef&) {
    return std::optional<Task>(t);
  };
  EXPECT_FALSE(run_coro(tasks.write_rows({RowRef{"t1", 0}, RowRef{"t2", 1}}, std::move(current))));

  // Nothing to write is still no failure.
  db->refusing = false;
  std::function<std::optional<Entity>()> none = [] { return std::optional<Entity>(); };
  EXPECT_TRUE(run_coro(entities.upsert_latest(std::move(none))));
  EXPECT_TRUE(run_coro(missions.upsert(mission("m1"))));
}

// The ledger is one open-addressed table grown as rows are noted: every row noted is found again
// with its digest after any number of growths, and nothing that was not noted is.
TEST(RowLedger, FindsEveryRowItNotedAcrossGrowth) {
  RowLedger ledger;
  constexpr size_t kRows = 50'000;
  std::unordered_set<uint64_t> keys;
  for (size_t i = 0; i < kRows; ++i) {
    const std::string id = "task-" + std::to_string(i);
    ledger.note(id, i + 1, 0);
    keys.insert(RowLedger::key_of(id));
  }
  for (size_t i = 0; i < kRows; ++i) {
    const std::string id = "task-" + std::to_string(i);
    ASSERT_TRUE(ledger.holds(id, i + 1)) << id;
    ASSERT_FALSE(ledger.holds(id, i + 2)) << id;
  }
  EXPECT_FALSE(ledger.holds("task-" + std::to_string(kRows), 1));
  EXPECT_FALSE(ledger.knows_beyond(keys));
  keys.erase(RowLedger::key_of("task-17"));
  EXPECT_TRUE(ledger.knows_beyond(keys));
  // Room taken after the rows changes none of them.
  ledger.reserve(4 * kRows);
  EXPECT_TRUE(ledger.holds("task-17", 18));
}

// A table read back in batches is noted as it would be one row at a time, through the ledger's
// growth, over rows written before and rows repeated inside a batch.
TEST(RowLedger, RowsReadBackTogetherAreNotedAsOneByOne) {
  RowLedger one_by_one;
  RowLedger together;
  for (RowLedger* ledger : {&one_by_one, &together}) {
    ledger->note("task-3", 99, 4);  // written before the read: the read leaves it
    ledger->note("task-8", 98, 0);  // read back before
  }
  constexpr size_t kRows = 20'000;
  std::vector<std::string> ids;
  std::vector<uint64_t> digests;
  for (size_t i = 0; i < kRows; ++i) {
    ids.push_back("task-" + std::to_string(i % 7 == 6 ? i - 1 : i));  // some twice in a row
    digests.push_back(i + 1);
  }
  for (size_t i = 0; i < kRows; ++i) one_by_one.note(ids[i], digests[i], 0);
  for (size_t at = 0, size = 1; at < kRows; at += size, size = size * 3 + 1) {
    const size_t n = std::min(size, kRows - at);
    together.note_read_back(std::span(ids).subspan(at, n), std::span(digests).subspan(at, n));
  }
  EXPECT_EQ(together.generation(), one_by_one.generation());
  EXPECT_EQ(together.noted_since(together.generation()), one_by_one.noted_since(one_by_one.generation()));
  EXPECT_EQ(together.noted_since(0), std::nullopt);
  for (size_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(together.holds(ids[i], digests[i]), one_by_one.holds(ids[i], digests[i])) << ids[i];
  }
  EXPECT_TRUE(together.holds("task-3", 99));
  EXPECT_TRUE(together.holds("task-8", 98));
  EXPECT_TRUE(together.holds("task-5", 6)) << "the first of a repeated id is what is kept";
  together.note_read_back({}, {});
  EXPECT_EQ(together.generation(), one_by_one.generation());
}

// A note older than the one the row holds is left out, as is a row read back at start-up over one
// this process wrote; a removal is a note like the others. The generation moves only with what
// was taken.
TEST(RowLedger, KeepsTheNewestWriteOfARow) {
  struct Step {
    const char* what;
    bool remove;
    uint64_t digest, sequence;
    bool holds_after;  // whether the row then holds `digest`
    bool taken;
  };
  const Step steps[] = {
      {"read back at start-up", false, 10, 0, true, true},
      {"written", false, 11, 5, true, true},
      {"read back again over the write", false, 10, 0, false, false},
      {"an older write arriving late", false, 12, 3, false, false},
      {"removed", true, 0, 6, false, true},
      {"written again", false, 13, 7, true, true},
  };
  RowLedger ledger;
  for (const auto& step : steps) {
    const uint64_t before = ledger.generation();
    if (step.remove) {
      ledger.note_removed("t", step.sequence);
    } else {
      ledger.note("t", step.digest, step.sequence);
    }
    if (!step.remove) {
      EXPECT_EQ(ledger.holds("t", step.digest), step.holds_after) << step.what;
    }
    EXPECT_EQ(ledger.generation() != before, step.taken) << step.what;
  }
  EXPECT_FALSE(ledger.holds("t", 11));
  EXPECT_TRUE(ledger.holds("t", 13));
  EXPECT_FALSE(ledger.knows_beyond({RowLedger::key_of("t")}));
}

// What the ledger tells a pass of the rows written since a generation: every written or removed
// row in turn, and nothing at all from before a row read back or once the oldest was let go.
TEST(RowLedger, TellsTheRowsWrittenSinceAGeneration) {
  RowLedger ledger;
  using Ids = std::vector<std::string>;
  ledger.note("a", 1, 0);
  ledger.note("b", 1, 0);
  const uint64_t read = ledger.generation();
  EXPECT_EQ(ledger.noted_since(read), Ids{});
  EXPECT_EQ(ledger.noted_since(read - 1), std::nullopt) << "the read-back rows are no changes to follow";
  ledger.note("a", 2, 5);
  ledger.note_removed("b", 6);
  ledger.note("c", 3, 7);
  ledger.note("a", 4, 2);  // older than a's write: not taken, so not told
  EXPECT_EQ(ledger.noted_since(read), (Ids{"a", "b", "c"}));
  EXPECT_EQ(ledger.noted_since(read + 2), Ids{"c"});
  EXPECT_EQ(ledger.noted_since(ledger.generation() + 1), std::nullopt);
  // A row read back for the first time says nothing of what came before it.
  ledger.note("d", 1, 0);
  EXPECT_EQ(ledger.noted_since(read), std::nullopt);
  EXPECT_EQ(ledger.noted_since(ledger.generation()), Ids{});
  // Past what is kept the oldest go, and a pass asking from before them is told nothing.
  const uint64_t from = ledger.generation();
  constexpr size_t kMany = 40'000;
  for (size_t i = 0; i < kMany; ++i) ledger.note("w" + std::to_string(i % 100), i + 1, 100 + i);
  EXPECT_EQ(ledger.noted_since(from), std::nullopt);
  const auto newest = ledger.noted_since(ledger.generation() - 3);
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, (Ids{"w97", "w98", "w99"}));
}

}  // namespace
}  // namespace qv::gateway
