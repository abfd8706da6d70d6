// One gateway per database, through the real binary: two homes whose configuration names one SQLite
// folder, or one PostgreSQL database, cannot both serve it. The second start exits 1 naming the
// first (host, process id, since) while the first serves on, and starts once the first has stopped.

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::database_holder_test {

// Runs one scenario per storage engine; the engines differ only in how both homes are pointed at
// the same database. The token given to each gateway through its environment is the one
// create_rule sends, so a 200 from it shows a gateway that accepts the operator and takes writes.
// The first gateway must have answered such a write before the second is launched, or it would not
// be settled which of them holds the database.
constexpr const char* kToken = "holder-operator-token";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The zeroed buffer and the length one short of its size keep the name terminated even if
// gethostname truncates it. If the call fails the result is empty, and the caller's check then
// looks only for "host ".
std::string host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}

// The tag goes into the JSON unescaped, so it must hold no quote or backslash: first gives
// {"match_tag":"first"}.
int create_rule(std::uint16_t port, const std::string& tag) {
  return test::GatewayClient(port)
      .request("POST", "/api/orchestration/rules", R"({"match_tag":")" + tag + R"("})",
               {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}})
      .status;
}

class OneGatewayPerDatabase : public ::testing::TestWithParam<std::string> {};

TEST_P(OneGatewayPerDatabase, ASecondGatewayOnTheSameDatabaseExitsNamingTheFirst) {
  qv::test::TempDir dir;
  const auto first_home = dir.path() / "first";
  const auto second_home = dir.path() / "second";
  std::filesystem::create_directories(first_home);
  std::filesystem::create_directories(second_home);
  std::vector<std::pair<std::string, std::string>> env{{"GATEWAY_AUTH_TOKEN", kToken}};
  // On SQLite the shared folder travels in env, which every start below reuses; on PostgreSQL env
  // keeps only the token and each home is given the URL.
  if (GetParam() == qv::test::kSqliteEngine) {
    env.emplace_back("SURREAL_URL", "file://" + (dir.path() / "shared-db").string());
  } else {
    std::string why;
    auto* server = qv::test::PostgresServer::shared(&why);
    if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
    // Asked for once and handed to both homes, since the refusal depends on their naming the same
    // database.
    const std::string url = server->fresh_schema_url();
    test::use_database_server(first_home, url);
    test::use_database_server(second_home, url);
  }

  auto first = test::GatewayProcess::start({.env = env, .home = first_home});
  ASSERT_EQ(create_rule(first.port(), "first"), 200) << first.output();

  test::GatewayProcess second({.env = env, .home = second_home});
  EXPECT_EQ(second.wait_exit(), 1) << second.output();
  const std::string said = second.stderr_text();
  EXPECT_TRUE(said.starts_with("Error: Refusing to start: another gateway")) << second.output();
  EXPECT_TRUE(contains(said, "pid " + std::to_string(first.pid()))) << second.output();
  EXPECT_TRUE(contains(said, "host " + host_name())) << second.output();
  EXPECT_TRUE(contains(said, ", since ")) << second.output();
  // The refusal has to come before the second gateway announces a listening port.
  EXPECT_FALSE(contains(second.output(), "listening on")) << second.output();

  // The first serves on, and writes.
  EXPECT_EQ(test::GatewayClient{first.port()}.get("/health").status, 200);
  EXPECT_EQ(create_rule(first.port(), "first-again"), 200) << first.output();
  EXPECT_EQ(first.stop(), 0) << first.output();

  // Same home and environment as the refused start, so the first gateway's exit is what makes the
  // difference.
  auto later = test::GatewayProcess::start({.env = env, .home = second_home});
  EXPECT_EQ(create_rule(later.port(), "second"), 200) << later.output();
  EXPECT_EQ(later.stop(), 0) << later.output();
}

// The engine name becomes the test's suffix, and GoogleTest accepts only letters, digits and
// underscores there, without duplicates.
INSTANTIATE_TEST_SUITE_P(Engines, OneGatewayPerDatabase,
                         ::testing::Values(std::string(qv::test::kSqliteEngine),
                                           std::string(qv::test::kPostgresEngine)),
                         [](const auto& info) { return info.param; });

}  // namespace qv::gateway::database_holder_test
