#include "gateway/tests/support/home_database.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::test {
namespace {

// Beside the gateway's own folder, so that the gateway never reads it.
std::filesystem::path server_marker(const std::filesystem::path& home) { return home / ".qv-test-database-url"; }

}  // namespace

bool use_database_engine(const std::filesystem::path& home, const std::string& engine, std::string* why) {
  if (engine == qv::test::kSqliteEngine) return true;
  auto url = qv::test::test_database_url(engine, home, why);
  if (!url) return false;
  std::ofstream(server_marker(home)) << *url << "\n";
  return true;
}

std::optional<std::string> server_database_url(const std::filesystem::path& home) {
  std::ifstream in(server_marker(home));
  std::string url;
  if (!std::getline(in, url) || url.empty()) return std::nullopt;
  return url;
}

std::string home_database_url(const std::filesystem::path& home) {
  if (auto url = server_database_url(home)) return *url;
  return "file://" + (home / ".quorvessan-world" / "db").string();
}

memory::DbRows db_rows(const std::filesystem::path& home, const std::string& sql) {
  BlockingPools pools;
  auto db = memory::open_database(home_database_url(home), pools.io());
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

void db_execute(const std::filesystem::path& home, const std::string& sql, memory::DbParams params) {
  BlockingPools pools;
  auto db = memory::open_database(home_database_url(home), pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  auto done = qv::test::run_coro((*db)->execute(sql, std::move(params)));
  ASSERT_TRUE(done) << sql << ": " << done.error().joined();
}

std::string signed_in_user(const std::filesystem::path& home) {
  BlockingPools pools;
  auto db = memory::open_database(home_database_url(home), pools.io());
  if (!db) {
    ADD_FAILURE() << db.error().joined();
    return {};
  }
  identity::AuthStore store(*db, pools.cpu());
  EXPECT_TRUE(qv::test::run_coro(store.init_schema()));
  auto account = qv::test::run_coro(
      store.register_account("alice", "a long enough passphrase 42", std::nullopt, std::nullopt));
  EXPECT_TRUE(account) << account.error().joined();
  if (!account) return {};
  auto token = qv::test::run_coro(store.create_session(account->user.user_id, "default", std::nullopt));
  EXPECT_TRUE(token) << token.error().joined();
  return token ? *token : std::string();
}

void write_world_snapshot(const std::filesystem::path& home, const ControlState& world) {
  auto snapshot = qv::test::run_coro(world.snapshot());
  std::filesystem::create_directories(home / ".quorvessan-world");
  std::ofstream(home / ".quorvessan-world" / "control_state.json", std::ios::binary) << json::to_json_pretty(snapshot);
}

std::vector<Task> saved_tasks(const std::filesystem::path& home) {
  std::vector<Task> out;
  if (!std::filesystem::exists(home / ".quorvessan-world" / "db") ||
      db_rows(home, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'control_tasks'")
          .empty()) {
    return out;
  }
  for (const auto& row : db_rows(home, "SELECT id, data FROM control_tasks")) {
    auto task = json::decode<Task>(row.text(1) ? *row.text(1) : std::string());
    if (!task) {
      ADD_FAILURE() << "task row " << (row.text(0) ? *row.text(0) : "?") << ": " << task.error().render();
      continue;
    }
    out.push_back(std::move(*task));
  }
  return out;
}

ControlStateSnapshot with_saved_tasks(ControlStateSnapshot snapshot, const std::filesystem::path& home) {
  if (snapshot.tasks.empty()) snapshot.tasks = saved_tasks(home);
  return snapshot;
}

Entity auto_run_project_entity(const std::filesystem::path& work) {
  Entity e;
  e.id = "e1";
  e.name = "Acme";
  e.status = "active";
  e.dept = "General";
  e.local_path = work.string();
  e.entity_runtime = EntityRuntimeConfig{};
  e.entity_runtime->automation_mode = AutomationMode::AutoRun;
  return e;
}

}  // namespace qv::gateway::test
