// The mission endpoints of the real binary over a seeded world, with the operations model served by
// a loopback fake: creation and its refusals, starter tasks from the model (or the template plan
// when the model fails) in /api/tasks, listing with filters and paging, read, patch and cancel in the
// caller's workspace, an action, and every acknowledged change surviving kill -9.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace missions_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// The config file names this variable as the provider's api_key_env and the Gateway constructor
// sets it. Both use the constant, so the two cannot drift apart.
constexpr const char* kKeyVariable = "QV_TEST_PLANNER_KEY";
// Given to the gateway as GATEWAY_AUTH_TOKEN; the bearers for other workspaces are built from it
// in Gateway::call.
constexpr const char* kToken = "e2e-missions-token-8c2e";

// An active entity by default; a test entity that needs another state is changed after this
// returns. `owner` is the workspace whose callers may use the entity, which the 403 cases below
// rely on.
Entity entity(std::string id, std::string owner, std::string dept = "") {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  e.dept = std::move(dept);
  return e;
}

// Writes the starting world into `home`, so it has to run before a gateway is started there. The
// four entities cover the cases the tests need: one usable in the default workspace, one belonging
// to acme, one deleted, and one with its heartbeats off.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity gone = entity("e-gone", "default");
    // Apart from having no department, the status is all that sets this entity apart from e-def,
    // so the 403 expected for it rests on this value, capital letter included.
    gone.status = "Deleted";
    Entity quiet = entity("e-quiet", "default");
    // The settings must exist before the next line writes through them. e-def is deliberately left
    // without any, which is why its executable starter task needs an approval.
    quiet.entity_runtime = EntityRuntimeConfig{};
    quiet.entity_runtime->heartbeat_mode = EntityHeartbeatMode::Off;
    v = {entity("e-def", "default", "Engineering"), entity("e-acme", "acme"), gone, quiet};
  });
  test::write_world_snapshot(home, *world);
}

// The ids of the mission-drive beats in the gateway's database in `home`.
std::vector<std::string> drive_beat_ids(const fs::path& home) {
  // Declared before the database opened on it, so it is destroyed after it. This is a connection
  // of the test's own, beside the running gateway's.
  BlockingPools pools;
  auto db = memory::open_database(test::home_database_url(home), pools.io());
  if (!db) {
    // A database that cannot be opened or queried is recorded as a failure and gives an empty
    // list, so the cause shows up next to the failed comparison in the caller.
    ADD_FAILURE() << db.error().joined();
    return {};
  }
  // The pattern leaves the front of the id open, so a beat wrongly made for another entity is
  // found too. Sorting keeps the comparison with a fixed list stable.
  auto rows = qv::test::run_coro(
      (*db)->query("SELECT id FROM heartbeats WHERE id LIKE '%mission-drive' ORDER BY id"));
  if (!rows) {
    ADD_FAILURE() << rows.error().joined();
    return {};
  }
  std::vector<std::string> ids;
  // A null id becomes an empty string instead of being dropped, so the number of ids still equals
  // the number of rows.
  for (const auto& row : *rows) ids.push_back(row.text(0) ? *row.text(0) : "");
  return ids;
}

