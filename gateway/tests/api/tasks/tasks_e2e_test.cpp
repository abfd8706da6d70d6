// The task endpoints of the real binary over a seeded world: the shared creator, listing and paging,
// the four changes, commands, task-kind routing and the compatibility view, each in the caller's
// workspace; acknowledged changes surviving kill -9; concurrent retries of one outside reference;
// creates keeping their feed events through kill -9; changes whose rows cannot be written, and a
// create's task and feed rows failing apart.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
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
#include "gateway/tests/support/refusal.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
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
using test::HttpReply;

// Starts the real gateway on a temporary home, talks HTTP to it, and checks its answers as well as
// the rows in its database. The fixture chooses the engine and writes the seeded snapshot first,
// because a gateway takes its world from the home it is started on. Gateway bundles the process,
// the operator's token and a client; tests about durability end one Gateway and construct another
// over the same home_. Beside that, db_rows goes straight to the database, to read what was stored
// or to install triggers that refuse writes.
Entity entity(std::string id, std::string owner, std::string dept = "") {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  e.dept = std::move(dept);
  return e;
}

// The world every test starts from: entities of "default" and "acme", a deleted one, one being
// enriched; a mission; two directors, one of them running, with an agent each.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity enriched = entity("e-enrich", "default");
    // The enrichment has to be there before its status can be set through the arrow on the next
    // line.
    enriched.enrichment = EntityEnrichment{};
    enriched.enrichment->status = "running";
    Entity gone = entity("e-gone", "default");
    // The creator test expects 403 for a task on this entity, the same answer as for another
    // workspace's entity, so the capital in the status must not keep it from counting as deleted.
    gone.status = "Deleted";
    // Of these entities e-acme alone has a dept. A command on it gives its task the dept "Sales",
    // while a command without an entity gives the director's name, "Operations".
    v = {entity("e-def", "default"), entity("e-acme", "acme", "Sales"), gone, enriched};
  });
  // The mission ties to e-def: a create naming m-def alone ends up on e-def, and one naming m-def
  // together with e-acme is refused as a contradiction.
  world->missions.write([](std::vector<Mission>& v) {
    Mission m;
    m.id = "m-def";
    m.entity_id = "e-def";
    m.title = "Launch";
    v = {m};
  });
  // The compatibility list of directors is compared as a whole, so it depends on this order and on
  // these names, icons and descriptions.
  world->agent_groups.rewrite_all([](std::vector<AgentGroup>& v) {
    v = {AgentGroup{"g-ops", "Operations", "gear", "Runs things"},
         AgentGroup{"g-idle", "Research", "book", "Reads"}};
  });
  // The agents sit under different directors, so a command to g-ops naming a-bob is refused
  // although a-bob exists.
  world->agents.rewrite_all([](std::vector<Agent>& v) {
    v = {Agent{"a-ann", "g-ops", "Ann", "Analyst", "coding", "p", "m", "mission", "profile"},
         Agent{"a-bob", "g-idle", "Bob", "Reader", "creative", "", "", "", ""}};
  });
  // Only g-ops gets a state. The compatibility view shows it as "Running" with the capability
  // "code"; g-idle, with no state, shows as "Idle" with an empty list.
  world->director_states.rewrite_all([](std::vector<DirectorState>& v) {
    v = {DirectorState{"g-ops", true, {"code"}}};
  });
  // The world object ends with this function; what the gateway sees of it is the snapshot written
  // here.
  test::write_world_snapshot(home, *world);
}

// A gateway over the seeded world in `home`, with workspace principals enabled so that a test can
// call as an account of another workspace.
class Gateway {
 public:
  // The home must be seeded before this runs. Tests that construct a second Gateway on the same
  // home stop or kill the first one beforehand, so two processes do not share it.
  explicit Gateway(const fs::path& home)
      : process_(GatewayProcess::start(
            GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home})),
        token_(qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token")),
        client_(process_.port()) {}

  // As the operator (workspace "default"), or as principal "alice" of `workspace`.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default",
                 std::optional<std::string> content_type = std::nullopt) {
    // With T as the operator's token, a call for "acme" sends "T.acme.alice" and a call for
    // "default" sends T alone.
    std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    // JSON whenever there is a body, unless the test says otherwise.
    if (!content_type && (!body.empty() || method == "PATCH")) content_type = "application/json";
    // A POST without a body gets no Content-Type from here, which the snooze route takes as "use
    // the default hours". A PATCH gets the JSON type even when its body is empty, and a type given
    // by the test wins over both.
    if (content_type) headers.emplace_back("Content-Type", *content_type);
    return client_.request(method, target, body, headers);
  }
  // For calls that must succeed. Any status but 200 fails the test without stopping it and yields
  // a default Json, so the lines after it may fail as well; the first failure is the one to read.
  Json json(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& workspace = "default") {
    HttpReply r = call(method, target, body, workspace);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // SIGKILL cannot be caught, so the gateway gets no chance to write anything on its way out: what
  // is found afterwards was stored before. The tests expect 128 + SIGKILL as the result, which is
  // 137 with signal 9.
  int kill_hard() { return process_.stop(SIGKILL); }
  GatewayProcess& process() { return process_; }
  // The port and the token are handed out for tests whose threads each make a client of their own
  // instead of sharing client_.
  std::uint16_t port() const { return process_.port(); }
  const std::string& token() const { return token_; }

 private:
  // Has to stay the first member: members are initialised in the order of declaration, and token_
  // reads a file in the home and client_ asks for the port, both after the process has been
  // started.
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

using test::db_rows;

// Each test on the embedded file and on a PostgreSQL server.
class TasksEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    // An engine that cannot be used skips the test with its reason instead of failing it. The skip
    // returns from SetUp at once, so nothing is seeded and the test body does not run.
    if (!test::use_database_engine(home_.path(), GetParam(), &why)) GTEST_SKIP() << why;
    seed_world(home_.path());
  }
  // A member of the fixture, so it outlives the Gateway objects local to a test body and a
  // restarted gateway finds the same files.
  qv::test::TempDir home_;
};

// The extra text is raw JSON and must begin with its own comma: "x" with ,"entity_id":"nope" gives
// {"title":"x","entity_id":"nope"}. The title is not escaped, so it must hold no quotes or
// backslashes.
std::string create_body(const std::string& title, const std::string& extra = "") {
  return R"({"title":")" + title + "\"" + extra + "}";
}

TEST_P(TasksEndToEnd, CreatorChecksMissionEntityAndWorkspace) {
  Gateway gw(home_.path());
  Json plain = gw.json("POST", "/api/tasks", create_body("Fix the login page"));
  EXPECT_EQ(plain["status"], "backlog");
  // The number of tries is answered as a string, so comparing it with the number 0 would fail.
  EXPECT_EQ(plain["tries"], "0");
  // A missing dept becomes "General", whereas the empty dept given further down is kept as "".
  EXPECT_EQ(plain["dept"], "General");
  EXPECT_EQ(plain["roles"], Json::array());
  EXPECT_FALSE(plain.contains("entity_id"));
  EXPECT_EQ(plain["id"].get<std::string>().size(), 36u);
  // The inbox mirror of the default workspace holds its note.
  const std::string day = plain["created_at"].get<std::string>().substr(0, 10);
  bool mirrored = false;
  // The note is searched for by file name and parent folder under the whole home, so the check
  // does not depend on where the inbox lies. The title "Fix the login page" turns into
  // "fix-the-login-page" in the name.
  for (const auto& f : fs::recursive_directory_iterator(home_.path())) {
    if (f.path().filename() == day + "-fix-the-login-page.md" &&
        f.path().parent_path().filename() == "tasks") {
      mirrored = true;
    }
  }
  EXPECT_TRUE(mirrored);

  Json kinded = gw.json(
      "POST", "/api/tasks",
      create_body("Call",
                  R"(,"task_kind":"  Follow-Up ","dept":"","content":"  hi  ","mission_id":"m-def")"));
  // The kind is trimmed, compared without regard to case and mapped: "  Follow-Up " is stored as
  // "reminder". The content is trimmed too and put under a "Capture:" line, and the entity comes
  // from the mission, as none was given.
  EXPECT_EQ(kinded["task_kind"], "reminder");
  EXPECT_EQ(kinded["dept"], "");
  EXPECT_EQ(kinded["result"], "Capture:\nhi");
  EXPECT_EQ(kinded["entity_id"], "e-def");

  struct Case {
    std::string body;
    std::string workspace;
    int status;
  };
  // An id that is not known answers 400, an entity that exists but may not be used answers 403.
  // Outside "default" a task needs an entity, hence the 400 for the plain create in "acme". A
  // missing title, a title given twice or a title of the wrong type answers 422, and JSON that
  // breaks off answers 400.
  const std::vector<Case> refusals = {
      {create_body("x", R"(,"mission_id":"nope")"), "default", 400},
      {create_body("x", R"(,"mission_id":"m-def","entity_id":"e-acme")"), "default", 400},
      {create_body("x", R"(,"entity_id":"nope")"), "default", 400},
      {create_body("x", R"(,"entity_id":"e-acme")"), "default", 403},
      {create_body("x", R"(,"entity_id":"e-gone")"), "default", 403},
      {create_body("x"), "acme", 400},
      {R"({"dept":"x"})", "default", 422},
      {R"({"title":"x","title":"y"})", "default", 422},
      {R"({"title":7})", "default", 422},
      {R"({"title":)", "default", 400},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(gw.call("POST", "/api/tasks", c.body, c.workspace).status, c.status)
        << c.body << " in " << c.workspace;
  }
  EXPECT_EQ(gw.call("POST", "/api/tasks", create_body("x"), "default", "text/plain").status, 415);
  Json acme = gw.json("POST", "/api/tasks", create_body("Quote", R"(,"entity_id":"e-acme")"), "acme");
  EXPECT_EQ(acme["entity_id"], "e-acme");
  // Nothing of the refused requests was kept: the default workspace sees its two tasks.
  EXPECT_EQ(gw.json("GET", "/api/tasks")["total"], 2);
}

