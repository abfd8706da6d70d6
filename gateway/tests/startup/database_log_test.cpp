// The start-up log names the database by what serves it (the SQLite file, memory, a server), not by
// the scheme the configuration happens to write.

#include <string>

#include <gtest/gtest.h>

#include "gateway/src/startup/database_connection.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"

namespace qv::gateway {
namespace {

using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

TEST(DatabaseLog, DescribesTheEngineAndWhereItsDataIs) {
  struct Case {
    const char* url;
    const char* backend;
    const char* expected;
  };
  const Case cases[] = {
      {"surrealkv:///home/u/.quorvessan-world/db", "sqlite",
       "sqlite file /home/u/.quorvessan-world/db/quorvessan.sqlite3"},
      {"file:///var/lib/qv/", "sqlite", "sqlite file /var/lib/qv/quorvessan.sqlite3"},
      // The store opens the URL without a final "/rpc"; the file named must be the one opened.
      {"rocksdb:///srv/db/rpc", "sqlite", "sqlite file /srv/db/quorvessan.sqlite3"},
      {"memory", "sqlite", "sqlite in memory"},
      {"mem://scratch", "sqlite", "sqlite in memory"},
      {"postgres://admin:s3cret@db.lan:5432/qv?password=s3cret", "postgresql",
       "postgresql server at postgres://db.lan:5432/qv?password=redacted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_database(c.url, c.backend), c.expected) << c.url;
  }
}

TEST(DatabaseLog, GatewayNamesItsSqliteFileAtStartUp) {
  auto gw = GatewayProcess::start();
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  const std::string out = gw.output();
  const std::string file = (gw.home() / ".quorvessan-world" / "db" / "quorvessan.sqlite3").string();
  EXPECT_NE(out.find("database connected: sqlite file " + file), std::string::npos) << out;
  EXPECT_EQ(out.find("surrealkv"), std::string::npos) << out;
}

TEST(DatabaseLog, GatewayOnAnInMemoryDatabaseSaysSo) {
  auto gw = GatewayProcess::start({.env = {{"SURREAL_URL", "memory"}}});
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_NE(gw.output().find("database connected: sqlite in memory"), std::string::npos) << gw.output();
}

// The run's server, reached once with the login in the URL and once with a bare URL and the login in
// SURREAL_USER / SURREAL_PASS: the log names the server, never the password.
TEST(DatabaseLog, GatewayOnAPostgresServerNamesItWithoutTheLogin) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  const std::string url = server->fresh_schema_url();
  const auto scheme_end = url.find("://") + 3;
  const auto at = url.find('@');
  const std::string userinfo = url.substr(scheme_end, at - scheme_end);
  const std::string user = userinfo.substr(0, userinfo.find(':'));
  const std::string password = userinfo.substr(userinfo.find(':') + 1);
  const std::string bare = url.substr(0, scheme_end) + url.substr(at + 1);
  const std::vector<std::vector<std::pair<std::string, std::string>>> starts = {
      {{"SURREAL_URL", url}},
      {{"SURREAL_URL", bare}, {"SURREAL_USER", user}, {"SURREAL_PASS", password}},
  };
  for (const auto& env : starts) {
    auto gw = GatewayProcess::start({.env = env});
    EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);
    ASSERT_EQ(gw.stop(), 0) << gw.output();
    const std::string out = gw.output();
    EXPECT_NE(out.find("database connected: postgresql server at " + bare), std::string::npos) << out;
    EXPECT_EQ(out.find(password), std::string::npos) << out;
  }
  // A wrong password keeps the gateway from starting, and is not shown either.
  GatewayProcess refused(
      {.env = {{"SURREAL_URL", bare}, {"SURREAL_USER", user}, {"SURREAL_PASS", "wrong-horse"}}});
  EXPECT_NE(refused.wait_exit(), 0);
  EXPECT_EQ(refused.output().find("wrong-horse"), std::string::npos) << refused.output();
  EXPECT_NE(refused.output().find("password authentication failed"), std::string::npos) << refused.output();
}

}  // namespace
}  // namespace qv::gateway
