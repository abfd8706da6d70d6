/*
 * Sets up and reads the database behind a gateway's home folder. A marker file in the home decides
 * which database that is: the functions that pick an engine or server write it, and every URL
 * asked for here goes through it, falling back to the embedded file when it is absent. A choice
 * must therefore be made before the gateway starts or any other helper runs. The readers open a
 * connection of their own for one call and drop it on return. Rebuilding a saved world starts from
 * the snapshot file and fills its empty collections from tables.
 */
#include "gateway/tests/support/home_database.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::test {
namespace {

// Beside the gateway's own folder, so that the gateway never reads it.
std::filesystem::path server_marker(const std::filesystem::path& home) {
  return home / ".qv-test-database-url";
}

// The snapshot's members that tables of their own keep, and those tables. The names are this list's
// own constants, never input.
struct KeptByTable {
  const char* member;
  const char* table;
  // True when the member is a JSON object keyed by row id, false when it is an array in `seq`
  // order.
  bool map;
};
constexpr KeptByTable kKeptByTables[] = {
    {"llm_providers", "world_llm_providers", false},
    {"llm_models", "world_llm_models", false},
    {"orchestration_rules", "world_orchestration_rules", false},
    {"agent_messages", "world_agent_messages", true},
    {"agent_groups", "world_agent_groups", false},
    {"agents", "world_agents", false},
    {"director_states", "world_director_states", false},
    {"routing_task_kind_overrides", "world_routing_task_kinds", true},
    {"routing_model_tier_overrides", "world_routing_model_tiers", true},
    {"entity_connections", "world_entity_connections", false},
    {"entity_connection_sessions", "world_entity_connection_sessions", false},
    {"entity_connection_events", "world_entity_connection_events", false},
    {"entity_files", "world_entity_files", false},
    {"external_agent_runs", "world_external_agent_runs", false},
};

// Whether the database of `home` has made `table` yet; none before the gateway made its database.
bool has_table(const std::filesystem::path& home, const std::string& table) {
  // A database that does not open, or a query that fails, counts as having no table and records no
  // test failure.
  if (server_database_url(home)) {
    BlockingPools pools;
    auto db = memory::open_database(home_database_url(home), pools.io());
    if (!db) return false;
    // Limited to the current schema, so that a table of the same name in another home's schema on
    // this server does not count.
    auto rows = qv::test::run_coro((*db)->query(
        "SELECT 1 FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = $1",
        {table}));
    return rows && !rows->empty();
  }
  // Answered before anything is opened, since a home where no gateway has run has no such folder.
  if (!std::filesystem::exists(home / ".quorvessan-world" / "db")) return false;
  BlockingPools pools;
  auto db = memory::open_database(home_database_url(home), pools.io());
  if (!db) return false;
  auto rows = qv::test::run_coro(
      (*db)->query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = $1", {table}));
  return rows && !rows->empty();
}

}  // namespace

bool use_database_engine(const std::filesystem::path& home, const std::string& engine, std::string* why) {
  // No marker is written for SQLite, because its absence is what selects the embedded file.
  if (engine == qv::test::kSqliteEngine) return true;
  auto url = qv::test::test_database_url(engine, home, why);
  if (!url) return false;
  // The temporary stream closes at the end of this statement, so the URL is on disk before the
  // function returns.
  std::ofstream(server_marker(home)) << *url << "\n";
  return true;
}

void use_database_server(const std::filesystem::path& home, const std::string& url) {
  std::ofstream(server_marker(home)) << url << "\n";
}

std::optional<std::string> server_database_url(const std::filesystem::path& home) {
  std::ifstream in(server_marker(home));
  std::string url;
  // An absent marker and an empty first line both mean the embedded file; getline drops the
  // newline written after the URL.
  if (!std::getline(in, url) || url.empty()) return std::nullopt;
  return url;
}

std::string home_database_url(const std::filesystem::path& home) {
  if (auto url = server_database_url(home)) return *url;
  return "file://" + (home / ".quorvessan-world" / "db").string();
}

memory::DbRows db_rows(const std::filesystem::path& home, const std::string& sql) {
  // Declared before the database so that it is destroyed after it: the connection was given this
  // pool's threads.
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
  // ASSERT_TRUE leaves this function at once, so no statement runs without a database, but the
  // calling test carries on.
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
  // The account tables must be there before the first insert, as no gateway has run on this home
  // yet.
  EXPECT_TRUE(qv::test::run_coro(store.init_schema()));
  auto account = qv::test::run_coro(
      store.register_account("alice", "a long enough passphrase 42", std::nullopt, std::nullopt));
  EXPECT_TRUE(account) << account.error().joined();
  // EXPECT_TRUE records the failure without returning, so this check guards the dereference below.
  if (!account) return {};
  auto token = qv::test::run_coro(store.create_session(account->user.user_id, "default", std::nullopt));
  EXPECT_TRUE(token) << token.error().joined();
  return token ? *token : std::string();
}

void write_world_snapshot(const std::filesystem::path& home, const ControlState& world) {
  auto snapshot = qv::test::run_coro(world.snapshot());
  std::filesystem::create_directories(home / ".quorvessan-world");
  std::ofstream(home / ".quorvessan-world" / "control_state.json", std::ios::binary)
      << json::to_json_pretty(snapshot);
}

std::vector<Task> saved_tasks(const std::filesystem::path& home) {
  std::vector<Task> out;
  // Asked first because db_rows would turn an absent table into a test failure, while here it only
  // means nothing is saved yet.
  if (!has_table(home, "control_tasks")) return out;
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

std::optional<Timestamp> last_schedule_due(const std::filesystem::path& home) {
  std::optional<Timestamp> last;
  for (const auto& row : db_rows(home, "SELECT data FROM scheduled_tasks")) {
    // With exceptions off, text that is no JSON parses to a discarded value, which is no object,
    // so that row is passed over.
    const Json schedule = Json::parse(row.text(0) ? *row.text(0) : std::string(), nullptr, false);
    const auto due = schedule.is_object() && schedule["next_run"].is_string()
                         ? parse_rfc3339(schedule["next_run"].get<std::string>())
                         : std::nullopt;
    // Keeps the maximum: rows due at 10:00, 12:00 and 11:00 leave 12:00.
    if (due && (!last || *due > *last)) last = due;
  }
  if (!last) ADD_FAILURE() << "no stored schedule has a next run";
  return last;
}

ControlStateSnapshot with_saved_world(ControlStateSnapshot snapshot, const std::filesystem::path& home) {
  if (snapshot.tasks.empty()) snapshot.tasks = saved_tasks(home);
  // Going through JSON lets one loop fill every collection by its member name, without code for
  // each record type.
  Json doc = Json::parse(json::to_json(snapshot));
  for (const auto& kept : kKeptByTables) {
    Json& member = doc[kept.member];
    // A member the snapshot lacks is created here as null, which also counts as empty and becomes
    // an array or object on its first row.
    if (!member.empty() || !has_table(home, kept.table)) continue;
    for (const auto& row :
         db_rows(home, std::string("SELECT id, data FROM ") + kept.table + " ORDER BY seq")) {
      const std::string id = row.text(0) ? *row.text(0) : std::string();
      Json record = Json::parse(row.text(1) ? *row.text(1) : std::string(), nullptr, false);
      if (record.is_discarded()) {
        ADD_FAILURE() << kept.table << " row " << id << " is no JSON";
        continue;
      }
      // A row with id "a" and data {"x":1} turns a map member into {"a":{"x":1}} and a list member
      // into [{"x":1}].
      if (kept.map) {
        member[id] = std::move(record);
      } else {
        member.push_back(std::move(record));
      }
    }
  }
  auto filled = json::from_json<ControlStateSnapshot>(doc.dump());
  if (!filled) {
    ADD_FAILURE() << "the saved rows do not read as the world: " << filled.error().joined();
    // This fallback still carries the tasks filled in at the top, but none of the other
    // collections.
    return snapshot;
  }
  // The two activity logs, read back by their own store: their rows are not the records.
  if ((filled->operator_feed.empty() || filled->action_events.empty()) && has_table(home, "operator_feed")) {
    BlockingPools pools;
    auto db = memory::open_database(home_database_url(home), pools.io());
    if (!db) {
      ADD_FAILURE() << db.error().joined();
      return std::move(*filled);
    }
    FeedStore feed(*db);
    // Each log is checked by itself, so one that the snapshot already holds is kept while the
    // other is read; a failed read leaves its log empty.
    if (filled->operator_feed.empty()) {
      auto events = qv::test::run_coro(feed.list_operator_feed());
      EXPECT_TRUE(events) << events.error().joined();
      if (events) filled->operator_feed = std::move(*events);
    }
    if (filled->action_events.empty()) {
      auto events = qv::test::run_coro(feed.list_action_events());
      EXPECT_TRUE(events) << events.error().joined();
      if (events) filled->action_events = std::move(*events);
    }
  }
  // The explicit move is needed because `*filled` is not a plain local variable, so returning it
  // would copy the whole world.
  return std::move(*filled);
}

ControlStateSnapshot saved_world(const std::filesystem::path& home) {
  std::ifstream in(home / ".quorvessan-world" / "control_state.json", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration. A file that cannot be opened gives empty text.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto snapshot = json::from_json<ControlStateSnapshot>(text);
  if (!snapshot) {
    ADD_FAILURE() << "snapshot file: " << snapshot.error().joined();
    return {};
  }
  return with_saved_world(std::move(*snapshot), home);
}

Entity auto_run_project_entity(const std::filesystem::path& work) {
  Entity e;
  e.id = "e1";
  e.name = "Acme";
  e.status = "active";
  e.dept = "General";
  e.local_path = work.string();
  // Has to be set before the next line reaches into it.
  e.entity_runtime = EntityRuntimeConfig{};
  e.entity_runtime->automation_mode = AutomationMode::AutoRun;
  return e;
}

Task queued_executable_task(std::string id, std::string title) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.dept = "General";
  t.status = TaskStatus::Queued;
  // Must stay equal to the id in auto_run_project_entity, which ties the task to that entity's
  // folder and run mode.
  t.entity_id = "e1";
  t.created_at = "2026-01-01T00:00:00+00:00";
  // A single pair that starts with a string makes the object {"executable":true}, not an array.
  t.metadata = Json{{"executable", true}};
  return t;
}

}  // namespace qv::gateway::test
