// Verification runs through the real binary: shell checks in the entity's folder (exit codes, logs,
// follow-up tasks, the task marked for review, folders confined to the entity's roots, a command
// that ignores TERM ended with its children at its time-out), URL checks against a loopback fake
// server (404, redirects to other schemes, loopback refused without the test switch), who may run
// checks, listing, runs cut off by a restart, and kill -9 after an acknowledged run.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/fake_cli.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace verifications_e2e_test {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

Task task(std::string id, std::string entity_id, std::optional<std::string> mission_id = std::nullopt) {
  Task t;
  t.id = std::move(id);
  t.title = "Task " + t.id;
  t.entity_id = std::move(entity_id);
  t.mission_id = std::move(mission_id);
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

// Entities of "default" (its project folder `project`) and "acme", a personal space; a mission and
// tasks of each workspace; one run left "running" by an earlier process.
void seed_world(const fs::path& home, const fs::path& project) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](std::vector<Entity>& v) {
    Entity def = entity("e-def", "default");
    def.local_path = project.string();
    Entity acme = entity("e-acme", "acme");
    acme.local_path = project.string();
    Entity personal = entity("e-me", "default");
    personal.is_personal = true;
    personal.personal_user_id = "bearer";
    personal.local_path = project.string();
    // Stored before the host gate guarded stored folders: the whole machine as its folder.
    Entity root = entity("e-root", "default");
    root.local_path = "/";
    v = {def, acme, personal, root};
  });
  world->missions.write([](std::vector<Mission>& v) {
    Mission m;
    m.id = "m-def";
    m.entity_id = "e-def";
    m.title = "Launch";
    v = {m};
  });
  world->tasks.write([](std::vector<Task>& v) {
    v = {task("t-def", "e-def", "m-def"), task("t-acme", "e-acme")};
  });
  world->verifications.write([](std::vector<VerificationRun>& v) {
    VerificationRun cut;
    cut.id = "v-cut";
    cut.workspaceId = "default";
    cut.kind = "shell";
    cut.command = "make test";
    cut.status = "running";
    cut.createdAt = "2026-01-01T00:00:00Z";
    v = {cut};
  });
  test::write_world_snapshot(home, *world);
}

class Gateway {
 public:
  Gateway(const fs::path& home, bool loopback_switch = true)
      : process_(GatewayProcess::start(GatewayOptions{
            .env = loopback_switch
                       ? std::vector<
                             std::pair<std::string, std::string>>{{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                                  {"QUORVESSAN_WORLD_TEST_VERIFY_LOOPBACK",
                                                                   "1"}}
                       : std::vector<
                             std::pair<std::string, std::string>>{{"QUORVESSAN_WORLD_STATIC_PRINCIPALS",
                                                                   "1"}},
            .home = home})),
        token_(qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token")),
        client_(process_.port()) {}

  // As the machine owner's token, or as the service principal "alice" of `workspace`.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, body, headers);
  }
  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  Json verify(const Json& body) { return json("POST", "/api/verifications", body.dump()); }
  int kill_hard() { return process_.stop(SIGKILL); }

 private:
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

using test::db_rows;

class VerificationsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::canonical(root_.path()) / "proj";
    fs::create_directories(project_ / "sub");
    fs::create_directories(fs::canonical(root_.path()) / "proj-old");
    seed_world(home_.path(), project_);
  }
  qv::test::TempDir home_;
  qv::test::TempDir root_;
  fs::path project_;
};