// One run of the gateway binary and a client for it. Tests that need a restart build a second
// object on the same home directory and config once the first process has ended, and whatever the
// second one shows must have come from storage.
class Gateway {
 public:
  // Everything that outlives the process is under `home`; the config path, the provider key and
  // the auth token are passed afresh on each start.
  Gateway(const fs::path& home, const std::string& config_path)
      : process_(GatewayProcess::start(GatewayOptions{.args = {"--config", config_path},
                                                      .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                              {kKeyVariable, "sk-planner-test"},
                                                              {"GATEWAY_AUTH_TOKEN", kToken}},
                                                      .home = home})),
        token_(kToken),
        client_(process_.port()) {}

  // Returns the reply whatever its status, so this is the one to use where a refusal is expected;
  // json() treats anything but 200 as a failure.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    // The default workspace uses the bare token. Another one is named inside the bearer: for
    // "acme" it is the token followed by ".acme.alice", a workspace and then a user.
    std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    // A PATCH is marked as JSON even when its body is empty, while a POST without a body, such as
    // a cancel, goes out without a content type.
    if (!body.empty() || method == "PATCH") headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, body, headers);
  }
  // A decision on an approval, made by the signed-in person whose session token is `session`.
  HttpReply decide(const std::string& session, const std::string& approval_id, const std::string& status) {
    // The status is pasted into the JSON as it is, so it must be a plain word that needs no
    // escaping.
    return client_.request("PATCH", "/api/approvals/" + approval_id, R"({"status":")" + status + "\"}",
                           {{"Authorization", "Bearer " + session}, {"Content-Type", "application/json"}});
  }
  // For requests that must succeed. Another status is a non-fatal failure and gives a null value,
  // so the test carries on; the failure message holds the request and the reply to explain what
  // follows.
  Json json(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& workspace = "default") {
    HttpReply r = call(method, target, body, workspace);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // The mission's tasks as /api/tasks lists them, once there are at least `count` (or when the wait
  // ends).
  Json mission_tasks(const std::string& mission_id, size_t count) {
    // Starter tasks appear some time after the create has been answered, hence the polling. The
    // last list read is returned even if it is too short or longer than asked, so callers check
    // its size before indexing into it.
    Json items = Json::array();
    qv::test::eventually([&] {
      items = json("GET", "/api/tasks?mission_id=" + mission_id)["items"];
      return items.size() >= count;
    });
    return items;
  }
  // An approval of e-def's waiting for the user that `creator` made, once there is one; null when
  // none came.
  Json pending_approval_by(const std::string& creator) {
    // Stays null until a match is seen, which is also how the caller learns that the wait ran out.
    // If several match in one pass, the last one listed is kept.
    Json approval;
    qv::test::eventually([&] {
      for (const auto& a : json("GET", "/api/approvals?entity_id=e-def&status=pending")) {
        if (a["createdBy"] == creator) approval = a;
      }
      return !approval.is_null();
    });
    return approval;
  }
  // SIGKILL cannot be caught, so the gateway gets no chance to flush or tidy up. Only what it had
  // already stored is there for the next start.
  int kill_hard() { return process_.stop(SIGKILL); }
  GatewayProcess& process() { return process_; }

 private:
  // The order matters: members are initialised as declared, and client_ asks process_ for its
  // port, so process_ has to come first.
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

// Each test on the embedded file and on a PostgreSQL server.
class MissionsEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // The engine is chosen before seeding because both work on the same home directory. GTEST_SKIP
  // returns from here at once, so without a usable engine nothing is seeded and the test body does
  // not run.
  void SetUp() override {
    std::string why;
    if (!test::use_database_engine(home_.path(), GetParam(), &why)) GTEST_SKIP() << why;
    seed_world(home_.path());
  }

  // Writes a config that points the provider at model_. `extra` lands straight after the
  // provider's keys, so it must open its own table, as the "[missions]" callers do; otherwise its
  // keys would belong to the provider.
  std::string config(const std::string& extra = "") {
    return dir_.write("quorvessan_world.toml",
                      "[llm]\nprovider = \"plannerlab\"\n\n[llm.providers.plannerlab]\nbase_url = \"" +
                          model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n" + extra);
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  // Read by the handler inside model_, and so declared before it. A test sets it before starting
  // its gateway, so no request can arrive while it changes.
  bool model_fails_ = false;
  // Only a request containing the words "mission planner" gets a plan. Other uses of the model get
  // a 500, so they cannot be mistaken for planning.
  FakeModelServer model_{[this](const FakeRequest& r) {
    if (model_fails_ || r.body.find("mission planner") == std::string::npos) {
      return ModelReply::text(500, "model down");
    }
    // The plan comes inside a Markdown code fence, so the gateway has to unwrap it. The first task
    // is executable and has a due offset; the second leaves out those fields and the description
    // and asks for approval.
    return ModelReply::chat_completion(
        "```json\n[{\"title\":\"Draft the schema\",\"description\":\"tables\",\"due_offset_days\":3,"
        "\"executable\":true},{\"title\":\"Email the pilot customer\",\"requires_approval\":true}]\n```");
  }};
};

// The steps build on each other: the first mission's tasks lead to the approvals, the approvals to
// the feed events and the decision, and the final total counts the missions made along the way.
TEST_P(MissionsEndToEnd, CreatePlansStarterTasksAndRefusesBadRequests) {
  const std::string session = test::signed_in_user(home_.path());
  Gateway gw(home_.path(), config());
  // The padded title must come back trimmed and the null summary as an empty string, while the
  // priority keeps the upper case it was sent in.
  Json m = gw.json("POST", "/api/missions",
                   R"({"entity_id":"e-def","title":"  Ship the API  ","priority":"HIGH","summary":null})");
  EXPECT_EQ(m["title"], "Ship the API");
  EXPECT_EQ(m["priority"], "HIGH");
  EXPECT_EQ(m["status"], "planned");
  EXPECT_EQ(m["summary"], "");
  // Without a loop_config the mission starts as "planned" and has no loop state. The loop mission
  // further down starts as "active" with its iteration at 0.
  EXPECT_FALSE(m.contains("loop_state"));
  EXPECT_EQ(m["created_at"], m["updated_at"]);

  // The size is asserted, not just expected, because the lines below index into the list.
  Json tasks = gw.mission_tasks(m["id"], 2);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["title"], "Draft the schema");
  EXPECT_EQ(tasks[0]["status"], "queued");
  // The department is not in the request or in the model's plan: it comes from the entity. The
  // priority in the next line is taken over from the mission.
  EXPECT_EQ(tasks[0]["dept"], "Engineering");
  EXPECT_EQ(tasks[0]["priority"], "HIGH");
  EXPECT_EQ(tasks[0]["metadata"]["planner"], "llm");
  EXPECT_EQ(tasks[0]["metadata"]["executable"], true);
  EXPECT_EQ(tasks[1]["requires_human_approval"], true);

  Json loop = gw.json(
      "POST", "/api/missions",
      R"({"entity_id":"e-def","title":"Loop","loop_config":{"definitionOfDone":"done","maxIterations":3}})");
  EXPECT_EQ(loop["status"], "active");
  EXPECT_EQ(loop["loop_state"]["iteration"], 0);
  // Both model-planned tasks wait for the user (the coding-agent one because the entity is new and has
  // no runtime settings), so both are in the approval queue and announced in the feed.
  Json approvals = Json::array();
  // Matching on task ids keeps out approvals for the loop mission, which belongs to the same
  // entity and is planned by the same model. The list is emptied on each pass, or an approval seen
  // twice would count as two.
  qv::test::eventually([&] {
    approvals = Json::array();
    for (const auto& a : gw.json("GET", "/api/approvals?entity_id=e-def")) {
      if (a["taskId"] == tasks[0]["id"] || a["taskId"] == tasks[1]["id"]) approvals.push_back(a);
    }
    return approvals.size() >= 2;
  });
  ASSERT_EQ(approvals.size(), 2u) << gw.process().output();
  // Newest first.
  EXPECT_EQ(approvals[1]["taskId"], tasks[0]["id"]);
  // The list is newest first and the tasks are in plan order, so approvals[1] belongs to tasks[0],
  // the executable one. The decision below relies on this pairing.
  EXPECT_EQ(approvals[1]["action"], "Draft the schema");
  EXPECT_EQ(approvals[0]["action"], "Email the pilot customer");
  for (const auto& a : approvals) {
    EXPECT_EQ(a["status"], "pending");
    EXPECT_EQ(a["createdBy"], "mission-planner");
  }
  // The planner announces each approval after making it: the feed may trail the queue a little.
  size_t approval_events = 0;
  qv::test::eventually([&] {
    // Starts again on each pass. Without the reset, one event seen on the first pass and two on
    // the second would give 3 and fail the exact check after the wait.
    approval_events = 0;
    // The reply is kept in a named value because the loop walks a part of it. Looping over the
    // items of a temporary would, before C++23, read them after the reply was destroyed.
    const Json announced = gw.json("GET", "/api/operator-feed?entity_id=e-def&limit=200");
    for (const auto& e : announced["items"]) {
      if (e["kind"] == "approval_request_created" &&
          (e["approvalId"] == approvals[0]["id"] || e["approvalId"] == approvals[1]["id"])) {
        ++approval_events;
      }
    }
    return approval_events >= 2;
  });
  // Exactly two: each approval is announced once, not again on later passes.
  EXPECT_EQ(approval_events, 2u);
  // Approving the coding-agent task gives it what the task executor waits for.
  EXPECT_EQ(gw.decide(session, approvals[1]["id"], "approved").status, 200);
  // Read once, without polling: the approval's effect on the task must be in place by the time the
  // decision is answered.
  Json approved = gw.json("GET", "/api/tasks/" + tasks[0]["id"].get<std::string>());
  EXPECT_TRUE(approved["metadata"].contains("approvedAt")) << approved;
  EXPECT_EQ(approved["requires_human_approval"], false);

  // Only a loop mission provisions its entity's drive beat, and not while the entity's beats are off.
  gw.json(
      "POST", "/api/missions",
      R"({"entity_id":"e-quiet","title":"Loop","status":"planned","loop_config":{"definitionOfDone":"d","maxIterations":1}})");
  // Three missions exist by now. The first has no loop and e-quiet has its beats off, so only
  // e-def's loop leaves a beat. In the beat's id the dash of "e-def" has become an underscore.
  EXPECT_EQ(drive_beat_ids(home_.path()), std::vector<std::string>{"hb_e_def_mission-drive"});

  struct Case {
    std::string body;
    std::string workspace;
    int status;
  };
  // Three kinds of refusal: 400 for values that are blank, unknown or cut off, 403 for an entity
  // this caller may not use, 422 for a body of the wrong shape, a repeated key included. The
  // e-acme case with a blank title gets 400 rather than 403, which fixes the order: the title is
  // checked before the entity's visibility. The entity id is not trimmed, so " e-def" is unknown.
  const std::vector<Case> refusals = {
      {R"({"entity_id":"e-def","title":"   "})", "default", 400},
      {R"({"entity_id":" e-def","title":"x"})", "default", 400},
      {R"({"entity_id":"nope","title":"x"})", "default", 400},
      {R"({"entity_id":"e-def","title":"x","priority":" high"})", "default", 400},
      {R"({"entity_id":"e-def","title":"x","priority":""})", "default", 400},
      {R"({"entity_id":"e-acme","title":"x"})", "default", 403},
      {R"({"entity_id":"e-gone","title":"x"})", "default", 403},
      {R"({"entity_id":"e-def","title":"x"})", "acme", 403},
      {R"({"entity_id":"e-acme","title":"  "})", "default", 400},
      {R"({"entity_id":"e-def"})", "default", 422},
      {R"({"entity_id":"e-def","title":"x","status":"done"})", "default", 422},
      {R"({"entity_id":"e-def","title":"x","review_cadence_hours":1.5})", "default", 422},
      {R"({"entity_id":"e-def","title":"x","title":"y"})", "default", 422},
      {R"({"entity_id":)", "default", 400},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(gw.call("POST", "/api/missions", c.body, c.workspace).status, c.status)
        << c.body << " in " << c.workspace;
  }
  // The first mission, the loop and e-quiet's loop make 3, so none of the refused requests stored
  // anything.
  EXPECT_EQ(gw.json("GET", "/api/missions")["total"], 3);
  // The loop mission was planned by the model too; the acme caller sees none of it.
  EXPECT_EQ(gw.mission_tasks(loop["id"], 2).size(), 2u);
  EXPECT_EQ(gw.json("GET", "/api/missions", "", "acme")["total"], 0);
}

// Each refusal of the mission routes says what was wrong: the field to correct, or that the mission
// (or its engine) is not there for this caller.
TEST_P(MissionsEndToEnd, EveryRefusalSaysWhatIsWrong) {
  // Starter planning is off, so the missions here change only through the requests the test sends.
  Gateway gw(home_.path(), config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n"));
  const std::string id = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Plain"})")["id"];
  const std::string done = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Over"})")["id"];
  // The first cancel succeeds; it is what makes the second one, in the table below, a 409.
  gw.json("POST", "/api/missions/" + done + "/cancel");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string workspace;
    int status;
    std::string reason;  // a part of the refusal's reason
  };
  // A mission of another workspace gets the same 404 and wording as one that does not exist, so
  // the answer does not reveal it. The snooze of 4294967295 hours, the largest 32-bit unsigned
  // number, is about 490,000 years and must be refused as out of reach, not wrapped round to a
  // nearby time.
  const std::vector<Case> cases = {
      {"POST", "/api/missions", R"({"entity_id":" ","title":"x"})", "default", 400, "entity_id is required"},
      {"POST", "/api/missions", R"({"entity_id":"e-def","title":"  "})", "default", 400, "title is required"},
      {"POST", "/api/missions", R"({"entity_id":"e-def","title":"x","priority":"soon"})", "default", 400,
       "priority is one of"},
      {"POST", "/api/missions", R"({"entity_id":"nope","title":"x"})", "default", 400, "No entity"},
      {"POST", "/api/missions", R"({"entity_id":"e-acme","title":"x"})", "default", 403, "not visible"},
      {"GET", "/api/missions/nope", "", "default", 404, "No mission with this id"},
      {"GET", "/api/missions/" + id, "", "acme", 404, "No mission with this id"},
      {"PATCH", "/api/missions/" + id, R"({"title":"  "})", "default", 400, "title cannot be blank"},
      {"PATCH", "/api/missions/" + id, R"({"priority":"soon"})", "default", 400, "priority is one of"},
      {"PATCH", "/api/missions/nope", R"({"summary":"s"})", "default", 404, "No mission with this id"},
      {"POST", "/api/missions/" + done + "/cancel", "", "default", 409, "cannot be cancelled"},
      {"POST", "/api/missions/" + id + "/actions", R"({"action":"snooze_review","hours":4294967295})",
       "default", 400, "hours reaches past"},
      {"POST", "/api/missions/nope/actions", R"({"action":"review_now"})", "default", 404,
       "No mission with this id"},
      {"GET", "/api/missions/nope/engine", "", "default", 404, "No mission with this id"},
      {"DELETE", "/api/missions/" + id + "/engine", "", "default", 404, "no engine attached"},
      {"GET", "/api/missions/nope/dod", "", "default", 404, "No mission with this id"},
      {"GET", "/api/missions/" + id + "/report", "", "acme", 404, "No mission with this id"},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call(c.method, c.target, c.body, c.workspace);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // Only a part of the reason is compared, so the wording around it can change without breaking
    // the case.
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos)
        << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
  // The refused patches in the table aimed at this mission, so its title shows that they left no
  // trace.
  EXPECT_EQ(gw.json("GET", "/api/missions/" + id)["title"], "Plain");
}

