// The mission engine through the real binary: attaching makes the engine task, the engine's first
// tick after a start beats it with a fake `claude`, a complete beat settles the task and the mission,
// beat-now clears the schedule, and detaching stops a beat in flight.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayOptions;
using test::GatewayProcess;
using Json = nlohmann::ordered_json;

// The beats (which stream) play `steps`; any other call of the program (the start-up check of the
// configured model) fails at once.
nlohmann::ordered_json beat_scenario(nlohmann::ordered_json steps) {
  // The outer steps and exit are the fallback. The single entry in cases replaces them when an
  // argument matches stream-json, so the model check at start-up never plays the steps a test
  // wrote for its beat.
  return {{"steps", nlohmann::ordered_json::array()},
          {"exit", 1},
          {"cases", {{{"when_arg", "stream-json"}, {"steps", std::move(steps)}, {"exit", 0}}}}};
}

// Each test owns one home directory, and start() can be called on it again and again. A later
// gateway process therefore finds what an earlier one saved, which is how the test below walks
// through three runs.
class MissionEngineEndToEnd : public ::testing::Test {
 protected:
  // The world is built in memory and written out as a snapshot file. This has to be finished
  // before start(), because the gateway is a separate process and shares nothing with the test but
  // the home directory.
  void SetUp() override {
    project_ = home_.path() / "project";
    fs::create_directories(project_);
    // Beats run claude unattended; as root that needs the operator's permission mode.
    test::configure_claude_for_root(home_.path());
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](std::vector<Entity>& v) {
      Entity e;
      e.id = "e-ship";
      e.name = "Shipyard";
      e.status = "active";
      e.owner = "default";
      e.default_workspace_root = project_.string();
      // The copy keeps the same project folder and differs only in id and owner, so a refusal for
      // its mission comes from the ownership and not from the folder.
      Entity other = e;
      other.id = "e-other";
      other.owner = "acme";
      v = {e, other};
    });
    world->missions.write([](std::vector<Mission>& v) {
      Mission m;
      m.id = "m1";
      m.entity_id = "e-ship";
      m.title = "Ship v2";
      m.goal = "Release it";
      m.status = MissionStatus::Active;
      Mission other = m;
      other.id = "m-other";
      other.entity_id = "e-other";
      v = {m, other};
    });
    auto snapshot = qv::test::run_coro(world->snapshot());
    fs::create_directories(home_.path() / ".quorvessan-world");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any gateway can read it.
    std::ofstream(home_.path() / ".quorvessan-world" / "control_state.json", std::ios::binary)
        << json::to_json_pretty(snapshot);
  }

  GatewayProcess start() {
    return GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home_.path()});
  }
  // The token is read from the home directory on each call, so it also fits a gateway that was
  // just restarted. The default workspace sends it bare, while "acme" would send the token
  // followed by ".acme.alice".
  test::HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& workspace = "default") {
    const std::string token =
        qv::test::read_text_file(home_.path() / ".quorvessan-world" / "gateway_auth_token");
    test::HeaderList headers{
        {"Authorization", "Bearer " + (workspace == "default" ? token : token + "." + workspace + ".alice")}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return test::GatewayClient(gw.port()).request(method, target, body, headers);
  }
  // Use this only where 200 is expected. Any other status is recorded as a failure and gives a
  // null value, so refusals and the 204 of a detach go through call() instead.
  Json json(GatewayProcess& gw, const std::string& method, const std::string& target,
            const std::string& body = "") {
    auto r = call(gw, method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  qv::test::TempDir home_;
  fs::path project_;
};

TEST_F(MissionEngineEndToEnd, AttachBeatSettleBeatNowAndDetach) {
  qv::test::FakeCliOnPath fake({"claude"});
  // Kept outside the blocks because all three gateway runs must report the same task.
  std::string task_id;
  {
    auto gw = start();
    // Refusals first: another workspace's mission, a folder outside the entity's, an unknown mission.
    EXPECT_EQ(call(gw, "POST", "/api/missions/m-other/engine", "{}").status, 404);
    // The home directory is the parent of the project folder. It exists, so the 403 is about it
    // lying outside the entity's root and not about a missing path.
    EXPECT_EQ(
        call(gw, "POST", "/api/missions/m1/engine", R"({"cwd":")" + home_.path().string() + "\"}").status,
        403);
    EXPECT_EQ(call(gw, "GET", "/api/missions/nope/engine").status, 404);
    EXPECT_EQ(call(gw, "DELETE", "/api/missions/m1/engine").status, 404) << "nothing attached yet";
    // Objects of ordered_json compare their members in order, so this pins the order of the fields
    // as well as their values.
    const Json never = json(gw, "GET", "/api/missions/m1/engine");
    EXPECT_EQ(
        never,
        Json::parse(R"({"missionId":"m1","attached":false,"beatCount":0,"costUsd":0.0,"paused":false})"));

    // No cwd is sent, so the entity's own folder is taken. The interval of -5 is not kept: the
    // task's metadata shows 240, while the budget of 2.5 is stored as given, both as strings.
    const Json attached =
        json(gw, "POST", "/api/missions/m1/engine", R"({"beatIntervalMinutes":-5,"budgetUsd":2.5})");
    EXPECT_EQ(attached["attached"], true);
    // The answer holds the resolved path, so the expected one is resolved too. They would differ
    // where the temporary directory is reached through a symbolic link.
    EXPECT_EQ(attached["cwd"], fs::canonical(project_).string());
    // Without a next beat time the engine is due at once, which is why the second run beats
    // without waiting out the 240 minutes.
    EXPECT_FALSE(attached.contains("nextBeatAt"));
    task_id = attached["taskId"];
    const Json task = json(gw, "GET", "/api/tasks/" + task_id);
    EXPECT_EQ(task["task_kind"], "agent-session-beat");
    EXPECT_EQ(task["mission_id"], "m1");
    EXPECT_EQ(task["metadata"]["beatIntervalMinutes"], "240");
    EXPECT_EQ(task["metadata"]["budgetUsd"], "2.5");
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }

  // The first tick after the start beats the attached engine.
  fake.set_scenario(
      "claude",
      beat_scenario(
          {{{"out",
             R"({"type":"result","result":"Done.\nMISSION_STATUS: complete \u2014 shipped","session_id":"s-9","total_cost_usd":0.5})"
             "\n"}}}));
  {
    // The scenario was set while no gateway was running, so the very first beat already plays it.
    auto gw = start();
    // The beat is booked (paused) and saved before its feed event is posted.
    ASSERT_TRUE(qv::test::eventually([&] {
      return json(gw, "GET", "/api/missions/m1/engine").value("paused", false) &&
             json(gw, "GET", "/api/operator-feed").dump().find("Ready for your review") != std::string::npos;
    })) << gw.output();
    const Json status = json(gw, "GET", "/api/missions/m1/engine");
    // One beat costs 0.5 against a budget of 2.5, so the pause seen above follows from the
    // complete status and not from spent money.
    EXPECT_EQ(status["beatCount"], 1);
    EXPECT_EQ(status["costUsd"], 0.5);
    EXPECT_EQ(status["sessionId"], "s-9");
    // The summary is the text after the dash on the MISSION_STATUS line: "complete — shipped"
    // gives "shipped", and the "Done." line is left out.
    EXPECT_EQ(status["lastSummary"], "shipped");
    EXPECT_TRUE(status.contains("nextBeatAt"));
    EXPECT_EQ(json(gw, "GET", "/api/tasks/" + task_id)["status"], "completed");
    const Json feed = json(gw, "GET", "/api/operator-feed");
    EXPECT_NE(feed.dump().find("Ready for your review: Ship v2"), std::string::npos) << feed.dump();

    // This puts the engine back to unpaused with no next beat time. The third run depends on it,
    // since its first tick has to beat again.
    const Json now = json(gw, "POST", "/api/missions/m1/engine/beat-now");
    EXPECT_EQ(now["paused"], false);
    EXPECT_FALSE(now.contains("nextBeatAt"));
    EXPECT_EQ(now["attached"], true);
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }

  // A beat that hangs is stopped, with what it started, by the detach.
  const fs::path pid_file = fake.dir() / "grandchild.pid";
  // The first step starts a further process and leaves its pid in the file; the second keeps the
  // fake from ending by itself.
  fake.set_scenario("claude", beat_scenario({{{"grandchild", pid_file.string()}}, {{"hang", true}}}));
  {
    auto gw = start();
    // A positive pid proves that the beat is in flight before the detach. Without it the checks
    // below would show nothing, so the test stops here.
    const pid_t grandchild = qv::test::read_pid(pid_file);
    ASSERT_GT(grandchild, 0) << gw.output();
    EXPECT_EQ(call(gw, "DELETE", "/api/missions/m1/engine").status, 204);
    // This process was started by the fake and not by the gateway, so ending the fake alone would
    // not be enough to pass.
    EXPECT_TRUE(qv::test::dies_soon(grandchild));
    // Detaching does not forget the task: its id is still reported, and the task itself is
    // cancelled with a reason.
    const Json detached = json(gw, "GET", "/api/missions/m1/engine");
    EXPECT_EQ(detached["attached"], false);
    EXPECT_EQ(detached["taskId"], task_id);
    const Json task = json(gw, "GET", "/api/tasks/" + task_id);
    EXPECT_EQ(task["status"], "cancelled");
    EXPECT_EQ(task["result"], "Engine detached by the operator.");
    EXPECT_EQ(json(gw, "POST", "/api/missions/m1/engine", "{}")["taskId"], task_id)
        << "a later attach revives it";
  }
}

}  // namespace
}  // namespace qv::gateway