TEST_F(VerificationsEndToEnd, FailingCommandFilesFollowUpMarksTaskAndSurvivesKill) {
  std::string run_id;
  std::string follow_up;
  {
    Gateway gw(home_.path());
    const std::string command = "echo out; echo err >&2; exit 3";
    Json run = gw.verify({{"kind", " Test "},
                          {"command", "  " + command + "  "},
                          {"entity_id", "e-def"},
                          {"task_id", "t-def"},
                          {"mission_id", "m-def"}});
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["kind"], "shell");
    EXPECT_EQ(run["exitCode"], 3);
    EXPECT_EQ(run["command"], command);
    EXPECT_EQ(run["logs"], "out\n--- stderr ---\nerr");
    EXPECT_EQ(run["artifacts"], Json::array());
    EXPECT_TRUE(run.contains("completedAt"));
    ASSERT_TRUE(run.contains("followUpTaskId")) << run.dump();
    run_id = run["id"];
    follow_up = run["followUpTaskId"];

    Json fix = gw.json("GET", "/api/tasks/" + follow_up);
    EXPECT_EQ(fix["title"], "Fix failing verification: " + command);
    EXPECT_EQ(fix["priority"], "high");
    EXPECT_EQ(fix["task_kind"], "verification-fix");
    EXPECT_EQ(fix["entity_id"], "e-def");
    EXPECT_EQ(fix["mission_id"], "m-def");
    EXPECT_EQ(fix["metadata"]["verificationId"], run_id);
    EXPECT_EQ(gw.json("GET", "/api/tasks/t-def")["outcome"], "needs_review");

    // A passing command runs in the entity's folder and files nothing.
    Json pwd = gw.verify({{"kind", "shell"}, {"command", "pwd"}, {"entity_id", "e-def"}});
    EXPECT_EQ(pwd["status"], "passed");
    EXPECT_EQ(pwd["exitCode"], 0);
    EXPECT_EQ(pwd["logs"], project_.string());
    EXPECT_FALSE(pwd.contains("followUpTaskId"));
    // A signal ends the command: failed without an exit code.
    Json killed = gw.verify({{"kind", "command"}, {"command", "kill -9 $$"}});
    EXPECT_EQ(killed["status"], "failed");
    EXPECT_FALSE(killed.contains("exitCode"));
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  Gateway again(home_.path());
  Json listed = again.json("GET", "/api/verifications?task_id=t-def");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], run_id);
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["followUpTaskId"], follow_up);
  EXPECT_EQ(again.json("GET", "/api/tasks/" + follow_up)["task_kind"], "verification-fix");
}

