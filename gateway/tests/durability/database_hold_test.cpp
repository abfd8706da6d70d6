// One gateway for its database at every moment, through the real binary, a PostgreSQL server of the
// test's own and the project's relay between them: the lock taken back at once after the server
// restarts under an idle gateway, a gateway that lost its database answering nothing from memory,
// a holder whose process died behind a silent path found gone, the SQLite lock kept with its side
// file removed, and a commit whose answer was lost for longer than its look-up answered as not known
// and brought into the world as soon as the server tells.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/tcp_relay.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::database_hold_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "hold-operator-token";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

test::HeaderList operator_headers() {
  return {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}};
}

test::HttpReply create_rule(std::uint16_t port, const std::string& tag) {
  return test::GatewayClient(port).request("POST", "/api/orchestration/rules",
                                           R"({"match_tag":")" + tag + R"("})", operator_headers());
}

std::set<std::string> listed_tags(std::uint16_t port) {
  auto reply = test::GatewayClient(port).get("/api/orchestration/rules", operator_headers());
  std::set<std::string> tags;
  if (reply.status != 200) return tags;
  for (const auto& rule : Json::parse(reply.body)) {
    if (rule.contains("match_tag") && rule["match_tag"].is_string())
      tags.insert(rule["match_tag"].get<std::string>());
  }
  return tags;
}

int stored_count(const fs::path& home, const std::string& tag) {
  int n = 0;
  for (const auto& row : test::db_rows(home, "SELECT data FROM world_orchestration_rules")) {
    if (const std::string* data = row.text(0); data && contains(*data, "\"" + tag + "\"")) ++n;
  }
  return n;
}

// A PostgreSQL server of the test's own (it is stopped and started), stopped at the end.
struct OwnServer {
  fs::path folder;
  std::string url;
  ~OwnServer() {
    if (!folder.empty()) qv::test::PostgresServer::stop_in(folder);
  }
};

bool start_server(OwnServer& server, const fs::path& folder, std::string* why) {
  if (!qv::test::PostgresServer::start_in(folder, why)) return false;
  server.folder = folder;
  std::getline(std::ifstream(folder / "url"), server.url);
  return true;
}

// Two homes on one database (the second for the gateway that must be refused).
struct Homes {
  fs::path first;
  fs::path second;
};

Homes two_homes(const fs::path& dir, const std::string& url) {
  Homes h{dir / "first", dir / "second"};
  fs::create_directories(h.first);
  fs::create_directories(h.second);
  test::use_database_server(h.first, url);
  test::use_database_server(h.second, url);
  return h;
}

test::GatewayOptions options_for(const fs::path& home) {
  test::GatewayOptions options;
  options.home = home;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  return options;
}

void expect_refused_naming(test::GatewayProcess& second, pid_t holder) {
  EXPECT_EQ(second.wait_exit(), 1) << second.output();
  const std::string said = second.stderr_text();
  EXPECT_TRUE(said.starts_with("Error: Refusing to start: another gateway")) << second.output();
  EXPECT_TRUE(contains(said, "pid " + std::to_string(holder))) << second.output();
}

TEST(DatabaseHold, AServerRestartedUnderAnIdleGatewayLeavesItsLockWithIt) {
  qv::test::TempDir dir;
  OwnServer server;
  std::string why;
  if (!start_server(server, dir.path() / "pg", &why)) GTEST_SKIP() << why;
  const Homes homes = two_homes(dir.path(), server.url);
  auto first = test::GatewayProcess::start(options_for(homes.first));
  ASSERT_EQ(create_rule(first.port(), "before").status, 200) << first.output();

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    // pg_ctl restart -m immediate, in its two steps: no session survives it.
    qv::test::PostgresServer::halt_in(server.folder);
    ASSERT_TRUE(qv::test::PostgresServer::resume_in(server.folder, &why)) << why;
    // Started once the server answers, with nothing written to the first meanwhile.
    test::GatewayProcess second(options_for(homes.second));
    expect_refused_naming(second, first.pid());
  }
  // The first serves on, reads and writes, its own world intact.
  EXPECT_EQ(test::GatewayClient(first.port()).get("/health").status, 200);
  EXPECT_EQ(create_rule(first.port(), "after").status, 200) << first.output();
  EXPECT_EQ(listed_tags(first.port()), (std::set<std::string>{"before", "after"}));
  EXPECT_EQ(first.stop(), 0) << first.output();
}

