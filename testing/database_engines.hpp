#pragma once
// Store tests run on every database engine: the same tests with the engine as their parameter.
//
//   class FooStoreTest : public ::testing::TestWithParam<std::string> { … SetUp: url via
//     qv::test::test_database_url(GetParam(), dir, &why), GTEST_SKIP() << why when none … };
//   INSTANTIATE_TEST_SUITE_P(Engines, FooStoreTest, qv::test::database_engines(), qv::test::engine_name);

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/postgres_server.hpp"

namespace qv::test {

inline auto database_engines() {
  return ::testing::Values(std::string(kSqliteEngine), std::string(kPostgresEngine));
}

inline std::string engine_name(const ::testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// The statements that make `table` refuse a row change (`event`: "INSERT", "UPDATE" or "DELETE")
// while `when` holds (over NEW./OLD. columns), failing with `message`: how a test makes one
// statement of a store fail. `name` names the trigger for `drop_trigger`.
inline std::vector<std::string> refusing_trigger(const std::string& engine, const std::string& name,
                                                 const std::string& event, const std::string& table,
                                                 const std::string& when, const std::string& message) {
  if (engine == kSqliteEngine) {
    return {"CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " WHEN " + when +
            " BEGIN SELECT RAISE(ABORT, '" + message + "'); END"};
  }
  // The condition is tested in the function: a trigger's own condition may not hold a subquery.
  return {"CREATE FUNCTION " + name + "_fn() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF " + when +
              " THEN RAISE EXCEPTION '" + message +
              "'; END IF; IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END$$",
          "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table + " FOR EACH ROW EXECUTE FUNCTION " +
              name + "_fn()"};
}

inline std::string drop_trigger(const std::string& engine, const std::string& name,
                                const std::string& table) {
  if (engine == kSqliteEngine) return "DROP TRIGGER " + name;
  return "DROP TRIGGER " + name + " ON " + table;
}

}  // namespace qv::test