TEST_F(VerificationsEndToEnd, RefusesBadRequestsForeignEntitiesFoldersAndServicePrincipals) {
  Gateway gw(home_.path());
  struct Case {
    Json body;
    std::string workspace;
    int status;
  };
  const std::string proj = project_.string();
  const std::vector<Case> cases = {
      {{{"kind", "lint"}, {"command", "true"}}, "default", 400},
      {{{"kind", "shell"}, {"command", "   "}, {"url", "http://127.0.0.1:1/"}}, "default", 400},
      {{{"kind", "url"}, {"command", "true"}}, "default", 400},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "nope"}}, "default", 400},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-acme"}}, "default", 403},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-me"}}, "default", 403},
      // Folders outside the entity's roots, also through "..", a sibling sharing the name's start,
      // and any folder without an entity to confine it to.
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-def"}, {"cwd", "/"}}, "default", 403},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-def"}, {"cwd", proj + "/../proj-old"}},
       "default",
       403},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-def"}, {"cwd", proj + "-old"}},
       "default",
       403},
      {{{"kind", "shell"}, {"command", "true"}, {"cwd", proj}}, "default", 403},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-def"}, {"cwd", proj + "/missing"}},
       "default",
       400},
      // A stored folder the host gate refuses is no place to run in, nor a folder inside it.
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-root"}}, "default", 400},
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-root"}, {"cwd", "/etc"}}, "default", 400},
      // A service principal never starts programs, even in its own workspace.
      {{{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-acme"}}, "acme", 403},
      {{{"kind", "url"}, {"url", "http://127.0.0.1:1/"}}, "acme", 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gw.call("POST", "/api/verifications", c.body.dump(), c.workspace).status, c.status)
        << c.body.dump() << " in " << c.workspace;
  }
  EXPECT_EQ(gw.call("POST", "/api/verifications", R"({"command":"true"})").status, 422);
  EXPECT_EQ(gw.call("POST", "/api/verifications", R"({"kind":"shell","kind":"url"})").status, 422);
  // Nothing refused was recorded or run: the list holds only the run cut off by the restart.
  EXPECT_EQ(gw.json("GET", "/api/verifications").size(), 1u);

  // A subfolder of the root is fine.
  Json inside =
      gw.verify({{"kind", "shell"}, {"command", "pwd"}, {"entity_id", "e-def"}, {"cwd", proj + "/sub/"}});
  EXPECT_EQ(inside["logs"], proj + "/sub");
  // The task of another workspace is left alone when a check naming it fails.
  Json failed =
      gw.verify({{"kind", "shell"}, {"command", "exit 1"}, {"entity_id", "e-def"}, {"task_id", "t-acme"}});
  EXPECT_EQ(failed["status"], "failed");
  Json acme_task = Json::parse(gw.call("GET", "/api/tasks/t-acme", "", "acme").body);
  EXPECT_FALSE(acme_task.contains("outcome")) << acme_task.dump();
}

// The entity's folder is a folder at one moment and, the next, a link to the gateway's data folder
// in its place, again and again while checks start: every command that runs, runs in the entity's
// folder (or where that folder was moved to), never in the data folder; the others are refused.
TEST_F(VerificationsEndToEnd, AFolderSwappedForALinkNeverTakesTheCommandOutside) {
  const fs::path approved = fs::canonical(root_.path()) / "flip";
  const fs::path real = approved / "real";
  const fs::path away = approved / "away";
  fs::create_directories(real);
  const fs::path data = fs::canonical(home_.path()) / ".quorvessan-world";
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](std::vector<Entity>& v) {
      Entity flip = entity("e-flip", "default");
      flip.local_path = real.string();
      v = {flip};
    });
    test::write_world_snapshot(home_.path(), *world);
  }
  Gateway gw(home_.path());
  ASSERT_TRUE(fs::is_directory(data));

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      std::error_code ec;
      fs::rename(real, away, ec);
      fs::create_directory_symlink(data, real, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      fs::remove(real, ec);
      fs::rename(away, real, ec);
      std::this_thread::sleep_for(std::chrono::microseconds(800));
    }
  });
  int ran = 0;
  int refused = 0;
  for (int i = 0; i < 60; ++i) {
    HttpReply r = gw.call(
        "POST", "/api/verifications",
        Json{{"kind", "shell"}, {"command", "pwd -P; touch swapped-marker"}, {"entity_id", "e-flip"}}.dump());
    const Json run = Json::parse(r.body, nullptr, false);
    const std::string where = run.is_object() ? run.value("logs", "") : "";
    if (r.status == 200 && where.starts_with("failed to launch command:")) {
      // Swapped while its sandbox was made: it never ran.
      ++refused;
    } else if (r.status == 200) {
      ++ran;
      // In the folder bound in, which the swap may have taken out of its sandbox's tree: it ran there
      // without a name for it.
      const bool nameless = where.find("getcwd() failed") != std::string::npos;
      EXPECT_TRUE(where == real.string() || where == away.string() || nameless)
          << "a command ran in " << where;
    } else {
      ++refused;
      EXPECT_EQ(r.status, 400) << r.body;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(ran + refused, 60);
  EXPECT_FALSE(fs::exists(data / "swapped-marker")) << "a command wrote into the data folder";
}

TEST_F(VerificationsEndToEnd, CommandIgnoringTermIsEndedWithItsChildrenAtTheTimeOut) {
  Gateway gw(home_.path());
  // Left alone, the command outlasts the test's wait for the answer: only its end at the time-out
  // answers the call.
  const std::string command = "trap '' TERM; (trap '' TERM; sleep 300) & " +
                              qv::test::shell_writes_pid("$!", "child.pid") + "; " +
                              qv::test::shell_writes_pid("$$", "parent.pid") + "; sleep 300";
  Json run =
      gw.verify({{"kind", "shell"}, {"command", command}, {"entity_id", "e-def"}, {"timeout_secs", 0}});
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["logs"], "command timed out after 1s");
  EXPECT_FALSE(run.contains("exitCode"));
  const pid_t child = qv::test::read_pid(project_ / "child.pid");
  const pid_t parent = qv::test::read_pid(project_ / "parent.pid");
  const bool gone = qv::test::dies_soon(child) && qv::test::dies_soon(parent);
  EXPECT_TRUE(gone) << "the command or its child still runs";
}

