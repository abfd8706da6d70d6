// The database server stopped under load and started again: every 2xx is kept, no refused change
// shows up later, a signed-in caller is never told to sign in, and writes come back on their own.
//
// The gateway runs on a PostgreSQL server of this test's own, stopped the immediate way (as a crash
// of the server would) while eight writers make orchestration rules with the gateway's token and a
// reader lists them as a signed-in account, each read with a session the gateway has not seen yet
// (a session it has seen is answered from its cache and would not ask the database).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/value.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway::outage {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "outage-operator-token";

struct Answer {
  std::string tag;
  int status = 0;  // 0: no answer
  std::string body;
  Clock::time_point sent;
};

// Sessions of one account made before the gateway starts, each used once.
std::vector<std::string> sessions(const std::filesystem::path& home, int count) {
  BlockingPools pools;
  auto db = memory::open_database(test::home_database_url(home), pools.io());
  if (!db) {
    ADD_FAILURE() << db.error().joined();
    return {};
  }
  identity::AuthStore store(*db, pools.cpu());
  EXPECT_TRUE(qv::test::run_coro(store.init_schema()));
  auto account = qv::test::run_coro(
      store.register_account("alice", "a long enough passphrase 42", std::nullopt, std::nullopt));
  EXPECT_TRUE(account) << account.error().joined();
  std::vector<std::string> out;
  for (int i = 0; account && i < count; ++i) {
    auto token = qv::test::run_coro(store.create_session(account->user.user_id, "default", std::nullopt));
    if (token) out.push_back(*token);
  }
  return out;
}

