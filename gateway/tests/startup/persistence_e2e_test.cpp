// The persistence loop of the real binary over a home of 2,000 tasks: a graceful stop after a quiet
// spell writes nothing (the snapshot file, the snapshot record and the task rows stay as the last
// pass left them), and every acknowledged task change is there after a graceful stop and after a
// kill, whichever copy the next start reads.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace persistence_e2e_test {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HeaderList;

constexpr size_t kSeededTasks = 2000;

fs::path data_dir(const fs::path& home) {
  return home / ".quorvessan-world";
}
fs::path snapshot_file(const fs::path& home) {
  return data_dir(home) / "control_state.json";
}

void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->tasks.write([](std::vector<Task>& v) {
    for (size_t i = 0; i < kSeededTasks; ++i) {
      Task t;
      t.id = "seeded-" + std::to_string(i);
      t.title = "Seeded task " + std::to_string(i);
      t.dept = "ops";
      t.status = TaskStatus::Completed;
      t.created_at = "2026-01-01T00:00:00+00:00";
      v.push_back(std::move(t));
    }
  });
  test::write_world_snapshot(home, *world);
}

GatewayOptions options(const fs::path& home) {
  return GatewayOptions{.env = {{"SPDLOG_LEVEL", "info,quorvessan_world::persistence=debug"}}, .home = home};
}

HeaderList auth(const fs::path& home) {
  return {{"Authorization", "Bearer " + qv::test::read_text_file(data_dir(home) / "gateway_auth_token")},
          {"Content-Type", "application/json"}};
}

// The file's identity: a save renames a new file over it.
std::pair<ino_t, int64_t> file_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// What the database holds of the world: the record's save time, the task rows and their last write.
std::vector<std::string> stored_state(const fs::path& home) {
  std::vector<std::string> out;
  for (const auto& row : test::db_rows(home, "SELECT saved_at FROM control_snapshots WHERE id = 'main'")) {
    out.push_back(*row.text(0));
  }
  for (const auto& row : test::db_rows(home, "SELECT count(*), max(updated_at) FROM control_tasks")) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): count(*) is never NULL.
    out.push_back(std::to_string(*row.integer(0)));
    out.push_back(row.text(1) ? *row.text(1) : "");
  }
  return out;
}

std::string create_task(GatewayClient& client, const HeaderList& headers, const std::string& title) {
  auto r = client.request("POST", "/api/tasks", R"({"title":")" + title + "\"}", headers);
  EXPECT_EQ(r.status, 200) << r.body;
  Json body = Json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("id") ? body["id"].get<std::string>() : std::string();
}

// Ten tasks made and one seeded task changed through the API, each acknowledged; answers each one's
// id with the title or result it must keep.
std::vector<std::pair<std::string, std::string>> acknowledge_changes(GatewayProcess& gw, const fs::path& home,
                                                                     const std::string& how,
                                                                     const std::string& seeded) {
  GatewayClient client{gw.port()};
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < 10; ++i) {
    const std::string title = "kept through a " + how + " " + std::to_string(i);
    out.emplace_back(create_task(client, auth(home), title), title);
  }
  const std::string result = "changed before a " + how;
  auto changed =
      client.request("PATCH", "/api/tasks/" + seeded, R"({"result":")" + result + "\"}", auth(home));
  EXPECT_EQ(changed.status, 200) << changed.body;
  out.emplace_back(seeded, result);
  return out;
}

TEST(PersistenceEndToEnd, AQuietStopWritesNothingAndAcknowledgedTasksSurviveStopsAndKills) {
  qv::test::TempDir home;
  seed_world(home.path());

  {
    auto gw = GatewayProcess::start(options(home.path()));
    ASSERT_TRUE(gw.wait_for_output("persistence pass done")) << gw.output();
    const auto file = file_identity(snapshot_file(home.path()));
    const auto stored = stored_state(home.path());
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1], std::to_string(kSeededTasks));
    ASSERT_EQ(gw.stop(), 0) << gw.output();
    EXPECT_NE(gw.output().find("shutdown flush done"), std::string::npos) << gw.output();
    EXPECT_EQ(file_identity(snapshot_file(home.path())), file);
    EXPECT_EQ(stored_state(home.path()), stored);
  }

  std::vector<std::pair<std::string, std::string>> acknowledged;  // id, its title or result
  {
    auto gw = GatewayProcess::start(options(home.path()));
    acknowledged = acknowledge_changes(gw, home.path(), "stop", "seeded-7");
    ASSERT_EQ(gw.stop(), 0) << gw.output();
    // Every change is in the task table, which keeps the tasks: both snapshot copies leave them out.
    const Json file = Json::parse(qv::test::read_text_file(snapshot_file(home.path())));
    const auto record = test::db_rows(home.path(), "SELECT data FROM control_snapshots WHERE id = 'main'");
    ASSERT_EQ(record.size(), 1u);
    EXPECT_EQ(file.at("tasks"), Json::array());
    EXPECT_EQ(Json::parse(*record[0].text(0)).at("tasks"), Json::array());
    const std::vector<Task> saved = test::saved_tasks(home.path());
    for (const auto& [id, title] : acknowledged) {
      const auto row = std::find_if(saved.begin(), saved.end(), [&](const Task& t) { return t.id == id; });
      ASSERT_NE(row, saved.end()) << id;
      EXPECT_TRUE(row->title == title || row->result == title) << id;
    }
  }
  {
    auto gw = GatewayProcess::start(options(home.path()));
    for (auto& change : acknowledge_changes(gw, home.path(), "kill", "seeded-8"))
      acknowledged.push_back(change);
    EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  auto gw = GatewayProcess::start(options(home.path()));
  GatewayClient client{gw.port()};
  for (const auto& [id, title] : acknowledged) {
    auto r = client.get("/api/tasks/" + id, auth(home.path()));
    ASSERT_EQ(r.status, 200) << id << " " << r.body;
    const Json task = Json::parse(r.body);
    EXPECT_TRUE(task["title"] == title || task["result"] == title) << id << " " << r.body;
  }
  auto count = test::db_rows(home.path(), "SELECT count(*) FROM control_tasks");
  ASSERT_EQ(count.size(), 1u);
  EXPECT_EQ(count[0].integer(0), static_cast<int64_t>(kSeededTasks + 20));
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace persistence_e2e_test
}  // namespace qv::gateway
