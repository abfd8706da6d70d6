// The database the record stores write through, on each engine.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gateway/src/store/noting_database.hpp"
#include "gateway/tests/support/engine_store_test.hpp"
#include "memory/row_stream.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

class NotingDatabaseTest : public test::EngineStoreTest {};

// A start reads the task table this way: read whole first, a large home's every row was held at once
// before the first was decoded. Streamed, every batch comes in the same rows, reused.
TEST_P(NotingDatabaseTest, ABatchedReadIsStreamedFromTheEngineUnderneath) {
  exec("CREATE TABLE s (k BIGINT PRIMARY KEY, t TEXT NOT NULL)");
  for (int k = 0; k < 50; ++k)
    exec("INSERT INTO s (k, t) VALUES ($1, $2)", {int64_t{k}, "row " + std::to_string(k)});
  NotingDatabase noting(db_);

  std::set<const memory::DbRow*> rooms;
  std::vector<size_t> sizes;
  std::vector<std::string> texts;
  memory::RowBatchTaker take = [&](std::span<memory::DbRow> rows) -> Status {
    rooms.insert(rows.data());
    sizes.push_back(rows.size());
    for (const auto& row : rows) texts.push_back(*row.text(1));
    return {};
  };
  auto read = run_coro(memory::query_batches(noting, "SELECT k, t FROM s ORDER BY k", {}, 8, take));
  ASSERT_TRUE(read) << read.error().joined();
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 8, 8, 8, 8, 2}));
  EXPECT_EQ(rooms.size(), 1u) << "each batch came in rooms of its own: the rows were read whole first";
  ASSERT_EQ(texts.size(), 50u);
  for (int k = 0; k < 50; ++k) EXPECT_EQ(texts[static_cast<size_t>(k)], "row " + std::to_string(k));

  // The engine's answers come through: its error, and the taker's.
  EXPECT_FALSE(run_coro(memory::query_batches(noting, "SELECT k FROM no_such_table", {}, 8, take)));
  memory::RowBatchTaker refuse = [](std::span<memory::DbRow>) -> Status { return fail("enough"); };
  auto refused = run_coro(memory::query_batches(noting, "SELECT k FROM s", {}, 8, refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "enough");
}

INSTANTIATE_TEST_SUITE_P(Engines, NotingDatabaseTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