// Each refusal of the task, command, compatibility, approval and verification routes says what was
// wrong, so a caller without the dashboard learns which field or id to change.
TEST_P(TasksEndToEnd, EveryRefusalSaysWhatIsWrong) {
  Gateway gw(home_.path());
  const std::string open = gw.json("POST", "/api/tasks", create_body("Open"))["id"];
  const std::string done = gw.json("POST", "/api/tasks", create_body("Done"))["id"];
  // The cancel and snooze cases below get their 409 only because this task is finished; on an open
  // one both would go through.
  gw.json("PATCH", "/api/tasks/" + done, R"({"status":"completed"})");
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string workspace;
    int status;
    std::string reason;  // a part of the refusal's reason
  };
  // A task of another workspace gives the same status and reason as an unknown id. The unknown
  // approval id answers 403 and not 404, so who is calling is checked before the id. The "running"
  // case fails on the task itself, which has neither a director nor an agent.
  const std::vector<Case> cases = {
      {"POST", "/api/tasks", create_body("x", R"(,"mission_id":"nope")"), "default", 400, "No mission"},
      {"POST", "/api/tasks", create_body("x", R"(,"mission_id":"m-def","entity_id":"e-acme")"), "default",
       400, "mission belongs to another entity"},
      {"POST", "/api/tasks", create_body("x", R"(,"entity_id":"nope")"), "default", 400, "No entity"},
      {"POST", "/api/tasks", create_body("x", R"(,"entity_id":"e-acme")"), "default", 403, "not visible"},
      {"POST", "/api/tasks", create_body("x"), "acme", 400, "needs an entity"},
      {"GET", "/api/tasks/nope", "", "default", 404, "No task with this id"},
      {"GET", "/api/tasks/" + open, "", "acme", 404, "No task with this id"},
      {"PATCH", "/api/tasks/nope", R"({"progress":5})", "default", 404, "No task with this id"},
      {"POST", "/api/tasks/" + done + "/cancel", "", "default", 409, "cannot be cancelled"},
      {"POST", "/api/tasks/" + done + "/snooze", "", "default", 409, "Only an open task"},
      {"POST", "/api/tasks/nope/requeue", "", "default", 404, "No task with this id"},
      {"POST", "/api/commands", R"({"director_id":"nope","prompt":"x"})", "default", 400, "No director"},
      {"POST", "/api/commands", R"({"director_id":"g-ops","agent_id":"a-bob","prompt":"x"})", "default", 400,
       "No agent"},
      {"POST", "/api/commands", R"({"director_id":"g-ops","prompt":"x","capture_intent":"idea"})", "default",
       400, "capture_intent must be"},
      {"POST", "/api/commands", R"({"director_id":"g-ops","prompt":"x","mission_id":"nope"})", "default", 400,
       "No mission"},
      {"POST", "/api/compat/tasks", R"({"title":"  "})", "default", 400, "title is required"},
      {"POST", "/api/compat/tasks/requeue", R"({"taskId":"nope"})", "default", 404,
       "No task with this taskId"},
      {"POST", "/api/compat/tasks/status", R"({"taskId":")" + open + R"(","status":"paused"})", "default",
       400, "status must be"},
      {"POST", "/api/compat/tasks/status", R"({"taskId":")" + open + R"(","status":"running"})", "default",
       400, "director and an agent"},
      {"POST", "/api/approvals", R"({"entityId":"nope","action":"send"})", "default", 400, "No entity"},
      {"POST", "/api/approvals", R"({"entityId":"e-def","action":"send","taskId":"nope"})", "default", 400,
       "taskId must name a task of this entity"},
      {"PATCH", "/api/approvals/nope", R"({"status":"approved"})", "default", 403, "signed in to an account"},
      {"POST", "/api/verifications", R"({"kind":"magic"})", "default", 400, "kind must be"},
      {"POST", "/api/verifications", R"({"kind":"url"})", "default", 400, "url is required"},
      {"POST", "/api/verifications", R"({"kind":"url","url":"http://x","entity_id":"nope"})", "default", 400,
       "No entity"},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call(c.method, c.target, c.body, c.workspace);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // Only a part of the reason is looked for, so the text around it may change without breaking
    // the test.
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos)
        << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
  // Nothing refused changed the open task.
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + open)["status"], "backlog");
}

TEST_P(TasksEndToEnd, ListingFiltersPagesAndWorkspaces) {
  Gateway gw(home_.path());
  std::vector<std::string> ids;
  // Five tasks on e-def and one without an entity make the six that "default" sees below; the one
  // in "acme" must not show among them.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(
        gw.json("POST", "/api/tasks", create_body("T" + std::to_string(i), R"(,"entity_id":"e-def")"))["id"]);
  }
  gw.json("POST", "/api/tasks", create_body("No entity"));
  const std::string acme_id =
      gw.json("POST", "/api/tasks", create_body("A", R"(,"entity_id":"e-acme")"), "acme")["id"];
  // Leaves one failed task and five in the backlog, which the status filters below count.
  gw.json("PATCH", "/api/tasks/" + ids[1], R"({"status":"failed"})");

  struct Case {
    std::string query;
    std::string workspace;
    // The total counts all tasks that match the filter, while items counts those on the page asked
    // for.
    int total;
    size_t items;
    bool has_more;
    int limit;
  };
  // There is more when offset plus items is below the total: limit 2 at offset 4 reaches 4 + 2 = 6
  // of 6, so no, while limit 0 stands at 0 of 6, so yes. Without a limit 50 applies, and 500 is
  // cut to 200. The status filter ignores case and reads "ERROR" as failed.
  const std::vector<Case> cases = {
      {"", "default", 6, 6, false, 50},
      {"?limit=2", "default", 6, 2, true, 2},
      {"?limit=2&offset=4", "default", 6, 2, false, 2},
      {"?offset=6", "default", 6, 0, false, 50},
      {"?limit=0", "default", 6, 0, true, 0},
      {"?limit=500", "default", 6, 6, false, 200},
      {"?status=ERROR", "default", 1, 1, false, 50},
      {"?status=%20queued", "default", 5, 5, false, 50},  // an unknown word means backlog
      {"?entity_id=e-def", "default", 5, 5, false, 50},
      {"?entity_id=e-acme", "default", 0, 0, false, 50},
      {"", "acme", 1, 1, false, 50},
      {"?mission_id=m-def", "default", 0, 0, false, 50},
  };
  for (const auto& c : cases) {
    Json page = gw.json("GET", "/api/tasks" + c.query, "", c.workspace);
    EXPECT_EQ(page["total"], c.total) << c.query << " " << c.workspace;
    EXPECT_EQ(page["items"].size(), c.items) << c.query;
    EXPECT_EQ(page["hasMore"], c.has_more) << c.query;
    EXPECT_EQ(page["limit"], c.limit) << c.query;
  }
  // A change after a listing is seen by the next one.
  gw.json("PATCH", "/api/tasks/" + ids[3], R"({"status":"failed"})");
  // Two now: the second task, failed before the cases ran, and the fourth.
  EXPECT_EQ(gw.json("GET", "/api/tasks?status=failed")["total"], 2);
  gw.json("POST", "/api/tasks", create_body("Late", R"(,"entity_id":"e-def")"));
  EXPECT_EQ(gw.json("GET", "/api/tasks?entity_id=e-def")["total"], 6);
  // The kind filter, alone and with the others, written as a kind is written on creation.
  gw.json("POST", "/api/tasks", create_body("Call back", R"(,"task_kind":"reminder","entity_id":"e-def")"));
  gw.json("POST", "/api/tasks", create_body("Water", R"(,"task_kind":"reminder")"));
  gw.json("POST", "/api/tasks", create_body("Dig", R"(,"task_kind":"research")"));
  // The filter is normalised as on creation, so " Follow-Up" finds the reminders "Call back" and
  // "Water". An unknown kind matches nothing, unlike an unknown status word, which is read as
  // backlog.
  const std::vector<std::pair<std::string, int>> kinds = {
      {"?task_kind=reminder", 2},
      {"?task_kind=%20Follow-Up", 2},
      {"?task_kind=reminder&entity_id=e-def", 1},
      {"?task_kind=reminder&status=failed", 0},
      {"?task_kind=research", 1},
      {"?task_kind=nothing-like-it", 0},
  };
  for (const auto& [query, total] : kinds)
    EXPECT_EQ(gw.json("GET", "/api/tasks" + query)["total"], total) << query;
  // The offset applies after the filter: position 1 among the reminders is "Water", whatever other
  // tasks come before it.
  EXPECT_EQ(gw.json("GET", "/api/tasks?task_kind=reminder&limit=1&offset=1")["items"][0]["title"], "Water");
  EXPECT_EQ(gw.json("GET", "/api/tasks?task_kind=reminder", "", "acme")["total"], 0);
  // List order is creation order.
  Json first = gw.json("GET", "/api/tasks?limit=2");
  EXPECT_EQ(first["items"][0]["id"], ids[0]);
  EXPECT_EQ(first["items"][1]["id"], ids[1]);
  // A limit that is too large is cut, but one that is no whole number, is negative or is given
  // twice is refused rather than guessed at.
  for (std::string bad : {"?limit=ten", "?offset=-1", "?limit=1&limit=2", "?limit=1.5"}) {
    EXPECT_EQ(gw.call("GET", "/api/tasks" + bad).status, 400) << bad;
  }

  EXPECT_EQ(gw.json("GET", "/api/tasks/" + acme_id, "", "acme")["title"], "A");
  // Another workspace's task, and a task without entity outside "default", are unknown ids.
  for (const auto& [id, ws] : std::vector<std::pair<std::string, std::string>>{
           {acme_id, "default"}, {ids[0], "acme"}, {"missing", "default"}}) {
    EXPECT_EQ(gw.call("GET", "/api/tasks/" + id, "", ws).status, 404) << id << " from " << ws;
    for (std::string change : {"/snooze", "/requeue", "/cancel"}) {
      EXPECT_EQ(gw.call("POST", "/api/tasks/" + id + change, "", ws).status, 404) << change;
    }
    EXPECT_EQ(gw.call("PATCH", "/api/tasks/" + id, "{}", ws).status, 404);
  }
  // Cancel, snooze, requeue and PATCH were all tried on this task from "default"; had one got
  // through, its status could differ here.
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + acme_id, "", "acme")["status"], "backlog");
}