// The server ends the first's sessions while its path is silent (as it would after its own
// keepalives), so a second can take the database; when the path returns, the first finds its
// database taken.
TEST(DatabaseHold, AGatewayWhoseDatabaseWasTakenAnswersNothingFromMemoryAndStopsOnceItIsFree) {
  qv::test::TempDir dir;
  OwnServer server;
  std::string why;
  if (!start_server(server, dir.path() / "pg", &why)) GTEST_SKIP() << why;
  const auto port = qv::test::url_port(server.url);
  ASSERT_TRUE(port);
  qv::test::TcpRelay relay(*port);
  const Homes homes = two_homes(dir.path(), server.url);
  test::use_database_server(homes.first, qv::test::with_port(server.url, relay.port()));
  auto first = test::GatewayProcess::start(options_for(homes.first));
  ASSERT_EQ(create_rule(first.port(), "first").status, 200) << first.output();

  relay.silence();
  test::db_rows(homes.second,
                "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                "'quorvessan-world' AND "
                "pid <> pg_backend_pid()");
  auto second = test::GatewayProcess::start(options_for(homes.second));
  ASSERT_EQ(create_rule(second.port(), "second").status, 200) << second.output();
  relay.pass();

  // Once the first has found its database taken, it answers nothing, reads included, and says why.
  ASSERT_TRUE(first.wait_for_output("no longer holds its database")) << first.output();
  const std::string holder = "pid " + std::to_string(second.pid());
  for (const char* route : {"/api/orchestration/rules", "/api/tasks", "/health"}) {
    auto reply = test::GatewayClient(first.port()).get(route, operator_headers());
    EXPECT_EQ(reply.status, 503) << route << ": " << reply.body;
    EXPECT_TRUE(contains(reply.body, holder)) << route << ": " << reply.body;
  }
  EXPECT_EQ(create_rule(first.port(), "refused").status, 503);
  EXPECT_EQ(test::GatewayClient(second.port()).get("/health").status, 200);

  // The database free again: the first stops for its service manager, with status 1.
  EXPECT_EQ(second.stop(), 0) << second.output();
  EXPECT_EQ(first.wait_exit(), 1) << first.output();
  EXPECT_TRUE(contains(first.stderr_text(), "lost its database to another gateway")) << first.output();
  EXPECT_EQ(stored_count(homes.second, "refused"), 0);
}