std::set<std::string> listed_tags(std::uint16_t port) {
  test::GatewayClient client(port);
  auto reply = client.get("/api/orchestration/rules", {{"Authorization", std::string("Bearer ") + kToken}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  std::set<std::string> tags;
  if (reply.status != 200) return tags;
  for (const auto& rule : Json::parse(reply.body)) {
    if (rule.contains("match_tag") && rule["match_tag"].is_string())
      tags.insert(rule["match_tag"].get<std::string>());
  }
  return tags;
}

std::set<std::string> stored_tags(const std::filesystem::path& home) {
  std::set<std::string> tags;
  for (const auto& row : test::db_rows(home, "SELECT data FROM world_orchestration_rules")) {
    if (const std::string* data = row.text(0)) {
      Json rule = Json::parse(*data);
      if (rule.contains("match_tag") && rule["match_tag"].is_string())
        tags.insert(rule["match_tag"].get<std::string>());
    }
  }
  return tags;
}

TEST(DatabaseOutage, AServerRestartUnderLoadLosesNothingAndKeepsNothingRefused) {
  qv::test::TempDir dir;
  const auto server = dir.path() / "pg";
  std::string why;
  if (!qv::test::PostgresServer::start_in(server, &why)) GTEST_SKIP() << why;
  struct StopServer {
    std::filesystem::path folder;
    ~StopServer() { qv::test::PostgresServer::stop_in(folder); }
  } stop_server{server};
  std::string url;
  std::getline(std::ifstream(server / "url"), url);
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home);
  test::use_database_server(home, url);
  const std::vector<std::string> readers = sessions(home, 600);
  ASSERT_EQ(readers.size(), 600u);

  test::GatewayOptions options;
  options.home = home;
  options.env = {{"GATEWAY_AUTH_TOKEN", kToken}};
  auto gw = test::GatewayProcess::start(options);

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<Answer> writes;
  std::map<int, int> read_statuses;
  std::atomic<size_t> reads{0};  // answered, or failed without an answer
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    threads.emplace_back([&, w] {
      test::GatewayClient client(gw.port());
      for (int n = 0; !stop; ++n) {
        Answer a{"w" + std::to_string(w) + "-" + std::to_string(n), 0, {}, Clock::now()};
        try {
          auto reply = client.request(
              "POST", "/api/orchestration/rules", R"({"match_tag":")" + a.tag + R"("})",
              {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
          a.status = reply.status;
          a.body = reply.body;
        } catch (const std::exception& e) {
          a.body = e.what();
        }
        std::lock_guard lock(mutex);
        writes.push_back(std::move(a));
      }
    });
  }
  threads.emplace_back([&] {
    for (size_t i = 0; !stop && i < readers.size(); ++i) {
      int status = 0;
      try {
        test::GatewayClient client(gw.port());
        status = client.get("/api/orchestration/rules", {{"Authorization", "Bearer " + readers[i]}}).status;
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(mutex);
        ++read_statuses[status];
      }
      ++reads;
      // Paced, so that the sessions last through the outage and after it.
      std::this_thread::sleep_for(40ms);
    }
  });
  // The writes sent from `from` on that were answered `kept` (2xx) or not, and by which writers.
  auto writes_since = [&](Clock::time_point from, bool kept) {
    std::lock_guard lock(mutex);
    std::set<std::string> writers;
    size_t n = 0;
    for (const auto& a : writes) {
      if (a.sent < from || (a.status >= 200 && a.status < 300) != kept) continue;
      ++n;
      writers.insert(a.tag.substr(0, a.tag.find('-')));
    }
    return std::make_pair(n, writers.size());
  };
  // Reads answered since the count was `before`, or the reader has used every session.
  auto read_since = [&](size_t before, size_t n) { return reads >= before + n || reads >= readers.size(); };
  // Each phase lasts until it has shown what it is for, not for a length of time; a phase that never
  // shows it stops the test with the writers still at work, so they are stopped first.
  struct StopLoad {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~StopLoad() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } stop_load{stop, threads};

  // The load runs: writes are kept and reads answered.
  const auto started = Clock::now();
  ASSERT_TRUE(qv::test::eventually([&] {
    return writes_since(started, true).first >= 16 && read_since(0, 2);
  })) << gw.output();
  qv::test::PostgresServer::halt_in(server);
  const auto halted = Clock::now();
  const size_t reads_at_halt = reads;
  // The outage reaches every writer, and reads are made through it.
  ASSERT_TRUE(qv::test::eventually([&] {
    return writes_since(halted, false).second == 8 && read_since(reads_at_halt, 3);
  })) << "the outage did not show\n"
      << gw.output();
  ASSERT_TRUE(qv::test::PostgresServer::resume_in(server, &why)) << why;
  const auto back = Clock::now();
  // Writes come back on their own, for every writer; then each stays back for a while.
  ASSERT_TRUE(qv::test::eventually([&] { return writes_since(back, true).second == 8; }))
      << "writes did not come back after the server did\n"
      << gw.output();
  const auto settled = Clock::now();
  ASSERT_TRUE(qv::test::eventually([&] {
    return writes_since(settled, true).first + writes_since(settled, false).first >= 64;
  })) << gw.output();
  stop = true;
  for (auto& t : threads) t.join();

  std::set<std::string> kept;
  std::set<std::string> refused;
  Clock::time_point first_after{};
  int late_failures = 0;
  for (const auto& a : writes) {
    if (a.status >= 200 && a.status < 300) {
      kept.insert(a.tag);
      if (a.sent >= back && first_after == Clock::time_point{}) first_after = a.sent;
    } else if (a.status == 409) {
      // A commit the halt cut after it was sent: answered as not known, so neither kept nor refused.
      EXPECT_NE(a.body.find("may have been saved"), std::string::npos) << a.body;
    } else {
      if (a.status != 0) refused.insert(a.tag);
      EXPECT_TRUE(a.status == 503) << a.status << " " << a.body;
      EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
      if (a.sent >= settled) ++late_failures;
    }
  }
  {
    std::string reads;
    for (const auto& [status, count] : read_statuses)
      reads += " " + std::to_string(status) + "x" + std::to_string(count);
    std::printf(
        "outage: %zu writes, %zu kept, %zu refused; reads by status:%s; first kept write %lld ms after the "
        "server returned\n",
        writes.size(), kept.size(), refused.size(), reads.c_str(),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(first_after - back).count()));
  }
  EXPECT_GT(refused.size(), 0u) << "the outage refused nothing: it did not happen";
  EXPECT_EQ(late_failures, 0) << "a write failed after every writer's writes had come back";
  ASSERT_NE(first_after, Clock::time_point{}) << "no write succeeded after the server came back";
  EXPECT_EQ(read_statuses.count(401), 0u)
      << read_statuses[401] << " reads of a signed-in account were told to sign in";

  // Every 2xx is there; no refused change is, in memory, in the table or after a restart.
  auto check = [&](const std::set<std::string>& listed, const char* where) {
    for (const auto& tag : kept)
      EXPECT_TRUE(listed.contains(tag)) << tag << " answered 2xx but is not " << where;
    for (const auto& tag : refused)
      EXPECT_FALSE(listed.contains(tag)) << tag << " was refused but is " << where;
  };
  check(listed_tags(gw.port()), "in the world");
  check(stored_tags(home), "in the table");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  auto again = test::GatewayProcess::start(options);
  check(listed_tags(again.port()), "in the world after a restart");
  EXPECT_EQ(again.stop(), 0) << again.output();
}

}  // namespace
}  // namespace qv::gateway::outage