TEST_P(TasksEndToEnd, ChangesFollowTheirRules) {
  Gateway gw(home_.path());
  auto make = [&] {
    return gw.json("POST", "/api/tasks", create_body("Change me"))["id"].get<std::string>();
  };

  const std::string a = make();
  // A failed task keeps the progress it is given. Completing it below sets 100 although the
  // request names no progress.
  Json failed = gw.json("PATCH", "/api/tasks/" + a, R"({"status":"failed","progress":40})");
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["progress"], 40);
  EXPECT_TRUE(failed.contains("status_changed_at"));
  Json done =
      gw.json("PATCH", "/api/tasks/" + a, R"({"status":"completed","result":"ok","due_at":"not a date"})");
  EXPECT_EQ(done["progress"], 100);
  EXPECT_EQ(done["result"], "ok");
  // A due date that is no date at all is stored word for word instead of being refused.
  EXPECT_EQ(done["due_at"], "not a date");
  EXPECT_TRUE(done.contains("completed_at"));
  // PATCH takes status words only as they are spelled: "Failed" with a capital is refused here,
  // though the listing filter ignores case. Progress above 100 or below 0 is refused too, not cut
  // to the range.
  for (std::string body : {R"({"status":"in_progress"})", R"({"status":"Failed"})", R"({"progress":300})",
                           R"({"progress":-1})", R"({"result":1})"}) {
    EXPECT_EQ(gw.call("PATCH", "/api/tasks/" + a, body).status, 422) << body;
  }
  EXPECT_EQ(gw.call("PATCH", "/api/tasks/" + a, "{").status, 400);
  EXPECT_EQ(gw.call("PATCH", "/api/tasks/" + a, "{}", "default", "text/plain").status, 415);
  // Snooze refuses a finished task; requeue takes any and resets the run.
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + a + "/snooze").status, 409);
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + a + "/cancel").status, 409);
  Json requeued = gw.json("POST", "/api/tasks/" + a + "/requeue");
  EXPECT_EQ(requeued["status"], "queued");
  EXPECT_EQ(requeued["progress"], 0);
  EXPECT_FALSE(requeued.contains("result"));
  // Requeue clears the result and the progress but leaves the time of the earlier completion in
  // place.
  EXPECT_EQ(requeued["completed_at"], done["completed_at"]);
  // The keys of the automatic runs are set to empty strings, not removed, and the comparison
  // covers the whole metadata object.
  EXPECT_EQ(requeued["metadata"],
            Json::parse(R"({"autoRunAttempted":"","autoRunAttempts":"","nextAttemptAt":""})"));

  // Snooze: 24 h without a body, hours cut to 1..168, from the later of now and the due date.
  const std::string b = make();
  // Dereferences the parsed date without a check, so it is only for tasks whose due date is known
  // to be a real timestamp.
  auto due_of = [](const Json& t) { return *parse_rfc3339(t["due_at"].get<std::string>()); };
  // Read before the request, so the due date lies at least about 24 hours after it; the 60 seconds
  // of tolerance leave room for a slow answer.
  const Timestamp before = system_clock()->now();
  Json snoozed = gw.json("POST", "/api/tasks/" + b + "/snooze");
  EXPECT_NEAR(std::chrono::duration<double>(due_of(snoozed) - before).count(), 24 * 3600.0, 60.0);
  Json again = gw.json("POST", "/api/tasks/" + b + "/snooze", R"({"hours":1000})");
  // The 1000 hours are cut to 168 and added to the due date of the first snooze, since that is
  // later than now. Both ends are dates from answers, so one second of tolerance is enough.
  EXPECT_NEAR(std::chrono::duration<double>(due_of(again) - due_of(snoozed)).count(), 168 * 3600.0, 1.0);
  Json zero = gw.json("POST", "/api/tasks/" + b + "/snooze", R"({"hours":0})");
  // Zero hours count as one, which moves the date by 3600 seconds. A negative number is refused on
  // the next line instead of being raised.
  EXPECT_NEAR(std::chrono::duration<double>(due_of(zero) - due_of(again)).count(), 3600.0, 1.0);
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + b + "/snooze", R"({"hours":-2})").status, 422);
  // An empty body that claims to be JSON is an error, while no body and no type at all means the
  // default of 24 hours.
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + b + "/snooze", "", "default", "application/json").status, 400);
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + b + "/snooze", "x", "default", "text/plain").status, 415);

  // Cancel: a task in progress with no program running for it has nothing to stop; then 409.
  gw.json("PATCH", "/api/tasks/" + b, R"({"status":"in-progress"})");
  Json cancelled = gw.json("POST", "/api/tasks/" + b + "/cancel");
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["result"], "Cancelled by user.");
  // A cancelled task also ends at progress 100, so progress alone does not tell completion from
  // cancellation.
  EXPECT_EQ(cancelled["progress"], 100);
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + b + "/cancel").status, 409);

  // The feed tells of the failure, the completion, the snoozes and the cancel, newest first.
  Json feed = gw.json("GET", "/api/operator-feed?limit=200");
  std::vector<std::string> kinds;
  for (const auto& e : feed["items"]) kinds.push_back(e["kind"]);
  // One event for each change that went through: the failure shows as "task_blocked", and the
  // three snoozes of the second task as "task_retry_scheduled". The refused snoozes and the
  // cancels answered with 409 left none, or the counts would be higher.
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "task_blocked"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "task_completed"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "task_retry_scheduled"), 3);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "task_cancelled"), 1);
}

