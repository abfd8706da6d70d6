// Coding-agent runs on an entity through the real binary, with fake agent programs first on PATH: a
// run goes from launch to its settled record, task, feed event, note and output capture (on disk);
// a cancel ends the program's whole process group for each kind and a second cancel is refused; the
// refusals (folder, kind, workspace, host rule); a run the database refuses, which is not started;
// the automatic review; artifacts with their limits; and the listing of the agent programs found.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/api/idempotency.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;
using Json = nlohmann::ordered_json;

constexpr const char* kLeakVariable = "QV_TEST_GATEWAY_SECRET";

class EntityAgentRunsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::canonical(root_.path()) / "project";
    acme_project_ = fs::canonical(root_.path()) / "acme-project";
    outside_ = fs::canonical(root_.path()) / "outside";
    for (const auto& p : {project_, acme_project_, outside_}) fs::create_directories(p);
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](std::vector<Entity>& v) {
      Entity e;
      e.id = "e-ship";
      e.name = "Shipyard";
      e.status = "active";
      e.owner = "default";
      e.default_workspace_root = project_.string();
      Entity acme = e;
      acme.id = "e-acme";
      acme.name = "Anvils";
      acme.owner = "acme";
      acme.default_workspace_root = acme_project_.string();
      Entity bob = e;
      bob.id = "e-bob";
      bob.owner = "bob";
      v = {e, acme, bob};
    });
    test::write_world_snapshot(home_.path(), *world);
    // As root the operator's unattended claude runs need the configured permission mode.
    test::configure_claude_for_root(home_.path());
    std::ofstream(config_file(), std::ios::binary | std::ios::app)
        << "\n[host]\nallowed_workspaces = [\"acme\"]\nrun_roots = [\"" << acme_project_.string() << "\"]\n";
  }

  fs::path config_file() const { return home_.path() / ".quorvessan-world" / "quorvessan_world.toml"; }

  GatewayProcess start() {
    return GatewayProcess::start(GatewayOptions{
        .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {kLeakVariable, "must-not-reach-children"}},
        .home = home_.path()});
  }
  test::HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& workspace = "default") {
    return test::workspace_call(gw, method, target, body, workspace);
  }
  Json json(GatewayProcess& gw, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& workspace = "default") {
    return test::workspace_json(gw, method, target, body, workspace);
  }
  // The record of the fake `name`'s run whose arguments include `marker`, waiting for it.
  Json run_record(const qv::test::FakeCliOnPath& fake, const std::string& name, const std::string& marker) {
    Json found;
    qv::test::eventually([&] {
      Json r = fake.record(name);
      if (!r.is_object()) return false;
      for (const auto& a : r["argv"])
        if (a == marker) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  // The world as saved: the snapshot file with what the tables keep.
  Json saved_world() { return Json::parse(json::to_json(test::saved_world(home_.path()))); }
  static Json find_by(const Json& list, const std::string& key, const std::string& value) {
    for (const auto& item : list)
      if (item.value(key, "") == value) return item;
    return Json();
  }

  qv::test::TempDir home_;
  qv::test::TempDir root_;
  fs::path project_;
  fs::path acme_project_;
  fs::path outside_;
};

TEST_F(EntityAgentRunsEndToEnd, AClaudeRunSettlesItsRecordTaskFeedNoteAndCapture) {
  qv::test::FakeCliOnPath fake({"claude"});
  fake.set_scenario(
      "claude",
      {{"record", fake.record_path("claude").string()},
       {"steps", Json::array()},
       {"exit", 1},
       {"cases",
        {{{"when_arg", "stream-json"},
          // As the program streams a session: its start, the model's message, the result.
          {"steps",
           {{{"out",
              R"({"type":"system","subtype":"init","cwd":"/","session_id":"s-1","tools":[]})"
              "\n"
              R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"All done.\nShipped it."}]},"session_id":"s-1"})"
              "\n"
              R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,"result":"All done.\nShipped it.","session_id":"s-1","total_cost_usd":0.25})"
              "\n"}}}},
          {"exit", 0}}}}});
  std::string run_id, task_id, acme_run;
  {
    auto gw = start();
    const Json launched =
        json(gw, "POST", "/api/entities/e-ship/agent-runs",
             R"({"kind":" Claude ","prompt":"  Ship the release\r\nthen tell me  ","timeoutSecs":30})");
    ASSERT_TRUE(launched.is_object());
    EXPECT_EQ(launched["status"], "running");
    EXPECT_EQ(launched["provider"], "claude");
    EXPECT_EQ(launched["output"], "");
    EXPECT_TRUE(launched["error"].is_null());
    EXPECT_TRUE(launched["completedAt"].is_null());
    EXPECT_EQ(launched["reviewPolicy"], "none");
    EXPECT_FALSE(launched.contains("reviewStatus"));
    EXPECT_EQ(launched["cwd"], project_.string());
    ASSERT_TRUE(launched["taskId"].is_string());
    run_id = launched["runId"];
    task_id = launched["taskId"];

    ASSERT_TRUE(qv::test::eventually([&] {
      return json(gw, "GET", "/api/entities/e-ship/agent-runs/" + run_id).value("status", "") == "completed";
    })) << gw.output();
    const Json run = json(gw, "GET", "/api/entities/e-ship/agent-runs/" + run_id);
    EXPECT_EQ(run["output"], "All done.\nShipped it.");
    EXPECT_TRUE(run["completedAt"].is_string());

    // The run's record ends first; its task, feed event, note and output capture follow it, the
    // capture last.
    ASSERT_TRUE(qv::test::eventually([&] {
      return json(gw, "GET", "/api/captures").dump().find("claude run output (completed)") !=
             std::string::npos;
    }));
    const Json task = json(gw, "GET", "/api/tasks/" + task_id);
    EXPECT_EQ(task["title"], "Ship the release");
    EXPECT_EQ(task["status"], "completed");
    EXPECT_EQ(task["progress"], 100);
    EXPECT_EQ(task["result"], "All done.\nShipped it.");
    EXPECT_EQ(task["task_kind"], "external-agent-run");

    ASSERT_TRUE(qv::test::eventually([&] {
      return json(gw, "GET", "/api/operator-feed").dump().find("agent_run_completed") != std::string::npos;
    }));
    const Json feed = json(gw, "GET", "/api/operator-feed");
    EXPECT_NE(feed.dump().find("All done."), std::string::npos) << feed.dump();

    const std::string captures = json(gw, "GET", "/api/captures").dump();
    EXPECT_NE(captures.find("claude run prompt"), std::string::npos) << captures;
    EXPECT_NE(captures.find("claude run output (completed)"), std::string::npos) << captures;

    // The program ran in the entity's folder, with the prompt, and without the gateway's secrets.
    const Json record = run_record(fake, "claude", "stream-json");
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["cwd"], project_.string());
    EXPECT_NE(record.dump().find("Ship the release"), std::string::npos);
    EXPECT_EQ(record["env"].dump().find(kLeakVariable), std::string::npos) << record["env"].dump();

    // Another workspace the operator allowed: its run keeps the program's checks.
    const Json acme = json(gw, "POST", "/api/entities/e-acme/agent-runs",
                           R"({"kind":"claude","prompt":"Sharpen"})", "acme");
    acme_run = acme.value("runId", "");
    // Its ending reaches the disk just after the record in memory ends.
    ASSERT_TRUE(qv::test::eventually([&] {
      const Json saved = find_by(saved_world()["external_agent_runs"], "id", acme_run);
      return saved.is_object() && saved.value("status", "") == "completed";
    }));
    gw.stop(SIGKILL);
  }

  // The run's ending and its metadata were on disk before anything was acknowledged after it.
  const Json world = saved_world();
  const Json saved = find_by(world["external_agent_runs"], "id", run_id);
  ASSERT_TRUE(saved.is_object()) << world["external_agent_runs"].dump();
  EXPECT_EQ(saved["status"], "completed");
  std::vector<std::string> keys;
  for (auto it = saved["metadata"].begin(); it != saved["metadata"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timeoutSecs", "allowedRoots", "sessionId", "numTurns", "costUsd",
                                            "permissionMode"}));
  EXPECT_EQ(saved["metadata"]["permissionMode"], "bypassPermissions");
  EXPECT_EQ(find_by(world["external_agent_runs"], "id", acme_run)["metadata"]["permissionMode"],
            "acceptEdits");

  // The run's note in the entity's folder of the mirror.
  bool note = false;
  for (const auto& f : fs::recursive_directory_iterator(home_.path() / ".quorvessan-world" / "vault")) {
    if (f.path().parent_path().filename() != "runs" || f.path().string().find(run_id) == std::string::npos)
      continue;
    std::ifstream in(f.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    note = text.find("status: \"completed\"") != std::string::npos &&
           text.find("Shipped it.") != std::string::npos;
  }
  EXPECT_TRUE(note);
}