TEST_F(VerificationsEndToEnd, UrlChecksReadStatusAndRefuseOtherSchemes) {
  qv::test::FakeHttpServer server([](const qv::test::FakeRequest& r) {
    if (r.target == "/ok") return qv::test::FakeResponse{200, "text/plain", "fine"};
    if (r.target == "/moved")
      return qv::test::FakeResponse{302, "", "",
                                    "HTTP/1.1 302 Found\r\nLocation: /ok\r\nContent-Length: 0\r\n\r\n"};
    if (r.target == "/to-file") {
      return qv::test::FakeResponse{
          302, "", "", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"};
    }
    return qv::test::FakeResponse{404, "text/plain", "no"};
  });
  Gateway gw(home_.path());
  const std::string base = server.base_url();
  struct Case {
    std::string path;
    std::string status;
    std::optional<int> code;
    std::string logs_prefix;
  };
  const std::vector<Case> cases = {
      {"/ok", "passed", 200, "GET " + base + "/ok -> 200 OK"},
      {"/moved", "passed", 200, "GET " + base + "/moved -> 200 OK"},
      {"/missing", "failed", 404, "GET " + base + "/missing -> 404 Not Found"},
      {"/to-file", "failed", std::nullopt, "GET " + base + "/to-file failed: "},
  };
  for (const auto& c : cases) {
    Json run = gw.verify(
        {{"kind", " URL "}, {"url", base + c.path}, {"command", "touch never-run"}, {"entity_id", "e-def"}});
    EXPECT_EQ(run["kind"], "browser") << c.path;
    EXPECT_EQ(run["status"], c.status) << c.path;
    if (c.code) {
      EXPECT_EQ(run["exitCode"], *c.code) << c.path;
      EXPECT_EQ(run["logs"], c.logs_prefix);
    } else {
      EXPECT_FALSE(run.contains("exitCode")) << c.path;
      EXPECT_TRUE(run["logs"].get<std::string>().starts_with(c.logs_prefix)) << run["logs"];
    }
    // A failed URL check's follow-up is titled by the command it carried, which never ran.
    if (c.status == "failed") {
      EXPECT_EQ(gw.json("GET", "/api/tasks/" + run["followUpTaskId"].get<std::string>())["title"],
                "Fix failing verification: touch never-run");
    }
  }
  EXPECT_FALSE(fs::exists(project_ / "never-run"));
  Json ftp = gw.verify({{"kind", "url"}, {"url", "ftp://127.0.0.1/"}});
  EXPECT_EQ(ftp["status"], "failed");
  EXPECT_FALSE(ftp.contains("exitCode"));
  // The file was never fetched: only the redirect itself reached the server.
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST_F(VerificationsEndToEnd, LoopbackIsRefusedWithoutTheTestSwitch) {
  qv::test::FakeHttpServer server([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "x"};
  });
  Gateway gw(home_.path(), /*loopback_switch=*/false);
  Json run = gw.verify({{"kind", "url"}, {"url", server.base_url() + "/"}});
  EXPECT_EQ(run["status"], "failed");
  EXPECT_FALSE(run.contains("exitCode"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VerificationsEndToEnd, ListsNewestFirstAndMarksRunsCutOffByARestart) {
  Gateway gw(home_.path());
  Json cut = gw.json("GET", "/api/verifications?kind=shell&status=failed");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0]["id"], "v-cut");
  EXPECT_EQ(cut[0]["logs"], "interrupted by a gateway restart");
  EXPECT_TRUE(cut[0].contains("completedAt"));

  const Json first_run = gw.verify({{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-def"}});
  const std::string first = first_run["id"];
  // The next one is made after it: newest first is by the time each was made.
  const auto made = parse_rfc3339(first_run.value("createdAt", ""));
  ASSERT_TRUE(made) << first_run.dump();
  qv::test::wait_past(*made);
  const std::string second =
      gw.verify({{"kind", "shell"}, {"command", "true"}, {"entity_id", "e-def"}})["id"];
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"status=passed&limit=1", {second}},
      {"status=passed", {second, first}},
      {"entity_id=e-def", {second, first}},
      {"kind=url", {}},
      {"limit=0", {}},
      {"", {second, first, "v-cut"}},
  };
  for (const auto& c : cases) {
    Json listed = gw.json("GET", "/api/verifications?" + c.query);
    std::vector<std::string> ids;
    for (const auto& r : listed) ids.push_back(r["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  EXPECT_EQ(gw.call("GET", "/api/verifications?limit=-1").status, 400);
  EXPECT_TRUE(Json::parse(gw.call("GET", "/api/verifications", "", "acme").body).empty());
  EXPECT_EQ(db_rows(home_.path(), "SELECT id FROM verification_runs").size(), 3u);
}

}  // namespace verifications_e2e_test
}  // namespace qv::gateway