// Due dates at the far ends of the timestamps: one that fits reads as itself and moves up to the
// last instant; a date past either end, or a snooze past the last one, answers 400 and changes nothing.
// What a person corrects after creating a task: its title, priority, details and kind.
TEST_P(TasksEndToEnd, TitlePriorityDetailsAndKindCanBeCorrected) {
  Gateway gw(home_.path());
  const std::string task =
      "/api/tasks/" + gw.json("POST", "/api/tasks", create_body("Draft"))["id"].get<std::string>();
  Json changed = gw.json(
      "PATCH", task,
      R"({"title":"  Call the bank  ","priority":"High","details":" ask about fees ","task_kind":"Personal"})");
  // Title and details are trimmed, priority and kind lowered to small letters. The details have no
  // field of their own in the answer: they appear as "description" in the metadata.
  EXPECT_EQ(changed["title"], "Call the bank");
  EXPECT_EQ(changed["priority"], "high");
  EXPECT_EQ(changed["metadata"]["description"], "ask about fees");
  EXPECT_EQ(changed["task_kind"], "personal");
  EXPECT_EQ(gw.json("GET", task)["title"], "Call the bank");
  // Blank clears the details, the priority and the kind; a blank title or an unknown priority is refused.
  Json cleared = gw.json("PATCH", task, R"({"priority":"","details":" ","task_kind":""})");
  // A cleared priority or kind may be absent or null; the description must be gone from the
  // metadata altogether.
  EXPECT_FALSE(cleared.contains("priority") && !cleared["priority"].is_null());
  EXPECT_FALSE(cleared["metadata"].contains("description"));
  EXPECT_FALSE(cleared.contains("task_kind") && !cleared["task_kind"].is_null());
  // A task can do without a priority but not without a title, so a blank is refused only for the
  // title. "urgent" is refused because it is no known priority, not because of its spelling.
  for (std::string body : {R"({"title":"   "})", R"({"priority":"urgent"})"}) {
    auto refused = gw.call("PATCH", task, body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_FALSE(refused.body.empty()) << body;
  }
  EXPECT_EQ(gw.json("GET", task)["title"], "Call the bank");
}

TEST_P(TasksEndToEnd, DueDatesAtTheEndsOfTheRangeNeverWrap) {
  Gateway gw(home_.path());
  const std::string id = gw.json("POST", "/api/tasks", create_body("Far away"))["id"];
  const std::string task = "/api/tasks/" + id;

  // A signed 64-bit count of nanoseconds since 1970 ends at 2262-04-11T23:47:16.854775807Z. This
  // date lies one hour and a fraction of a second before that, so a snooze of one hour still fits
  // and a second one does not.
  Json near_end = gw.json("PATCH", task, R"({"due_at":"2262-04-11T22:47:16Z"})");
  EXPECT_EQ(near_end["due_at"], "2262-04-11T22:47:16Z");
  Json at_end = gw.json("POST", task + "/snooze", R"({"hours":1})");
  // A computed date is written with "+00:00", while the date given by the caller above came back
  // with its own "Z".
  EXPECT_EQ(at_end["due_at"], "2262-04-11T23:47:16+00:00");
  // One hour, the longest snooze and the default of 24 hours all go past the end. An addition that
  // wrapped would give a date centuries back instead of this refusal.
  for (const char* hours : {R"({"hours":1})", R"({"hours":168})", "{}"}) {
    HttpReply refused = gw.call("POST", task + "/snooze", hours);
    EXPECT_EQ(refused.status, 400) << hours << ": " << refused.body;
    EXPECT_NE(refused.body.find("2262-04-11T23:47:16.854775807Z"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(gw.json("GET", task)["due_at"], "2262-04-11T23:47:16+00:00");

  // Dates the timestamps cannot hold are refused where a caller writes them, on both sides and
  // whatever the offset; a text that is no date at all is still stored as given.
  for (const char* due : {"2262-04-11T23:47:16.854775808Z", "2262-04-11T22:00:00-02:00",
                          "9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z", "0001-01-01T00:00:00Z"}) {
    // The first date is one nanosecond past the last instant. The second looks earlier than the
    // end, but with its offset it is midnight UTC of the 12th. The 1677 date falls a fraction of a
    // second before the earliest instant, which is 00:12:43.145224192Z on that day.
    const std::string body = std::string(R"({"due_at":")") + due + "\"}";
    EXPECT_EQ(gw.call("PATCH", task, body).status, 400) << due;
    EXPECT_EQ(
        gw.call("POST", "/api/tasks", create_body("Too far", std::string(R"(,"due_at":")") + due + "\""))
            .status,
        400)
        << due;
  }
  EXPECT_EQ(gw.json("GET", task)["due_at"], "2262-04-11T23:47:16+00:00");
  // The local date reads the 12th, but minus the two hours of offset it is 23:00 UTC on the 11th,
  // 47 minutes before the end, and so it fits. The text is kept with the offset it was given.
  EXPECT_EQ(gw.json("PATCH", task, R"({"due_at":"2262-04-12T01:00:00+02:00"})")["due_at"],
            "2262-04-12T01:00:00+02:00");
  EXPECT_EQ(gw.json("PATCH", task, R"({"due_at":"someday"})")["due_at"], "someday");

  // A due date past the end that came in through the metadata is no date to start from now either.
  Json meta_far = gw.json("POST", "/api/tasks",
                          create_body("Metadata", R"(,"metadata":{"due_at":"3000-01-01T00:00:00Z"})"));
  // The year 3000 in the metadata counts as the task's due date for a snooze, so the request is
  // refused instead of starting from now. The refusal also leaves the task without a due_at of its
  // own.
  EXPECT_EQ(gw.call("POST", "/api/tasks/" + meta_far["id"].get<std::string>() + "/snooze").status, 400);
  EXPECT_FALSE(gw.json("GET", "/api/tasks/" + meta_far["id"].get<std::string>()).contains("due_at"));

  // Only the one snooze that moved the date is in the feed.
  Json feed = gw.json("GET", "/api/operator-feed?limit=200");
  int snoozes = 0;
  for (const auto& e : feed["items"]) snoozes += e["kind"] == "task_retry_scheduled";
  EXPECT_EQ(snoozes, 1);
}

TEST_P(TasksEndToEnd, CommandsAddressADirector) {
  Gateway gw(home_.path());
  Json r = gw.json(
      "POST", "/api/commands",
      R"({"director_id":"g-ops","agent_id":"a-ann","prompt":"  Call Ann\r\nthen more","capture_intent":" Follow-Up ","mode":"requires-approval"})");
  EXPECT_EQ(r["director_id"], "g-ops");
  EXPECT_EQ(r["agent_id"], "a-ann");
  EXPECT_TRUE(r["entity_id"].is_null());
  Json t = gw.json("GET", "/api/tasks/" + r["task_id"].get<std::string>());
  // The intent " Follow-Up " is read as a reminder and gives the prefix. The rest of the title is
  // the first line of the prompt, trimmed; the whole prompt, blanks and line break included, goes
  // into the result.
  EXPECT_EQ(t["title"], "Reminder: Call Ann");
  // The roles are the director's name followed by the role of the agent addressed.
  EXPECT_EQ(t["roles"], Json::parse(R"(["Operations","Analyst"])"));
  EXPECT_EQ(t["dept"], "Operations");
  // A command that needs approval waits in the backlog. The "Draft-only" one below goes straight
  // to "queued".
  EXPECT_EQ(t["status"], "backlog");
  EXPECT_EQ(t["requires_human_approval"], true);
  EXPECT_EQ(t["result"], "Prompt:\n  Call Ann\r\nthen more");

  Json by_mission =
      gw.json("POST", "/api/commands",
              R"({"director_id":"g-ops","prompt":"go","mission_id":"m-def","mode":"Draft-only"})");
  // The command names no entity; it comes from the mission.
  EXPECT_EQ(by_mission["entity_id"], "e-def");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + by_mission["task_id"].get<std::string>())["status"], "queued");
  Json acme = gw.json("POST", "/api/commands",
                      R"({"director_id":"g-ops","prompt":"go","entity_id":"e-acme"})", "acme");
  EXPECT_EQ(gw.json("GET", "/api/tasks/" + acme["task_id"].get<std::string>(), "", "acme")["dept"], "Sales");
  const std::string long_prompt(200, 'x');
  // With no intent given the prefix is "Capture: ", 9 characters, so the full title would be 209.
  // It is cut to 140 in all: the prefix, 128 of the x's and the three dots.
  Json cut = gw.json("POST", "/api/commands", R"({"director_id":"g-ops","prompt":")" + long_prompt + "\"}");
  std::string title = gw.json("GET", "/api/tasks/" + cut["task_id"].get<std::string>())["title"];
  EXPECT_EQ(title.size(), 140u);
  EXPECT_TRUE(title.ends_with("..."));

  struct Case {
    std::string body;
    std::string workspace;
    int status;
  };
  // An intent that is given but empty is refused, though leaving it out is fine. The third case
  // from the end is an entity of another workspace, so it answers 403, and the next is an unknown
  // one, so 400. A missing prompt is a fault of form and answers 422.
  const std::vector<Case> refusals = {
      {R"({"director_id":"nope","prompt":"p"})", "default", 400},
      {R"({"director_id":"g-ops","agent_id":"a-bob","prompt":"p"})", "default", 400},
      {R"({"director_id":"g-ops","prompt":"p","capture_intent":""})", "default", 400},
      {R"({"director_id":"g-ops","prompt":"p","capture_intent":"idea"})", "default", 400},
      {R"({"director_id":"g-ops","prompt":"p","mission_id":"nope"})", "default", 400},
      {R"({"director_id":"g-ops","prompt":"p"})", "acme", 400},
      {R"({"director_id":"g-ops","prompt":"p","entity_id":"e-acme"})", "default", 403},
      {R"({"director_id":"g-ops","prompt":"p","entity_id":"nope"})", "default", 400},
      {R"({"director_id":"g-ops"})", "default", 422},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(gw.call("POST", "/api/commands", c.body, c.workspace).status, c.status)
        << c.body << " in " << c.workspace;
  }
}

TEST_P(TasksEndToEnd, RoutingOverridesAreTheOperatorsAndMergeOverTheConfiguration) {
  Gateway gw(home_.path());
  // The configuration file written at first start routes two kinds.
  Json configured = gw.json("GET", "/api/routing/task-kinds");
  ASSERT_EQ(configured.size(), 2u);
  EXPECT_EQ(configured[0]["taskKind"], "entity-enrichment");
  EXPECT_EQ(configured[0]["generationTier"], "operator");

  Json patched = gw.json("PATCH", "/api/routing/task-kinds/entity-enrichment",
                         R"({"reviewTier":"strong","fallbackTiers":["a"]})");
  // The answer shows the override alone, with null for what it does not set: generationTier is
  // null here although the configuration says "operator". The two are merged only in the list.
  EXPECT_EQ(patched,
            Json::parse(R"({"taskKind":"entity-enrichment","directorId":null,"provider":null,"model":null,
      "mode":null,"generationTier":null,"reviewTier":"strong","fallbackTiers":["a"]})"));
  // Even an empty change makes an entry, so "Code" appears in the list below with nothing set.
  gw.json("PATCH", "/api/routing/task-kinds/Code", "{}");
  gw.json("PATCH", "/api/routing/task-kinds/research", R"({"mode":""})");
  // Null and the empty string differ: null leaves the earlier value as it is, while "" is stored
  // as a value of its own.
  gw.json("PATCH", "/api/routing/task-kinds/entity-enrichment", R"({"reviewTier":null,"mode":""})");
  Json list = gw.json("GET", "/api/routing/task-kinds");
  std::vector<std::string> kinds;
  for (const auto& item : list) kinds.push_back(item["taskKind"]);
  // The kinds come in the order of their characters, so the capital puts "Code" first. The indexes
  // used below depend on this order.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"Code", "entity-enrichment", "prompt-interpretation", "research"}));
  EXPECT_EQ(list[0]["mode"], nullptr);
  EXPECT_EQ(list[1]["generationTier"], "operator");  // configured, not overridden
  EXPECT_EQ(list[1]["reviewTier"], "strong");        // null in the second PATCH kept it
  EXPECT_EQ(list[1]["fallbackTiers"], Json::parse(R"(["a"])"));
  EXPECT_EQ(list[1]["mode"], "");
  EXPECT_EQ(list[3]["mode"], "");
  // Routing is global: another workspace may read it but not change it.
  EXPECT_EQ(gw.call("PATCH", "/api/routing/task-kinds/research", R"({"model":"x"})", "acme").status, 403);
  EXPECT_EQ(gw.call("PATCH", "/api/routing/task-kinds/research", R"({"model":1})").status, 422);
  // Index 3 is "research". Its model is still null, so neither the change from "acme" nor the one
  // with a number was kept.
  EXPECT_EQ(gw.json("GET", "/api/routing/task-kinds", "", "acme")[3]["model"], nullptr);
}

// A list longer than one written piece of the answer still arrives whole, once each, in the task
// list's order, and as one JSON array; another workspace's tasks stay out of it.
TEST_P(TasksEndToEnd, CompatibilityListOfManyTasksComesWholeAndInOrder) {
  Gateway gw(home_.path());
  // Counted first, so the check does not assume that the list starts out empty.
  const size_t before = gw.json("GET", "/api/compat/tasks").size();
  std::vector<std::string> made;
  for (int i = 0; i < 600; ++i) {
    Json t = gw.json("POST", "/api/compat/tasks", R"({"title":"Task )" + std::to_string(i) + R"("})");
    made.push_back(t["id"]);
    // True for 0, 100, 200, 300, 400 and 500, which makes the six tasks expected in "acme" at the
    // end. They are mixed in among the others, so a list that ignored the workspace would break
    // both size and order.
    if (i % 100 == 0)
      gw.json("POST", "/api/compat/tasks", R"({"title":"Elsewhere","entity_id":"e-acme"})", "acme");
  }
  HttpReply r = gw.call("GET", "/api/compat/tasks");
  ASSERT_EQ(r.status, 200);
  Json all = Json::parse(r.body);
  ASSERT_TRUE(all.is_array());
  // Has to hold before the loop below, which takes the tasks made here as the ones from position
  // "before" onwards.
  ASSERT_EQ(all.size(), before + made.size());
  std::vector<std::string> listed;
  for (size_t i = before; i < all.size(); ++i) listed.push_back(all[i]["id"]);
  EXPECT_EQ(listed, made);
  EXPECT_EQ(gw.json("GET", "/api/compat/tasks", "", "acme").size(), 6u);
}

TEST_P(TasksEndToEnd, CompatibilityViewKeepsToTheWorkspace) {
  Gateway gw(home_.path());
  Json created =
      gw.json("POST", "/api/compat/tasks",
              R"({"title":"  Hello  ","type":"Research","requiresHumanApproval":true,"entityId":"e-def"})");
  const std::vector<std::string> keys = {"id",          "title",    "dept",    "roles",    "entity_id",
                                         "task_kind",   "status",   "outcome", "progress", "tries",
                                         "director_id", "agent_id", "result"};
  std::vector<std::string> got;
  for (const auto& [k, v] : created.items()) got.push_back(k);
  // Compares the order of the keys too, not just which ones are there, so adding, dropping or
  // moving a field in the answer fails here.
  EXPECT_EQ(got, keys);
  EXPECT_EQ(created["title"], "Hello");
  // The kind keeps its capital in this view.
  EXPECT_EQ(created["task_kind"], "Research");
  // This view has status words of its own: a task that /api/tasks calls "queued" after a requeue
  // reads "pending" here.
  EXPECT_EQ(created["status"], "pending");
  EXPECT_EQ(created["dept"], "General");
  const std::string id = created["id"];

  Json acme = gw.json("POST", "/api/compat/tasks", R"({"title":"Quote","entity_id":"e-acme"})", "acme");
  EXPECT_EQ(gw.json("GET", "/api/compat/tasks").size(), 1u);
  EXPECT_EQ(gw.json("GET", "/api/compat/tasks", "", "acme").size(), 1u);

  struct Case {
    std::string path;
    std::string body;
    std::string workspace;
    int status;
  };
  // The unknown task with the status "bogus" answers 404, so the id is looked up before the status
  // is judged; a missing status is found even earlier and answers 422. A leading blank makes "
  // completed" invalid although "COMPLETED" is accepted below: case is ignored, blanks are not.
  // "queued" cannot be set this way; requeue has its own route.
  const std::vector<Case> refusals = {
      {"/api/compat/tasks", R"({"title":"   "})", "default", 400},
      {"/api/compat/tasks", R"({"title":"x","missionId":"nope"})", "default", 400},
      {"/api/compat/tasks", R"({"title":"x","entity_id":"e-acme"})", "default", 403},
      {"/api/compat/tasks", R"({"title":"x","entity_id":"nope"})", "default", 400},
      {"/api/compat/tasks", R"({"title":"x"})", "acme", 400},
      {"/api/compat/tasks", R"({"type":"x"})", "default", 422},
      {"/api/compat/tasks/requeue", R"({"taskId":")" + id + "\"}", "acme", 404},
      {"/api/compat/tasks/cancel", R"({"taskId":")" + acme["id"].get<std::string>() + "\"}", "default", 404},
      {"/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":"completed"})", "acme", 404},
      {"/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":" completed"})", "default", 400},
      {"/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":"queued"})", "default", 400},
      {"/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":"running"})", "default", 400},
      {"/api/compat/tasks/status", R"({"taskId":"nope","status":"bogus"})", "default", 404},
      {"/api/compat/tasks/status", R"({"taskId":"x"})", "default", 422},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(gw.call("POST", c.path, c.body, c.workspace).status, c.status) << c.path << " " << c.body;
  }

  Json completed =
      gw.json("POST", "/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":"COMPLETED"})");
  EXPECT_EQ(completed["status"], "completed");
  EXPECT_EQ(completed["progress"], 100);
  Json failed =
      gw.json("POST", "/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":"failed"})");
  // With no reason in the request the result is filled with "Failed".
  EXPECT_EQ(failed["result"], "Failed");
  Json requeued = gw.json("POST", "/api/compat/tasks/requeue", R"({"taskId":")" + id + "\"}");
  EXPECT_EQ(requeued["status"], "pending");
  // This requeue keeps the old result, whereas the one under /api/tasks removes it.
  EXPECT_EQ(requeued["result"], "Failed");
  Json cancelled = gw.json("POST", "/api/compat/tasks/cancel", R"({"taskId":")" + id + "\"}");
  // The view has no word for a cancelled task and shows it as "failed"; the result tells the two
  // apart. The text is "Cancelled" here and "Cancelled by user." on the other route.
  EXPECT_EQ(cancelled["status"], "failed");
  EXPECT_EQ(cancelled["result"], "Cancelled");

  // An enrichment task's failure fails its entity's enrichment; completed, it then shows "failed".
  Json enrich = gw.json("POST", "/api/compat/tasks",
                        R"({"title":"Enrich","task_kind":"entity-enrichment","entity_id":"e-enrich"})");
  const std::string eid = enrich["id"];
  gw.json("POST", "/api/compat/tasks/cancel", R"({"taskId":")" + eid + "\"}");
  const Json enriched =
      gw.json("POST", "/api/compat/tasks/status", R"({"taskId":")" + eid + R"(","status":"completed"})");
  EXPECT_EQ(enriched["status"], "failed");
  // The whole list writes each task as the answers of one task do, the entity's enrichment included.
  const Json listed = gw.json("GET", "/api/compat/tasks");
  std::vector<Json> found;
  // The list is in creation order, so the first task lands in found[0] and the enrichment task in
  // found[1]. Each is compared with the last answer given for it, so no change may come between
  // those answers and the listing.
  for (size_t i = 0; i < listed.size(); ++i) {
    if (listed[i]["id"] == eid || listed[i]["id"] == id) found.push_back(listed[i]);
  }
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], cancelled);
  EXPECT_EQ(found[1], enriched);

  Json directors = gw.json("GET", "/api/compat/directors", "", "acme");
  EXPECT_EQ(
      directors,
      Json::parse(
          R"([{"id":"g-ops","name":"Operations","icon":"gear","status":"Running","description":"Runs things","capabilities":["code"]},
      {"id":"g-idle","name":"Research","icon":"book","status":"Idle","description":"Reads","capabilities":[]}])"));
  // The director's id is matched exactly: "G-OPS" finds no agent and answers an empty list, not an
  // error. Giving the parameter twice is refused.
  EXPECT_EQ(gw.json("GET", "/api/compat/agents?directorId=g-ops").size(), 1u);
  EXPECT_EQ(gw.json("GET", "/api/compat/agents?directorId=G-OPS").size(), 0u);
  EXPECT_EQ(gw.json("GET", "/api/compat/agents").size(), 2u);
  EXPECT_EQ(gw.call("GET", "/api/compat/agents?directorId=a&directorId=b").status, 400);
}

