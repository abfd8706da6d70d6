// What the PostgreSQL backend reads from a statement's words, and the values it sends and reads
// back through a real server: the writer's pipeline and fences depend on the first, the stores on
// the second.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/pg_connection.hpp"
#include "memory/pg_statements.hpp"
#include "testing/postgres_server.hpp"

namespace qv::memory::pg {
namespace {

// Statements are sorted by their leading words, whatever their case or leading spaces. ROLLBACK
// alone ends the transaction, but ROLLBACK TO leaves it open and so counts as a savepoint
// statement, also with TRANSACTION in between. Empty text controls nothing.
TEST(PgStatementWords, TellWhatAStatementDoesToItsTransaction) {
  struct Case {
    const char* sql;
    Control control;
  };
  const std::vector<Case> cases{
      {"BEGIN", Control::Begin},
      {"  start transaction", Control::Begin},
      {"COMMIT", Control::End},
      {"end", Control::End},
      {"ABORT", Control::End},
      {"ROLLBACK", Control::End},
      {"rollback work", Control::End},
      {"ROLLBACK TO SAVEPOINT a", Control::Savepoint},
      {"ROLLBACK TRANSACTION TO a", Control::Savepoint},
      {"SAVEPOINT a", Control::Savepoint},
      {"RELEASE SAVEPOINT a", Control::Savepoint},
      {"SELECT 1", Control::None},
      {"INSERT INTO t VALUES (1)", Control::None},
      {"", Control::None},
  };
  for (const auto& c : cases) EXPECT_EQ(control_of(c.sql), c.control) << c.sql;
  // Leading spaces and an opening bracket are passed over and the word comes back in lower case.
  EXPECT_EQ(first_word("  (SELECT 1)"), "select");
  EXPECT_TRUE(controls_transaction("release a"));
  EXPECT_FALSE(controls_transaction("WITH x AS (SELECT 1) SELECT * FROM x"));
}

// The signature depends on the kinds of the values as well as the SQL, so the same "SELECT $1"
// with a text and with an integer gets two different ones. Sharing one would send a value to a
// statement prepared for another type.
TEST(PgStatementWords, AStatementIsPreparedApartForEachKindOfItsValues) {
  std::vector<Oid> types;
  const std::string text = signature("SELECT $1", {std::string("a")}, types);
  // In the PostgreSQL protocol a parameter type of 0 leaves the server to infer the type.
  EXPECT_EQ(types, std::vector<Oid>{0});
  const std::string number = signature("SELECT $1", {int64_t{1}}, types);
  const std::string real = signature("SELECT $1", {2.5}, types);
  const std::string bytes = signature("SELECT $1", {Blob{{1, 2}}}, types);
  const std::string none = signature("SELECT $1", {std::monostate{}}, types);
  EXPECT_NE(text, number);
  EXPECT_NE(number, real);
  EXPECT_NE(real, bytes);
  EXPECT_EQ(text, none);  // the server infers both from where they are used
}

// The casts fix each column's type, so the test pins how every type is read: true becomes the
// integer 1, numeric 7 an integer, numeric 2.5 a double, and NULL the empty variant instead of an
// empty string.
TEST(PgStatementValues, ComeBackAsTheFileEngineGivesThem) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << why;
  auto conn = connect(Target{server->url(), std::nullopt}, true);
  ASSERT_TRUE(conn) << conn.error().joined();
  // The blob holds a zero byte and 255, so it would come back short or altered if it were handled
  // as terminated text.
  auto rows = (*conn)->read(
      "SELECT $1::bigint, true, 7::numeric, 2.5::numeric, $2::bytea, $3::text, NULL::text, 1.5::float8",
      {int64_t{42}, Blob{{0, 255, 7}}, std::string("it's")});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  const auto& cells = (*rows)[0].cells;
  EXPECT_EQ(cells[0], DbValue(int64_t{42}));
  EXPECT_EQ(cells[1], DbValue(int64_t{1}));
  EXPECT_EQ(cells[2], DbValue(int64_t{7}));  // a whole sum reads as an integer
  EXPECT_EQ(cells[3], DbValue(2.5));
  EXPECT_EQ(cells[4], DbValue(Blob{{0, 255, 7}}));
  EXPECT_EQ(cells[5], DbValue(std::string("it's")));
  EXPECT_EQ(cells[6], DbValue(std::monostate{}));
  EXPECT_EQ(cells[7], DbValue(1.5));
}

// The connection is opened with the same arguments as in the test above, so those reads ran under
// the same restriction.
TEST(PgStatementValues, AReadOnlyConnectionRefusesAWriteWithTheServersCode) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << why;
  auto conn = connect(Target{server->url(), std::nullopt}, true);
  ASSERT_TRUE(conn) << conn.error().joined();
  // A temporary table would vanish with the session, so the shared server stays unchanged even if
  // the statement went through.
  auto refused = (*conn)->read("CREATE TEMP TABLE never_made (x int)", {});
  ASSERT_FALSE(refused);
  // The code is compared, not the message, whose wording can vary with the server's language.
  EXPECT_EQ(refused.error().code, kReadOnlyTransaction);
}

}  // namespace
}  // namespace qv::memory::pg