TEST_P(MissionsEndToEnd, FailingModelGivesTheTemplatePlanAndLoopMissionsNothing) {
  // Set before the gateway starts, so even its first planning request fails.
  model_fails_ = true;
  Gateway gw(home_.path(), config());
  Json loop = gw.json(
      "POST", "/api/missions",
      R"({"entity_id":"e-def","title":"Loop","loop_config":{"definitionOfDone":"d","maxIterations":1}})");
  Json plain =
      gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Backend API and database"})");
  Json tasks = gw.mission_tasks(plain["id"], 3);
  // The template plan may hold more than three tasks, so this is a lower bound; the loop then
  // requires each task to be marked as coming from the fallback, in its metadata and in its result
  // text.
  ASSERT_GE(tasks.size(), 3u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t["metadata"]["planner"], "fallback");
    EXPECT_NE(t["result"].get<std::string>().find("planner=fallback"), std::string::npos);
  }
  // The loop mission's waiting decision is in the feed, and it has no task.
  Json decision;
  // The decision is written after the create has been answered. Waiting for it also gives the zero
  // below its meaning: by then the planner has given up, so the missing tasks are not merely late.
  qv::test::eventually([&] {
    const Json items =
        gw.json("GET", "/api/operator-feed?mission_id=" + loop["id"].get<std::string>())["items"];
    for (const auto& e : items) {
      if (e["kind"] == "goal_loop_decision") decision = e;
    }
    return !decision.is_null();
  });
  ASSERT_FALSE(decision.is_null()) << gw.process().output();
  EXPECT_NE(decision["detail"].get<std::string>().find("reason=planner_unavailable"), std::string::npos);
  EXPECT_EQ(gw.json("GET", "/api/tasks?mission_id=" + loop["id"].get<std::string>())["total"], 0);
}