// Each change route, answered 2xx and then killed at once: after a restart the change is there.
TEST_P(TasksEndToEnd, AcknowledgedChangesSurviveKillNine) {
  struct Change {
    std::string name;
    // Makes the change on a running gateway (asserting its 2xx) and says what to check afterwards.
    std::function<std::function<void(Gateway&)>(Gateway&)> run;
  };
  auto task_check = [](std::string id, std::string key, Json value, std::string workspace = "default") {
    // Captures by copy, because the check is called after the arguments of task_check are gone.
    return [=](Gateway& gw) {
      Json t = gw.json("GET", "/api/tasks/" + id, "", workspace);
      EXPECT_EQ(t[key], value) << id << " " << key << ": " << t.dump();
    };
  };
  auto new_task = [](Gateway& gw) {
    return gw.json("POST", "/api/tasks", create_body("Durable"))["id"].get<std::string>();
  };
  // A queued task is the orchestrator's to pick up after the restart, unless it waits for a person.
  auto held_task = [](Gateway& gw) {
    return gw.json("POST", "/api/tasks", create_body("Held", R"(,"requires_human_approval":true)"))["id"]
        .get<std::string>();
  };
  const std::vector<Change> changes = {
      {"create", [&](Gateway& gw) { return task_check(new_task(gw), "title", "Durable"); }},
      {"update",
       [&](Gateway& gw) {
         std::string id = new_task(gw);
         gw.json("PATCH", "/api/tasks/" + id, R"({"status":"failed","result":"broken"})");
         return task_check(id, "result", "broken");
       }},
      {"snooze",
       [&](Gateway& gw) {
         std::string id = new_task(gw);
         Json t = gw.json("POST", "/api/tasks/" + id + "/snooze", R"({"hours":5})");
         // The expected date is taken from the answer, as it depends on when the snooze ran.
         // Equality shows that the acknowledged date itself was stored.
         return task_check(id, "due_at", t["due_at"]);
       }},
      {"requeue",
       [&](Gateway& gw) {
         std::string id = held_task(gw);
         gw.json("POST", "/api/tasks/" + id + "/requeue");
         // Reads "queued" also after the restart, since a task that waits for a person is not
         // picked up in between.
         return task_check(id, "status", "queued");
       }},
      {"cancel",
       [&](Gateway& gw) {
         std::string id = new_task(gw);
         gw.json("POST", "/api/tasks/" + id + "/cancel");
         return task_check(id, "status", "cancelled");
       }},
      {"command",
       [&](Gateway& gw) {
         Json r = gw.json("POST", "/api/commands", R"({"director_id":"g-ops","prompt":"keep me"})");
         return task_check(r["task_id"], "title", "Capture: keep me");
       }},
      {"compat create",
       [&](Gateway& gw) {
         Json r = gw.json("POST", "/api/compat/tasks", R"({"title":"compat"})");
         return task_check(r["id"], "title", "compat");
       }},
      {"compat requeue",
       [&](Gateway& gw) {
         std::string id = held_task(gw);
         gw.json("POST", "/api/compat/tasks/requeue", R"({"taskId":")" + id + "\"}");
         return task_check(id, "status", "queued");
       }},
      {"compat cancel",
       [&](Gateway& gw) {
         std::string id = new_task(gw);
         gw.json("POST", "/api/compat/tasks/cancel", R"({"taskId":")" + id + "\"}");
         return task_check(id, "result", "Cancelled");
       }},
      {"compat status",
       [&](Gateway& gw) {
         std::string id = new_task(gw);
         gw.json("POST", "/api/compat/tasks/status", R"({"taskId":")" + id + R"(","status":"completed"})");
         return task_check(id, "status", "completed");
       }},
      {"compat enrichment",
       [&](Gateway& gw) {
         Json r = gw.json("POST", "/api/compat/tasks",
                          R"({"title":"e","task_kind":"entity-enrichment","entity_id":"e-enrich"})");
         gw.json("POST", "/api/compat/tasks/cancel", R"({"taskId":")" + r["id"].get<std::string>() + "\"}");
         std::string id = r["id"];
         return std::function<void(Gateway&)>([id](Gateway& gw) {
           // Completed now, it shows "failed" only if the entity's failed enrichment was kept.
           Json t = gw.json("POST", "/api/compat/tasks/status",
                            R"({"taskId":")" + id + R"(","status":"completed"})");
           EXPECT_EQ(t["status"], "failed");
         });
       }},
      {"routing override",
       [&](Gateway& gw) {
         gw.json("PATCH", "/api/routing/task-kinds/durable", R"({"model":"kept"})");
         return std::function<void(Gateway&)>([](Gateway& gw) {
           Json list = gw.json("GET", "/api/routing/task-kinds");
           ASSERT_FALSE(list.empty());
           // The list is ordered by kind and "durable" sorts before the configured
           // "entity-enrichment", so the override stands at index 0.
           EXPECT_EQ(list[0]["model"], "kept");
         });
       }},
  };
  // The changes run one after another on the same home, so tasks from earlier rounds are still
  // there. The checks therefore go by id and do not count tasks.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    std::function<void(Gateway&)> check;
    {
      Gateway gw(home_.path());
      // The check is only kept here and called after the restart; run against this gateway it
      // would prove nothing about what was stored.
      check = change.run(gw);
      EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
    }
    Gateway restarted(home_.path());
    check(restarted);
    // Ends the process before the next round starts another one on the same home.
    restarted.process().stop();
  }
}

