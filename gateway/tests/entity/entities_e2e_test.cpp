// The entity endpoints of the real binary over a seeded world, its model served by a loopback fake:
// create (foundation, readiness, enrichment queued or unavailable), read, list with paging, patch,
// and delete with its cascade through memory and the tables; another workspace's entity is missing
// on every route, and every acknowledged change survives kill -9.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace entities_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Runs the real gateway on a temporary home and checks the entity routes over HTTP, turning to SQL
// on the same home's database for what the routes do not show. The fixture seeds the world; each
// test then builds a Gateway, which starts a process on that home and connects a client to its
// port. The home is the state that successive processes share, so tests of durability stop or kill
// one process and start another on it. The model answers with an error throughout, so no drafted
// text gets into the results.
constexpr const char* kKeyVariable = "QV_TEST_ENRICH_KEY";
constexpr const char* kToken = "e2e-entities-token-41d7";

// An entity with only the basics set, so that any other value a test finds was put there by the
// seed or by the gateway.
Entity seeded(std::string id, std::string name, std::optional<std::string> owner) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "Active";
  e.dept = "General";
  e.owner = std::move(owner);
  return e;
}

// "keep" (default, with a stale readiness block), "other" (workspace acme), "home" (alice's personal
// space), "gone" (deleted).
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity keep = seeded("keep", "Keep", std::nullopt);
    // The 77 is wrong on purpose: an entity with only a name scores 10. A reply therefore reveals
    // whether it shows the stored block or a fresh count.
    keep.readiness.percent = 77;
    keep.readiness.label = "execution ready";
    Entity personal = seeded("home", "Alice's space", "default");
    personal.is_personal = true;
    personal.personal_user_id = "alice";
    Entity gone = seeded("gone", "Gone", "default");
    // Written in capitals to check that the deleted status is recognised whatever its case; the
    // routes must treat this entity as missing.
    gone.status = "DELETED";
    // The order matters: listings follow the world's order, so keep comes first and alice's home
    // later stands right behind it.
    v = {keep, seeded("other", "Other", "acme"), personal, gone};
  });
  test::write_world_snapshot(home, *world);
}

// One running gateway and a client bound to its port. Building another on the same home stands for
// a restart, so the earlier one must have ended by then.
class Gateway {
 public:
  // Without the key the config still names the variable, but the process gets no value for it.
  // That is what makes enrichment unavailable in the tests that pass false.
  Gateway(const fs::path& home, const std::string& config_path, bool with_key = true)
      : process_(GatewayProcess::start(GatewayOptions{
            .args = {"--config", config_path},
            .env = with_key
                       ? std::vector<
                             std::pair<std::string, std::string>>{{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                                  {"GATEWAY_AUTH_TOKEN", kToken},
                                                                  {kKeyVariable, "sk-enrich-test"}}
                       : std::vector<
                             std::pair<std::string, std::string>>{{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                                  {"GATEWAY_AUTH_TOKEN", kToken}},
            .home = home})),
        client_(process_.port()) {}

  // As the operator (workspace default, actor "bearer"), or as "<workspace>.<actor>".
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& as = "") {
    const std::string bearer = as.empty() ? std::string(kToken) : std::string(kToken) + "." + as;
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, body, headers);
  }
  // For calls that should succeed. Any status but 200 is recorded as a failure and gives a null
  // Json, so an error body is not parsed as if it were the result.
  Json json(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& as = "") {
    HttpReply r = call(method, target, body, as);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // SIGKILL cannot be caught, so no shutdown code runs and only what was already written out
  // survives.
  void kill_hard() { process_.stop(SIGKILL); }
  GatewayProcess& process() { return process_; }

 private:
  // Declared before the client because members are built in this order and the client needs the
  // port of a started process.
  GatewayProcess process_;
  GatewayClient client_;
};

// Reads the first column of the first row, so the query has to be a SELECT COUNT. No row, or a
// value that is no integer, counts as 0.
size_t count_rows(const fs::path& home, const std::string& sql) {
  memory::DbRows rows = test::db_rows(home, sql);
  return rows.empty() ? 0 : static_cast<size_t>(rows.front().integer(0).value_or(0));
}

class EntitiesEndToEnd : public ::testing::Test {
 protected:
  // Only seeds the world. The process is left to the tests, since they differ in whether it has a
  // key and how often it restarts.
  void SetUp() override { seed_world(home_.path()); }