// A goal loop whose follow-up is outward-facing: the follow-up is put to the user, and once the
// approval is decided and the work done, the next drive beat completes the mission. Each drive beat
// here is the one the heartbeat ticker fires on its first pass after a start.
TEST_P(MissionsEndToEnd, GoalLoopFollowUpWaitsForItsApprovalThenCompletes) {
  // A model for this test alone. It refuses the starter planning, so no starter tasks get in the
  // way, and answers only the drive beat's prompt, with the same single follow-up each time.
  FakeModelServer loop_model{[](const FakeRequest& r) {
    if (r.body.find("You are driving one mission") == std::string::npos)
      return ModelReply::text(500, "no plan");
    return ModelReply::chat_completion(
        R"([{"title":"Email the pilot customer","description":"tell them it is live","executable":false,)"
        R"("requires_approval":true}])");
  }};
  // The fixture's config() always points at model_, so a test with its own model writes its own
  // file.
  const std::string cfg =
      dir_.write("loop.toml",
                 "[llm]\nprovider = \"plannerlab\"\n\n[llm.providers.plannerlab]\n"
                 "base_url = \"" +
                     loop_model.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  const std::string session = test::signed_in_user(home_.path());
  std::string mission_id;
  {
    Gateway gw(home_.path(), cfg);
    mission_id =
        gw.json("POST", "/api/missions",
                R"({"entity_id":"e-def","title":"Launch","goal":"pilot live",)"
                R"("loop_config":{"definitionOfDone":"the pilot customer knows","maxIterations":3}})")["id"];
    // The follow-up comes from the drive beat that fires after the next start, so this run only
    // has to store the mission and end cleanly.
    ASSERT_EQ(gw.process().stop(), 0);
  }

  std::string task_id;
  {
    Gateway gw(home_.path(), cfg);
    // Approvals made by a drive beat carry the creator "mission-replanner", unlike the
    // "mission-planner" of starter tasks.
    const Json approval = gw.pending_approval_by("mission-replanner");
    ASSERT_FALSE(approval.is_null()) << gw.process().output();
    EXPECT_EQ(approval["action"], "Email the pilot customer");
    task_id = approval["taskId"];
    Json task = gw.json("GET", "/api/tasks/" + task_id);
    EXPECT_EQ(task["mission_id"], mission_id);
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["requires_human_approval"], true);

    // Approving only lifts the task's approval flag. The follow-up is not executable, so the test
    // itself has to mark it completed afterwards.
    EXPECT_EQ(gw.decide(session, approval["id"], "approved").status, 200);
    task = gw.json("GET", "/api/tasks/" + task_id);
    EXPECT_EQ(task["requires_human_approval"], false);
    // The operator sends the email and says so.
    gw.json("PATCH", "/api/tasks/" + task_id, R"({"status":"completed"})");
    // Due again at once: the next start's first pass fires it.
    const Json beat = gw.json("PATCH", "/api/heartbeats/hb_e_def_mission-drive", R"({"cron":"* * * * * *"})");
    // The mission is still active although its only task is finished: completing it is left to the
    // next drive beat.
    EXPECT_EQ(gw.json("GET", "/api/missions/" + mission_id)["status"], "active");
    // A missing next_fire_at reads as an empty string, which does not parse, so the assertion
    // reports it together with the whole reply.
    const auto due = parse_rfc3339(beat.value("next_fire_at", ""));
    ASSERT_TRUE(due) << beat.dump();
    // The new schedule fires every second. Stopping only after the due time has passed ensures
    // that the beat is already due on the next start's first pass.
    qv::test::wait_past(*due);
    ASSERT_EQ(gw.process().stop(), 0);
  }

  Gateway gw(home_.path(), cfg);
  Json mission;
  qv::test::eventually([&] {
    mission = gw.json("GET", "/api/missions/" + mission_id);
    return mission["status"] == "completed";
  });
  EXPECT_EQ(mission["status"], "completed") << gw.process().output();
  // Still one task: the second beat completed the mission without adding the model's follow-up
  // again.
  EXPECT_EQ(gw.json("GET", "/api/tasks?mission_id=" + mission_id)["total"], 1);
}