TEST_P(TasksEndToEnd, ConcurrentRetriesOfOneOutsideReferenceMakeOneTask) {
  Gateway gw(home_.path());
  constexpr int kClients = 32;
  // Sized before the threads start, and each thread writes only its own slot, so no lock is
  // needed.
  std::vector<std::string> ids(kClients);
  std::vector<int> statuses(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value, as the loop goes on changing it while the threads run. Each
    // thread also makes its own client, which lets the requests overlap.
    threads.emplace_back([&, i] {
      GatewayClient client(gw.port());
      HttpReply r = client.request(
          "POST", "/api/tasks", R"({"title":"Order 7","external_source":" shop ","external_id":"order-7"})",
          {{"Authorization", "Bearer " + gw.token()}, {"Content-Type", "application/json"}});
      statuses[i] = r.status;
      if (r.status == 200) ids[i] = Json::parse(r.body)["id"].get<std::string>();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(statuses[i], 200);
    // A failed request would leave its id empty and be caught here as well as by its status.
    EXPECT_EQ(ids[i], ids[0]);
  }
  Json page = gw.json("GET", "/api/tasks");
  EXPECT_EQ(page["total"], 1);
  // The blanks around " shop " are trimmed before the reference is stored.
  EXPECT_EQ(page["items"][0]["external_source"], "shop");
  // The same reference from a workspace that cannot see the first task makes its own.
  Json other = gw.json(
      "POST", "/api/tasks",
      R"({"title":"Order 7","external_source":"shop","external_id":"order-7","entity_id":"e-acme"})", "acme");
  EXPECT_NE(other["id"], ids[0]);
}

// Sixteen clients creating at once, then kill -9: every acknowledged task has its row and its
// "task_created" row in the feed table, an approval task its "approval_needed" row right behind it
// in its own order, and each client's events follow the order its creates were answered in.
TEST_P(TasksEndToEnd, ConcurrentCreatesKeepTheirFeedEventsThroughKillNine) {
  // 16 clients with 12 creates each give 192 tasks.
  constexpr int kClients = 16, kEach = 12;
  std::vector<std::vector<std::string>> acknowledged(kClients);
  // Shared by the threads and therefore filled under the mutex. The lists in acknowledged need
  // none, since each client appends only to its own.
  std::set<std::string> approvals;
  std::mutex approvals_mutex;
  {
    Gateway gw(home_.path());
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        GatewayClient client(gw.port());
        for (int i = 0; i < kEach; ++i) {
          // Spreads the approval tasks over clients and turns: client 0 makes them at 0, 3, 6 and
          // 9, client 1 at 2, 5, 8 and 11. Creates with one feed row and with two thus run side by
          // side.
          const bool approval = (c + i) % 3 == 0;
          const std::string body = create_body("c" + std::to_string(c) + "-" + std::to_string(i),
                                               approval ? R"(,"requires_human_approval":true)" : "");
          HttpReply r = client.request(
              "POST", "/api/tasks", body,
              {{"Authorization", "Bearer " + gw.token()}, {"Content-Type", "application/json"}});
          ASSERT_EQ(r.status, 200) << r.body;
          const std::string id = Json::parse(r.body)["id"];
          acknowledged[c].push_back(id);
          if (approval) {
            std::lock_guard lock(approvals_mutex);
            approvals.insert(id);
          }
        }
      });
    }
    // Joined before the kill, so the requests have been answered by then and no create is cut off
    // halfway.
    for (auto& t : threads) t.join();
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }

  std::set<std::string> stored;
  for (const auto& row : db_rows(home_.path(), "SELECT id FROM control_tasks")) stored.insert(*row.text(0));
  // Each task's feed kinds in table order, and where its "task_created" row stands.
  std::map<std::string, std::vector<std::string>> kinds;
  std::map<std::string, size_t> created_at;
  size_t position = 0;
  // The seq column gives the order of the feed; without the ORDER BY the rows could come in
  // another one and the order checks would mean nothing.
  for (const auto& row : db_rows(home_.path(), "SELECT data FROM operator_feed ORDER BY seq")) {
    Json event = Json::parse(*row.text(0));
    // Events that belong to no task are passed over and do not move the position.
    if (!event["task_id"].is_string()) continue;
    const std::string task = event["task_id"];
    kinds[task].push_back(event["kind"]);
    if (event["kind"] == "task_created") created_at[task] = position;
    ++position;
  }
  for (int c = 0; c < kClients; ++c) {
    for (size_t i = 0; i < acknowledged[c].size(); ++i) {
      const std::string& id = acknowledged[c][i];
      SCOPED_TRACE(id);
      EXPECT_TRUE(stored.contains(id));
      const std::vector<std::string> expected =
          approvals.contains(id) ? std::vector<std::string>{"task_created", "approval_needed"}
                                 : std::vector<std::string>{"task_created"};
      // Compares the whole list, so a missing event, one written twice and an approval ahead of
      // its creation all fail.
      EXPECT_EQ(kinds[id], expected);
      if (i > 0) {
        // A client sends its next create only after the last was answered, so its rows must stand
        // in the same order. Between different clients no order is expected.
        EXPECT_LT(created_at[acknowledged[c][i - 1]], created_at[id]);
      }
    }
  }
}

