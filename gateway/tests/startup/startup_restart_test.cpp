// The gateway's start-up, shutdown and restart through the real binary: what the first start lays
// out, the refusals, the final flush, reloading the world, recovering interrupted work and surviving
// a kill at any point.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "credentials/file_store.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/fixtures/config/test_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

using config::test::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

fs::path data_dir(const fs::path& home) {
  return home / ".quorvessan-world";
}
fs::path snapshot_file(const fs::path& home) {
  return data_dir(home) / "control_state.json";
}

Task make_task(std::string id, TaskStatus status, std::string tries = "0") {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.dept = "ops";
  t.status = status;
  t.tries = std::move(tries);
  t.created_at = "2026-01-01T00:00:00+00:00";
  return t;
}

// A world snapshot file holding `tasks` and `runs`, written as the gateway writes it.
void seed_world(const fs::path& home, std::vector<Task> tasks, std::vector<ExternalAgentRun> runs = {}) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->tasks.write([&](auto& v) { v = std::move(tasks); });
  world->external_agent_runs.rewrite_all([&](auto& v) { v = std::move(runs); });
  auto snapshot = qv::test::run_coro(world->snapshot());
  write_file(snapshot_file(home), json::to_json_pretty(snapshot));
}

ControlStateSnapshot read_snapshot_file(const fs::path& home) {
  auto snap = json::from_json<ControlStateSnapshot>(qv::test::read_text_file(snapshot_file(home)));
  if (!snap) throw std::runtime_error("snapshot file: " + snap.error().joined());
  return std::move(*snap);
}

// The gateway's database of `home`, its statements on `pools` (which must outlive the handle).
std::shared_ptr<memory::Database> open_data_db(const fs::path& home, BlockingPools& pools) {
  auto db = memory::open_database("file://" + (data_dir(home) / "db").string(), pools.io());
  if (!db) throw std::runtime_error(db.error().joined());
  return *db;
}

std::optional<ControlStateSnapshot> read_snapshot_record(const fs::path& home) {
  BlockingPools pools;
  ControlSnapshotStore store(open_data_db(home, pools));
  auto loaded = qv::test::run_coro(store.load());
  if (!loaded) throw std::runtime_error(loaded.error().joined());
  return *loaded;
}

const Task* find_task(const std::vector<Task>& tasks, std::string_view id) {
  for (const auto& t : tasks) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// True once `text` appears in a row of the task table, which keeps the tasks.
bool wait_for_saved_task_text(const fs::path& home, const std::string& text) {
  return qv::test::eventually([&] {
    const auto tasks = test::saved_tasks(home);
    return std::any_of(tasks.begin(), tasks.end(),
                       [&](const Task& t) { return json::to_json(t).find(text) != std::string::npos; });
  });
}

size_t position(const std::string& log, const std::string& line) {
  return log.find(line);
}

TEST(GatewayStartup, FirstStartLaysOutEverythingServesAndFlushesOnTerminate) {
  auto gw = GatewayProcess::start();
  const auto home = gw.home();
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200);

  EXPECT_TRUE(fs::is_regular_file(data_dir(home) / "quorvessan_world.toml"));
  const auto token_file = data_dir(home) / "gateway_auth_token";
  const std::string token = qv::test::read_text_file(token_file);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_TRUE(fs::is_regular_file(data_dir(home) / "db" / memory::kSqliteFileName));
  const auto workspace = data_dir(home) / "vault" / "workspaces" / "default";
  EXPECT_TRUE(fs::is_regular_file(workspace / "README.md"));
  EXPECT_TRUE(fs::is_regular_file(workspace / "environments" / "local.env"));

  ASSERT_EQ(gw.stop(SIGTERM), 0) << gw.output();
  const std::string log = gw.output();
  EXPECT_EQ(log.find(token), std::string::npos) << "the token must never be logged";
  const auto starting = position(log, "Quorvessan gateway starting");
  const auto received = position(log, "Shutdown signal received (SIGTERM)");
  const auto flushed = position(log, "Graceful shutdown: control state flushed");
  const auto clean = position(log, "Quorvessan gateway shut down cleanly");
  ASSERT_NE(starting, std::string::npos) << log;
  ASSERT_NE(received, std::string::npos) << log;
  ASSERT_NE(flushed, std::string::npos) << log;
  ASSERT_NE(clean, std::string::npos) << log;
  EXPECT_LT(starting, received);
  EXPECT_LT(received, flushed);
  EXPECT_LT(flushed, clean);

  // The world file and the record are both there and agree on the world.
  auto file = read_snapshot_file(home);
  auto record = read_snapshot_record(home);
  ASSERT_TRUE(record);
  EXPECT_EQ(json::to_json(file), json::to_json(*record));
  EXPECT_FALSE(file.departments.empty());
}