// A follow-up the operator finishes by hand, without deciding its approval: the request is closed
// as expired, not left pending for work that is over.
TEST_P(MissionsEndToEnd, AGoalLoopFollowUpFinishedByHandClosesItsApproval) {
  // As in the test before, starter planning fails and only the drive beat gets an answer, so the
  // one approval to look for is the follow-up's.
  FakeModelServer loop_model{[](const FakeRequest& r) {
    if (r.body.find("You are driving one mission") == std::string::npos)
      return ModelReply::text(500, "no plan");
    return ModelReply::chat_completion(
        R"([{"title":"Call the pilot customer","description":"tell them it is live","executable":false,)"
        R"("requires_approval":true}])");
  }};
  const std::string cfg =
      dir_.write("loop.toml",
                 "[llm]\nprovider = \"plannerlab\"\n\n[llm.providers.plannerlab]\n"
                 "base_url = \"" +
                     loop_model.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  std::string mission_id;
  {
    Gateway gw(home_.path(), cfg);
    mission_id =
        gw.json("POST", "/api/missions",
                R"({"entity_id":"e-def","title":"Launch","goal":"pilot live",)"
                R"("loop_config":{"definitionOfDone":"the pilot customer knows","maxIterations":3}})")["id"];
    // The restart is needed for the drive beat to fire, since it does so on the first pass after a
    // start.
    ASSERT_EQ(gw.process().stop(), 0);
  }
  Gateway gw(home_.path(), cfg);
  const Json approval = gw.pending_approval_by("mission-replanner");
  ASSERT_FALSE(approval.is_null()) << gw.process().output();
  const std::string task_id = approval["taskId"];
  // The task is completed while its approval is still undecided; no decision is sent in this test.
  gw.json("PATCH", "/api/tasks/" + task_id, R"({"status":"completed"})");

  // Checked without polling: the approval must have left the pending list by the time the task's
  // patch is answered.
  bool still_pending = false;
  for (const auto& a : gw.json("GET", "/api/approvals?entity_id=e-def&status=pending")) {
    still_pending = still_pending || a["id"] == approval["id"];
  }
  EXPECT_FALSE(still_pending);
  Json closed;
  // Without the status filter the list still holds closed approvals, so the request can be found
  // again and its final status read.
  for (const auto& a : gw.json("GET", "/api/approvals?entity_id=e-def")) {
    if (a["id"] == approval["id"]) closed = a;
  }
  EXPECT_EQ(closed["status"], "expired") << closed.dump();
  // The task stays as the operator left it.
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + task_id)["status"], "completed");
}