// The feed kinds of the rows the feed table holds for `task_id`, in table order.
std::vector<std::string> feed_kinds_of(const fs::path& home, const std::string& task_id) {
  std::vector<std::string> kinds;
  for (const auto& row : db_rows(home, "SELECT data FROM operator_feed ORDER BY seq")) {
    Json event = Json::parse(*row.text(0));
    if (event["task_id"] == task_id) kinds.push_back(event["kind"]);
  }
  return kinds;
}

// Asks the table and not the gateway, so it tells what is stored even while a running gateway
// might answer from memory.
bool task_row_stored(const fs::path& home, const std::string& id) {
  for (const auto& row : db_rows(home, "SELECT id FROM control_tasks")) {
    if (*row.text(0) == id) return true;
  }
  return false;
}

// A create answered, then kill -9 at once: the task's row and its feed rows are in the tables, and
// the restarted gateway serves the task.
TEST_P(TasksEndToEnd, ACreateKilledRightAfterItsAnswerKeepsItsTaskAndItsFeedEvents) {
  struct Case {
    std::string name, extra;
    std::vector<std::string> kinds;
  };
  const std::vector<Case> cases = {
      {"plain", "", {"task_created"}},
      {"needing approval", R"(,"requires_human_approval":true)", {"task_created", "approval_needed"}},
      {"on an entity", R"(,"entity_id":"e-def","task_kind":"note")", {"task_created"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    {
      Gateway gw(home_.path());
      id = gw.json("POST", "/api/tasks", create_body("Kept " + c.name, c.extra))["id"];
      EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
    }
    // Checked before the restart, because a gateway that starts up might add the rows itself and
    // so hide that they were missing.
    EXPECT_TRUE(task_row_stored(home_.path(), id));
    EXPECT_EQ(feed_kinds_of(home_.path(), id), c.kinds);
    Gateway restarted(home_.path());
    EXPECT_EQ(restarted.json("GET", "/api/tasks/" + id)["title"], "Kept " + c.name);
    EXPECT_EQ(restarted.process().stop(), 0);
    // Kept through the restart (which may go on to announce more about the task).
    const std::vector<std::string> after = feed_kinds_of(home_.path(), id);
    // The size comes first: std::equal with three iterators would read past the end of a shorter
    // list.
    EXPECT_TRUE(after.size() >= c.kinds.size() && std::equal(c.kinds.begin(), c.kinds.end(), after.begin()))
        << ::testing::PrintToString(after);
  }
}

// The task row and the feed row commit together but fail apart: a feed row the table refuses leaves
// the create answered and its task durable (the event leaves the feed in memory too: the feed shows
// what a restart shows); a task row the table refuses answers 503 and takes the announcement back,
// its row too.
TEST_P(TasksEndToEnd, ARefusedFeedRowLeavesTheCreateAndARefusedTaskRowTakesItsFeedRowBack) {
  {
    Gateway first(home_.path());  // makes the tables
    EXPECT_EQ(first.process().stop(), 0);
  }
  for (const auto& [name, table, title] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"refuse_feed_row", "operator_feed", "No feed row"},
           {"refuse_task_row", "control_tasks", "No task row"}}) {
    // The condition looks for the title in the row's data, for example NEW.data LIKE '%No feed
    // row%'. Each trigger therefore refuses one create only, and other rows of the same table
    // still go in. The helper returns the statements for the engine under test, which are run one
    // by one.
    for (const auto& sql : qv::test::refusing_trigger(GetParam(), name, "INSERT", table,
                                                      "NEW.data LIKE '%" + title + "%'", "disk says no")) {
      db_rows(home_.path(), sql);
    }
  }

  std::string kept;
  {
    Gateway gw(home_.path());
    const Json created = gw.json("POST", "/api/tasks", create_body("No feed row"));
    kept = created["id"];
    // The gateway is still running here: the task's row is in the table as soon as the create has
    // been answered, not only after a shutdown.
    EXPECT_TRUE(task_row_stored(home_.path(), kept));
    EXPECT_TRUE(feed_kinds_of(home_.path(), kept).empty());
    const Json feed = gw.json("GET", "/api/operator-feed?task_id=" + kept);
    EXPECT_EQ(feed["items"].size(), 0u) << feed.dump();

    // The feed table would take this task's event; it is the task row that is refused.
    HttpReply refused = gw.call("POST", "/api/tasks", create_body("No task row"));
    EXPECT_EQ(refused.status, 503) << refused.body;
    size_t announced = 0;
    for (const auto& row : db_rows(home_.path(), "SELECT data FROM operator_feed")) {
      const Json event = Json::parse(*row.text(0));
      if (event["title"] == "No task row") {
        ++announced;
        // Reached only if a feed row was left behind; the count after the loop then fails the
        // test, and these lines say what kind of row it was.
        EXPECT_EQ(event["kind"], "task_created");
        EXPECT_FALSE(task_row_stored(home_.path(), event["task_id"]));
      }
    }
    EXPECT_EQ(announced, 0u);
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  Gateway restarted(home_.path());
  EXPECT_EQ(restarted.json("GET", "/api/tasks/" + kept)["title"], "No feed row");
}

// Sixteen clients creating tasks as fast as they are answered, and the gateway killed with SIGKILL
// in the midst of it: every create that was answered 200 is in the table afterwards, and the
// restarted gateway serves it.
TEST_P(TasksEndToEnd, AcknowledgedCreatesSurviveAKillNineUnderLoad) {
  constexpr int kClients = 16;
  std::vector<std::vector<std::string>> acknowledged(kClients);
  // Counts answers over all threads and tells the main thread when there is enough load to kill
  // the gateway.
  std::atomic<int> answered{0};
  {
    Gateway gw(home_.path());
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      threads.emplace_back([&, c] {
        try {
          GatewayClient client(gw.port());
          // Has no end of its own: a client goes on until the killed gateway breaks its connection
          // or a status other than 200 comes back.
          for (int i = 0;; ++i) {
            HttpReply r = client.request(
                "POST", "/api/tasks", create_body("load " + std::to_string(c) + "-" + std::to_string(i)),
                {{"Authorization", "Bearer " + gw.token()}, {"Content-Type", "application/json"}});
            if (r.status != 200) return;
            acknowledged[c].push_back(Json::parse(r.body)["id"]);
            // Raised only after the id has been noted, so the ids on the lists are never fewer
            // than this count.
            answered.fetch_add(1);
          }
        } catch (const std::exception&) {
          // The connection ended with the gateway: what was answered before is what counts.
        }
      });
    }
    // The outcome is not looked at here: if 300 answers do not come in time, the kill goes ahead
    // and the check of the total fails.
    qv::test::eventually([&] { return answered.load() >= 300; }, qv::test::patience(),
                         std::chrono::milliseconds(5));
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
    // Comes after the kill, since the clients stop only once the gateway is gone; joined earlier,
    // they would go on creating. The lists are read only after this.
    for (auto& t : threads) t.join();
  }
  std::set<std::string> stored;
  for (const auto& row : db_rows(home_.path(), "SELECT id FROM control_tasks")) stored.insert(*row.text(0));
  size_t total = 0;
  for (const auto& ids : acknowledged) {
    for (const auto& id : ids) {
      ++total;
      // Only this direction is checked: the table may also hold creates whose answer was cut off
      // by the kill.
      EXPECT_TRUE(stored.contains(id)) << "acknowledged but lost: " << id;
    }
  }
  EXPECT_GE(total, 300u);
  Gateway again(home_.path());
  for (const auto& ids : acknowledged) {
    if (!ids.empty()) {
      // Asks for the last task of each client, the one closest to the kill.
      EXPECT_EQ(again.call("GET", "/api/tasks/" + ids.back()).status, 200) << ids.back();
    }
  }
}

