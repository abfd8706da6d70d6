// The capture table against each database engine: a write that arrives after a newer one of the same
// capture does not replace it, the outside-item look-up goes by workspace, source and the string
// "externalId", and start-up merges the table with the snapshot's captures (the table's row wins,
// captures only the snapshot held are written to the table, rows the snapshot lacks are added) or,
// when the snapshot holds none, takes the rows read beforehand as the list, in creation order.

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/capture/capture_persistence.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

RawCapture capture(std::string id, std::string created_at, std::string text = "text") {
  RawCapture c;
  c.id = std::move(id);
  c.workspace_id = "default";
  c.source = "ci";
  c.raw_text = std::move(text);
  c.created_at = std::move(created_at);
  c.updated_at = c.created_at;
  return c;
}

// `count` rows written newest first, two at each time: far more out of place than settling one by
// one is worth, so the store sorts them.
struct OrderCase {
  std::vector<std::pair<std::string, std::string>> rows;  // id, created_at, in the order written
  std::vector<std::string> listed;
};
OrderCase descending_in_pairs(int count) {
  OrderCase c;
  for (int i = 0; i < count; ++i) {
    c.rows.emplace_back(fmt::format("r{:03}", i), fmt::format("2026-01-01T00:{:02}:00Z", 59 - i / 2));
  }
  for (int pair = count / 2 - 1; pair >= 0; --pair) {
    c.listed.push_back(fmt::format("r{:03}", 2 * pair));
    c.listed.push_back(fmt::format("r{:03}", 2 * pair + 1));
  }
  return c;
}

class CaptureStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    auto db = memory::open_database(*url, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<CaptureStore>(db_);
    ASSERT_TRUE(run_coro(store_->init_schema()));
    services_.captures = store_;
  }
  std::vector<RawCapture> rows() {
    auto all = run_coro(store_->list_all());
    EXPECT_TRUE(all) << all.error().joined();
    return all ? *all : std::vector<RawCapture>{};
  }

  qv::test::TempDir dir_;
  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<CaptureStore> store_;
  WorldServices services_;
};

TEST_P(CaptureStoreTest, AnOlderWriteNeverReplacesANewerOne) {
  const int64_t first = store_->next_revision();
  const int64_t second = store_->next_revision();
  ASSERT_LT(first, second);
  RawCapture newer = capture("c1", "2026-01-01T00:00:00Z", "newer");
  RawCapture older = capture("c1", "2026-01-01T00:00:00Z", "older");
  ASSERT_TRUE(run_coro(store_->upsert(newer, second)));
  ASSERT_TRUE(run_coro(store_->upsert(older, first)));
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].raw_text, "newer");
  auto revision = run_coro(db_->query("SELECT rev FROM raw_captures WHERE id = 'c1'", {}));
  ASSERT_TRUE(revision && revision->size() == 1) << (revision ? "no row" : revision.error().joined());
  EXPECT_EQ((*revision)[0].integer(0), second);
  // A store opened later hands out revisions above what it read back.
  CaptureStore reopened(db_);
  run_coro(reopened.list_all());
  EXPECT_GT(reopened.next_revision(), second);
}

TEST_P(CaptureStoreTest, OutsideItemsAreFoundByWorkspaceSourceAndStringId) {
  RawCapture a = capture("a", "2026-01-01T00:00:00Z");
  a.metadata = Json{{"externalId", "x-1"}};
  RawCapture numeric = capture("n", "2026-01-01T00:00:01Z");
  numeric.metadata = Json{{"externalId", 1}};
  RawCapture later = capture("b", "2026-01-01T00:00:02Z");
  later.metadata = Json{{"externalId", "x-1"}};
  for (const auto& c : {a, numeric, later}) ASSERT_TRUE(run_coro(store_->upsert(c, store_->next_revision())));
  struct Case {
    std::string workspace, source, external;
    std::optional<std::string> found;
  };
  const Case cases[] = {{"default", "ci", "x-1", "a"},
                        {"acme", "ci", "x-1", std::nullopt},
                        {"default", "CI", "x-1", std::nullopt},
                        {"default", "ci", "1", std::nullopt},
                        {"default", "ci", "x-2", std::nullopt}};
  for (const auto& c : cases) {
    auto found = run_coro(store_->find_external(c.workspace, c.source, c.external));
    ASSERT_TRUE(found) << found.error().joined();
    EXPECT_EQ(*found ? std::optional<std::string>((*found)->id) : std::nullopt, c.found)
        << c.workspace << "/" << c.source << "/" << c.external;
  }
}

TEST_P(CaptureStoreTest, StartUpMergesTheTableWithTheSnapshot) {
  ASSERT_TRUE(run_coro(store_->upsert(capture("shared", "2026-01-01T00:00:01Z", "from the table"), 10)));
  ASSERT_TRUE(run_coro(store_->upsert(capture("table-only", "2026-01-01T00:00:03Z"), 11)));
  ControlState world;
  world.raw_captures.write([](std::vector<RawCapture>& v) {
    v = {capture("shared", "2026-01-01T00:00:01Z", "from the snapshot"),
         capture("snapshot-only", "2026-01-01T00:00:02Z")};
  });
  auto status = run_coro(capture::hydrate_captures(world, services_));
  ASSERT_TRUE(status) << status.error().joined();
  const auto merged = world.raw_captures.copy();
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].id, "shared");
  EXPECT_EQ(merged[0].raw_text, "from the table");
  EXPECT_EQ(merged[1].id, "snapshot-only");
  EXPECT_EQ(merged[2].id, "table-only");
  std::vector<std::string> stored;
  for (const auto& r : rows()) stored.push_back(r.id);
  // The capture only the snapshot held is in the table now, listed by its creation time.
  EXPECT_EQ(stored, (std::vector<std::string>{"shared", "snapshot-only", "table-only"}));
}

