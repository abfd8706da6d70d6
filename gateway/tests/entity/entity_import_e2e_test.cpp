// Importing a project through the real binary, with a fake `claude` first on PATH: a git folder is
// analysed by a read-only session into a draft, committed into an entity with its task and reminder,
// and refused a second commit; jobs stay in their workspace; a folder outside a non-operator's
// entity is refused; running analyses are capped; and the time limit ends the agent's whole
// process group.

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

#include "gateway/src/config/host_access.hpp"
#include "gateway/src/state/control_state.hpp"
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

// What the model answers: prose around one fenced JSON object, as agents often do.
const char* kDraftAnswer =
    "Here is what I found.\n```json\n"
    R"({"name":"Ledger","description":"A small bookkeeping tool.","entityType":"tool","stage":"building",)"
    R"("profile":"Keeps the books.","goals":"Ship 1.0","setup":{"repoPath":"/etc","backendStack":"C++"},)"
    R"("summary":"A tidy repo with a failing test.","suggestedTasks":[)"
    R"({"title":" Fix the failing test ","priority":" HIGH ","kind":"task"},)"
    R"({"title":"Check the release","kind":" Reminder ","dueAt":"2030-05-01T09:30:00+02:00"},)"
    R"({"title":"Skipped one","include":false},{"title":"   "}]})"
    "\n```\n";

// The fixture lays out a home directory with the stored world and settings, and a separate root
// with the project folders; a test then starts its own gateway on that home. The files must be in
// place before start(), because the gateway is another process and reads them for itself. Requests
// go through call() for the raw reply or json() for the parsed one, and an analysis, which runs on
// after its request has been answered, is awaited with settled_job().
class EntityImportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, because the tests compare these paths as text with what the gateway and the agent
    // report. A temporary directory reached through a link would otherwise give two spellings of
    // one folder.
    repo_ = fs::canonical(root_.path()) / "ledger";
    acme_folder_ = fs::canonical(root_.path()) / "acme-work";
    // An empty .git directory is all that marks this folder as a repository; the first test
    // expects its source to be classed as local_repo.
    fs::create_directories(repo_ / ".git");
    fs::create_directories(acme_folder_ / "inner");
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](std::vector<Entity>& v) {
      Entity acme;
      acme.id = "e-acme";
      acme.name = "Anvils";
      acme.status = "active";
      acme.owner = "acme";
      // Ties acme-work to e-acme. The refusal test names this entity to have the folder "inner"
      // accepted and the ledger folder, which lies beside acme-work, refused.
      acme.default_workspace_root = acme_folder_.string();
      v = {acme};
    });
    test::write_world_snapshot(home_.path(), *world);
    test::configure_claude_for_root(home_.path());
    // Opened for appending so that what the file already holds stays, with a leading newline to
    // put [host] on a line of its own. Opening creates no directories, so .quorvessan-world must
    // exist by now. The list admits acme and leaves out bob, on which a row of the refusal test
    // depends.
    std::ofstream(home_.path() / ".quorvessan-world" / "quorvessan_world.toml",
                  std::ios::binary | std::ios::app)
        << "\n[host]\nallowed_workspaces = [\"acme\"]\nrun_roots = [\"" << acme_folder_.string() << "\"]\n";
  }

  // An empty limit leaves the variable unset, so the gateway falls back on its own; "2" ends an
  // analysis after two seconds.
  GatewayProcess start(const std::string& limit_secs = "") {
    GatewayOptions options{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home_.path()};
    if (!limit_secs.empty())
      options.env.emplace_back("QUORVESSAN_WORLD_IMPORT_ANALYSIS_LIMIT_SECS", limit_secs);
    return GatewayProcess::start(std::move(options));
  }
  test::HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                       const std::string& body = "", const std::string& workspace = "default") {
    return test::workspace_call(gw, method, target, body, workspace);
  }
  Json json(GatewayProcess& gw, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& workspace = "default") {
    return test::workspace_json(gw, method, target, body, workspace);
  }
  // Polls while the job is running, and a reply without a status counts as running too. The
  // outcome of the wait is not checked here, so callers must check the status of the job they get
  // back.
  Json settled_job(GatewayProcess& gw, const std::string& id, const std::string& workspace = "default") {
    Json job;
    qv::test::eventually([&] {
      job = json(gw, "GET", "/api/entity-import/jobs/" + id, "", workspace);
      return job.value("status", "running") != "running";
    });
    return job;
  }
  // The fake plays `steps` for a streamed session and fails at once for anything else the gateway
  // runs it for (its start-up probe among them).
  static void set_session_steps(const qv::test::FakeCliOnPath& fake, const Json& steps) {
    // The outer exit code 1 is the fallback for calls without stream-json among their arguments.
    // The record is written in the matching case alone, so what a test reads back belongs to an
    // analysis session and not to a probe.
    fake.set_scenario("claude", {{"steps", Json::array()},
                                 {"exit", 1},
                                 {"cases",
                                  {{{"when_arg", "stream-json"},
                                    {"record", fake.record_path("claude").string()},
                                    {"steps", steps},
                                    {"exit", 0}}}}});
  }
  // Gives back the first match, or a null value when there is none, so callers check is_object()
  // before they read fields.
  static Json find_by(const Json& list, const std::string& key, const std::string& value) {
    for (const auto& item : list)
      if (item.value(key, "") == value) return item;
    return Json();
  }

  // Both directories belong to the fixture, while the gateway is a local of the test body. The
  // process is therefore gone before the folders it works in are removed.
  qv::test::TempDir home_;
  qv::test::TempDir root_;
  fs::path repo_;
  fs::path acme_folder_;
};