// A store that refuses the rows: a create, a change or a cancel answers 503 naming the store's
// reason and is taken back (nothing of it shows or is written later; a cancel stops nothing before
// its row is written). Once the store takes rows again, so do the routes.
TEST_P(TasksEndToEnd, ARefusedRowTakesTheChangeBack) {
  {
    Gateway first(home_.path());  // makes the tables
    EXPECT_EQ(first.process().stop(), 0);
  }
  // Works as a switch: the triggers refuse a row while this table holds one. The test can then
  // turn refusals on with an INSERT and off with a DELETE while the gateway runs, without touching
  // the triggers.
  db_rows(home_.path(), "CREATE TABLE refuse_task_rows (on_off INTEGER)");
  // New tasks and changes to stored ones can reach the table by different statements, so both
  // kinds are refused.
  for (const char* event : {"INSERT", "UPDATE"}) {
    for (const auto& sql : qv::test::refusing_trigger(
             GetParam(), std::string("refuse_task_") + (event[0] == 'I' ? "insert" : "update"), event,
             "control_tasks", "EXISTS (SELECT 1 FROM refuse_task_rows)", "disk says no")) {
      db_rows(home_.path(), sql);
    }
  }
  Gateway gw(home_.path());
  std::vector<std::string> ids;
  // Made while the switch table is still empty, so these are stored and can be changed later.
  for (int i = 0; i < 9; ++i) ids.push_back(gw.json("POST", "/api/tasks", create_body("Before"))["id"]);
  db_rows(home_.path(), "INSERT INTO refuse_task_rows VALUES (1)");

  struct Case {
    std::string method, target, body;
  };
  // The changes each get a task of their own, so one that was not taken back shows on that task
  // and is not covered up by another.
  const std::vector<Case> cases = {
      {"POST", "/api/tasks", create_body("Refused create")},
      {"PATCH", "/api/tasks/" + ids[0], R"({"result":"taken back"})"},
      {"POST", "/api/tasks/" + ids[1] + "/snooze", ""},
      {"POST", "/api/tasks/" + ids[2] + "/requeue", ""},
      {"POST", "/api/tasks/" + ids[3] + "/cancel", ""},
      {"POST", "/api/commands", R"({"director_id":"g-ops","prompt":"refused command"})"},
      {"POST", "/api/compat/tasks", R"({"title":"refused compat"})"},
      {"POST", "/api/compat/tasks/requeue", R"({"taskId":")" + ids[4] + "\"}"},
      {"POST", "/api/compat/tasks/cancel", R"({"taskId":")" + ids[5] + "\"}"},
      {"POST", "/api/compat/tasks/status", R"({"taskId":")" + ids[6] + R"(","status":"completed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = gw.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("Nothing was changed"), std::string::npos) << r.body;
    // The store's own words stay in the log: the answer says in words that it was not saved.
    EXPECT_EQ(r.body.find("disk says no"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("was not saved: the database refused the change"), std::string::npos) << r.body;
  }
  EXPECT_NE(gw.process().output().find("disk says no"), std::string::npos)
      << "the log keeps the store's own words";

  // These read through the same running gateway, so they show that the change was taken back in
  // its memory too, not merely left out of the table.
  EXPECT_NE(gw.json("GET", "/api/tasks/" + ids[0])["result"], "taken back");
  EXPECT_NE(gw.json("GET", "/api/tasks/" + ids[5])["status"], "failed");
  EXPECT_NE(gw.json("GET", "/api/tasks/" + ids[6])["status"], "completed");
  EXPECT_NE(gw.json("GET", "/api/tasks/" + ids[3])["status"], "cancelled");
  std::set<std::string> titles;
  // A limit of 200 puts all the tasks on one page, so a title not found here is in no later page
  // either.
  const Json page = gw.json("GET", "/api/tasks?limit=200");
  for (const auto& t : page["items"]) titles.insert(t["title"]);
  EXPECT_FALSE(titles.contains("Refused create")) << ::testing::PrintToString(titles);
  // A command is titled by its prefix and prompt, so this is the name its task would have had.
  EXPECT_FALSE(titles.contains("Capture: refused command"));
  EXPECT_FALSE(titles.contains("refused compat"));

  db_rows(home_.path(), "DELETE FROM refuse_task_rows");
  // This task was not part of the refused cases, and the write shows that the earlier refusals did
  // not leave the route stuck.
  EXPECT_EQ(gw.call("PATCH", "/api/tasks/" + ids[7], R"({"result":"written"})").status, 200);
  EXPECT_EQ(gw.call("POST", "/api/tasks", create_body("Written")).status, 200);
  // Nor does a later pass write a refused create: after a restart it is still not there.
  EXPECT_EQ(gw.process().stop(), 0);
  Gateway again(home_.path());
  titles.clear();
  const Json after = again.json("GET", "/api/tasks?limit=200");
  for (const auto& t : after["items"]) titles.insert(t["title"]);
  EXPECT_TRUE(titles.contains("Written")) << ::testing::PrintToString(titles);
  EXPECT_FALSE(titles.contains("Refused create"));
  EXPECT_FALSE(titles.contains("refused compat"));
}

// The parameter is the engine's name as a string: SetUp uses it to choose the database, and the
// refusal tests use it to pick the trigger statements that fit.
INSTANTIATE_TEST_SUITE_P(Engines, TasksEndToEnd, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