  // May be called again for a restart: it writes the same file name with the same text, because
  // the model server and its address last as long as the fixture.
  std::string config() {
    // Missions are made without starter tasks: nothing but the test adds work for an entity.
    return dir_.write(
        "quorvessan_world.toml",
        "[missions]\nstarter_task_auto_queueing_enabled = false\n\n[llm]\nprovider = \"enrichlab\"\n\n"
        "[llm.providers.enrichlab]\nbase_url = \"" +
            model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  // An enrichment run that reaches the model gets a 500, so texts such as profile and goals can
  // come only from the request or the gateway's own inference.
  FakeModelServer model_{[](const FakeRequest&) { return ModelReply::text(500, "model down"); }};
};

TEST_F(EntitiesEndToEnd, CreateInfersTheFoundationAndQueuesEnrichment) {
  Gateway gw(home_.path(), config());
  // The two raw strings join into one body. It also carries an unknown key and a null stage: the
  // first is ignored and the second counts as not given, so the reply has no stage.
  Json e = gw.json(
      "POST", "/api/entities",
      R"({"name":"Acme Corp","description":"Profile: We build robotic lawn mowers. Goals: ship it in May",)"
      R"("unknown":1,"stage":null})");
  const std::string id = e["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(e["path"], "/spaces/default/acme-corp");
  // The workspace's own project folder, never a bare name found wherever the gateway was started.
  const fs::path projects = home_.path() / ".quorvessan-world" / "projects" / "default";
  // This slug keeps the words apart, so Acme Corp gives acme-corp, while the interview's path
  // helper runs them together as acmecorp.
  EXPECT_EQ(e["defaultWorkspaceRoot"], (projects / "acme-corp").string());
  EXPECT_EQ(e["dept"], "General");
  // An unset department is present as null, whereas unset activeContext and stage are missing as
  // keys, hence the different checks below.
  EXPECT_TRUE(e["department"].is_null());
  EXPECT_EQ(e["status"], "Active");
  EXPECT_EQ(e["owner"], "default");
  EXPECT_EQ(e["workspaceId"], "default");
  EXPECT_EQ(e["visibility"], "workspace");
  EXPECT_EQ(e["isPersonal"], false);
  EXPECT_EQ(e["fileCount"], 0);
  // The labels in the description split it: what follows Profile: up to Goals: becomes the
  // profile, and the rest the goals. The labels themselves are dropped.
  EXPECT_EQ(e["profile"], "We build robotic lawn mowers.");
  EXPECT_EQ(e["goals"], "ship it in May");
  EXPECT_FALSE(e.contains("activeContext"));
  EXPECT_FALSE(e.contains("stage"));
  // The description given at creation says what it is (its profile part); with the name and the
  // goals it counts.
  EXPECT_EQ(e["setup"]["whatItIs"], "We build robotic lawn mowers.");
  // The name gives 10 and what it is gives 15, which leaves 20 for the goals. The project folder
  // does not count as an asset, which is still listed as missing.
  EXPECT_EQ(e["readiness"]["percent"], 45);
  EXPECT_EQ(e["readiness"]["label"], "partially configured");
  EXPECT_EQ(e["readiness"]["nextQuestion"], "What stage is this entity at right now?");
  EXPECT_EQ(e["readiness"]["missingFields"],
            Json::parse(R"(["stage","success_criteria","asset","director_context"])"));
  EXPECT_EQ(e["enrichment"]["status"], "pending");
  EXPECT_EQ(e["enrichment"]["draftVersion"], 1);
  EXPECT_EQ(e["enrichment"]["inputSnapshot"]["name"], "Acme Corp");
  EXPECT_FALSE(e["enrichment"].contains("error"));
  ASSERT_TRUE(e.contains("localPath"));
  // Creation makes the folder on disk as well as naming it in the record.
  EXPECT_TRUE(fs::is_directory(e["localPath"].get<std::string>()));
  EXPECT_EQ(gw.json("GET", "/api/entities/" + id), e);

  // One enrichment task, announced.
  Json tasks = gw.json("GET", "/api/tasks?entity_id=" + id)["items"];
  // Exactly one, because the config turns starter tasks off; whatever is listed must be the
  // enrichment.
  ASSERT_EQ(tasks.size(), 1u) << tasks;
  EXPECT_EQ(tasks[0]["title"], "Enrich entity: Acme Corp");
  EXPECT_EQ(tasks[0]["task_kind"], "entity-enrichment");
  bool announced = false;
  const Json feed = gw.json("GET", "/api/operator-feed?entity_id=" + id);
  for (const auto& ev : feed["items"]) {
    // The feed may hold other events of this entity, so the match is by kind and task id before
    // the titles are compared.
    if (ev["kind"] == "task_created" && ev["taskId"] == tasks[0]["id"])
      announced = ev["title"] == tasks[0]["title"];
  }
  EXPECT_TRUE(announced) << feed;

  // The owner as given, trimmed, must be the caller's workspace.
  Json owned = gw.json("POST", "/api/entities", R"({"name":"  !!  ","owner":" default ","department":""})");
  EXPECT_EQ(owned["owner"], "default");
  // The snapshot keeps the owner exactly as sent, blanks included, while the entity itself holds
  // the trimmed one.
  EXPECT_EQ(owned["enrichment"]["inputSnapshot"]["owner"], " default ");
  EXPECT_TRUE(owned["path"].is_null());
  EXPECT_FALSE(owned.contains("defaultWorkspaceRoot"));
  // An empty department is taken as given; General is the default only when none was sent.
  EXPECT_EQ(owned["dept"], "");
  Json rooted =
      gw.json("POST", "/api/entities", R"({"name":"X","default_workspace_root":"  ~/Code/My App "})");
  // The typed root is reduced to a slug under the workspace's projects: the tilde goes, and the
  // slash and the blank become hyphens. It does not lead to a folder in the home.
  EXPECT_EQ(rooted["defaultWorkspaceRoot"], (projects / "code-my-app").string());

  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  // The statuses separate the causes: 422 for JSON that does not fit the record (no name, a name
  // twice, a number as name), 400 for JSON cut short, 415 for another content type, 403 for a
  // foreign owner.
  const std::vector<Case> refused = {
      {R"({"description":"no name"})", "application/json", 422},
      {R"({"name":"A","name":"B"})", "application/json", 422},
      {R"({"name":5})", "application/json", 422},
      {R"({"name":"A")", "application/json", 400},
      {R"({"name":"A"})", "text/plain", 415},
      {R"({"name":"A","owner":"acme"})", "application/json", 403},
  };
  const size_t before = gw.json("GET", "/api/entities")["total"];
  for (const auto& c : refused) {
    // A plain client is used because Gateway::call labels any body as application/json, and one
    // case needs text/plain.
    GatewayClient raw(gw.process().port());
    HttpReply r =
        raw.request("POST", "/api/entities", c.body,
                    {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.body;
  }
  // The same total as before the loop shows that no refused request left an entity behind.
  EXPECT_EQ(gw.json("GET", "/api/entities")["total"], before);
}

// An entity whose row the database refuses is answered 503 naming the reason and taken out again,
// with nothing made for it: not listed, no enrichment task, not there after a restart. A refused
// change of one is taken back the same way.
TEST_F(EntitiesEndToEnd, ARefusedEntityIsTakenBackWithNothingMadeForIt) {
  {
    Gateway first(home_.path(), config());  // makes the tables
    // The clean exit ends the first run before the trigger is added; the trigger needs the
    // entities table to exist.
    EXPECT_EQ(first.process().stop(), 0);
  }
  // Refuses only rows whose data holds the chosen name, so other entities still save. It fires on
  // INSERT alone, and the rename below meets it too, so a changed entity is also written by way of
  // an INSERT.
  test::db_rows(home_.path(),
                "CREATE TRIGGER refuse_entity BEFORE INSERT ON entities WHEN NEW.data LIKE '%Refused Co%' "
                "BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto names = [](Gateway& g) {
    std::set<std::string> out;
    const Json listed = g.json("GET", "/api/entities");
    // Takes the listing either as a bare array or as a page with items.
    for (const auto& e : listed.is_array() ? listed : listed["items"]) out.insert(e["name"]);
    return out;
  };
  {
    Gateway gw(home_.path(), config());
    HttpReply r = gw.call("POST", "/api/entities", R"({"name":"Refused Co"})");
    EXPECT_EQ(r.status, 503) << r.body;
    // The listing comes from the running process, so this shows that the entity was taken out of
    // memory and not merely left unsaved.
    EXPECT_FALSE(names(gw).contains("Refused Co"));
    const Json tasks = gw.json("GET", "/api/tasks?limit=200");
    for (const auto& t : tasks["items"])
      EXPECT_EQ(t["title"].get<std::string>().find("Refused Co"), std::string::npos) << t.dump();
    // The store's own words stay in the log: the answer says in words that it was not saved.
    EXPECT_EQ(r.body.find("disk says no"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("was not saved: the database refused the change"), std::string::npos) << r.body;
    // This one saves normally, which gives the refused rename an earlier name to fall back to.
    const std::string kept = gw.json("POST", "/api/entities", R"({"name":"Kept Co"})")["id"];
    HttpReply renamed = gw.call("PATCH", "/api/entities/" + kept, R"({"name":"Refused Co"})");
    EXPECT_EQ(renamed.status, 503) << renamed.body;
    // The store's own words stay in the log: the answer says in words that it was not saved.
    EXPECT_EQ(renamed.body.find("disk says no"), std::string::npos) << renamed.body;
    EXPECT_NE(renamed.body.find("was not saved: the database refused the change"), std::string::npos)
        << renamed.body;
    EXPECT_TRUE(names(gw).contains("Kept Co"));
    EXPECT_EQ(gw.process().stop(), 0);
  }
  // A new process on the same home has only the stored state to go by, so a name that was kept in
  // memory alone could not show up here.
  Gateway again(home_.path(), config());
  const auto after = names(again);
  EXPECT_TRUE(after.contains("Kept Co"));
  EXPECT_FALSE(after.contains("Refused Co"));
}

TEST_F(EntitiesEndToEnd, WithoutAModelKeyTheEnrichmentSaysWhatToDo) {
  Gateway gw(home_.path(), config(), /*with_key=*/false);
  Json e = gw.json("POST", "/api/entities", R"({"name":"Acme"})");
  // The request still succeeds with 200 and the entity exists; only its enrichment reports the
  // trouble.
  EXPECT_EQ(e["enrichment"]["status"], "ai_unavailable");
  EXPECT_EQ(
      e["enrichment"]["error"],
      "LLM is not configured for enrichment (missing or empty API key, or no keyless local provider). The "
      "entity was created — add a provider key in Settings or fix routing, then “Retry enrichment”, or "
      "continue manually.");
  EXPECT_EQ(e["readiness"]["percent"], 10);
  EXPECT_EQ(e["readiness"]["label"], "name only");
  // No task is queued for work that could not run.
  EXPECT_TRUE(gw.json("GET", "/api/tasks?entity_id=" + e["id"].get<std::string>())["items"].empty());
}

TEST_F(EntitiesEndToEnd, ReadAndListShowTheCallersEntitiesOnly) {
  Gateway gw(home_.path(), config());
  for (const std::string name : {"B", "C"}) gw.json("POST", "/api/entities", R"({"name":")" + name + "\"}");

  // The caller's own personal space is made with its first request.
  Json all = gw.json("GET", "/api/entities");
  // These are keep, the operator's personal space, B and C. The seeded other, home and gone are
  // hidden: one belongs to acme, one is alice's and one is deleted.
  EXPECT_EQ(all["total"], 4) << all;
  EXPECT_EQ(all["limit"], 50);
  EXPECT_EQ(all["offset"], 0);
  EXPECT_EQ(all["hasMore"], false);
  ASSERT_EQ(all["items"].size(), 4u);
  // In the world's order; the listing computes readiness afresh, the read shows the stored block.
  EXPECT_EQ(all["items"][0]["id"], "keep");
  EXPECT_EQ(all["items"][0]["readiness"]["percent"], 10);
  EXPECT_EQ(gw.json("GET", "/api/entities/keep")["readiness"]["percent"], 77);
  // Stands before B because the first POST already counted as the operator's first request, and
  // the space was made ahead of the entity it asked for.
  EXPECT_EQ(all["items"][1]["id"], "personal_default_bearer");
  EXPECT_EQ(all["items"][2]["name"], "B");
  EXPECT_EQ(all["items"][3]["name"], "C");

  struct Page {
    std::string query;
    size_t items;
    uint64_t limit;
    bool has_more;
  };
  // There is more when offset plus items falls short of 4: with limit 3 and offset 3 the sum is 4,
  // so there is none. A limit of 1000 is cut to 200, a limit of 0 is legal and returns nothing
  // though more exists, and an offset past the end gives an empty page.
  for (const Page& p : std::vector<Page>{{"limit=3", 3, 3, true},
                                         {"limit=3&offset=3", 1, 3, false},
                                         {"limit=1000", 4, 200, false},
                                         {"limit=0", 0, 0, true},
                                         {"offset=4", 0, 50, false},
                                         {"offset=99&limit=5", 0, 5, false}}) {
    Json page = gw.json("GET", "/api/entities?" + p.query);
    EXPECT_EQ(page["items"].size(), p.items) << p.query;
    EXPECT_EQ(page["limit"], p.limit) << p.query;
    EXPECT_EQ(page["hasMore"], p.has_more) << p.query;
    EXPECT_EQ(page["total"], 4) << p.query;
  }
  // A limit that is no number, is negative or is given twice is refused, unlike one that is merely
  // too large, which is cut.
  for (const std::string bad : {"limit=abc", "limit=-1", "limit=1&limit=2"}) {
    EXPECT_EQ(gw.call("GET", "/api/entities?" + bad).status, 400) << bad;
  }

  // Alice sees her personal space and not the operator's; the workspace acme sees only its own.
  const auto ids = [](const Json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["items"]) out.push_back(e["id"]);
    return out;
  };
  // Alice already has a personal space, so no second one is made for her; it appears at its seeded
  // place behind keep.
  EXPECT_EQ(ids(gw.json("GET", "/api/entities", "", "default.alice")),
            (std::vector<std::string>{"keep", "home", all["items"][2]["id"], all["items"][3]["id"]}));
  EXPECT_EQ(ids(gw.json("GET", "/api/entities", "", "acme.bob")),
            (std::vector<std::string>{"other", "personal_acme_bob"}));

  EXPECT_EQ(gw.json("GET", "/api/entities/home", "", "default.alice")["isPersonal"], true);
  // Four different reasons, one answer: another workspace's entity, another person's space, a
  // deleted entity and an id that does not exist.
  for (const std::string id : {"other", "home", "gone", "nope"}) {
    EXPECT_EQ(gw.call("GET", "/api/entities/" + id).status, 404) << id;
  }
}

TEST_F(EntitiesEndToEnd, PatchChangesWhatItNamesAndGuardsTheWorkingFolder) {
  Gateway gw(home_.path(), config());
  Json e = gw.json("POST", "/api/entities", R"({"name":"Acme","description":"Shop"})");
  const std::string target = "/api/entities/" + e["id"].get<std::string>();

  // An empty patch is valid and must leave the whole record equal to what creation returned.
  Json same = gw.json("PATCH", target, "{}");
  EXPECT_EQ(same, e);
  // Mixes fields that take effect with two that must not: the colour sent here is ignored, and a
  // null description means unchanged, not cleared.
  Json changed =
      gw.json("PATCH", target,
              R"({"department":"Ops","setup":{"whatItIs":"mowers","backendStack":"C++"},"stage":"seed",)"
              R"("colour":"#000000","description":null,"entityRuntime":{"heartbeatMode":"off"}})");
  EXPECT_EQ(changed["department"], "Ops");
  // One field of the patch feeds two of the reply: dept follows department.
  EXPECT_EQ(changed["dept"], "Ops");
  EXPECT_EQ(changed["description"], "Shop");
  EXPECT_EQ(changed["colour"], e["colour"]);
  EXPECT_EQ(changed["setup"], Json::parse(R"({"whatItIs":"mowers","backendStack":"C++"})"));
  EXPECT_EQ(changed["entityRuntime"]["heartbeatMode"], "off");
  // Name 10, what it is 15, stage 10, one stack 6.
  EXPECT_EQ(changed["readiness"]["percent"], 41);
  EXPECT_EQ(changed["readiness"]["label"], "partially configured");
  EXPECT_EQ(gw.json("GET", target), changed);
  // The setup is replaced, not merged.
  EXPECT_EQ(gw.json("PATCH", target, R"({"setup":{}})")["readiness"]["percent"], 20);

  const fs::path work = dir_ / "work";
  fs::create_directories(work);
  std::ofstream(dir_ / "file.txt") << "x";
  struct Case {
    std::string path;
    int status;
  };
  // Only an existing folder given by an absolute path passes. The root is refused even when
  // reached through /usr/.., and so is the home with or without a trailing slash. The tilde is not
  // expanded here, unlike in the interview's typed paths.
  for (const Case& c : std::vector<Case>{{"relative/folder", 400},
                                         {"", 400},
                                         {"~/work", 400},
                                         {"/", 400},
                                         {"/usr/..", 400},
                                         {home_.path().string(), 400},
                                         {home_.path().string() + "/", 400},
                                         {(dir_ / "missing").string(), 400},
                                         {(dir_ / "file.txt").string(), 400},
                                         {work.string(), 200}}) {
    // Built as Json rather than by joining strings, so that the path is escaped properly.
    HttpReply r = gw.call("PATCH", target, Json{{"localPath", c.path}}.dump());
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
  }
  // Only the last case took effect; the null sent next does not clear it either.
  EXPECT_EQ(gw.json("GET", target)["localPath"], work.string());
  EXPECT_EQ(gw.json("PATCH", target, R"({"localPath":null})")["localPath"], work.string());

  // A record in its array form holds every value the record has: three of four are refused.
  for (const std::string bad : {R"({"name":1})", R"({"name":"a","name":"b"})", R"({"setup":"x"})",
                                R"({"flowDiagrams":["a","b","c"]})"}) {
    EXPECT_EQ(gw.call("PATCH", target, bad).status, 422) << bad;
  }
  // A value past the record's last is no record at all.
  EXPECT_EQ(gw.call("PATCH", target, R"({"flowDiagrams":["a","b","c",null,"e"]})").status, 400);
  // Another workspace's entity is missing, whatever the body says.
  EXPECT_EQ(gw.call("PATCH", "/api/entities/other", R"({"name":"Mine"})").status, 404);
  // On the caller's own entity this path earns a 400, so the 404 shows that ownership is checked
  // before the body's values.
  EXPECT_EQ(gw.call("PATCH", "/api/entities/other", R"({"localPath":"/"})").status, 404);
  EXPECT_EQ(gw.call("PATCH", target, R"({"name":"Mine"})", "acme.bob").status, 404);
  // A personal space keeps its name, status and type, but takes the rest.
  for (const std::string body :
       {R"({"name":"Mine"})", R"({"status":"x","notes":"n"})", R"({"entityType":"t"})"}) {
    EXPECT_EQ(gw.call("PATCH", "/api/entities/home", body, "default.alice").status, 403) << body;
  }
  Json personal = gw.json("PATCH", "/api/entities/home", R"({"description":"mine"})", "default.alice");
  EXPECT_EQ(personal["description"], "mine");
  EXPECT_EQ(personal["name"], "Alice's space");
  // One refused body named status and notes together. The notes are absent, so a patch with a
  // forbidden field is refused whole and not applied in part.
  EXPECT_FALSE(personal.contains("notes"));

  // A status of "deleted" in any case hides it from then on.
  EXPECT_EQ(gw.json("PATCH", target, R"({"status":"Deleted"})")["status"], "Deleted");
  EXPECT_EQ(gw.call("PATCH", target, "{}").status, 404);
  EXPECT_EQ(gw.call("GET", target).status, 404);
}

TEST_F(EntitiesEndToEnd, DeleteRemovesEverythingThatNamesTheEntity) {
  // Without a model key no enrichment task is queued, so no run of the engine is still at work on
  // the entity's tasks while it is deleted.
  Gateway gw(home_.path(), config(), /*with_key=*/false);
  const std::string id = gw.json("POST", "/api/entities", R"({"name":"Doomed"})")["id"];
  const std::string task =
      gw.json("POST", "/api/tasks", R"({"title":"Do it","entity_id":")" + id + "\"}")["id"];
  const std::string kept_task =
      gw.json("POST", "/api/tasks", R"({"title":"Keep it","entity_id":"keep"})")["id"];
  // Together with the task this gives the entity a record of its own in several tables, made
  // through the routes; the rows further down are put in by SQL.
  const std::string mission = gw.json(
      "POST", "/api/missions", R"({"entity_id":")" + id + R"(","title":"Launch","status":"planned"})")["id"];
  // The same rows are written for the doomed entity and for keep, so a delete that reaches too far
  // shows up as clearly as one that leaves something behind.
  for (const std::string& e : {id, std::string("keep")}) {
    // Memory is tied to an entity only by the text of agent_id, as in entity_mem:keep:short. Two
    // spans check that the delete covers more than one ending.
    for (const char* span : {"short", "long"}) {
      test::db_execute(
          home_.path(),
          "INSERT INTO memories (id, agent_id, content, created_at) VALUES ($1, $2, 'remembered', $3)",
          {e + span, "entity_mem:" + e + ":" + span, std::string("2026-01-01T00:00:00Z")});
    }
    test::db_execute(
        home_.path(),
        "INSERT INTO canvas_nodes (id, workspace_id, entity_id, data) VALUES ($1, 'default', $2, '{}')",
        {"node-" + e, e});
    test::db_execute(home_.path(),
                     "INSERT INTO canvas_edges (id, workspace_id, entity_id, from_node, to_node, data) "
                     "VALUES ($1, 'default', $2, 'a', 'b', '{}')",
                     {"edge-" + e, e});
    const std::string doc = "doc-" + e;
    test::db_execute(home_.path(),
                     "INSERT INTO entity_docs (id, entity_id, created_at, data) VALUES ($1, $2, $3, $4)",
                     {doc, e, std::string("2026-01-01T00:00:00Z"),
                      Json{{"id", doc},
                           {"entityId", e},
                           {"title", "Brief"},
                           {"content", "what it is"},
                           {"createdAt", "2026-01-01T00:00:00Z"},
                           {"updatedAt", "2026-01-01T00:00:00Z"}}
                          .dump()});
  }
  // For tables searched by the text of their data column: a row counts if the id occurs anywhere
  // in it.
  const std::string like = "%" + id + "%";
  // Rows must exist beforehand, or the zero counts after the delete would prove nothing.
  ASSERT_GT(count_rows(home_.path(), "SELECT COUNT(*) FROM heartbeats WHERE data LIKE '" + like + "'"), 0u);
  ASSERT_GT(count_rows(home_.path(), "SELECT COUNT(*) FROM operator_feed WHERE entity_id = '" + id + "'"),
            0u);

  // Nobody else can delete it; a personal space cannot be deleted at all.
  EXPECT_EQ(gw.call("DELETE", "/api/entities/" + id, "", "acme.bob").status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/entities/other").status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/entities/gone").status, 404);
  // The operator cannot see alice's space and gets 404, while alice can see it and learns with a
  // 403 that deleting it is not allowed.
  EXPECT_EQ(gw.call("DELETE", "/api/entities/home").status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/entities/home", "", "default.alice").status, 403);

  HttpReply deleted = gw.call("DELETE", "/api/entities/" + id);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_TRUE(deleted.body.empty());
  // Deleting again reports the entity as missing and does not repeat the 204.
  EXPECT_EQ(gw.call("DELETE", "/api/entities/" + id).status, 404);
  // Killed right after the answers, so whatever the delete promised has to be on disk already.
  gw.kill_hard();

  // Gone from the tables at once, and from the world after a crash.
  const fs::path& home = home_.path();
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM entities WHERE id = '" + id + "'"), 0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM control_tasks WHERE data LIKE '" + like + "'"), 0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM missions WHERE entity_id = '" + id + "'"), 0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM heartbeats WHERE data LIKE '" + like + "'"), 0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM operator_feed WHERE entity_id = '" + id + "'"), 0u);
  // The id is followed by a colon and a wildcard, so all spans of this entity match and those of
  // keep do not.
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM memories WHERE agent_id LIKE 'entity_mem:" + id + ":%'"),
            0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM canvas_nodes WHERE entity_id = '" + id + "'"), 0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM canvas_edges WHERE entity_id = '" + id + "'"), 0u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM entity_docs WHERE entity_id = '" + id + "'"), 0u);
  // What names another entity stays.
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM entity_docs WHERE entity_id = 'keep'"), 1u);
  // Both spans of keep, short and long, are still there.
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM memories WHERE agent_id LIKE 'entity_mem:keep:%'"), 2u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM canvas_nodes WHERE entity_id = 'keep'"), 1u);
  EXPECT_EQ(count_rows(home, "SELECT COUNT(*) FROM control_tasks WHERE id = '" + kept_task + "'"), 1u);