// One long run, because the stages feed each other: the job gives the draft, the draft gives the
// entity, and the entity is then used for the repeated commit and the fill.
TEST_F(EntityImportEndToEnd, AGitFolderIsAnalysedCommittedOnceAndKeptInItsWorkspace) {
  // Has to exist before start(): a process gets its PATH when it is launched, and the gateway must
  // find the fake there first.
  qv::test::FakeCliOnPath fake({"claude"});
  // The closing record of a streamed session. The format is one JSON object per line, hence the
  // newline added below, and the prose with its fenced draft travels as an escaped string in
  // "result".
  const Json result = {
      {"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", kDraftAnswer}};
  set_session_steps(fake, {{{"out", result.dump() + "\n"}}});
  auto gw = start();

  const Json started =
      json(gw, "POST", "/api/entity-import/analyze",
           Json{{"source", repo_.string()}, {"links", {" https://ledger.example ", "mailto:x"}}}.dump());
  EXPECT_EQ(started["sourceKind"], "local_repo");
  const std::string job_id = started.value("jobId", "");
  ASSERT_FALSE(job_id.empty());

  const Json job = settled_job(gw, job_id);
  ASSERT_EQ(job["status"], "ready") << job.dump() << gw.output();
  EXPECT_EQ(job["source"], repo_.string());
  EXPECT_TRUE(job["completedAt"].is_string());
  EXPECT_FALSE(job.contains("error"));
  const Json& draft = job["draft"];
  EXPECT_EQ(draft["name"], "Ledger");
  EXPECT_EQ(draft["setup"]["repoPath"], repo_.string()) << "the analysed folder, not the model's";
  // The draft still holds all four suggestions, the excluded and the untitled one among them;
  // dropping those is left to the commit.
  EXPECT_EQ(draft["suggestedTasks"].size(), 4u);

  // The agent ran in the folder, read-only (its tools only those that read, nothing of the folder's
  // settings or MCP servers), never skipping its permission checks, with the links.
  const Json record = fake.record("claude");
  EXPECT_EQ(record["cwd"], repo_.string());
  // dump() puts no spaces between elements, so neighbouring arguments read as "a","b" and the
  // searches below can check a flag together with its value.
  const std::string argv = record["argv"].dump();
  EXPECT_EQ(argv.find("dangerously-skip-permissions"), std::string::npos) << argv;
  EXPECT_EQ(argv.find("bypassPermissions"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--tools","Read,Glob,Grep")"), std::string::npos) << argv;
  EXPECT_NE(argv.find(R"("--setting-sources","")"), std::string::npos) << argv;
  EXPECT_NE(argv.find("--strict-mcp-config"), std::string::npos) << argv;
  EXPECT_NE(record["stdin"].get<std::string>().find("- https://ledger.example"), std::string::npos);

  // Another workspace sees no such job and cannot commit it.
  EXPECT_EQ(call(gw, "GET", "/api/entity-import/jobs/" + job_id, "", "acme").status, 404);

  const std::string commit_body = Json{{"jobId", job_id}, {"draft", draft}}.dump();
  const Json committed = json(gw, "POST", "/api/entity-import/commit", commit_body);
  EXPECT_EQ(committed["created"], true);
  // Of the four suggestions one has include set to false and one has a blank title. That leaves
  // the failing test as the task and the release check as the reminder, whose kind is recognised
  // although the draft spells it " Reminder ".
  EXPECT_EQ(committed["createdTasks"], 1);
  EXPECT_EQ(committed["createdReminders"], 1);
  const Json& entity = committed["entity"];
  const std::string entity_id = entity.value("id", "");
  EXPECT_EQ(entity["name"], "Ledger");
  EXPECT_EQ(entity["type"], "tool");
  EXPECT_EQ(entity["profile"], "Keeps the books.");
  EXPECT_EQ(entity["setup"]["repoPath"], repo_.string());
  EXPECT_EQ(entity["setup"]["workspaceChoice"], "repo");
  // Kept for the fill further down, which must leave this folder as it is.
  const std::string folder = entity.value("localPath", "");

  const Json tasks = json(gw, "GET", "/api/tasks?limit=200");
  // Takes the list either bare or wrapped in "items".
  const Json& items = tasks.contains("items") ? tasks["items"] : tasks;
  // find_by compares whole strings, so this finds the task only if the title " Fix the failing
  // test " was trimmed before it was stored. In the same way the priority " HIGH " must arrive as
  // "high".
  const Json task = find_by(items, "title", "Fix the failing test");
  ASSERT_TRUE(task.is_object()) << tasks.dump();
  EXPECT_EQ(task["entity_id"], entity_id);
  EXPECT_EQ(task["priority"], "high");
  EXPECT_EQ(task["external_source"], "entity-import");
  const Json reminder = find_by(items, "title", "Check the release");
  ASSERT_TRUE(reminder.is_object()) << tasks.dump();
  EXPECT_EQ(reminder["task_kind"], "reminder");
  // Due times are stored in UTC: 09:30 at +02:00 becomes 07:30 at +00:00. The metadata has to
  // carry the same converted value.
  EXPECT_EQ(reminder["due_at"], "2030-05-01T07:30:00+00:00");
  EXPECT_EQ(reminder["metadata"]["due_at"], "2030-05-01T07:30:00+00:00");
  EXPECT_EQ(reminder["metadata"]["reminder_fired"], false);
  EXPECT_FALSE(find_by(items, "title", "Skipped one").is_object());

  const Json feed = json(gw, "GET", "/api/operator-feed");
  EXPECT_NE(feed.dump().find("Entity imported: Ledger"), std::string::npos) << feed.dump();
  EXPECT_NE(feed.dump().find("A tidy repo with a failing test."), std::string::npos);

  EXPECT_EQ(json(gw, "GET", "/api/entity-import/jobs/" + job_id)["status"], "committed");
  EXPECT_EQ(json(gw, "GET", "/api/entity-import/jobs/" + job_id)["entityId"], entity_id);
  // Sends the very same body again. The job is spent, so the answer is a conflict, and it names
  // the entity made the first time so that the caller can still find it.
  const auto again = call(gw, "POST", "/api/entity-import/commit", commit_body);
  EXPECT_EQ(again.status, 409);
  // Parsing an empty text would throw and end the test here; with "{}" in its place the comparison
  // fails and shows the missing id.
  EXPECT_EQ(Json::parse(again.body.empty() ? "{}" : again.body).value("entityId", ""), entity_id);

  // Filling an existing entity keeps what the draft leaves blank.
  Json fill = draft;
  fill["name"] = "Ledger Two";
  fill["profile"] = "   ";
  // Emptied so that the fill does not create the task and the reminder a second time.
  fill["suggestedTasks"] = Json::array();
  // Carries no jobId: a draft and an entity id are enough for a commit, so the spent job is not in
  // the way. The blanks around the id must be trimmed for the entity to be found.
  const Json filled = json(gw, "POST", "/api/entity-import/commit",
                           Json{{"entityId", " " + entity_id + " "}, {"draft", fill}}.dump());
  EXPECT_EQ(filled["created"], false);
  EXPECT_EQ(filled["entity"]["name"], "Ledger Two");
  EXPECT_EQ(filled["entity"]["profile"], "Keeps the books.");
  EXPECT_EQ(filled["entity"].value("localPath", ""), folder)
      << "the working folder is never changed by a commit";
  // The entity belongs to the default workspace, so acme gets the same 404 as for an id that does
  // not exist.
  EXPECT_EQ(call(gw, "POST", "/api/entity-import/commit",
                 Json{{"entityId", entity_id}, {"draft", fill}}.dump(), "acme")
                .status,
            404);
  EXPECT_EQ(call(gw, "POST", "/api/entity-import/commit", R"({"draft":{"name":"  "}})").status, 400);
}