// Killed while claude works, the gateway saved the session id as it came; the next start ends the
// leftover program and resumes that session, whose end settles the run.
TEST_F(EntityAgentRunsEndToEnd, AClaudeRunCutOffByAKillIsResumedAfterTheRestart) {
  qv::test::FakeCliOnPath fake({"claude"});
  const std::string result =
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":2,"result":"Picked it up.","session_id":"s-9"})"
      "\n";
  fake.set_scenario("claude", {{"record", fake.record_path("claude").string()},
                               {"steps", Json::array()},
                               {"exit", 1},
                               {"cases",
                                {{{"when_arg", "--resume"},
                                  {"record", fake.record_path("resumed").string()},
                                  {"steps", {{{"out", result}}}},
                                  {"exit", 0}},
                                 {{"when_arg", "stream-json"},
                                  // Its own record: a probe of the program (--version) must not overwrite it.
                                  {"record", fake.record_path("claude-run").string()},
                                  {"steps",
                                   {{{"out", R"({"type":"system","subtype":"init","session_id":"s-9"})"
                                             "\n"}},
                                    {{"hang", true}}}}}}}});
  std::string run_id;
  pid_t first = -1;
  // Should the restart not end the first program (a failure), its group goes with the test.
  struct EndsGroup {
    const pid_t& pid;
    ~EndsGroup() {
      if (pid > 0 && !qv::test::process_dead(pid)) ::kill(-pid, SIGKILL);
    }
  } leftover{first};
  {
    auto gw = start();
    run_id = json(gw, "POST", "/api/entities/e-ship/agent-runs", R"({"kind":"claude","prompt":"Long job"})")
                 .value("runId", "");
    ASSERT_TRUE(qv::test::eventually([&] {
      return find_by(saved_world()["external_agent_runs"], "id", run_id)["metadata"].value("sessionId", "") ==
             "s-9";
    })) << gw.output();
    first = run_record(fake, "claude-run", "stream-json")["pid"].get<pid_t>();
    gw.stop(SIGKILL);
  }
  auto gw = start();
  EXPECT_TRUE(qv::test::dies_soon(first)) << "the program of the killed gateway is ended";
  ASSERT_TRUE(qv::test::eventually([&] {
    return json(gw, "GET", "/api/entities/e-ship/agent-runs/" + run_id).value("status", "") == "completed";
  })) << gw.output();
  const Json ended = json(gw, "GET", "/api/entities/e-ship/agent-runs/" + run_id);
  EXPECT_EQ(ended["output"], "Picked it up.");
  // The run's task ends with it, instead of staying in progress for good.
  ASSERT_TRUE(ended["taskId"].is_string());
  ASSERT_TRUE(qv::test::eventually([&] {
    return json(gw, "GET", "/api/tasks/" + ended["taskId"].get<std::string>()).value("status", "") ==
           "completed";
  })) << json(gw, "GET", "/api/tasks/" + ended["taskId"].get<std::string>()).dump();
  EXPECT_EQ(json(gw, "GET", "/api/tasks/" + ended["taskId"].get<std::string>())["result"], "Picked it up.");
  const Json resumed = fake.record("resumed");
  ASSERT_TRUE(resumed.is_object());
  EXPECT_NE(resumed["argv"].dump().find(R"("--resume","s-9")"), std::string::npos) << resumed.dump();
}