// The usual start: the snapshot holds no captures and the rows, read before the merge, become the
// list. Rows made in creation order stay as they are (ties too); a row whose creation time is older
// than an earlier row's (writers side by side committing out of turn, a clock set back) still lands
// in creation order, rows of one time in the order written, as the store lists them.
TEST_P(CaptureStoreTest, StartUpWithoutSnapshotCapturesKeepsCreationOrder) {
  const OrderCase cases[] = {
      {{{"a", "2026-01-01T00:00:01Z"}, {"b", "2026-01-01T00:00:01Z"}, {"c", "2026-01-01T00:00:02Z"}},
       {"a", "b", "c"}},
      {{{"a", "2026-01-01T00:00:05Z"}, {"b", "2026-01-01T00:00:01Z"}, {"c", "2026-01-01T00:00:05Z"}},
       {"b", "a", "c"}},
      {{{"a", "2026-01-01T00:00:01Z"},
        {"c", "2026-01-01T00:00:03Z"},
        {"b", "2026-01-01T00:00:02Z"},
        {"d", "2026-01-01T00:00:03Z"},
        {"e", "2026-01-01T00:00:02Z"},
        {"f", "2026-01-01T00:00:00Z"}},
       {"f", "a", "b", "e", "c", "d"}},
      {{}, {}},
      descending_in_pairs(120),
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run_coro(db_->execute("DELETE FROM raw_captures", {})));
    for (const auto& [id, at] : c.rows)
      ASSERT_TRUE(run_coro(store_->upsert(capture(id, at), store_->next_revision())));
    ControlState world;
    auto read = run_coro(store_->list_all());
    ASSERT_TRUE(read) << read.error().joined();
    std::vector<std::string> read_order;
    for (const auto& r : *read) read_order.push_back(r.id);
    EXPECT_EQ(read_order, c.listed);
    auto status = run_coro(capture::hydrate_captures(world, services_, std::move(read)));
    ASSERT_TRUE(status) << status.error().joined();
    std::vector<std::string> listed;
    for (const auto& r : world.raw_captures.copy()) listed.push_back(r.id);
    EXPECT_EQ(listed, c.listed);
  }
  // A failed read is answered, and the world keeps what it had.
  ControlState world;
  auto status = run_coro(capture::hydrate_captures(world, services_, fail("select captures: gone")));
  EXPECT_FALSE(status);
  EXPECT_TRUE(world.raw_captures.copy().empty());
}

// A start after heavy use reads many batches of rows, each decoded on several threads: every readable
// row comes back once, in creation order, whichever part of a batch decoded it, and a row that does not
// read as its capture is left out where it stands.
TEST_P(CaptureStoreTest, ManyRowsComeBackInCreationOrderWithoutTheUnreadableOnes) {
  constexpr int kRows = 20000;
  std::vector<std::string> expected;
  std::function<Status(memory::DbConnection&)> write = [&](memory::DbConnection& c) -> Status {
    for (int i = 0; i < kRows; ++i) {
      const std::string id = fmt::format("m{:05}", i);
      // Every hundredth row committed a place late, as captures filed side by side are.
      const int at = i % 100 == 1 ? i - 1 : i % 100 == 0 && i > 0 ? i + 1 : i;
      std::string data = json::to_json(capture(id, fmt::format("2026-02-01T00:00:00.{:06}Z", at)));
      if (i % 997 == 3) data = "{not json";
      if (i % 1499 == 7) data = json::to_json(capture("someone-else", "2026-02-01T00:00:00Z"));
      auto r = c.execute(
          "INSERT INTO raw_captures (id, seq, rev, workspace_id, source, external_id, created_at, data) "
          "VALUES ($1, $2, $3, 'default', 'ci', NULL, $4, $5)",
          {id, int64_t{i}, int64_t{1000 + i}, std::string("2026-02-01T00:00:00Z"), data});
      if (!r) return fail(std::move(r.error()));
    }
    return {};
  };
  ASSERT_TRUE(run_coro(db_->transaction(std::move(write))));
  for (int i = 0; i < kRows; ++i) {
    if (i % 997 == 3 || i % 1499 == 7) continue;
    expected.push_back(fmt::format("m{:05}", i));
  }
  // Rows 100k+1 and 100k swap places by their times.
  for (size_t k = 0; k + 1 < expected.size(); ++k) {
    const int a = std::stoi(expected[k].substr(1)), b = std::stoi(expected[k + 1].substr(1));
    if (a % 100 == 0 && a > 0 && b == a + 1) std::swap(expected[k], expected[k + 1]);
  }
  std::vector<std::string> listed;
  for (const auto& r : rows()) listed.push_back(r.id);
  EXPECT_EQ(listed, expected);
  EXPECT_GT(store_->next_revision(), 1000 + kRows - 1) << "the revisions read were not all observed";
}

INSTANTIATE_TEST_SUITE_P(Engines, CaptureStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
