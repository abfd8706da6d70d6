// Where the PostgreSQL server's password comes from: the operator's login, the URL, then the
// credential store's entry; a password kept there is never shown in an error.

#include <stdlib.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/startup/database_connection.hpp"
#include "memory/postgres_database.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::database_password_test {
namespace {

using qv::test::run_coro;

class DatabasePassword : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    auto* server = qv::test::PostgresServer::shared(&why);
    if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
    for (const char* name : {"SURREAL_USER", "SURREAL_PASS", "PGPASSWORD"}) unsetenv(name);
    url_ = server->fresh_schema_url();
    const auto scheme_end = url_.find("://") + 3;
    const auto at = url_.find('@');
    const std::string userinfo = url_.substr(scheme_end, at - scheme_end);
    user_ = userinfo.substr(0, userinfo.find(':'));
    password_ = userinfo.substr(userinfo.find(':') + 1);
    bare_ = url_.substr(0, scheme_end) + user_ + url_.substr(at);
  }
  void TearDown() override {
    for (const char* name : {"SURREAL_USER", "SURREAL_PASS"}) unsetenv(name);
  }

  // Opens `url` with the credential store holding `stored` (nothing when none) and runs a statement.
  Result<std::shared_ptr<memory::Database>> open_db(const std::string& url,
                                                    const std::optional<std::string>& stored) {
    auto keyring = std::make_shared<credentials::MemoryKeyringStore>(
        std::make_shared<credentials::MemoryKeyringBackend>());
    if (stored) {
      EXPECT_TRUE(keyring->set(kDatabasePasswordEntry, credentials::SecretString(*stored)));
    }
    config::AppConfig config;
    config.surreal_url = url;
    const memory::DatabaseThreads threads(pools_.db_reads(), pools_.db_writes(), pools_.db_read_threads());
    auto opened = run_coro(open_gateway_database(config, "", threads, keyring));
    if (!opened) return tl::unexpected(std::move(opened.error()));
    auto rows = run_coro(opened->db->query("SELECT 1"));
    if (!rows) return tl::unexpected(std::move(rows.error()));
    return opened->db;
  }
  Status open(const std::string& url, const std::optional<std::string>& stored) {
    auto db = open_db(url, stored);
    if (!db) return tl::unexpected(std::move(db.error()));
    return {};
  }

  BlockingPools pools_;
  std::string url_, bare_, user_, password_;
};

TEST_F(DatabasePassword, TheStoredPasswordSignsInOnlyWhenNoOtherIsGiven) {
  {
    // Closed before the next opening: one gateway's handle holds the database at a time.
    auto stored = open_db(bare_, password_);
    ASSERT_TRUE(stored) << stored.error().joined();
    // The export signs in the same way: as the URL's user, with the stored password.
    auto info = memory::postgres_connection_info(**stored);
    ASSERT_TRUE(info);
    EXPECT_NE(info->conninfo.find("user='" + user_ + "'"), std::string::npos) << info->conninfo;
    EXPECT_EQ(info->conninfo.find("user=''"), std::string::npos) << info->conninfo;
    EXPECT_EQ(info->password, password_);
  }

  // The URL's own password beats the store's.
  auto own = open(url_, std::string("wrong-horse"));
  EXPECT_TRUE(own) << own.error().joined();

  // So does the operator's login.
  setenv("SURREAL_USER", user_.c_str(), 1);
  setenv("SURREAL_PASS", password_.c_str(), 1);
  auto given = open(bare_, std::string("wrong-horse"));
  EXPECT_TRUE(given) << given.error().joined();
}

TEST_F(DatabasePassword, AWrongOrMissingStoredPasswordKeepsTheDatabaseShut) {
  auto wrong = open(bare_, std::string("wrong-horse"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().joined().find("password authentication failed"), std::string::npos)
      << wrong.error().joined();
  EXPECT_EQ(wrong.error().joined().find("wrong-horse"), std::string::npos) << wrong.error().joined();

  EXPECT_FALSE(open(bare_, std::nullopt));
}

}  // namespace
}  // namespace qv::gateway::database_password_test