TEST(DatabaseHold, AGatewayKilledBehindASilentPathIsFoundGoneByItsNextStart) {
  qv::test::TempDir dir;
  OwnServer server;
  std::string why;
  if (!start_server(server, dir.path() / "pg", &why)) GTEST_SKIP() << why;
  const auto port = qv::test::url_port(server.url);
  ASSERT_TRUE(port);
  qv::test::TcpRelay relay(*port);
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  test::use_database_server(home, qv::test::with_port(server.url, relay.port()));
  auto first = test::GatewayProcess::start(options_for(home));
  ASSERT_EQ(create_rule(first.port(), "kept").status, 200) << first.output();
  const pid_t dead = first.pid();

  // The machine cut off: its process gone, its connections dropped without a word to the server.
  relay.silence();
  EXPECT_EQ(first.stop(SIGKILL), 128 + SIGKILL);
  relay.pass();

  const auto started = Clock::now();
  auto again = test::GatewayProcess::start(options_for(home));
  const auto serving = Clock::now();
  EXPECT_EQ(test::GatewayClient(again.port()).get("/health").status, 200);
  EXPECT_TRUE(contains(again.output(), "pid " + std::to_string(dead))) << again.output();
  EXPECT_EQ(listed_tags(again.port()), std::set<std::string>{"kept"});
  EXPECT_EQ(create_rule(again.port(), "again").status, 200) << again.output();
  std::printf("a start after its holder died behind a silent path served after %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(serving - started).count()));
  EXPECT_EQ(again.stop(), 0) << again.output();
}

TEST(DatabaseHold, OnSqliteTheLockFileRemovedLeavesTheDatabaseHeld) {
  qv::test::TempDir dir;
  const fs::path shared = dir.path() / "shared-db";
  std::vector<std::pair<std::string, std::string>> env{{"GATEWAY_AUTH_TOKEN", kToken},
                                                       {"SURREAL_URL", "file://" + shared.string()}};
  fs::create_directories(dir.path() / "first");
  fs::create_directories(dir.path() / "second");
  auto first = test::GatewayProcess::start({.env = env, .home = dir.path() / "first"});
  ASSERT_EQ(create_rule(first.port(), "first").status, 200) << first.output();
  ASSERT_TRUE(fs::remove(shared / "gateway.lock"));

  test::GatewayProcess second({.env = env, .home = dir.path() / "second"});
  expect_refused_naming(second, first.pid());
  EXPECT_EQ(create_rule(first.port(), "still-first").status, 200) << first.output();
  EXPECT_EQ(first.stop(), 0) << first.output();
  auto later = test::GatewayProcess::start({.env = env, .home = dir.path() / "second"});
  EXPECT_EQ(listed_tags(later.port()), (std::set<std::string>{"first", "still-first"}));
  EXPECT_EQ(later.stop(), 0) << later.output();
}

TEST(DatabaseHold, ACommitWhoseAnswerIsLostPastItsLookUpIsAnsweredAsNotKnownAndShowsOnceTheServerTells) {
  qv::test::TempDir dir;
  OwnServer server;
  std::string why;
  if (!start_server(server, dir.path() / "pg", &why)) GTEST_SKIP() << why;
  const auto port = qv::test::url_port(server.url);
  ASSERT_TRUE(port);
  qv::test::TcpRelay relay(*port);
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  test::use_database_server(home, qv::test::with_port(server.url, relay.port()));
  auto gw = test::GatewayProcess::start(options_for(home));
  ASSERT_EQ(create_rule(gw.port(), "before").status, 200) << gw.output();

  // The COMMIT reaches the server, its answer does not, and the server stays out of reach 14 s.
  relay.cut_at_commit("lost-answer", true, true);
  const auto cut = Clock::now();
  auto answer = create_rule(gw.port(), "lost-answer");
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_TRUE(contains(answer.body, "The change may have been saved")) << answer.body;
  EXPECT_TRUE(contains(answer.body, "Idempotency-Key")) << answer.body;
  EXPECT_FALSE(contains(answer.body, "Nothing was changed")) << answer.body;
  // Meanwhile a change that cannot reach the server is refused, and must stay out of the table.
  EXPECT_EQ(create_rule(gw.port(), "refused-meanwhile").status, 503);
  std::this_thread::sleep_until(cut + 14s);
  relay.pass();
  const auto back = Clock::now();

  // The server kept it: the world shows it once the gateway has asked, with no restart.
  ASSERT_TRUE(qv::test::eventually([&] { return listed_tags(gw.port()).contains("lost-answer"); }))
      << gw.output();
  const auto shown = Clock::now();
  std::printf(
      "a commit learned late showed %lld ms after the server returned\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown - back).count()));
  EXPECT_EQ(stored_count(home, "lost-answer"), 1);
  EXPECT_EQ(stored_count(home, "refused-meanwhile"), 0);
  EXPECT_FALSE(listed_tags(gw.port()).contains("refused-meanwhile"));
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway::database_hold_test