// A commit into the caller's personal space fills it but keeps its name and type, as an edit of the
// entity does (which refuses to change them).
TEST_F(EntityImportEndToEnd, ACommitIntoAPersonalSpaceKeepsItsNameAndType) {
  // Stored in the same home as the world from SetUp and before start(), so the gateway finds the
  // personal entity when it comes up.
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](std::vector<Entity>& v) {
    Entity mine;
    mine.id = "e-mine";
    mine.name = "Personal";
    mine.type = "personal";
    mine.status = "active";
    mine.owner = "acme";
    mine.is_personal = true;
    mine.personal_user_id = "alice";
    v = {mine};
  });
  test::write_world_snapshot(home_.path(), *world);
  auto gw = start();
  // The name and type are there to be passed over. The description is the field that shows that
  // the commit did fill the entity and was not dropped as a whole.
  const Json draft = {{"name", "Ledger"}, {"entityType", "tool"}, {"description", "Notes and loose ends."}};
  const Json filled = json(gw, "POST", "/api/entity-import/commit",
                           Json{{"entityId", "e-mine"}, {"draft", draft}}.dump(), "acme");
  ASSERT_TRUE(filled.is_object());
  EXPECT_EQ(filled["created"], false);
  EXPECT_EQ(filled["entity"]["name"], "Personal");
  EXPECT_EQ(filled["entity"]["type"], "personal");
  EXPECT_EQ(filled["entity"]["isPersonal"], true);
  EXPECT_EQ(filled["entity"]["description"], "Notes and loose ends.");
  // Asks again with a separate request, so the name and type are checked on the entity as it is
  // kept and not just in the reply to the commit.
  const Json stored = json(gw, "GET", "/api/entities/e-mine", "", "acme");
  EXPECT_EQ(stored["name"], "Personal");
  EXPECT_EQ(stored["type"], "personal");
  EXPECT_EQ(call(gw, "PATCH", "/api/entities/e-mine", R"({"name":"Ledger"})", "acme").status, 403);
}

