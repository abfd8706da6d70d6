// The mission endpoints of the real binary over a seeded world, with the operations model served by
// a loopback fake: creation and its refusals, starter tasks from the model (or the template plan
// when the model fails) in /api/tasks, listing with filters and paging, read, patch and cancel in the
// caller's workspace, an action, and every acknowledged change surviving kill -9.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "common/blocking_pools.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpClient;
using test::HttpReply;

// Runs the gateway as a child process on a temporary home and checks it from outside, through its
// HTTP replies and, in one place, through rows read straight from its database. The fixture writes
// the world snapshot first and a config that points at the fake model, then a test starts a
// Gateway on both, so seeding and config must come before the process. Starter tasks appear some
// time after the create call has answered, so the tests poll for them instead of reading once.
// Bearer tokens choose the workspace, which lets one running process be seen by two callers.
constexpr const char* kKeyVariable = "QV_TEST_PLANNER_KEY";
constexpr const char* kToken = "e2e-missions-token-8c2e";

// Builds an active entity whose name comes from its id, so "e-def" is named "Entity e-def". The
// name is built from e.id because the parameter has already been moved from by then.
Entity entity(std::string id, std::string owner, std::string dept = "") {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  e.dept = std::move(dept);
  return e;
}

// Writes the world the gateway loads at start, so it has to run before a Gateway is made. The four
// entities cover the cases the tests need: one with a department that its tasks inherit, one owned
// by another workspace, one deleted, and one with its heartbeats off.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity gone = entity("e-gone", "default");
    // The deleted entity belongs to the default workspace, so the 403 expected for it later comes
    // from its status and not from its owner.
    gone.status = "Deleted";
    Entity quiet = entity("e-quiet", "default");
    // The runtime config has to exist before the heartbeat mode can be set through it.
    quiet.entity_runtime = EntityRuntimeConfig{};
    quiet.entity_runtime->heartbeat_mode = EntityHeartbeatMode::Off;
    v = {entity("e-def", "default", "Engineering"), entity("e-acme", "acme"), gone, quiet};
  });
  test::write_world_snapshot(home, *world);
}

// The ids of the mission-drive beats in the gateway's database in `home`.
std::vector<std::string> drive_beat_ids(const fs::path& home) {
  // Declared before the database handle, which uses its io pool, so that it is destroyed after the
  // handle.
  BlockingPools pools;
  auto db = memory::open_database("file://" + (home / ".quorvessan-world" / "db").string(), pools.io());
  // The function returns a value, so an ASSERT macro cannot be used here. A failure is recorded
  // and an empty list returned, which the caller's comparison then reports as well.
  if (!db) {
    ADD_FAILURE() << db.error().joined();
    return {};
  }
  // The LIKE pattern matches on the end of the id, whatever the entity, so a beat made for the
  // wrong entity would show up too. The ordering keeps the comparison with a fixed vector stable.
  auto rows = qv::test::run_coro((*db)->query("SELECT id FROM heartbeats WHERE id LIKE '%mission-drive' ORDER BY id"));
  if (!rows) {
    ADD_FAILURE() << rows.error().joined();
    return {};
  }
  std::vector<std::string> ids;
  for (const auto& row : *rows) ids.push_back(row.text(0) ? *row.text(0) : "");
  return ids;
}