  // The tables were checked with no gateway running; this start shows that the world built from
  // them does not bring the entity, its task or its mission back.
  Gateway again(home, config(), /*with_key=*/false);
  EXPECT_EQ(again.call("GET", "/api/entities/" + id).status, 404);
  EXPECT_EQ(again.call("GET", "/api/tasks/" + task).status, 404);
  EXPECT_EQ(again.call("GET", "/api/missions/" + mission).status, 404);
  EXPECT_EQ(again.json("GET", "/api/tasks/" + kept_task)["title"], "Keep it");
  const Json feed = again.json("GET", "/api/operator-feed?limit=200");
  for (const auto& ev : feed["items"]) {
    // An event without an entityId reads as an empty string, which differs from the id and so
    // passes.
    EXPECT_NE(ev.value("entityId", ""), id) << ev;
  }
  const Json left = again.json("GET", "/api/entities");
  for (const auto& e : left["items"]) EXPECT_NE(e["id"], id);
}

TEST_F(EntitiesEndToEnd, CreateAndPatchSurviveKill9) {
  // Declared outside the blocks because it is needed by three processes in turn; each block's end
  // destroys its Gateway before the next one starts.
  std::string id;
  {
    Gateway gw(home_.path(), config());
    id = gw.json("POST", "/api/entities", R"({"name":"Durable","stage":"seed"})")["id"];
    // Follows the reply to the POST directly, so an answered creation must not depend on a later
    // save.
    gw.kill_hard();
  }
  {
    Gateway gw(home_.path(), config());
    EXPECT_EQ(gw.json("GET", "/api/entities/" + id)["stage"], "seed");
    Json tasks = gw.json("GET", "/api/tasks?entity_id=" + id)["items"];
    // Still one task: the restart neither lost the enrichment nor queued it a second time.
    EXPECT_EQ(tasks.size(), 1u) << tasks;
    // A change made on a world that was itself recovered after a kill has to survive the next kill
    // as well.
    gw.json("PATCH", "/api/entities/" + id, R"({"notes":"kept","name":"Durable 2"})");
    gw.kill_hard();
  }
  Gateway gw(home_.path(), config());
  Json e = gw.json("GET", "/api/entities/" + id);
  EXPECT_EQ(e["notes"], "kept");
  EXPECT_EQ(e["name"], "Durable 2");
}

