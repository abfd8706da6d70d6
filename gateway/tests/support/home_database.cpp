#include "gateway/tests/support/home_database.hpp"

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::test {

memory::DbRows db_rows(const std::filesystem::path& home, const std::string& sql) {
  BlockingPools pools;
  auto db = memory::open_database("file://" + (home / ".quorvessan-world" / "db").string(), pools.io());
  if (!db) {
    ADD_FAILURE() << db.error().joined();
    return {};
  }
  auto rows = qv::test::run_coro((*db)->query(sql));
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().joined();
    return {};
  }
  return *rows;
}

}  // namespace qv::gateway::test