TEST(GatewayStartup, RefusalsAndBindRules) {
  const std::string no_token =
      "Error: Refusing to start: gateway is bound to non-loopback address `0.0.0.0` with no auth token "
      "configured — the anonymous fallback would leave the API open to the network. No token was found in "
      "GATEWAY_AUTH_TOKEN, in the credential store's entry quorvessan_world.gateway.auth_token or in the "
      "file ";
  const std::string static_token =
      "Error: Refusing to start: gateway is bound to non-loopback address `0.0.0.0` with a static auth "
      "token.";
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    int status;                 // 0: it serves
    std::string stderr_prefix;  // for refusals
    std::string listens_on;     // for starts
  };
  const std::vector<Case> cases = {
      {{{"QUORVESSAN_WORLD_BIND", "0.0.0.0"}}, 1, no_token, ""},
      {{{"QUORVESSAN_WORLD_BIND", "0.0.0.0"}, {"GATEWAY_AUTH_TOKEN", "s3cret-token"}}, 1, static_token, ""},
      {{{"QUORVESSAN_WORLD_BIND", "0.0.0.0"},
        {"GATEWAY_AUTH_TOKEN", "s3cret-token"},
        {"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "true"}},
       1,
       static_token,
       ""},
      {{{"QUORVESSAN_WORLD_BIND", "0.0.0.0"},
        {"GATEWAY_AUTH_TOKEN", "s3cret-token"},
        {"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}},
       0,
       "",
       "listening on 0.0.0.0:"},
      {{{"QUORVESSAN_WORLD_BIND", "localhost"}}, 0, "", "listening on 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    GatewayProcess gw({.env = c.env});
    const auto& env_text =
        c.env.front().second + (c.env.size() > 1 ? " +" + std::to_string(c.env.size() - 1) : "");
    if (c.status != 0) {
      EXPECT_EQ(gw.wait_exit(), c.status) << env_text << "\n" << gw.output();
      EXPECT_TRUE(gw.stderr_text().starts_with(c.stderr_prefix)) << env_text << "\n" << gw.stderr_text();
      // Refused before anything is written or opened.
      EXPECT_FALSE(fs::exists(data_dir(gw.home()) / "gateway_auth_token")) << env_text;
      EXPECT_FALSE(fs::exists(data_dir(gw.home()) / "db")) << env_text;
      continue;
    }
    ASSERT_TRUE(gw.wait_listening()) << env_text << "\n" << gw.output();
    EXPECT_NE(gw.output().find(c.listens_on), std::string::npos) << gw.output();
    EXPECT_EQ(gw.output().find("s3cret-token"), std::string::npos);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
}

// The token file the first start made is the gateway's token on a network bind as well.
TEST(GatewayStartup, TheTokenFileOfAnEarlierStartLetsANetworkBindListen) {
  TempDir home;
  {
    auto first = GatewayProcess::start({.home = home.path()});
    ASSERT_EQ(first.stop(), 0) << first.output();
  }
  const auto token_file = data_dir(home.path()) / "gateway_auth_token";
  const std::string token = qv::test::read_text_file(token_file);
  ASSERT_EQ(token.size(), 64u);
  const auto config = data_dir(home.path()) / "quorvessan_world.toml";
  std::string text = qv::test::read_text_file(config);
  const auto bind = text.find("bind = \"127.0.0.1\"");
  ASSERT_NE(bind, std::string::npos) << text;
  text.replace(bind, std::string("bind = \"127.0.0.1\"").size(), "bind = \"0.0.0.0\"");
  write_file(config, text + "\n[gateway.auth]\nstatic_principals = true\n");

  auto second = GatewayProcess::start({.home = home.path()});
  EXPECT_NE(second.output().find("listening on 0.0.0.0:"), std::string::npos) << second.output();
  test::GatewayClient client{second.port()};
  EXPECT_EQ(client.get("/api/tasks", {{"Authorization", "Bearer " + token}}).status, 200) << second.output();
  EXPECT_EQ(client.get("/api/tasks", {{"Authorization", "Bearer not-the-token"}}).status, 401);
  EXPECT_EQ(second.stop(), 0) << second.output();
  EXPECT_EQ(qv::test::read_text_file(token_file), token);

  // Without the file there is no token anywhere, and the refusal says where it looked.
  fs::remove(token_file);
  GatewayProcess third({.home = home.path()});
  EXPECT_EQ(third.wait_exit(), 1) << third.output();
  EXPECT_NE(third.stderr_text().find("with no auth token configured"), std::string::npos)
      << third.stderr_text();
  EXPECT_NE(third.stderr_text().find("in the file " + token_file.string() + "."), std::string::npos)
      << third.stderr_text();
}

// An older wizard kept the token in the credential store: the first start moves it to the token file
// (once), and a claimed home is neither greeted as a first run nor warned about the empty store entry.
TEST(GatewayStartup, AStoredTokenOfAnOlderHomeMovesToTheTokenFileOnce) {
  TempDir home;
  {
    auto first = GatewayProcess::start({.home = home.path()});
    ASSERT_EQ(first.stop(), 0) << first.output();
  }
  const auto token_file = data_dir(home.path()) / "gateway_auth_token";
  fs::remove(token_file);
  const std::string older(64, 'a');
  credentials::FileSecretStore store(data_dir(home.path()) / "secrets");
  ASSERT_TRUE(store.set(credentials::kGatewayTokenEntry, credentials::SecretString(older)));
  const auto config = data_dir(home.path()) / "quorvessan_world.toml";
  std::string text = qv::test::read_text_file(config);
  const auto backend = text.find("backend = \"auto\"");
  ASSERT_NE(backend, std::string::npos) << text;
  text.replace(backend, std::string("backend = \"auto\"").size(), "backend = \"file\"");
  write_file(config, text);

  auto second = GatewayProcess::start({.home = home.path()});
  EXPECT_EQ(qv::test::read_text_file(token_file), older);
  EXPECT_EQ(mode_of(token_file), 0600u);
  EXPECT_NE(second.output().find("gateway token moved from the credential store (entry "
                                 "quorvessan_world.gateway.auth_token) to " +
                                 token_file.string()),
            std::string::npos)
      << second.output();
  EXPECT_FALSE(store.get(credentials::kGatewayTokenEntry)) << "one copy only";
  EXPECT_TRUE(second.wait_for_output("First run: ")) << second.output();  // said once it listens
  // The README's first sign-in with the moved token.
  test::GatewayClient client{second.port()};
  const auto local =
      client.request("POST", "/api/auth/local-session", "", {{"Authorization", "Bearer " + older}});
  ASSERT_EQ(local.status, 200) << local.body << second.output();
  const std::string session = Json::parse(local.body).value("token", "");
  const auto claimed =
      client.request("POST", "/api/auth/claim", R"({"username":"alice","password":"a long passphrase"})",
                     {{"Authorization", "Bearer " + session}, {"Content-Type", "application/json"}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  ASSERT_EQ(second.stop(), 0) << second.output();

  auto third = GatewayProcess::start({.home = home.path()});
  ASSERT_EQ(third.stop(), 0) << third.output();
  const std::string log = third.output();
  EXPECT_EQ(log.find("gateway token moved"), std::string::npos) << log;
  EXPECT_EQ(log.find("First run: "), std::string::npos) << log;
  EXPECT_EQ(log.find("Could not read gateway auth token"), std::string::npos) << log;
  EXPECT_EQ(log.find(older), std::string::npos) << "the token is never logged";
  EXPECT_EQ(qv::test::read_text_file(token_file), older);
}

TEST(GatewayStartup, DatabaseUrlCredentialsNeverReachTheOutput) {
  GatewayProcess gw(
      {.env = {{"SURREAL_URL", "postgres://admin:hunter2@127.0.0.1:5432/qv?password=hunter2"}}});
  EXPECT_EQ(gw.wait_exit(), 1) << gw.output();
  EXPECT_TRUE(gw.stderr_text().starts_with("Error: ")) << gw.output();
  EXPECT_EQ(gw.output().find("hunter2"), std::string::npos) << gw.output();
}

TEST(GatewayStartup, SecondStartReloadsTheWorldFromTheRecord) {
  TempDir home;
  seed_world(home.path(), {make_task("keep-me", TaskStatus::Queued)});

  auto first = GatewayProcess::start({.home = home.path()});
  ASSERT_EQ(first.stop(), 0) << first.output();
  auto record = read_snapshot_record(home.path());
  ASSERT_TRUE(record);
  // The task the seeded snapshot held is in its table now, which keeps it from then on.
  EXPECT_TRUE(record->tasks.empty());
  ASSERT_NE(find_task(test::saved_tasks(home.path()), "keep-me"), nullptr);

  // Without the file the world can only come from the record.
  fs::remove(snapshot_file(home.path()));
  auto second = GatewayProcess::start({.home = home.path()});
  ASSERT_EQ(second.stop(), 0) << second.output();
  EXPECT_NE(second.output().find("Loaded control state from database snapshot"), std::string::npos)
      << second.output();
  EXPECT_TRUE(read_snapshot_file(home.path()).tasks.empty());
  const std::vector<Task> tasks = test::saved_tasks(home.path());
  const Task* kept = find_task(tasks, "keep-me");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->status, TaskStatus::Queued);

  // A third start on the same database with both copies present succeeds as well.
  auto third = GatewayProcess::start({.home = home.path()});
  EXPECT_EQ(third.stop(), 0) << third.output();
  EXPECT_NE(find_task(test::saved_tasks(home.path()), "keep-me"), nullptr);
}

TEST(GatewayStartup, KilledAtAnyPointLosesNothingAlreadySaved) {
  BlockingPools pools;
  TempDir home;
  std::vector<Task> tasks;
  for (int i = 0; i < 300; ++i) tasks.push_back(make_task("saved-" + std::to_string(i), TaskStatus::Queued));
  seed_world(home.path(), tasks);

  // Each kill lands at another point of start-up (moving the snapshot's tasks into their table) or
  // of the first save pass; after each, every task is in the table or in the copy a start loads.
  for (int delay_ms : {0, 40, 120, 300, 700}) {
    GatewayProcess gw({.home = home.path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    gw.stop(SIGKILL);
    std::vector<Task> found = test::saved_tasks(home.path());
    // The record, once its table is there, is the copy a start loads first.
    std::optional<ControlStateSnapshot> record;
    if (fs::exists(data_dir(home.path()) / "db") &&
        !test::db_rows(home.path(), "SELECT name FROM sqlite_master WHERE name = 'control_snapshots'")
             .empty()) {
      record = read_snapshot_record(home.path());
    }
    const auto& saved = record ? record->tasks : read_snapshot_file(home.path()).tasks;
    found.insert(found.end(), saved.begin(), saved.end());
    for (const auto& t : tasks)
      EXPECT_NE(find_task(found, t.id), nullptr) << "after " << delay_ms << " ms: " << t.id;
  }
  auto gw = GatewayProcess::start({.home = home.path()});
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  // The table keeps every task; both snapshot copies leave them to it.
  for (const auto& snapshot : {read_snapshot_file(home.path()), *read_snapshot_record(home.path())}) {
    EXPECT_TRUE(snapshot.tasks.empty());
  }
  auto rows = qv::test::run_coro(TaskStore(open_data_db(home.path(), pools)).list_all());
  ASSERT_TRUE(rows) << rows.error().joined();
  EXPECT_EQ(rows->size(), tasks.size());
  for (const auto& t : tasks) EXPECT_NE(find_task(*rows, t.id), nullptr) << t.id;
}

ExternalAgentRun make_run(std::string id, std::string provider, std::string status, Json metadata,
                          std::optional<std::string> task_id) {
  ExternalAgentRun r;
  r.id = std::move(id);
  r.workspaceId = "default";
  r.entityId = "no-such-entity";
  r.provider = std::move(provider);
  r.prompt = "do the thing";
  r.cwd = "/tmp";
  r.status = std::move(status);
  r.taskId = std::move(task_id);
  r.startedAt = "2026-01-01T00:00:00+00:00";
  r.metadata = std::move(metadata);
  return r;
}

const ExternalAgentRun* find_run(const std::vector<ExternalAgentRun>& runs, std::string_view id) {
  for (const auto& r : runs) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

bool has_feed_event(const ControlStateSnapshot& s, OperatorFeedKind kind, std::string_view task_id) {
  for (const auto& e : s.operator_feed) {
    if (e.kind == kind && e.taskId == std::optional<std::string>(std::string(task_id))) return true;
  }
  return false;
}

// A snapshot file caught mid-replace reads as absent; the wait tries again.
template <typename Pred>
bool wait_for_snapshot(const fs::path& home, Pred pred) {
  return qv::test::eventually([&] {
    try {
      return pred(test::with_saved_world(read_snapshot_file(home), home));
    } catch (const std::exception&) {
      return false;
    }
  });
}

TEST(GatewayStartup, WorkInterruptedByAKillIsRecoveredOnceAtTheNextStart) {
  BlockingPools pools;
  TempDir home;
  // The resumed claude session works on until the gateway goes.
  qv::test::FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", {{"steps", {{{"hang", true}}}}});
  auto external = make_task("t-external", TaskStatus::InProgress);
  external.task_kind = "external-agent-run";
  auto stale = make_task("t-stale", TaskStatus::Queued);
  stale.external_id = "run-codex";
  auto resumed = make_task("t-resume", TaskStatus::InProgress);
  resumed.external_id = "run-claude";
  seed_world(
      home.path(),
      {make_task("t-fresh", TaskStatus::InProgress, "0"), make_task("t-plus", TaskStatus::InProgress, "+1"),
       make_task("t-exhausted", TaskStatus::InProgress, "2"), external, stale, resumed},
      {make_run("run-codex", "codex", "running", Json{{"sessionId", "abc"}}, std::nullopt),
       make_run("run-claude", "claude", "running", Json{{"sessionId", "sess-1"}, {"source", "task-executor"}},
                "t-resume")});
  test::configure_claude_for_root(home.path());

  // The process that recovers is killed once the recovered world is on disk: the task rows and the
  // feed's events in their tables.
  {
    GatewayProcess gw({.home = home.path()});
    ASSERT_TRUE(wait_for_saved_task_text(home.path(), "Recovered after gateway restart")) << gw.output();
    ASSERT_TRUE(wait_for_snapshot(home.path(), [](const ControlStateSnapshot& s) {
      return has_feed_event(s, OperatorFeedKind::TaskBlocked, "t-exhausted");
    })) << gw.output();
    // Recovery may write the tasks before it logs what it did.
    EXPECT_TRUE(gw.wait_for_output("startup recovery: interrupted tasks recovered requeued=2 failed=1"))
        << gw.output();
    gw.stop(SIGKILL);
  }
  auto gw = GatewayProcess::start({.home = home.path()});
  ASSERT_EQ(gw.stop(), 0) << gw.output();
  // Nothing was in progress any more: the second start recovers nothing.
  EXPECT_EQ(gw.output().find("startup recovery: interrupted tasks recovered"), std::string::npos)
      << gw.output();

  auto s = test::with_saved_world(read_snapshot_file(home.path()), home.path());
  struct Expect {
    const char* id;
    TaskStatus status;
    const char* tries;
  };
  for (const Expect e : std::initializer_list<Expect>{{"t-fresh", TaskStatus::Queued, "1"},
                                                      {"t-plus", TaskStatus::Queued, "2"},
                                                      {"t-exhausted", TaskStatus::Failed, "3"},
                                                      {"t-external", TaskStatus::InProgress, "0"},
                                                      {"t-stale", TaskStatus::Failed, "0"}}) {
    const Task* t = find_task(s.tasks, e.id);
    ASSERT_NE(t, nullptr) << e.id;
    EXPECT_EQ(t->status, e.status) << e.id;
    EXPECT_EQ(t->tries, e.tries) << e.id;
  }
  EXPECT_EQ(find_task(s.tasks, "t-fresh")->result, "Recovered after gateway restart; will retry.");
  EXPECT_EQ(find_task(s.tasks, "t-exhausted")->result, "Interrupted by gateway restart; retries exhausted.");
  EXPECT_EQ(find_task(s.tasks, "t-stale")->result,
            "External agent run became stale because the gateway restarted before completion.");
  EXPECT_TRUE(has_feed_event(s, OperatorFeedKind::TaskRetryScheduled, "t-fresh"));
  EXPECT_TRUE(has_feed_event(s, OperatorFeedKind::TaskBlocked, "t-exhausted"));

  // The session that will be resumed keeps its task: never requeued under it.
  const Task* kept = find_task(s.tasks, "t-resume");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->status, TaskStatus::InProgress);
  ASSERT_TRUE(kept->metadata && kept->metadata->is_object());
  EXPECT_EQ(kept->metadata->value("resumePending", ""), "true");
  EXPECT_FALSE(has_feed_event(s, OperatorFeedKind::TaskRetryScheduled, "t-resume"));
  // Resumed at each start: its session is running again.
  EXPECT_EQ(find_run(s.external_agent_runs, "run-claude")->status, "running");
  EXPECT_EQ(find_run(s.external_agent_runs, "run-codex")->status, "stale");
  EXPECT_TRUE(find_run(s.external_agent_runs, "run-codex")->completedAt.has_value());

  // The table agrees with the world.
  auto rows = qv::test::run_coro(TaskStore(open_data_db(home.path(), pools)).list_all());
  ASSERT_TRUE(rows) << rows.error().joined();
  const Task* row = find_task(*rows, "t-fresh");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->status, TaskStatus::Queued);
  EXPECT_EQ(row->tries, "1");
}

TEST(GatewayStartup, DotenvOfTheWorkingFolderIsHonouredButTheEnvironmentWins) {
  TempDir cwd;
  write_file(cwd.path() / ".env", "QUORVESSAN_WORLD_CONFIG=~/from-dotenv/q.toml\n");
  // A named configuration's folder is the operator's to make: both are there, the files are not.
  auto home_with_folders = [] {
    auto home = std::make_unique<TempDir>();
    fs::create_directories(home->path() / "from-dotenv");
    fs::create_directories(home->path() / "from-env");
    return home;
  };
  {
    auto home = home_with_folders();
    auto gw = GatewayProcess::start({.home = home->path(), .cwd = cwd.path()});
    EXPECT_TRUE(fs::is_regular_file(gw.home() / "from-dotenv" / "q.toml")) << gw.output();
    // The token stays in the data folder, wherever the configuration is kept.
    EXPECT_TRUE(fs::is_regular_file(data_dir(gw.home()) / "gateway_auth_token"));
    EXPECT_FALSE(fs::exists(gw.home() / "from-dotenv" / "gateway_auth_token"));
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
  {
    auto home = home_with_folders();
    auto gw = GatewayProcess::start(
        {.env = {{"QUORVESSAN_WORLD_CONFIG", "~/from-env/q.toml"}}, .home = home->path(), .cwd = cwd.path()});
    EXPECT_TRUE(fs::is_regular_file(gw.home() / "from-env" / "q.toml")) << gw.output();
    EXPECT_FALSE(fs::exists(gw.home() / "from-dotenv" / "q.toml"));
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }
}

// A configuration kept elsewhere changes nothing of where secrets live: the data folder is private
// (made so when something else made it open), the token is in it, and a token an older gateway left
// beside the configuration moves in.
TEST(GatewayStartup, WithTheConfigurationElsewhereTheTokenStaysInThePrivateDataFolder) {
  TempDir home;
  fs::create_directories(home.path() / "elsewhere");
  fs::create_directories(data_dir(home.path()));
  fs::permissions(data_dir(home.path()), fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
  write_file(home.path() / "elsewhere" / "gateway_auth_token", "token-of-before\n");
  auto gw = GatewayProcess::start(
      {.args = {"--config", "elsewhere/file.toml"}, .home = home.path(), .cwd = home.path()});
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  EXPECT_TRUE(fs::is_regular_file(home.path() / "elsewhere" / "file.toml")) << gw.output();
  EXPECT_EQ(mode_of(data_dir(home.path())), 0700u);
  EXPECT_NE(gw.stdout_text().find("was open to other users; it is now 0700"), std::string::npos)
      << gw.output();
  EXPECT_EQ(qv::test::read_text_file(data_dir(home.path()) / "gateway_auth_token"), "token-of-before");
  EXPECT_EQ(mode_of(data_dir(home.path()) / "gateway_auth_token"), 0600u);
  EXPECT_FALSE(fs::exists(home.path() / "elsewhere" / "gateway_auth_token"));
}

// `remote` and `pair` load the configuration (writing the template first) but open no database; the
// wizard wins over any subcommand and, without a terminal, ends before writing anything.
TEST(GatewayStartup, ToolingCommandsRunWithoutTheDatabase) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool creates_config;
  };
  const std::vector<Case> cases = {
      {{"remote", "status"}, 0, true},
      {{"remote", "setup"}, 1, true},
      {{"pair"}, 1, true},
      {{"--onboard"}, 1, false},
      {{"--onboard", "credentials", "list"}, 1, false},
      {{"--onboard", "start"}, 1, false},
  };
  // No Tailscale and no local-network address, whatever this machine has.
  const fs::path empty_path = fs::temp_directory_path() / "qv-no-programs";
  fs::create_directories(empty_path);
  for (const auto& c : cases) {
    GatewayProcess gw(
        {.args = c.args,
         .env = {{"PATH", empty_path.string()}, {"QUORVESSAN_WORLD_LAN_PROBE_ADDRESS", "127.0.0.1"}},
         .ephemeral_port = false});
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(gw.wait_exit(), c.status) << joined << "\n" << gw.output();
    EXPECT_EQ(gw.stdout_text().empty(), c.status != 0) << joined << gw.stdout_text();
    EXPECT_EQ(fs::exists(data_dir(gw.home()) / "quorvessan_world.toml"), c.creates_config) << joined;
    EXPECT_FALSE(fs::exists(data_dir(gw.home()) / "db")) << joined;
  }
}

}  // namespace
}  // namespace qv::gateway