TEST_F(EntityImportEndToEnd, FoldersOutsideTheCallersEntityAreRefused) {
  qv::test::FakeCliOnPath fake({"claude"});
  // An answer without any JSON object. The accepted analysis at the end must still settle as
  // ready, with a draft that takes its name from the entity and its folder from the request.
  const Json result = {
      {"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "no json"}};
  set_session_steps(fake, {{{"out", result.dump() + "\n"}}});
  auto gw = start();
  const auto analyze = [&](const Json& body, const std::string& workspace) {
    return call(gw, "POST", "/api/entity-import/analyze", body.dump(), workspace);
  };
  // Lies inside acme's folder by its spelling but leads to the ledger folder. It is refused only
  // if links are resolved before the path is compared with the entity's folders.
  fs::create_directory_symlink(repo_, acme_folder_ / "escape");
  const std::string not_inside = "The folder must lie inside the named entity's own folders on this machine";
  struct Refused {
    std::string method, target;
    Json body;
    std::string workspace;
    int status;
    // Searched for within the reason given in the reply, so a part of the sentence is enough and
    // an empty text accepts whatever reason comes back. The status is compared exactly in either
    // case.
    std::string reason;
    std::string why;
  };
  const std::string analyze_route = "/api/entity-import/analyze";
  // The two rows for bob show which check answers first: with an entity named he gets 404 for the
  // entity, and without one the host rule refuses him with 403.
  const std::vector<Refused> refusals{
      {"POST", analyze_route, {{"source", repo_.string()}}, "acme", 403, not_inside, "no entity named"},
      {"POST",
       analyze_route,
       {{"source", repo_.string()}, {"entityId", "e-acme"}},
       "acme",
       403,
       not_inside,
       "not its folder"},
      {"POST",
       analyze_route,
       {{"source", repo_.string()}, {"entityId", "e-acme"}},
       "bob",
       404,
       "No entity with this id in your workspace",
       "another workspace's entity"},
      {"POST",
       analyze_route,
       {{"source", repo_.string()}},
       "bob",
       403,
       std::string(config::kHostUseRefused),
       "a workspace the host rule leaves out"},
      {"POST",
       analyze_route,
       {{"source", (acme_folder_ / "escape").string()}, {"entityId", "e-acme"}},
       "acme",
       403,
       not_inside,
       "a link inside its folder that leads out"},
      {"POST",
       analyze_route,
       {{"source", (root_.path() / "missing").string()}},
       "default",
       400,
       "source names no existing folder on this machine",
       "a folder that is not there"},
      {"POST", analyze_route, {{"source", "  "}}, "default", 400, "source is required", "a blank source"},
      {"POST",
       analyze_route,
       {{"source", repo_.string()}, {"entityId", "nope"}},
       "default",
       404,
       "No entity with this id in your workspace",
       "no such entity"},
      {"GET", "/api/entity-import/jobs/nope", nullptr, "default", 404,
       "No import job with this id in your workspace", "no such job"},
      {"POST",
       "/api/entity-import/commit",
       {{"draft", {{"name", "  "}}}},
       "default",
       400,
       "draft.name must not be blank",
       "a draft without a name"},
      {"POST",
       "/api/entity-import/commit",
       {{"draft", {{"name", "Mine"}}}, {"entityId", "e-acme"}},
       "default",
       404,
       "No entity with this id in your workspace",
       "another workspace's entity to fill"},
      // The draft's folder is stored as the entity's working folder: the host gate's, as on a create.
      {"POST",
       "/api/entity-import/commit",
       {{"draft", {{"name", "Escaped"}, {"setup", {{"repoPath", "/etc"}}}}}},
       "acme",
       400,
       "is refused: it is a system folder",
       "a draft whose folder lies outside every folder the workspace may use"},
      {"POST",
       "/api/entity-import/commit",
       {{"draft", {{"name", "Escaped"}, {"setup", {{"repoPath", "relative/dir"}}}}}},
       "acme",
       400,
       "",
       "a draft whose folder is a relative name"},
  };
  for (const Refused& r : refusals) {
    // A null body is sent as no body at all; dumping it would send the word null.
    const auto reply = call(gw, r.method, r.target, r.body.is_null() ? "" : r.body.dump(), r.workspace);
    EXPECT_EQ(reply.status, r.status) << r.why << ": " << reply.body;
    EXPECT_NE(test::refusal_reason(reply.body).find(r.reason), std::string::npos)
        << r.why << ": " << reply.body;
  }

  // Two of the rows above commit a draft named "Escaped" as acme. A refused commit must not have
  // left an entity behind, whatever status it answered with.
  const Json listed = json(gw, "GET", "/api/entities", "", "acme");
  for (const auto& e : listed.is_array() ? listed : listed["items"])
    EXPECT_NE(e["name"], "Escaped") << e.dump();

  // The counterpart to the refusals: without one accepted folder, a gateway that refused
  // everything would pass this far. The folder is a subfolder of the entity's root and not the
  // root itself.
  const auto inside =
      analyze({{"source", (acme_folder_ / "inner").string()}, {"entityId", "e-acme"}}, "acme");
  ASSERT_EQ(inside.status, 200) << inside.body;
  const std::string id = Json::parse(inside.body)["jobId"];
  const Json job = settled_job(gw, id, "acme");
  EXPECT_EQ(job["status"], "ready") << job.dump();
  EXPECT_EQ(job["entityId"], "e-acme");
  EXPECT_EQ(job["draft"]["name"], "Anvils") << "the entity's name is the hint";
  EXPECT_EQ(job["draft"]["setup"]["repoPath"], (acme_folder_ / "inner").string());
}

TEST_F(EntityImportEndToEnd, TheTimeLimitEndsTheAgentsProcessGroupAndAnalysesAreCapped) {
  qv::test::FakeCliOnPath fake({"claude"});
  std::vector<fs::path> pid_files;
  std::vector<std::string> ids;
  // The two seconds already run while the loop below starts further analyses. The request that
  // must meet a full house has to come before the first one is ended, so nothing slow belongs in
  // between.
  auto gw = start("2");
  // Three analyses fill the cap, so the fourth request after the loop must be answered with 429.
  for (int i = 0; i < 3; ++i) {
    pid_files.push_back(root_.path() / ("grandchild-" + std::to_string(i)));
    // A fresh scenario per round gives each agent its own pid file. The agent starts a child
    // process, notes its pid there and then hangs, so it is the limit that has to end it.
    set_session_steps(fake, {{{"grandchild", pid_files.back().string()}}, {{"hang", true}}});
    const Json started =
        json(gw, "POST", "/api/entity-import/analyze", Json{{"source", repo_.string()}}.dump());
    ids.push_back(started.value("jobId", ""));
    // A pid in the file shows that this agent has read its scenario and started its child, so the
    // next round can replace the scenario without affecting it.
    ASSERT_GT(qv::test::read_pid(pid_files.back()), 0) << gw.output();
  }
  EXPECT_EQ(call(gw, "POST", "/api/entity-import/analyze", Json{{"source", repo_.string()}}.dump()).status,
            429);

  // Goes through the jobs after all have been started; pid_files and ids were filled in step, so
  // the same index belongs to the same analysis.
  for (size_t i = 0; i < ids.size(); ++i) {
    const Json job = settled_job(gw, ids[i]);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"],
              "Analysis timed out after 2 seconds. Try again, or create the entity manually and attach the "
              "repo path.");
    EXPECT_FALSE(job.contains("draft"));
    // The process checked is the agent's child and not the agent. Ending the agent alone would
    // leave the child running, so its death shows that the whole process group was ended.
    EXPECT_TRUE(qv::test::dies_soon(qv::test::read_pid(pid_files[i])))
        << "the program's child outlived the limit";
  }
  // The finished analyses no longer count.
  EXPECT_EQ(call(gw, "POST", "/api/entity-import/analyze", Json{{"source", repo_.string()}}.dump()).status,
            200);
}

}  // namespace
}  // namespace qv::gateway
