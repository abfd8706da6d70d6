// The audit trail through the real binary: the listing answers the newest 50 rows, every workspace's
// to the operator and only its own to anyone else, and start-up trims the table to its bound.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "architect/audit.hpp"
#include "common/blocking_pools.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

fs::path db_folder(const fs::path& home) {
  return home / ".quorvessan-world" / "db";
}

// Row i: workspace "acme" for even i, "beta" for odd i, none for every tenth; i seconds after a
// fixed instant, so a higher i is newer.
std::optional<std::string> workspace_of(int i) {
  if (i % 10 == 9) return std::nullopt;
  return i % 2 ? "beta" : "acme";
}

// `count` rows in one transaction on the gateway's database file, before the gateway runs.
void seed_trail(const fs::path& home, int count) {
  BlockingPools pools;
  auto db = *memory::open_database("file://" + db_folder(home).string(), pools.io());
  auto store = std::make_shared<architect::AuditStore>(db);
  ASSERT_TRUE(qv::test::run_coro(store->init_schema()));
  auto seeded = qv::test::run_coro(db->transaction([&](memory::DbConnection& c) -> Status {
    for (int i = 0; i < count; ++i) {
      memory::DbParams params{
          fmt::format("row-{}", i),
          fmt::format("turn-{}", i),
          std::string("chat"),
          workspace_of(i) ? memory::DbValue(*workspace_of(i)) : memory::DbValue(),
          memory::DbValue(),  // about no entity: the workspace alone decides
          std::string("inspect"),
          std::string("ok"),
          std::string(R"({"n":1})"),
          fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60)};
      auto r = c.execute(
          "INSERT INTO audit_trail (id, turn_id, \"trigger\", workspace_id, entity_id, step, status, "
          "payload, "
          "occurred_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
          params);
      if (!r) return fail(std::move(r.error()));
    }
    return {};
  }));
  ASSERT_TRUE(seeded) << seeded.error().joined();
}

int64_t row_count(const fs::path& home) {
  BlockingPools pools;
  auto db = *memory::open_database("file://" + db_folder(home).string(), pools.io());
  auto rows = qv::test::run_coro(db->query("SELECT COUNT(*) FROM audit_trail"));
  return rows ? rows->at(0).integer(0).value_or(-1) : -1;
}

TEST(AuditEndToEnd, ListingIsScopedToTheCallersWorkspaceAndStartUpKeepsTheBound) {
  qv::test::TempDir home;
  const int seeded = static_cast<int>(architect::kAuditRetentionRows) + 7;
  seed_trail(home.path(), seeded);
  ASSERT_EQ(row_count(home.path()), seeded);

  std::vector<int> all, acme, beta;
  for (int i = seeded - 1; i >= 0; --i) {
    if (all.size() < 50) all.push_back(i);
    if (workspace_of(i) == "acme" && acme.size() < 50) acme.push_back(i);
    if (workspace_of(i) == "beta" && beta.size() < 50) beta.push_back(i);
  }

  {
    auto gw = GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home.path()});
    const std::string token =
        qv::test::read_text_file(home.path() / ".quorvessan-world" / "gateway_auth_token");
    GatewayClient client{gw.port()};
    auto turns_for = [&](const std::string& bearer) {
      auto r = client.get("/api/audit/recent", {{"Authorization", "Bearer " + bearer}});
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      std::vector<int> out;
      Json body = Json::parse(r.body, nullptr, false);
      if (!body.is_array()) {
        ADD_FAILURE() << r.body;
        return out;
      }
      for (const auto& e : body) out.push_back(std::stoi(e.at("turn_id").get<std::string>().substr(5)));
      return out;
    };
    struct Case {
      std::string bearer;
      std::vector<int> turns;
    };
    const Case cases[] = {
        {token, all},                   // the operator: every workspace's rows
        {token + ".acme.alice", acme},  // another workspace: its own rows only
        {token + ".beta.bob", beta},
        {token + ".gamma.carol", {}},  // nothing of its own yet
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.bearer.substr(token.size()));
      EXPECT_EQ(turns_for(c.bearer), c.turns);
    }

    auto r = client.get("/api/audit/recent", {{"Authorization", "Bearer " + token}});
    Json first = Json::parse(r.body).at(0);
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"turn_id", "trigger", "workspace_id", "entity_id", "step",
                                              "status", "payload", "occurred_at"}));
    EXPECT_EQ(first.at("payload"), Json({{"n", 1}}));

    EXPECT_EQ(client.get("/api/audit/recent").status, 401);
    EXPECT_EQ(client.get("/api/audit/recent", {{"Authorization", "Bearer wrong"}}).status, 401);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  // Start-up dropped the oldest rows beyond the bound.
  EXPECT_EQ(row_count(home.path()), static_cast<int64_t>(architect::kAuditRetentionRows));
}

}  // namespace
}  // namespace qv::gateway