// The gateway dies right after a run's records were made and before its answer went (where a kill
// -9 between the two lands): the run sent again with its Idempotency-Key is answered as the run the
// first send made; no second run, task or program is made, then or after another kill.
TEST_F(EntityAgentRunsEndToEnd, ARunSentAgainWithItsKeyAfterAKillBeforeItsAnswerIsMadeOnce) {
  qv::test::FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", {{"steps", Json::array()},
                               {"exit", 1},
                               {"cases",
                                {{{"when_arg", "stream-json"},
                                  {"steps",
                                   {{{"out", R"({"type":"system","subtype":"init","session_id":"s-k"})"
                                             "\n"}},
                                    {{"hang", true}}}}}}}});
  const std::string key = "press-run-1";
  const std::string body = R"({"kind":"claude","prompt":"Once only"})";
  const auto send = [&](GatewayProcess& gw) {
    const std::string token =
        qv::test::read_text_file(gw.home() / ".quorvessan-world" / "gateway_auth_token");
    return test::GatewayClient(gw.port()).request("POST", "/api/entities/e-ship/agent-runs", body,
                                                  {{"Authorization", "Bearer " + token},
                                                   {"Content-Type", "application/json"},
                                                   {"Idempotency-Key", key}});
  };
  const auto runs = [&](GatewayProcess& gw) {
    size_t n = 0;
    const Json listed = json(gw, "GET", "/api/entities/e-ship/agent-runs");
    for (const auto& r : listed.value("items", Json::array())) n += r.value("runId", "").size() > 0;
    return n;
  };
  const auto tasks = [&](GatewayProcess& gw) {
    size_t n = 0;
    const Json listed = json(gw, "GET", "/api/tasks?limit=200");
    for (const auto& t : listed.value("items", Json::array())) n += t.value("title", "") == "Once only";
    return n;
  };
  {
    GatewayOptions options{
        .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {api::kCutAfterCreateTestVariable, key}},
        .home = home_.path()};
    auto gw = GatewayProcess::start(std::move(options));
    bool answered = false;
    try {
      answered = send(gw).status != 0;
    } catch (const std::exception&) {
      // Cut with the gateway: no answer, as after a kill -9.
    }
    EXPECT_FALSE(answered) << "the gateway answered instead of dying between the run and its answer";
    EXPECT_EQ(gw.wait_exit(), 128 + SIGKILL) << gw.output();
  }
  std::string run_id;
  {
    auto gw = start();
    test::HttpReply again = send(gw);
    ASSERT_EQ(again.status, 200) << again.body;
    run_id = Json::parse(again.body).value("runId", "");
    ASSERT_FALSE(run_id.empty()) << again.body;
    EXPECT_EQ(runs(gw), 1u);
    EXPECT_EQ(tasks(gw), 1u);
    test::HttpReply third = send(gw);
    ASSERT_EQ(third.status, 200) << third.body;
    EXPECT_EQ(Json::parse(third.body).value("runId", ""), run_id);
    EXPECT_EQ(runs(gw), 1u);
    gw.stop(SIGKILL);
  }
  auto gw = start();
  test::HttpReply later = send(gw);
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(Json::parse(later.body).value("runId", ""), run_id);
  EXPECT_EQ(runs(gw), 1u);
  EXPECT_EQ(tasks(gw), 1u);
}