// Owns one running gateway and a client bound to its port. The members are initialised in the
// order they are declared, so process_ must stay ahead of client_, which asks it for the port.
class Gateway {
 public:
  Gateway(const fs::path& home, const std::string& config_path)
      : process_(GatewayProcess::start(GatewayOptions{
            .args = {"--config", config_path},
            .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {kKeyVariable, "sk-planner-test"},
                    {"GATEWAY_AUTH_TOKEN", kToken}},
            .home = home})),
        token_(kToken),
        client_(process_.port()) {}

  // Sends one request as a caller of the given workspace and returns the reply whatever its
  // status, which is what the refusal checks need.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    // The plain token stands for the default workspace; any other is appended with a user name.
    // For "acme" the bearer becomes "e2e-missions-token-8c2e.acme.alice".
    std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    // A POST without a body, such as a cancel, goes out without a content type, while a PATCH
    // carries one even if its body is empty.
    if (!body.empty() || method == "PATCH") headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, body, headers);
  }
  // For calls that must succeed. Any status but 200 is recorded as a failure along with the
  // request and the reply, and a null value is returned instead of parsing an error body.
  Json json(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& workspace = "default") {
    HttpReply r = call(method, target, body, workspace);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // The mission's tasks as /api/tasks lists them, once there are at least `count` (or after 10 s).
  Json mission_tasks(const std::string& mission_id, size_t count) {
    Json items = Json::array();
    // 200 rounds with 50 ms between them give the 10 s limit. On timeout the last list seen is
    // returned without a failure, so callers check the size themselves before indexing.
    for (int i = 0; i < 200; ++i) {
      items = json("GET", "/api/tasks?mission_id=" + mission_id)["items"];
      if (items.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return items;
  }
  // SIGKILL cannot be caught, so the process gets no chance to flush or shut down in order. The
  // returned value is the exit status as a shell would give it, 128 + 9 = 137.
  int kill_hard() { return process_.stop(SIGKILL); }
  GatewayProcess& process() { return process_; }

 private:
  GatewayProcess process_;
  std::string token_;
  HttpClient client_;
};

// Holds the home, the config directory and the fake model for one test. A Gateway is a local of
// the test body, so it is gone before these members are destroyed and the fake outlives the
// process that calls it.
class MissionsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { seed_world(home_.path()); }

  // Writes the config file and returns its path. The extra text lands after the provider's table,
  // so it must open a table of its own, as "[missions]" does below; bare keys would become part of
  // the provider's settings.
  std::string config(const std::string& extra = "") {
    return dir_.write("quorvessan_world.toml",
                      "[llm]\nprovider = \"plannerlab\"\n\n[llm.providers.plannerlab]\nbase_url = \"" +
                          model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n" + extra);
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  // Declared before model_, whose handler reads it on each request. A test that wants failures
  // sets it before starting the gateway, so the first planning call already sees it.
  bool model_fails_ = false;
  FakeModelServer model_{[this](const FakeRequest& r) {
    // Only a planner prompt gets a plan. Any other model call the gateway makes is answered with
    // 500, so it cannot be mistaken for planning or receive a plan it did not ask for.
    if (model_fails_ || r.body.find("mission planner") == std::string::npos) {
      return ModelReply::text(500, "model down");
    }
    // The plan is wrapped in a Markdown code fence, so the gateway has to find the JSON inside it.
    // The two entries differ on purpose: the first has a due offset and is executable, the second
    // has neither but asks for approval.
    return ModelReply::chat_completion(
        "```json\n[{\"title\":\"Draft the schema\",\"description\":\"tables\",\"due_offset_days\":3,"
        "\"executable\":true},{\"title\":\"Email the pilot customer\",\"requires_approval\":true}]\n```");
  }};
};

TEST_F(MissionsEndToEnd, CreatePlansStarterTasksAndRefusesBadRequests) {
  Gateway gw(home_.path(), config());
  Json m = gw.json("POST", "/api/missions",
                   R"({"entity_id":"e-def","title":"  Ship the API  ","priority":"HIGH","summary":null})");
  // The title is stored trimmed, and a null summary is accepted and comes back as an empty string.
  // Without a loop_config the mission starts as "planned" and carries no loop_state at all.
  EXPECT_EQ(m["title"], "Ship the API");
  EXPECT_EQ(m["priority"], "HIGH");
  EXPECT_EQ(m["status"], "planned");
  EXPECT_EQ(m["summary"], "");
  EXPECT_FALSE(m.contains("loop_state"));
  EXPECT_EQ(m["created_at"], m["updated_at"]);

  Json tasks = gw.mission_tasks(m["id"], 2);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["title"], "Draft the schema");
  EXPECT_EQ(tasks[0]["status"], "queued");
  // The plan names neither department nor priority: the department comes from the seeded entity
  // and the priority from the mission. The planner mark "llm" tells these tasks from template
  // ones, which say "fallback".
  EXPECT_EQ(tasks[0]["dept"], "Engineering");
  EXPECT_EQ(tasks[0]["priority"], "HIGH");
  EXPECT_EQ(tasks[0]["metadata"]["planner"], "llm");
  EXPECT_EQ(tasks[0]["metadata"]["executable"], true);
  EXPECT_EQ(tasks[1]["requires_human_approval"], true);

  Json loop = gw.json("POST", "/api/missions",
                      R"({"entity_id":"e-def","title":"Loop","loop_config":{"definitionOfDone":"done","maxIterations":3}})");
  // With a loop_config and no status in the request, the mission starts as "active", unlike the
  // plain mission above.
  EXPECT_EQ(loop["status"], "active");
  EXPECT_EQ(loop["loop_state"]["iteration"], 0);
  // Only a loop mission provisions its entity's drive beat, and not while the entity's beats are off.
  gw.json("POST", "/api/missions",
          R"({"entity_id":"e-quiet","title":"Loop","status":"planned","loop_config":{"definitionOfDone":"d","maxIterations":1}})");
  // The beat's id holds the entity's id with its dash turned into an underscore, "e-def" giving
  // "e_def". A beat for e-quiet would add a second row and fail the comparison.
  EXPECT_EQ(drive_beat_ids(home_.path()), std::vector<std::string>{"hb_e_def_mission-drive"});

  struct Case {
    std::string body;
    std::string workspace;
    int status;
  };
  // A body that does not fit the expected shape gives 422: a missing title, an unknown status, a
  // fractional hour count or a repeated key. Cut-off JSON and unacceptable values give 400, and an
  // entity the caller may not use gives 403. The blank title for e-acme gives 400, so the title is
  // checked before ownership. Ids and priorities are not trimmed, as " e-def" and " high" show.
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
    EXPECT_EQ(gw.call("POST", "/api/missions", c.body, c.workspace).status, c.status) << c.body << " in " << c.workspace;
  }
  // Three creations succeeded above, so a total of three shows that none of the refused requests
  // left a mission behind.
  EXPECT_EQ(gw.json("GET", "/api/missions")["total"], 3);
  // The loop mission was planned by the model too; the acme caller sees none of it.
  EXPECT_EQ(gw.mission_tasks(loop["id"], 2).size(), 2u);
  EXPECT_EQ(gw.json("GET", "/api/missions", "", "acme")["total"], 0);
}

TEST_F(MissionsEndToEnd, FailingModelGivesTheTemplatePlanAndLoopMissionsNothing) {
  model_fails_ = true;
  Gateway gw(home_.path(), config());
  Json loop = gw.json("POST", "/api/missions",
                      R"({"entity_id":"e-def","title":"Loop","loop_config":{"definitionOfDone":"d","maxIterations":1}})");
  Json plain = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Backend API and database"})");
  Json tasks = gw.mission_tasks(plain["id"], 3);
  // The wait ends as soon as three tasks are listed and the template may give more, so the size is
  // a lower bound.
  ASSERT_GE(tasks.size(), 3u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t["metadata"]["planner"], "fallback");
    EXPECT_NE(t["result"].get<std::string>().find("planner=fallback"), std::string::npos);
  }
  // The loop mission's waiting decision is in the feed, and it has no task.
  Json decision;
  // Stops at the first round that finds the decision, or after 200 rounds. It sleeps only when
  // nothing was found, so a quick answer costs no delay.
  for (int i = 0; i < 200 && decision.is_null(); ++i) {
    // The list is copied into a local because indexing the returned value gives a reference into a
    // temporary, which would be gone before the loop below reads it.
    const Json items = gw.json("GET", "/api/operator-feed?mission_id=" + loop["id"].get<std::string>())["items"];
    for (const auto& e : items) {
      if (e["kind"] == "goal_loop_decision") decision = e;
    }
    if (decision.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(decision.is_null()) << gw.process().output();
  EXPECT_NE(decision["detail"].get<std::string>().find("reason=planner_unavailable"), std::string::npos);
  // Read after the decision has arrived, so planning for the loop mission has already ended and a
  // zero is not just an early look.
  EXPECT_EQ(gw.json("GET", "/api/tasks?mission_id=" + loop["id"].get<std::string>())["total"], 0);
}

TEST_F(MissionsEndToEnd, AutoQueueingOffPlansNothing) {
  Gateway gw(home_.path(), config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n"));
  Json m = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Quiet"})");
  // An absence cannot be polled for, so the test gives planning a fixed 300 ms in which it would
  // have shown up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(gw.json("GET", "/api/tasks?mission_id=" + m["id"].get<std::string>())["total"], 0);
  EXPECT_TRUE(model_.requests().empty() ||
              model_.requests().back().body.find("mission planner") == std::string::npos);
}

TEST_F(MissionsEndToEnd, ListReadPatchCancelInTheCallersWorkspace) {
  Gateway gw(home_.path(), config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n"));
  std::vector<std::string> ids;
  // Even numbers are "active" and odd ones "user-input-needed", which gives the three and two that
  // the status filters below expect. For i = 1 the body is
  // {"entity_id":"e-def","title":"M1","status":"user-input-needed"}.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(gw.json("POST", "/api/missions",
                          R"({"entity_id":"e-def","title":"M)" + std::to_string(i) + R"(","status":")" +
                              (i % 2 == 0 ? "active" : "user-input-needed") + "\"}")["id"]);
  }
  const std::string acme = gw.json("POST", "/api/missions", R"({"entity_id":"e-acme","title":"A"})", "acme")["id"];

  struct ListCase {
    std::string query;
    std::string workspace;
    uint64_t total, limit, items;
    bool has_more;
  };
  // The total counts all matches, not the page. hasMore fits offset + items < total: limit 2 at
  // offset 4 gives 4 + 1 = 5 and no more, while limit 0 gives 0 < 5 and so more. A limit of 500 is
  // lowered to 200 instead of refused. Status matching ignores case and dashes, and an empty
  // entity_id is a filter that matches nothing.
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
  // Offset 1 yields the second mission created, so the list runs in creation order.
  EXPECT_EQ(gw.json("GET", "/api/missions?limit=2&offset=1")["items"][0]["id"], ids[1]);
  EXPECT_EQ(gw.call("GET", "/api/missions?limit=ten").status, 400);

  EXPECT_EQ(gw.json("GET", "/api/missions/" + ids[0])["title"], "M0");
  // A mission of another workspace answers 404, the same as an unknown id, so the caller does not
  // learn that it exists.
  EXPECT_EQ(gw.call("GET", "/api/missions/" + acme).status, 404);
  EXPECT_EQ(gw.json("GET", "/api/missions/" + acme, "", "acme")["id"], acme);

  Json patched = gw.json("PATCH", "/api/missions/" + ids[0],
                         R"({"title":" Renamed ","priority":"LOW","owner":null,"canonical_notes":["a"],"status":"blocked"})");
  EXPECT_EQ(patched["title"], "Renamed");
  EXPECT_EQ(patched["priority"], "LOW");
  EXPECT_EQ(patched["status"], "blocked");
  EXPECT_EQ(patched["canonical_notes"], Json::array({"a"}));
  EXPECT_FALSE(patched.contains("owner"));
  // An empty patch is valid and leaves the earlier changes in place.
  Json touched = gw.json("PATCH", "/api/missions/" + ids[0], "{}");
  EXPECT_EQ(touched["title"], "Renamed");

  struct PatchCase {
    std::string id;
    std::string body;
    std::string workspace;
    int status;
  };
  // The cases fix the order of the checks. With an unknown id a bad priority still gives 400, so
  // it is checked before the lookup, while a blank title gives 404, so it is checked after.
  const std::vector<PatchCase> patches = {
      {ids[0], R"({"title":"   "})", "default", 400},
      {"nope", R"({"title":"   "})", "default", 404},
      {"nope", R"({"priority":" high"})", "default", 400},
      {ids[0], R"({"priority":""})", "default", 400},
      {acme, R"({"summary":"x"})", "default", 404},
      {ids[0], R"({"summary":"x"})", "acme", 404},
      {ids[0], R"({"status":"finished"})", "default", 422},
      {ids[0], R"({"review_cadence_hours":-1})", "default", 422},
  };
  for (const auto& c : patches) {
    EXPECT_EQ(gw.call("PATCH", "/api/missions/" + c.id, c.body, c.workspace).status, c.status) << c.body;
  }
  EXPECT_EQ(gw.json("GET", "/api/missions/" + ids[0])["title"], "Renamed");

  // Cancel: the open task is cancelled with it, a finished one is left alone.
  Json open = gw.json("POST", "/api/tasks", R"({"title":"open","mission_id":")" + ids[1] + "\"}");
  Json done = gw.json("POST", "/api/tasks", R"({"title":"done","mission_id":")" + ids[1] + "\"}");
  gw.json("PATCH", "/api/tasks/" + done["id"].get<std::string>(), R"({"status":"completed"})");
  // The refused cancel comes first: had it taken effect, the owner's own cancel below would answer
  // 409 instead of 200.
  EXPECT_EQ(gw.call("POST", "/api/missions/" + ids[1] + "/cancel", "", "acme").status, 404);
  Json cancelled = gw.json("POST", "/api/missions/" + ids[1] + "/cancel");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + open["id"].get<std::string>())["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + done["id"].get<std::string>())["status"], "completed");
  EXPECT_EQ(gw.call("POST", "/api/missions/" + ids[1] + "/cancel").status, 409);
  Json feed = gw.json("GET", "/api/operator-feed?mission_id=" + ids[1])["items"];
  ASSERT_FALSE(feed.empty());
  EXPECT_EQ(feed[0]["kind"], "mission_cancelled");
  // Two tasks belong to the mission but one was already completed, so the count in the text is 1.
  EXPECT_EQ(feed[0]["detail"], "Cancelled by user; 1 task(s) cancelled.");
}