TEST_P(MissionsEndToEnd, AutoQueueingOffPlansNothing) {
  Gateway gw(home_.path(), config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n"));
  Json m = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Quiet"})");
  // A planning job would first ask the model. Nothing the gateway shows marks the moment it would have
  // been done, so it is watched for as long as one takes to ask on a slow machine.
  const bool planned = qv::test::happens_within(
      [&] {
        // Other prompts may reach the model too, so only those with the planner's words count. The
        // model would answer them with a valid plan, so a planning job that ran would also leave
        // tasks for the check below.
        const auto asked = model_.requests();
        return std::any_of(asked.begin(), asked.end(), [](const FakeRequest& r) {
          return r.body.find("mission planner") != std::string::npos;
        });
      },
      std::chrono::seconds(1));
  EXPECT_FALSE(planned);
  EXPECT_EQ(gw.json("GET", "/api/tasks?mission_id=" + m["id"].get<std::string>())["total"], 0);
}

// The lists are checked before anything is patched or cancelled, because their expected totals
// depend on the statuses the missions were created with.
TEST_P(MissionsEndToEnd, ListReadPatchCancelInTheCallersWorkspace) {
  Gateway gw(home_.path(), config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n"));
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Even numbers are active and odd ones wait for input: 0, 2 and 4 against 1 and 3. These are
    // the totals 3 and 2 that the status filters expect.
    ids.push_back(gw.json("POST", "/api/missions",
                          R"({"entity_id":"e-def","title":"M)" + std::to_string(i) + R"(","status":")" +
                              (i % 2 == 0 ? "active" : "user-input-needed") + "\"}")["id"]);
  }
  const std::string acme =
      gw.json("POST", "/api/missions", R"({"entity_id":"e-acme","title":"A"})", "acme")["id"];

  struct ListCase {
    std::string query;
    std::string workspace;
    uint64_t total, limit, items;
    bool has_more;
  };
  // A page holds 50 by default and at most 200, so a limit of 500 is cut, not refused. A limit of
  // 0 is taken literally: no items, yet more to come. Offset 4 of 5 leaves one item and offset 9
  // none. Status filters ignore case and dashes. An empty entity_id is still a filter and matches
  // nothing.
  const std::vector<ListCase> lists = {
      {"", "default", 5, 50, 5, false},
      {"?limit=2", "default", 5, 2, 2, true},
      {"?limit=2&offset=4", "default", 5, 2, 1, false},
      {"?offset=9", "default", 5, 50, 0, false},
      {"?limit=500", "default", 5, 200, 5, false},
      {"?limit=0", "default", 5, 0, 0, true},
      {"?status=ACTIVE", "default", 3, 50, 3, false},
      {"?status=user-input-needed", "default", 2, 50, 2, false},
      {"?status=userinputneeded", "default", 2, 50, 2, false},
      {"?entity_id=e-acme", "default", 0, 50, 0, false},
      {"?entity_id=", "default", 0, 50, 0, false},
      {"", "acme", 1, 50, 1, false},
  };
  for (const auto& c : lists) {
    Json page = gw.json("GET", "/api/missions" + c.query, "", c.workspace);
    EXPECT_EQ(page["total"], c.total) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page["hasMore"], c.has_more) << c.query;
  }
  // Missions are listed in the order they were made, so skipping one puts the second at the front.
  EXPECT_EQ(gw.json("GET", "/api/missions?limit=2&offset=1")["items"][0]["id"], ids[1]);
  EXPECT_EQ(gw.call("GET", "/api/missions?limit=ten").status, 400);

  EXPECT_EQ(gw.json("GET", "/api/missions/" + ids[0])["title"], "M0");
  EXPECT_EQ(gw.call("GET", "/api/missions/" + acme).status, 404);
  EXPECT_EQ(gw.json("GET", "/api/missions/" + acme, "", "acme")["id"], acme);

  // The title is trimmed as it is on creation, and the null owner is left out of the reply instead
  // of being shown as null.
  Json patched = gw.json(
      "PATCH", "/api/missions/" + ids[0],
      R"({"title":" Renamed ","priority":"LOW","owner":null,"canonical_notes":["a"],"status":"blocked"})");
  EXPECT_EQ(patched["title"], "Renamed");
  EXPECT_EQ(patched["priority"], "LOW");
  EXPECT_EQ(patched["status"], "blocked");
  EXPECT_EQ(patched["canonical_notes"], Json::array({"a"}));
  EXPECT_FALSE(patched.contains("owner"));
  // A patch without fields is accepted and leaves the mission's title alone.
  Json touched = gw.json("PATCH", "/api/missions/" + ids[0], "{}");
  EXPECT_EQ(touched["title"], "Renamed");

  struct PatchCase {
    std::string id;
    std::string body;
    std::string workspace;
    int status;
  };
  // The two patches of "nope" fix the order of the checks: a bad priority is refused with 400
  // before the mission is looked up, while a blank title is judged only after that, so there the
  // 404 wins.
  const std::vector<PatchCase> patches = {
      {ids[0], R"({"title":"   "})", "default", 400},
      {"nope", R"({"title":"   "})", "default", 404},
      {"nope", R"({"priority":" high"})", "default", 400},
      {ids[0], R"({"priority":""})", "default", 400},
      {acme, R"({"summary":"x"})", "default", 404},
      {ids[0], R"({"summary":"x"})", "acme", 404},
      {ids[0], R"({"status":"finished"})", "default", 422},
      {ids[0], R"({"review_cadence_hours":-1})", "default", 422},
      // Made without a definition of done: it has none to reword, and a blank one is no rewording.
      {ids[0], R"({"definition_of_done":"ship it"})", "default", 409},
      {ids[0], R"({"definition_of_done":"  "})", "default", 400},
  };
  for (const auto& c : patches) {
    EXPECT_EQ(gw.call("PATCH", "/api/missions/" + c.id, c.body, c.workspace).status, c.status) << c.body;
  }
  EXPECT_EQ(gw.json("GET", "/api/missions/" + ids[0])["title"], "Renamed");

  // Cancel: the open task is cancelled with it, a finished one is left alone.
  Json open = gw.json("POST", "/api/tasks", R"({"title":"open","mission_id":")" + ids[1] + "\"}");
  // Two tasks are tied to the mission and this one is finished before the cancel, so the feed
  // entry below must count one cancelled task, not two.
  Json done = gw.json("POST", "/api/tasks", R"({"title":"done","mission_id":")" + ids[1] + "\"}");
  gw.json("PATCH", "/api/tasks/" + done["id"].get<std::string>(), R"({"status":"completed"})");
  // Tried before the owner's own cancel, while the mission can still be cancelled, so the refusal
  // can only come from the workspace.
  EXPECT_EQ(gw.call("POST", "/api/missions/" + ids[1] + "/cancel", "", "acme").status, 404);
  Json cancelled = gw.json("POST", "/api/missions/" + ids[1] + "/cancel");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + open["id"].get<std::string>())["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + done["id"].get<std::string>())["status"], "completed");
  EXPECT_EQ(gw.call("POST", "/api/missions/" + ids[1] + "/cancel").status, 409);
  Json feed = gw.json("GET", "/api/operator-feed?mission_id=" + ids[1])["items"];
  ASSERT_FALSE(feed.empty());
  // The feed lists the newest entry first, so the cancel is at the front.
  EXPECT_EQ(feed[0]["kind"], "mission_cancelled");
  EXPECT_EQ(feed[0]["detail"], "Cancelled by user; 1 task(s) cancelled.");

  // A loop mission's definition of done is reworded; the rest of its loop stays.
  const std::string loop = gw.json(
      "POST", "/api/missions",
      R"({"entity_id":"e-def","title":"Loop","loop_config":{"definitionOfDone":"done","maxIterations":3}})")
                               ["id"];
  Json reworded =
      gw.json("PATCH", "/api/missions/" + loop, R"({"definition_of_done":"  the pilot signs  "})");
  // The new wording is trimmed as titles are. The patch names it definition_of_done, but it is
  // kept inside loop_config as definitionOfDone.
  EXPECT_EQ(reworded["loop_config"]["definitionOfDone"], "the pilot signs");
  EXPECT_EQ(reworded["loop_config"]["maxIterations"], 3);
  EXPECT_EQ(gw.json("GET", "/api/missions/" + loop)["loop_config"]["definitionOfDone"], "the pilot signs");
}