TEST_F(EntitiesEndToEnd, EveryRefusalSaysWhy) {
  Gateway gw(home_.path(), config());
  // The field as names the caller as workspace.actor, and empty means the operator. The reason is
  // a part of the refusal's text, not the whole of it.
  struct Refused {
    std::string method, target, body, as;
    int status;
    std::string reason;
  };
  // One wording serves the four cases of missing, foreign and deleted entities, so the answer does
  // not tell a caller which of them applies.
  const std::string none = "No entity with this id in your workspace";
  const std::vector<Refused> refusals{
      {"POST", "/api/entities", R"({"name":"Theirs","owner":"acme"})", "", 403,
       "owner must be your own workspace"},
      // Another workspace's entity, a deleted one and one that never was read alike.
      {"GET", "/api/entities/other", "", "", 404, none},
      {"GET", "/api/entities/never", "", "", 404, none},
      {"PATCH", "/api/entities/gone", R"({"notes":"n"})", "", 404, none},
      {"PATCH", "/api/entities/other", R"({"localPath":"/"})", "", 404, none},
      {"DELETE", "/api/entities/other", "", "", 404, none},
      {"PATCH", "/api/entities/home", R"({"name":"Mine"})", "default.alice", 403,
       "A personal space keeps its name, status and entityType"},
      {"DELETE", "/api/entities/home", "", "default.alice", 403, "A personal space cannot be deleted"},
      {"PATCH", "/api/entities/keep", R"({"localPath":"relative/folder"})", "", 400, "absolute"},
  };
  for (const Refused& r : refusals) {
    HttpReply reply = gw.call(r.method, r.target, r.body, r.as);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.target << " " << r.body << ": " << reply.body;
    // Searched as a substring, which is why a single word such as absolute is enough for the last
    // case.
    EXPECT_NE(test::refusal_reason(reply.body).find(r.reason), std::string::npos)
        << r.method << " " << r.target << ": " << reply.body;
  }
  // Nothing refused was changed or made.
  EXPECT_EQ(gw.json("GET", "/api/entities/home", "", "default.alice")["name"], "Alice's space");
  // The two are keep and the operator's personal space, so the refused creation for acme added
  // nothing.
  EXPECT_EQ(gw.json("GET", "/api/entities")["total"], 2);
}

}  // namespace entities_e2e_test
}  // namespace qv::gateway