TEST_F(MissionsEndToEnd, AcknowledgedChangesSurviveKill9) {
  const std::string cfg = config("\n[missions]\nstarter_task_auto_queueing_enabled = false\n");
  std::string created, patched, cancelled, acted, task_id, next_step_title;
  {
    // The inner block ends this gateway before another starts on the same home, which is how the
    // second one comes to load what the first left behind.
    Gateway gw(home_.path(), cfg);
    created = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Created"})")["id"];
    patched = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Patched"})")["id"];
    cancelled = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Cancelled"})")["id"];
    acted = gw.json("POST", "/api/missions", R"({"entity_id":"e-def","title":"Acted"})")["id"];
    task_id = gw.json("POST", "/api/tasks", R"({"title":"t","mission_id":")" + cancelled + "\"}")["id"];
    gw.json("PATCH", "/api/missions/" + patched, R"({"goal":"new goal","status":"active"})");
    gw.json("POST", "/api/missions/" + cancelled + "/cancel");
    // Two actions hit the same mission: the first makes a task that carries the note, the second
    // changes the status. Both effects are looked for after the restart.
    gw.json("POST", "/api/missions/" + acted + "/actions", R"({"action":"accept_proposed_next_step","note":"go"})");
    gw.json("POST", "/api/missions/" + acted + "/actions", R"({"action":"mark_user_input_needed"})");
    // The kill follows the last reply with no pause, so whatever the second gateway shows was
    // already durable when it was acknowledged.
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  Gateway gw(home_.path(), cfg);
  EXPECT_EQ(gw.json("GET", "/api/missions/" + created)["title"], "Created");
  EXPECT_EQ(gw.json("GET", "/api/missions/" + patched)["goal"], "new goal");
  EXPECT_EQ(gw.json("GET", "/api/missions/" + cancelled)["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + task_id)["status"], "cancelled");
  EXPECT_EQ(gw.json("GET", "/api/missions/" + acted)["status"], "user-input-needed");
  Json next = gw.json("GET", "/api/tasks?mission_id=" + acted)["items"];
  // Exactly one task is expected: a lost action would give none, and one applied again at start
  // would give two.
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]["title"], "Execute next mission step: Acted");
  EXPECT_EQ(next[0]["result"], "go");
}

}  // namespace
}  // namespace qv::gateway