// While another program holds the database's write lock for longer than the gateway waits for it, a
// create is refused and leaves nothing behind: not in the world, and not in the table later, so the
// retry makes one mission, not two.
TEST_P(MissionsEndToEnd, CreateThatCannotBeWrittenLeavesNothing) {
  const std::string cfg = config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n");
  const std::string body = R"({"entity_id":"e-def","title":"Busy"})";
  std::string before, made;
  {
    Gateway gw(home_.path(), cfg);
    // Written once the database is in use.
    before = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Before"})")["id"];
    HttpReply refused;
    // The two engines need different ways to make the write fail, but the expected outcome after
    // the branches is the same for both.
    if (GetParam() == qv::test::kSqliteEngine) {
      // Another writer holds the file.
      const fs::path file = home_.path() / ".quorvessan-world" / "db" / std::string(memory::kSqliteFileName);
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK) << file;
      // IMMEDIATE takes the write lock straight away. A plain BEGIN would not take it until its
      // first write, and the gateway's insert would go through.
      ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(other);
      refused = gw.call("POST", "/api/missions", body);
      // The lock is given up before anything else is sent, so that the retry below can write.
      EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    } else {
      // The server refuses the row (a server waits for a lock instead of failing on it).
      const auto refuse = qv::test::refusing_trigger(GetParam(), "refuse_busy", "INSERT", "missions",
                                                     "NEW.title = 'Busy'", "refused");
      // The trigger refuses only rows titled "Busy", so other writes still work. It is dropped
      // before the retry, which uses that same title.
      for (const auto& sql : refuse) test::db_rows(home_.path(), sql);
      refused = gw.call("POST", "/api/missions", body);
      test::db_rows(home_.path(), qv::test::drop_trigger(GetParam(), "refuse_busy", "missions"));
    }
    EXPECT_EQ(refused.status, 503) << refused.body;
    // The reason has to begin with these words; what follows them differs between the engines.
    EXPECT_TRUE(test::refusal_reason(refused.body).starts_with("The mission was not saved: "))
        << refused.body;
    // This list comes from the running gateway, so it shows that the refused mission was not kept
    // there. The table is checked at the end, after a restart.
    Json listed = gw.json("GET", "/api/missions")["items"];
    ASSERT_EQ(listed.size(), 1u) << listed;
    EXPECT_EQ(listed[0]["id"], before);

    made = gw.json("POST", "/api/missions", body)["id"];

    // A change the table refuses is taken back too, and the answer says why.
    const auto refuse = qv::test::refusing_trigger(GetParam(), "refuse_goal", "INSERT", "missions",
                                                   "NEW.data LIKE '%refused goal%'", "disk says no");
    // The trigger is on INSERT although the request is a PATCH: the refusal depends on a changed
    // mission being written as an insert of its whole row.
    for (const auto& sql : refuse) test::db_rows(home_.path(), sql);
    HttpReply change = gw.call("PATCH", "/api/missions/" + before, R"({"goal":"refused goal"})");
    test::db_rows(home_.path(), qv::test::drop_trigger(GetParam(), "refuse_goal", "missions"));
    EXPECT_EQ(change.status, 503) << change.body;
    // The store's own words stay in the log: the answer says in words that it was not saved.
    EXPECT_EQ(change.body.find("disk says no"), std::string::npos) << change.body;
    EXPECT_NE(change.body.find("was not saved: the database refused the change"), std::string::npos)
        << change.body;
    // The running gateway must have gone back to the old goal; the same check after the restart
    // shows that the table never took the new one.
    EXPECT_NE(gw.json("GET", "/api/missions/" + before)["goal"], "refused goal");
    ASSERT_EQ(gw.process().stop(), 0);
  }
  Gateway gw(home_.path(), cfg);
  EXPECT_NE(gw.json("GET", "/api/missions/" + before)["goal"], "refused goal");
  std::vector<std::string> titles;
  const Json after = gw.json("GET", "/api/missions");
  for (const auto& m : after["items"]) titles.push_back(m["title"]);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Before", "Busy"}));
  // Counted in the table itself: one row for "Before" and one for the retried "Busy". A late write
  // of the refused create would make it three.
  EXPECT_EQ(test::db_rows(home_.path(), "SELECT id FROM missions").size(), 2u);
}