TEST_F(EntityAgentRunsEndToEnd, CancelEndsTheProcessGroupOfEveryKind) {
  qv::test::FakeCliOnPath fake({"claude", "opencode", "cursor-agent"});
  auto gw = start();
  for (const std::string kind : {"claude", "opencode", "cursor-agent"}) {
    SCOPED_TRACE(kind);
    const fs::path pid_file = root_.path() / (kind + ".grandchild");
    const Json sleeping = {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}};
    fake.set_scenario(kind,
                      kind == "claude"
                          ? Json{{"record", fake.record_path(kind).string()},
                                 {"steps", Json::array()},
                                 {"exit", 1},
                                 {"cases", {{{"when_arg", "stream-json"}, {"steps", sleeping["steps"]}}}}}
                          : Json{{"record", fake.record_path(kind).string()}, {"steps", sleeping["steps"]}});
    const Json launched =
        json(gw, "POST", "/api/entities/e-ship/agent-runs", Json{{"kind", kind}, {"prompt", "Wait"}}.dump());
    const std::string run_id = launched.value("runId", "");
    const std::string task_id = launched.value("taskId", "");
    const pid_t grandchild = qv::test::read_pid(pid_file);
    ASSERT_GT(grandchild, 0) << gw.output();
    const Json record = run_record(fake, kind, kind == "claude" ? "stream-json" : "Wait");
    ASSERT_TRUE(record.is_object());
    const pid_t child = record["pid"].get<pid_t>();

    const Json task = json(gw, "GET", "/api/tasks/" + task_id);
    EXPECT_EQ(task["status"], "in-progress");
    EXPECT_EQ(task["progress"], 5);

    const Json cancelled = json(gw, "POST", "/api/entities/e-ship/agent-runs/" + run_id + "/cancel");
    EXPECT_EQ(cancelled["status"], "cancelled");
    EXPECT_EQ(cancelled["error"], "Cancelled by user; the agent process was stopped.");
    EXPECT_TRUE(qv::test::dies_soon(child));
    EXPECT_TRUE(qv::test::dies_soon(grandchild));
    EXPECT_EQ(call(gw, "POST", "/api/entities/e-ship/agent-runs/" + run_id + "/cancel").status, 409);

    const Json after = json(gw, "GET", "/api/tasks/" + task_id);
    EXPECT_EQ(after["status"], "cancelled");
    EXPECT_EQ(after["progress"], 100);
    EXPECT_EQ(after["result"], "Cancelled with its external agent run.");
    // The program's end does not overwrite the cancellation: read once the gateway has taken it in.
    EXPECT_TRUE(
        gw.wait_for_output("entity agent run ended after its cancellation; result dropped run_id=" + run_id))
        << gw.output();
    const Json settled = json(gw, "GET", "/api/entities/e-ship/agent-runs/" + run_id);
    EXPECT_EQ(settled["status"], "cancelled");
    EXPECT_EQ(settled["error"], "Cancelled by user; the agent process was stopped.");
  }
  EXPECT_NE(json(gw, "GET", "/api/operator-feed").dump().find("task_cancelled"), std::string::npos);

  // Deleting the entity stops the run still working in its folder.
  const fs::path pid_file = root_.path() / "deleted.grandchild";
  fake.set_scenario("opencode", {{"record", fake.record_path("opencode").string()},
                                 {"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  const std::string run_id = json(gw, "POST", "/api/entities/e-ship/agent-runs",
                                  Json{{"kind", "opencode"}, {"prompt", "Linger"}}.dump())
                                 .value("runId", "");
  const pid_t grandchild = qv::test::read_pid(pid_file);
  ASSERT_GT(grandchild, 0) << gw.output();
  EXPECT_EQ(call(gw, "DELETE", "/api/entities/e-ship").status, 204);
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
  const Json saved = find_by(saved_world()["external_agent_runs"], "id", run_id);
  ASSERT_TRUE(saved.is_object());
  EXPECT_EQ(saved["status"], "cancelled");
}

TEST_F(EntityAgentRunsEndToEnd, RefusalsAnswerTheirStatusAndStartNothing) {
  qv::test::FakeCliOnPath fake({"claude", "opencode"});
  fake.set_scenario("opencode", {{"steps", {{{"out", "ok"}}}}});
  auto gw = start();
  const Json ok = {{"kind", "opencode"}, {"prompt", "Go"}};
  fs::create_symlink(outside_, project_ / "escape");
  // Each refusal with its status and the words that tell the caller what to change.
  struct Refused {
    std::string entity;
    Json body;
    std::string workspace;
    int status;
    std::string reason;  // a part of it
  };
  const std::vector<Refused> refusals{
      {"e-ship",
       {{"kind", "opencode"}, {"prompt", "Go"}, {"cwd", outside_.string()}},
       "default",
       403,
       "cwd lies outside the entity's folders"},
      {"e-ship",
       {{"kind", "opencode"}, {"prompt", "Go"}, {"cwd", (project_ / "nope").string()}},
       "default",
       400,
       "cwd does not name an existing folder"},
      {"e-ship",
       {{"kind", "opencode"}, {"prompt", "Go"}, {"cwd", (project_ / "escape").string()}},
       "default",
       403,
       "cwd lies outside the entity's folders"},
      {"e-ship",
       {{"kind", "codex"}, {"prompt", "Go"}},
       "default",
       400,
       R"(kind must be "claude", "opencode" or "cursor-agent")"},
      {"e-ship", {{"kind", ""}, {"prompt", "Go"}}, "default", 400, "kind must be"},
      {"e-ship", {{"kind", "opencode"}, {"prompt", " \n "}}, "default", 400, "prompt is required"},
      // A mode outside the list is refused, never run with the program's checks skipped.
      {"e-ship",
       {{"kind", "claude"}, {"prompt", "Go"}, {"permissionMode", "plan"}},
       "default",
       400,
       "permissionMode must be \"bypassPermissions\""},
      // Another workspace's entity reads like one that does not exist.
      {"e-acme", ok, "default", 404, "No entity with this id in your workspace"},
      {"e-nope", ok, "default", 404, "No entity with this id in your workspace"},
      // A workspace the operator did not allow is told so by the host rule.
      {"e-bob", ok, "bob", 403, ""},
      {"e-ship", Json::array({"opencode", "Go"}), "default", 422, "expected at least 6 values"},
  };
  for (const Refused& r : refusals) {
    const auto reply =
        call(gw, "POST", "/api/entities/" + r.entity + "/agent-runs", r.body.dump(), r.workspace);
    EXPECT_EQ(reply.status, r.status) << r.entity << " " << r.body.dump() << ": " << reply.body;
    const std::string reason = test::refusal_reason(reply.body);
    EXPECT_FALSE(reason.empty()) << r.body.dump();
    EXPECT_NE(reason.find(r.reason), std::string::npos) << r.body.dump() << ": " << reply.body;
  }
  EXPECT_EQ(json(gw, "GET", "/api/entities/e-ship/agent-runs")["total"], 0)
      << "no refused launch listed a run";
  EXPECT_EQ(saved_world()["external_agent_runs"].size(), 0u) << "no refused launch recorded a run";

  // A run found only under its own entity and workspace.
  const Json run = json(gw, "POST", "/api/entities/e-ship/agent-runs",
                        Json::array({"opencode", "Go", nullptr, nullptr, "Short", false}).dump());
  const std::string run_id = run.value("runId", "");
  EXPECT_TRUE(run["taskId"].is_null());
  struct Lookup {
    std::string method, target, workspace;
    int status;
    std::string reason;
  };
  const std::vector<Lookup> lookups{
      {"GET", "/api/entities/e-acme/agent-runs/" + run_id, "acme", 404,
       "No agent run with this id for this entity"},
      {"GET", "/api/entities/e-other/agent-runs/" + run_id, "default", 404, "No agent run with this id"},
      {"POST", "/api/entities/e-acme/agent-runs/" + run_id + "/cancel", "acme", 404,
       "No agent run with this id"},
      {"GET", "/api/entities/e-acme/agent-runs", "default", 404, "No entity with this id in your workspace"},
      {"GET", "/api/agent-runs/" + run_id + "/artifacts", "acme", 403, "belongs to another workspace"},
      {"GET", "/api/agent-runs/nope/artifacts", "default", 404, "No agent run with this id"},
  };
  for (const Lookup& l : lookups) {
    const auto reply = call(gw, l.method, l.target, "", l.workspace);
    EXPECT_EQ(reply.status, l.status) << l.method << " " << l.target << ": " << reply.body;
    EXPECT_NE(test::refusal_reason(reply.body).find(l.reason), std::string::npos)
        << l.target << ": " << reply.body;
  }
}

// A run whose record the database refuses is not started: the launch says so with 503, no program
// runs, the run is not kept (a refused change is taken back) and its task ends as failed, instead of
// a program working for a run a restart would not know of.
TEST_F(EntityAgentRunsEndToEnd, ARunTheDatabaseRefusesIsNotStarted) {
  qv::test::FakeCliOnPath fake({"opencode"});
  fake.set_scenario("opencode",
                    {{"record", fake.record_path("opencode").string()}, {"steps", {{{"out", "ok"}}}}});
  {
    auto first = start();  // makes the tables
    first.stop(SIGTERM);
  }
  test::db_rows(home_.path(), "CREATE TABLE refuse_run_rows (on_off INTEGER)");
  for (const char* event : {"INSERT", "UPDATE"}) {
    test::db_rows(home_.path(),
                  std::string("CREATE TRIGGER refuse_run_") + event + " BEFORE " + event +
                      " ON world_external_agent_runs WHEN EXISTS (SELECT 1 FROM refuse_run_rows)"
                      " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  auto gw = start();
  test::db_rows(home_.path(), "INSERT INTO refuse_run_rows VALUES (1)");
  const test::HttpReply r =
      call(gw, "POST", "/api/entities/e-ship/agent-runs", R"({"kind":"opencode","prompt":"Refused run"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(test::refusal_reason(r.body).find("its program was not started"), std::string::npos) << r.body;

  const Json runs = json(gw, "GET", "/api/entities/e-ship/agent-runs");
  EXPECT_EQ(runs["items"].size(), 0u) << runs.dump();
  // Nothing marks the moment a started program would have shown, so it is looked for as long as one
  // takes to start on a slow machine.
  EXPECT_FALSE(
      qv::test::happens_within([&] { return fake.record("opencode").is_object(); }, std::chrono::seconds(2)))
      << fake.record("opencode").dump();
}

// A cancel whose record the database refuses stops nothing: the answer says so, the run and its
// task read as before, and the program goes on, so that the cancel sent again once the database
// takes writes stops it (a refused cancel used to stop the program and leave the run "running",
// then "failed").
TEST_F(EntityAgentRunsEndToEnd, ARefusedCancelStopsNothingAndTheRunGoesOn) {
  qv::test::FakeCliOnPath fake({"opencode"});
  const fs::path pid_file = root_.path() / "refused-cancel.grandchild";
  fake.set_scenario("opencode", {{"record", fake.record_path("opencode").string()},
                                 {"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  auto gw = start();
  const Json launched = json(gw, "POST", "/api/entities/e-ship/agent-runs",
                             Json{{"kind", "opencode"}, {"prompt", "Keep going"}}.dump());
  const std::string run_id = launched.value("runId", "");
  const std::string task_id = launched.value("taskId", "");
  const pid_t grandchild = qv::test::read_pid(pid_file);
  ASSERT_GT(grandchild, 0) << gw.output();
  for (const char* event : {"INSERT", "UPDATE"}) {
    test::db_rows(home_.path(), std::string("CREATE TRIGGER refuse_cancel_") + event + " BEFORE " + event +
                                    " ON world_external_agent_runs WHEN NEW.data LIKE '%\"cancelled\"%'"
                                    " BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  }
  const test::HttpReply refused = call(gw, "POST", "/api/entities/e-ship/agent-runs/" + run_id + "/cancel");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(test::refusal_reason(refused.body).starts_with("The agent run cancellation was not saved: "))
      << refused.body;
  EXPECT_EQ(json(gw, "GET", "/api/entities/e-ship/agent-runs/" + run_id)["status"], "running");
  EXPECT_EQ(json(gw, "GET", "/api/tasks/" + task_id)["status"], "in-progress");

  for (const char* event : {"INSERT", "UPDATE"})
    test::db_rows(home_.path(), std::string("DROP TRIGGER refuse_cancel_") + event);
  const Json cancelled = json(gw, "POST", "/api/entities/e-ship/agent-runs/" + run_id + "/cancel");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"], "Cancelled by user; the agent process was stopped.");
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
}

// An automatic review by claude, for the operator's run and for a run of a workspace the operator
// allowed: the reviewer is a read-only session in the run's folder (never the program with its checks
// off, which only a person's own run may have) and its verdict settles the run. A workspace the
// operator did not allow starts neither run nor review.
TEST_F(EntityAgentRunsEndToEnd, AnAutomaticClaudeReviewRunsReadOnlyForEveryAllowedWorkspace) {
  qv::test::FakeCliOnPath fake({"claude"});
  const auto result = [](const std::string& text) {
    const Json line = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", text}};
    return line.dump() + "\n";
  };
  fake.set_scenario("claude", {{"steps", Json::array()},
                               {"exit", 1},
                               {"cases",
                                {{{"when_arg", "--restricted"},
                                  {"record", fake.record_path("review").string()},
                                  {"steps", {{{"out", result("Checked the change.\nVERDICT: PASS")}}}},
                                  {"exit", 0}},
                                 {{"when_arg", "stream-json"},
                                  {"record", fake.record_path("run").string()},
                                  {"steps", {{{"out", result("Sharpened.")}}}},
                                  {"exit", 0}}}}});
  auto gw = start();
  struct Case {
    const char* workspace;
    const char* entity;
    fs::path folder;
  };
  for (const Case& c : {Case{"default", "e-ship", project_}, Case{"acme", "e-acme", acme_project_}}) {
    SCOPED_TRACE(c.workspace);
    fs::remove(fake.record_path("review"));
    const std::string runs = std::string("/api/entities/") + c.entity + "/agent-runs";
    const Json launched =
        json(gw, "POST", runs, R"({"kind":"claude","prompt":"Sharpen the anvil","reviewPolicy":"auto"})",
             c.workspace);
    ASSERT_EQ(launched.value("reviewPolicy", ""), "auto") << launched.dump();
    Json run;
    ASSERT_TRUE(qv::test::eventually([&] {
      run = json(gw, "GET", runs + "/" + launched.value("runId", ""), "", c.workspace);
      return run.contains("reviewStatus") && run["reviewStatus"] != "review_running";
    })) << run.dump()
        << gw.output();
    EXPECT_EQ(run["status"], "completed");
    EXPECT_EQ(run["reviewStatus"], "reviewed") << run.dump();
    EXPECT_EQ(run["reviewVerdict"], "pass") << run.dump();
    const Json reviewer = json(gw, "GET", runs + "/" + run.value("reviewRunId", ""), "", c.workspace);
    EXPECT_EQ(reviewer["status"], "completed") << reviewer.dump();
    EXPECT_EQ(reviewer["reviewedRunId"], launched["runId"]);

    const Json review = fake.record("review");
    ASSERT_TRUE(review.is_object()) << "no review ran";
    EXPECT_EQ(review["cwd"], c.folder.string());
    EXPECT_NE(review["stdin"].get<std::string>().find("Sharpened."), std::string::npos) << "the run's output";
    const std::string argv = review["argv"].dump();
    EXPECT_EQ(argv.find("dangerously-skip-permissions"), std::string::npos) << argv;
    EXPECT_EQ(argv.find("bypassPermissions"), std::string::npos) << argv;
    EXPECT_NE(argv.find(R"("--tools","Read,Glob,Grep")"), std::string::npos) << argv;
  }

  fs::remove(fake.record_path("run"));
  fs::remove(fake.record_path("review"));
  EXPECT_EQ(call(gw, "POST", "/api/entities/e-bob/agent-runs",
                 R"({"kind":"claude","prompt":"Sharpen","reviewPolicy":"auto"})", "bob")
                .status,
            403);
  // Refused at once; a program started all the same would show within the time one takes to start.
  EXPECT_FALSE(qv::test::happens_within(
      [&] { return fs::exists(fake.record_path("run")) || fs::exists(fake.record_path("review")); },
      std::chrono::seconds(1)));
}

TEST_F(EntityAgentRunsEndToEnd, ArtifactsAreListedAndServedWithinTheirFolderAndLimit) {
  qv::test::FakeCliOnPath fake({"opencode"});
  fake.set_scenario("opencode", {{"steps", {{{"out", "ok"}}}}});
  auto gw = start();
  const Json run = json(gw, "POST", "/api/entities/e-ship/agent-runs",
                        R"({"kind":"opencode","prompt":"Draw","createTask":false})");
  const std::string run_id = run.value("runId", "");
  const std::string base = "/api/agent-runs/" + run_id + "/artifacts";
  EXPECT_EQ(json(gw, "GET", base), Json::parse(R"({"items":[]})")) << "no folder yet";
  EXPECT_EQ(call(gw, "GET", base + "/a.txt").status, 404);

  const fs::path folder = home_.path() / ".quorvessan-world" / "artifacts" / run_id;
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << "hello";
  std::ofstream(folder / "shot.PNG") << "png";
  std::ofstream(outside_ / "secret.txt") << "secret";
  fs::create_symlink(outside_ / "secret.txt", folder / "link.txt");
  { std::ofstream big(folder / "big.log"); }
  fs::resize_file(folder / "big.log", 32 * 1024 * 1024 + 1);

  Json names = Json::array();
  // Named: a loop over a member of a temporary reads it after the temporary is gone.
  const Json listed = json(gw, "GET", base);
  for (const auto& item : listed["items"]) names.push_back(item["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, Json::parse(R"(["a.txt","big.log","shot.PNG"])"));

  const auto text = call(gw, "GET", base + "/a.txt");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "hello");
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(call(gw, "GET", base + "/shot.PNG").header("Content-Type"), "application/octet-stream");
  const auto link = call(gw, "GET", base + "/link.txt");
  EXPECT_EQ(link.status, 403);
  EXPECT_EQ(test::refusal_reason(link.body), "The artifact lies outside the run's artifact folder");
  EXPECT_EQ(link.body.find(outside_.string()), std::string::npos) << "the host's path stays unsaid";
  const auto big = call(gw, "GET", base + "/big.log");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(test::refusal_reason(big.body), "The artifact is larger than 32 MiB");
  const auto climbing = call(gw, "GET", base + "/..%2Fsecret.txt");
  EXPECT_EQ(climbing.status, 400);
  EXPECT_NE(test::refusal_reason(climbing.body).find("plain file name"), std::string::npos) << climbing.body;
  EXPECT_EQ(call(gw, "GET", base + "/a..b").status, 400);
  const auto folder_named = call(gw, "GET", base + "/sub");
  EXPECT_EQ(folder_named.status, 404);
  EXPECT_EQ(test::refusal_reason(folder_named.body), "No artifact with this name for this run");
}

TEST_F(EntityAgentRunsEndToEnd, AnEntitysRunsAreListedNewestFirstAPageAtATimeInTheCallersWorkspace) {
  qv::test::FakeCliOnPath fake({"opencode"});
  fake.set_scenario("opencode", {{"steps", {{{"out", "done\n"}}}}, {"exit", 0}});
  auto gw = start();
  const std::string runs = "/api/entities/e-ship/agent-runs";
  EXPECT_EQ(json(gw, "GET", runs),
            Json::parse(R"({"items":[],"total":0,"limit":50,"offset":0,"hasMore":false})"));
  std::vector<std::string> ids;
  for (const std::string prompt : {"First job\nwith details", "Second job", "Third job"}) {
    const Json launched = json(gw, "POST", runs, Json{{"kind", "opencode"}, {"prompt", prompt}}.dump());
    ASSERT_TRUE(launched.is_object()) << gw.output();
    ids.push_back(launched["runId"]);
  }
  const Json acme = json(gw, "POST", "/api/entities/e-acme/agent-runs",
                         R"({"kind":"opencode","prompt":"Acme job"})", "acme");
  ASSERT_TRUE(acme.is_object());

  const Json first = json(gw, "GET", runs + "?limit=2");
  EXPECT_EQ(first["total"], 3);
  EXPECT_EQ(first["limit"], 2);
  EXPECT_EQ(first["hasMore"], true);
  ASSERT_EQ(first["items"].size(), 2u);
  // Named: a loop over a member of a temporary reads it after the temporary is gone.
  const Json second = json(gw, "GET", runs + "?limit=2&offset=2");
  EXPECT_EQ(second["hasMore"], false);
  ASSERT_EQ(second["items"].size(), 1u);
  std::vector<std::string> order;
  for (const auto& item : first["items"]) order.push_back(item["runId"]);
  order.push_back(second["items"][0]["runId"]);
  // Started within one second, the three keep the reverse of their start order.
  EXPECT_EQ(order, (std::vector<std::string>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(second["items"][0]["title"], "First job");
  EXPECT_EQ(second["items"][0]["provider"], "opencode");
  EXPECT_FALSE(second["items"][0].contains("prompt"));

  // Another workspace sees neither this entity nor its runs; its own entity lists its own run only.
  EXPECT_EQ(call(gw, "GET", runs, "", "acme").status, 404);
  const Json theirs = json(gw, "GET", "/api/entities/e-acme/agent-runs", "", "acme");
  ASSERT_EQ(theirs["items"].size(), 1u);
  EXPECT_EQ(theirs["items"][0]["runId"], acme["runId"]);
  EXPECT_EQ(call(gw, "GET", "/api/entities/e-missing/agent-runs").status, 404);
  EXPECT_EQ(call(gw, "GET", runs + "?limit=many").status, 400);
}

TEST_F(EntityAgentRunsEndToEnd, CodingAgentsListsTheProgramsFoundAndTestsOne) {
  qv::test::FakeCliOnPath fake({"claude", "opencode", "cursor-agent"});
  for (const std::string kind : {"claude", "opencode", "cursor-agent"}) {
    fake.set_scenario(
        kind, {{"steps", {{{"out", "OK\n"}}}},
               {"cases", {{{"when_arg", "--version"}, {"steps", {{{"out", " 1.2.3\n"}}}}, {"exit", 0}}}}});
  }
  auto gw = start();
  const Json list = json(gw, "GET", "/api/integrations/coding-agents");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["kind"], "claude");
  EXPECT_EQ(list[0]["installed"], true);
  EXPECT_EQ(list[0]["version"], "1.2.3");
  EXPECT_EQ(list[0]["path"], fake.program("claude").string());
  EXPECT_TRUE(list[0]["detail"].is_null());
  EXPECT_EQ(
      list[1],
      Json::parse(
          R"({"kind":"codex","installed":false,"path":null,"version":null,)"
          R"("credentialsLikely":false,"detail":"`codex` was not found on PATH or in the usual install locations."})"));
  EXPECT_EQ(list[2]["installed"], true);
  EXPECT_EQ(list[3]["kind"], "cursor-agent");
  EXPECT_EQ(list[3]["installed"], true);

  EXPECT_EQ(json(gw, "POST", "/api/integrations/coding-agents/opencode/test"),
            Json::parse(R"({"kind":"opencode","ok":true,"output":"OK","detail":null})"));
  EXPECT_EQ(json(gw, "POST", "/api/integrations/coding-agents/codex/test")["ok"], false);
  EXPECT_EQ(call(gw, "POST", "/api/integrations/coding-agents/Claude/test").status, 400);
  EXPECT_EQ(call(gw, "GET", "/api/integrations/coding-agents", "", "bob").status, 403);
}

}  // namespace
}  // namespace qv::gateway