// Nothing waits between the last answer and the kill, so each 200 has to mean that the change was
// already stored.
TEST_P(MissionsEndToEnd, AcknowledgedChangesSurviveKill9) {
  const std::string cfg = config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n");
  std::string created, patched, cancelled, acted, task_id, next_step_title;
  {
    Gateway gw(home_.path(), cfg);
    created = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Created"})")["id"];
    patched = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Patched"})")["id"];
    cancelled = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Cancelled"})")["id"];
    acted = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Acted"})")["id"];
    // Tied to the mission that is about to be cancelled, to show that the task's own cancellation
    // is stored along with the mission's.
    task_id = gw.json("POST", "/api/tasks", R"({"title":"t","mission_id":")" + cancelled + "\"}")["id"];
    gw.json("PATCH", "/api/missions/" + patched, R"({"goal":"new goal","status":"active"})");
    gw.json("POST", "/api/missions/" + cancelled + "/cancel");
    gw.json("POST", "/api/missions/" + acted + "/actions",
            R"({"action":"accept_proposed_next_step","note":"go"})");
    // Sent after the accepted step, so the mission must come back with the status this action sets
    // and with the task the earlier one made.
    gw.json("POST", "/api/missions/" + acted + "/actions", R"({"action":"mark_user_input_needed"})");
    // A process ended by a signal is reported as 128 plus the signal's number, here 128 + 9 = 137.
    // Another value would mean it had ended some other way before the kill.
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  Gateway gw(home_.path(), cfg);
  EXPECT_EQ(gw.json("GET", "/api/missions/" + created)["title"], "Created");
  EXPECT_EQ(gw.json("GET", "/api/missions/" + patched)["goal"], "new goal");
  EXPECT_EQ(gw.json("GET", "/api/missions/" + cancelled)["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + task_id)["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/missions/" + acted)["status"], "user-input-needed");
  // Accepting the step made one task, named after the mission's title and carrying the action's
  // note as its result.
  Json next = gw.json("GET", "/api/tasks?mission_id=" + acted)["items"];
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["title"], "Execute next mission step: Acted");
  EXPECT_EQ(next[0]["result"], "go");
}

// Runs each test once per engine. The parameter is the engine's identifier, which SetUp hands to
// use_database_engine and the write-failure test uses to pick its branch.
INSTANTIATE_TEST_SUITE_P(Engines, MissionsEndToEnd, qv::test::database_engines(), qv::test::engine_name);

}  // namespace missions_e2e_test
}  // namespace qv::gateway
