// An entity's folder, files, runtime context, memory preview and actions through the real binary:
// the workspace decision (real `git init`, a failing git, the 400 and 424 messages), the pending
// questions, uploads of one name twice, the action outcomes, another workspace's entity 404 on every
// route, and kill -9 right after each acknowledged change.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Each test seeds a world into a temporary home, starts a gateway process on it and checks its
// HTTP answers. The seed has to be on disk before the process starts, so the fixture writes it in
// SetUp and the tests create their Gateway afterwards. Gateway holds the process, its token and a
// client, and can speak for another workspace by changing the bearer token. The crash tests kill
// the process, start a second one on the same home and compare what it answers with what the first
// one acknowledged.
Entity entity(std::string id, std::string owner, std::string name) {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

Task task(std::string id, std::string entity_id, TaskStatus status) {
  Task t;
  t.id = std::move(id);
  // Reads t.id because the parameter id has already been moved from.
  t.title = "Work " + t.id;
  t.dept = "General";
  t.status = status;
  t.entity_id = std::move(entity_id);
  t.created_at = "2026-01-01T00:00:00Z";
  return t;
}

EntityConnection connection(std::string id, std::string entity_id, std::string kind, std::string status) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = std::move(entity_id);
  c.kind = std::move(kind);
  c.provider = "sendgrid";
  c.label = "Mail";
  c.status = std::move(status);
  c.config = Json::object();
  // Uses c.id for the same reason as the task title: the parameter no longer holds the id.
  c.secret_ref = "entity.connection." + c.id;
  c.created_at = "2026-01-01T00:00:00Z";
  c.updated_at = c.created_at;
  return c;
}

// e1 (default, two waiting tasks, a mail connection), e2 (default, manual automation, a task in
// finished only), e-acme (workspace acme, a waiting task), e-gone (deleted).
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](std::vector<Entity>& v) {
    Entity manual = entity("e2", "default", "Manual Co");
    // Manual automation is what later makes e2's e-mail wait for approval, and "chat-1" comes back
    // as its defaultChatSessionId. The other entities get no runtime config here, so e1 shows the
    // defaults.
    manual.entity_runtime =
        EntityRuntimeConfig{AutomationMode::Manual, EntityHeartbeatMode::Off, "chat-1", {}};
    Entity gone = entity("e-gone", "default", "Gone");
    // Written with a capital D, and the routes still have to treat the entity as deleted. Its
    // queued task t5 would put it on the pending list if they did not.
    gone.status = "Deleted";
    v = {entity("e1", "default", " Acme "), manual, entity("e-acme", "acme", "Other"), gone};
  });
  world->tasks.write([&](std::vector<Task>& v) {
    v = {task("t1", "e1", TaskStatus::Queued), task("t2", "e1", TaskStatus::Backlog),
         task("t3", "e2", TaskStatus::Completed), task("t4", "e-acme", TaskStatus::Queued),
         task("t5", "e-gone", TaskStatus::Queued)};
  });
  world->entity_connections.rewrite_all([&](std::vector<EntityConnection>& v) {
    // c-off comes before c1 with the same entity and provider and differs only in the capital C of
    // its status. A status match that ignored letter case would pick c-off, so an answer naming c1
    // proves the match is exact.
    v = {connection("c-off", "e1", "email_account", "Connected"),
         connection("c1", "e1", "email_account", "connected"),
         connection("c2", "e2", "email_account", "limited"),
         connection("c-acme", "e-acme", "email_account", "connected")};
  });
  test::write_world_snapshot(home, *world);
}

class Gateway {
 public:
  explicit Gateway(const fs::path& home)
      : process_(GatewayProcess::start(
            GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home})),
        token_(qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token")),
        client_(process_.port()) {}

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default",
                 const std::string& content_type = "application/json") {
    // A workspace other than the default is named in the token itself: for "acme" the bearer is
    // the token followed by ".acme.svc".
    const std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".svc";
    test::HeaderList h{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) h.emplace_back("Content-Type", content_type);
    return client_.request(method, target, body, h);
  }
  // For calls that must succeed. It uses EXPECT because ASSERT works only in functions returning
  // void; on any other status it records the failure and returns a null Json, so the test carries
  // on and later comparisons may fail as a consequence.
  Json ok(const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& workspace = "default") {
    HttpReply r = call(method, target, body, workspace);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // The boundary given here has to stay the one that multipart() writes into the body.
  HttpReply upload(const std::string& entity_id, const std::string& body,
                   const std::string& workspace = "default") {
    return call("POST", "/api/entities/" + entity_id + "/files", body, workspace,
                "multipart/form-data; boundary=QvB");
  }
  // SIGKILL cannot be caught, so the gateway gets no chance to save on its way out: whatever the
  // next process finds had already been stored. The tests expect 128 + 9 = 137 back.
  int kill_hard() { return process_.stop(SIGKILL); }
  // Prints the gateway's output only when the test has failed or an exception is unwinding. The
  // destructor body runs before the members are destroyed, so process_ can still be read.
  ~Gateway() {
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
      std::cerr << process_.output() << std::endl;
  }

 private:
  // Members are initialised in this order, whatever the constructor's list says: the process has
  // to be started before its port can be given to client_, and the token file is read only after
  // the start.
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

// Each part must bring its own closing \r\n, since the next boundary follows it directly. With no
// parts only the end marker "--QvB--" is left, which is a form holding nothing.
std::string multipart(const std::vector<std::string>& parts) {
  std::string body;
  for (const auto& p : parts) body += "--QvB\r\n" + p;
  return body + "--QvB--\r\n";
}
// An empty type leaves the Content-Type header out, so the gateway has to choose one. The file
// name goes in unescaped and so must not contain a double quote.
std::string file_part(const std::string& filename, const std::string& data,
                      const std::string& type = "text/plain") {
  std::string head = "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return head + "\r\n" + data + "\r\n";
}

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected content.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the order of the answer, because the tests check the order of the list as well as its
// members.
std::vector<std::string> pending_ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& q : list) out.push_back(q["entityId"]);
  return out;
}

// Error bodies of the workspace route are compared whole with this, so an additional field would
// fail the test too.
Json workspace_err(const std::string& message) {
  return Json{{"ok", false}, {"error", message}};
}

class EntityBindEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { seed_world(home_.path()); }
  qv::test::TempDir home_;
  // Stands for the user's own project folders, kept apart from the gateway's home.
  qv::test::TempDir work_;
};

TEST_F(EntityBindEndToEnd, WorkspaceDecisionPendingListAndCrash) {
  // Neither "new" nor "proj" exists yet, so the new_project choice has to create both levels.
  const fs::path proj = work_.path() / "new" / "proj";
  {
    // The inner block ends this gateway's life before a second one is started on the same home.
    Gateway gw(home_.path());
    Json status = gw.ok("GET", "/api/entities/e1/workspace");
    EXPECT_EQ(status["kind"], "unset");
    EXPECT_EQ(status["needsDecision"], true);
    EXPECT_EQ(status["options"].size(), 4u);

    // One entry for e1 however many waiting tasks; e2's only task is finished; other workspaces apart.
    Json pending = gw.ok("GET", "/api/entity-workspace/pending");
    // ASSERT, because the lines below index the first entry.
    ASSERT_EQ(pending_ids(pending), std::vector<std::string>{"e1"});
    EXPECT_EQ(pending[0]["entityName"], " Acme ");
    EXPECT_EQ(pending[0]["question"], pending[0]["status"]["question"]);
    EXPECT_EQ(pending_ids(gw.ok("GET", "/api/entity-workspace/pending", "", "acme")),
              std::vector<std::string>{"e-acme"});

    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the gateway looks at the path.
    std::ofstream(work_.path() / "file.txt") << "x";
    struct Case {
      std::string target;
      std::string body;
      int status;
      Json answer;  // null: not looked at
    };
    // Pasted into raw JSON below without escaping, which works as long as the temporary path has
    // no quotes or backslashes.
    const std::string w = work_.path().string();
    // The messages quote the choice after trimming and lowercasing: " FTP " comes back as 'ftp'. A
    // choice that parses but cannot be carried out is a 400, an entity the caller cannot see is a
    // 404, and a body of the wrong shape is a 422: choice missing, choice a number, or gitInit
    // null instead of a boolean.
    const Case refused[] = {
        {"e1", R"({"choice":""})", 400,
         workspace_err(
             "'' is not a workspace choice. Use local_folder, new_project, vault_only, or github.")},
        {"e1", R"({"choice":" FTP "})", 400,
         workspace_err(
             "'ftp' is not a workspace choice. Use local_folder, new_project, vault_only, or github.")},
        {"e1", R"({"choice":"new_project","gitInit":true})", 400,
         workspace_err("The 'new_project' choice needs a path.")},
        {"e1", R"({"choice":"local_folder","path":"  "})", 400,
         workspace_err("The 'local_folder' choice needs a path.")},
        {"e1", R"({"choice":"local_folder","path":"rel/dir"})", 400,
         workspace_err("'rel/dir' is a relative path. Give an absolute path or one starting with ~/ so it is "
                       "unambiguous which folder you mean.")},
        {"e1", R"({"choice":"local_folder","path":")" + w + R"(/file.txt"})", 400,
         workspace_err("'" + w + "/file.txt' exists but is not a directory.")},
        {"e-acme", R"({"choice":"vault_only"})", 404, workspace_err("entity not found")},
        {"e-gone", R"({"choice":"vault_only"})", 404, workspace_err("entity not found")},
        {"nope", R"({"choice":"vault_only"})", 404, workspace_err("entity not found")},
        {"e1", R"({"path":"/x"})", 422, Json()},
        {"e1", R"({"choice":3})", 422, Json()},
        {"e1", R"({"choice":"new_project","path":"/x","gitInit":null})", 422, Json()},
    };
    for (const auto& c : refused) {
      HttpReply r = gw.call("POST", "/api/entities/" + c.target + "/workspace", c.body);
      EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
      if (!c.answer.is_null()) {
        EXPECT_EQ(Json::parse(r.body), c.answer) << c.body;
      }
    }
    // None of the refused choices left a decision behind.
    EXPECT_EQ(gw.ok("GET", "/api/entities/e1/workspace")["kind"], "unset");

    // The choice is accepted with spaces and capitals around it. Since git was initialised, the
    // stored kind and choice are both "repo", not the "new_project" that was sent.
    Json made = gw.ok("POST", "/api/entities/e1/workspace",
                      Json{{"choice", " New_Project "}, {"path", proj.string()}, {"gitInit", true}}.dump());
    EXPECT_EQ(made["ok"], true);
    EXPECT_EQ(made["message"], "New git project at " + proj.string() + ".");
    EXPECT_EQ(made["gitInitialized"], true);
    EXPECT_FALSE(made.contains("nextEndpoint"));
    EXPECT_EQ(made["status"]["kind"], "repo");
    EXPECT_EQ(made["status"]["path"], proj.string());
    EXPECT_EQ(made["status"]["choice"], "repo");
    EXPECT_EQ(made["status"]["needsDecision"], false);
    EXPECT_TRUE(fs::is_directory(proj / ".git"));
    // e1 was the only entry of this workspace, so its decision empties the list.
    EXPECT_TRUE(gw.ok("GET", "/api/entity-workspace/pending").empty());

    // GitHub without a path only points the way; e2 stays undecided.
    Json github = gw.ok("POST", "/api/entities/e2/workspace", R"({"choice":"github"})");
    EXPECT_EQ(github["nextEndpoint"], "/api/entities/e2/connections/sessions");
    EXPECT_EQ(github["gitInitialized"], false);
    EXPECT_EQ(github["status"]["kind"], "unset");
    // A task filed for e2 after the lists above puts it on the list: the list follows the task list.
    gw.ok("POST", "/api/tasks", R"({"title":"Plan the launch","entity_id":"e2"})");
    EXPECT_EQ(pending_ids(gw.ok("GET", "/api/entity-workspace/pending")), std::vector<std::string>{"e2"});

    for (const char* route : {"/api/entities/e-acme/workspace", "/api/entities/e-gone/workspace"}) {
      HttpReply r = gw.call("GET", route);
      EXPECT_EQ(r.status, 404) << route;
      EXPECT_EQ(test::refusal_reason(r.body), "entity not found") << route;
    }
    // Sent straight after the last acknowledged changes, so they must already be on disk by the
    // time of the reply.
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  Gateway again(home_.path());
  Json status = again.ok("GET", "/api/entities/e1/workspace");
  EXPECT_EQ(status["kind"], "repo");
  EXPECT_EQ(status["path"], proj.string());
  EXPECT_EQ(status["choice"], "repo");
  // e2 can be listed only if the task filed just before the kill was kept, and e1 is absent only
  // if its decision was.
  EXPECT_EQ(pending_ids(again.ok("GET", "/api/entity-workspace/pending")), std::vector<std::string>{"e2"});
}

// The pending list follows the entity list, the task list and the disk from one request to the next:
// a new entity with a task joins it in stored order, a chosen folder takes an entity off it, the
// folder removed puts it back, a vault choice takes it off for good.
TEST_F(EntityBindEndToEnd, PendingListFollowsEntitiesTasksAndFolders) {
  Gateway gw(home_.path());
  // Sends a new request on every call, so each check sees the state of that moment.
  const auto pending = [&] { return pending_ids(gw.ok("GET", "/api/entity-workspace/pending")); };
  ASSERT_EQ(pending(), std::vector<std::string>{"e1"});
  // The gateway assigns the id, so the test takes it from the reply and uses it in the requests
  // and comparisons that follow.
  const std::string zeta = gw.ok("POST", "/api/entities", R"({"name":"Zeta"})")["id"];
  gw.ok("POST", "/api/tasks", Json{{"title", "Open the shop"}, {"entity_id", zeta}}.dump());
  EXPECT_EQ(pending(), (std::vector<std::string>{"e1", zeta}));

  const fs::path shop = work_.path() / "shop";
  // The folder does not exist beforehand; choosing local_folder creates it, as the next check
  // requires.
  gw.ok("POST", "/api/entities/e1/workspace",
        Json{{"choice", "local_folder"}, {"path", shop.string()}}.dump());
  ASSERT_TRUE(fs::is_directory(shop));
  EXPECT_EQ(pending(), std::vector<std::string>{zeta});
  // Removed directly on disk, with no request to the gateway. e1 has to come back on the next
  // call, in its old place before Zeta, so the answer cannot rest on the saved choice alone.
  fs::remove_all(shop);
  EXPECT_EQ(pending(), (std::vector<std::string>{"e1", zeta}));

  // A vault choice names no folder, so there is nothing on disk whose loss could reopen the
  // question.
  gw.ok("POST", "/api/entities/" + zeta + "/workspace", R"({"choice":"vault_only"})");
  EXPECT_EQ(pending(), std::vector<std::string>{"e1"});
  EXPECT_EQ(pending_ids(gw.ok("GET", "/api/entity-workspace/pending", "", "acme")),
            std::vector<std::string>{"e-acme"});
}

// The folder, files and context routes each say why they refuse.
TEST_F(EntityBindEndToEnd, EveryRefusalSaysWhy) {
  Gateway gw(home_.path());
  struct Refused {
    std::string method, target, body, content_type;
    int status;
    std::string reason;  // a part of it
  };
  const std::string json = "application/json";
  const std::string form = "multipart/form-data; boundary=QvB";
  const std::string none = "No entity with this id in your workspace";
  // A form part with a field name but no filename, which the upload route refuses.
  const std::string field = "Content-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
  // The workspace route words a missing entity differently from the other routes, hence the two
  // texts for 404. The task t4 exists but belongs to e-acme, so naming it for an action of e1 is a
  // 400, not a lookup that quietly succeeds.
  const std::vector<Refused> refusals{
      {"GET", "/api/entities/e-acme/workspace", "", json, 404, "entity not found"},
      {"POST", "/api/entities/e-gone/workspace", R"({"choice":"vault_only"})", json, 404, "entity not found"},
      {"POST", "/api/entities/e1/workspace", R"({"choice":"ftp"})", json, 400,
       "'ftp' is not a workspace choice"},
      {"GET", "/api/entities/e-acme/files", "", json, 404, none},
      {"POST", "/api/entities/e1/files", "x", "text/plain", 400, "Content-Type must be multipart/form-data"},
      {"POST", "/api/entities/e1/files", multipart({}), form, 400, "the form holds no file"},
      {"POST", "/api/entities/e1/files", multipart({field, file_part("a.txt", "A")}), form, 400,
       "form part `note` has no file name"},
      {"POST", "/api/entities/e-acme/files", multipart({file_part("a.txt", "A")}), form, 404, none},
      {"GET", "/api/entities/e-gone/runtime-context", "", json, 404, none},
      {"GET", "/api/entities/e-acme/memory-preview", "", json, 404, none},
      {"POST", "/api/entities/e1/actions/perform", R"({"action":"x","channel":"sendgrid","taskId":"t4"})",
       json, 400, "taskId names no task of this entity"},
      {"POST", "/api/entities/e-acme/actions/perform", R"({"action":"x","channel":"sendgrid"})", json, 404,
       none},
  };
  for (const Refused& r : refusals) {
    HttpReply reply = gw.call(r.method, r.target, r.body, "default", r.content_type);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.target << ": " << reply.body;
    EXPECT_NE(test::refusal_reason(reply.body).find(r.reason), std::string::npos)
        << r.method << " " << r.target << ": " << reply.body;
  }
  // One refused form also carried a proper a.txt beside the bad part. The empty list shows that a
  // form is taken whole or not at all.
  EXPECT_TRUE(gw.ok("GET", "/api/entities/e1/files").empty()) << "no refused upload was recorded";
}

TEST_F(EntityBindEndToEnd, FailingGitAnswers424AndChangesNothing) {
  qv::test::FakeCliOnPath fake({"git"});
  // The fake writes one line to stderr and exits with 128; that line, without its newline, ends up
  // in the error message below.
  fake.set_scenario("git", {{"steps", {{{"err", "fatal: cannot lock\n"}}}}, {"exit", 128}});
  Gateway gw(home_.path());
  const fs::path proj = work_.path() / "proj";
  HttpReply r = gw.call("POST", "/api/entities/e1/workspace",
                        Json{{"choice", "new_project"}, {"path", proj.string()}, {"gitInit", true}}.dump());
  EXPECT_EQ(r.status, 424);
  EXPECT_EQ(Json::parse(r.body), workspace_err("git init failed: fatal: cannot lock"));
  EXPECT_TRUE(fs::is_directory(proj));  // the folder made before git stays
  // The folder exists by now, yet the entity is still undecided: the choice is saved only once git
  // has succeeded.
  EXPECT_EQ(gw.ok("GET", "/api/entities/e1/workspace")["kind"], "unset");
}

TEST_F(EntityBindEndToEnd, AnUploadWithANameTooLongForTheDiskIsStoredUnderAShorterOne) {
  Gateway gw(home_.path());
  // 304 characters, above the 255 bytes that common file systems allow for one name.
  const std::string given = std::string(300, 'n') + ".pdf";
  HttpReply up = gw.upload("e1", multipart({file_part(given, "content")}));
  ASSERT_EQ(up.status, 200) << up.body;
  Json record = Json::parse(up.body);
  EXPECT_EQ(record["filename"], given);  // the record keeps the name given
  const std::string on_disk = fs::path(record["path"].get<std::string>()).filename().string();
  EXPECT_LE(on_disk.size(), 255u);
  // The shortening has to come out of the front part, so that the extension survives.
  EXPECT_TRUE(on_disk.ends_with(".pdf")) << on_disk;
  EXPECT_EQ(slurp(record["path"].get<std::string>()), "content");
  EXPECT_EQ(gw.ok("GET", "/api/entities/e1/files").size(), 1u);
}

TEST_F(EntityBindEndToEnd, FilesContextActionsAndCrash) {
  // Declared outside the block so the paths can be compared again after the crash.
  std::vector<std::string> paths;
  {
    Gateway gw(home_.path());
    // Two files of one name: both contents kept, both records under the name given.
    for (const char* content : {"first", "second!"}) {
      // Only the last component of the given name counts. The parent path checked below shows that
      // the ../ steps did not carry the file out of uploads/e1.
      HttpReply up = gw.upload("e1", multipart({file_part("../../notes.txt", content)}));
      ASSERT_EQ(up.status, 200) << up.body;
      Json record = Json::parse(up.body);
      EXPECT_EQ(record["filename"], "notes.txt");
      EXPECT_EQ(record["entity_id"], "e1");
      EXPECT_EQ(record["content_type"], "text/plain");
      EXPECT_EQ(record["size_bytes"], std::string(content).size());
      EXPECT_EQ(slurp(record["path"].get<std::string>()), content);
      EXPECT_EQ(fs::path(record["path"].get<std::string>()).parent_path(),
                home_.path() / ".quorvessan-world" / "uploads" / "e1");
      paths.push_back(record["path"]);
    }
    // The second upload got a path of its own; sharing one would have overwritten "first" with
    // "second!".
    EXPECT_NE(paths[0], paths[1]);
    // An empty file is still a file: it is stored with 0 bytes, and without a declared type it
    // becomes application/octet-stream.
    HttpReply empty = gw.upload("e1", multipart({file_part("empty.bin", "", "")}));
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(Json::parse(empty.body)["content_type"], "application/octet-stream");
    EXPECT_EQ(Json::parse(empty.body)["size_bytes"], 0);

    const std::string field = "Content-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n";
    // Four bodies sent as forms: a field without a file name ahead of a good file, a name of ".."
    // that leaves nothing usable, a form with no parts, and text holding no boundary at all.
    for (const auto& bad : {multipart({field, file_part("a.txt", "A")}), multipart({file_part("..", "A")}),
                            multipart({}), std::string("not a form")}) {
      EXPECT_EQ(gw.upload("e1", bad).status, 400) << bad;
    }
    EXPECT_EQ(gw.call("POST", "/api/entities/e1/files", "x", "default", "text/plain").status, 400);
    Json listed = gw.ok("GET", "/api/entities/e1/files");
    // Two notes.txt and one empty.bin, listed in the order of their upload.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["path"], paths[0]);
    EXPECT_EQ(listed[1]["path"], paths[1]);
    EXPECT_TRUE(gw.ok("GET", "/api/entities/e2/files").empty());
    // The entity counts its files: the three kept, none of the refused.
    EXPECT_EQ(gw.ok("GET", "/api/entities/e1")["fileCount"], 3);
    EXPECT_EQ(gw.ok("GET", "/api/entities/e2")["fileCount"], 0);

    // Runtime context and memory preview.
    Json ctx = gw.ok("GET", "/api/entities/e1/runtime-context");
    // The seed gave e1 no runtime config, so these two values are the defaults.
    EXPECT_EQ(ctx["automationMode"], "auto_run");
    EXPECT_EQ(ctx["heartbeatMode"], "execute");
    EXPECT_EQ(
        ctx["execution"]["scope"],
        Json({{"scopeType", "entity"}, {"scopeId", "e1"}, {"resolutionReason", "entity-runtime-context"}}));
    Json manual = gw.ok("GET", "/api/entities/e2/runtime-context");
    EXPECT_EQ(manual["automationMode"], "manual");
    EXPECT_EQ(manual["defaultChatSessionId"], "chat-1");
    // With nothing remembered both lists are present and empty, not null or left out.
    EXPECT_EQ(gw.ok("GET", "/api/entities/e1/memory-preview"),
              Json({{"shortTerm", Json::array()}, {"longTerm", Json::array()}}));

    // Actions: the connection is found by its provider in any letter case, its status exactly. This
    // gateway has no keychain, so the e-mail cannot be sent: recorded, and answered in the user's words.
    Json sent = gw.ok("POST", "/api/entities/e1/actions/perform",
                      R"({"action":"send_email","channel":"SendGrid","payload":{"subject":"s","body":"b"}})");
    // A failed send is still a 200, with the outcome in the body. The connection is c1, not c-off,
    // whose status differs only in its capital letter.
    EXPECT_EQ(sent, Json({{"ok", false},
                          {"status", "send_failed"},
                          {"message", "missing email API secret (store SendGrid key in connection secret)"},
                          {"connectionId", "c1"},
                          {"requiresApproval", false}}));
    // The kind names no service: it finds nothing.
    Json none =
        gw.ok("POST", "/api/entities/e1/actions/perform", R"({"action":"x","channel":"email_account"})");
    EXPECT_EQ(none, Json({{"ok", false},
                          {"status", "connection_not_found"},
                          {"message", "No connected 'email_account' integration for this entity"},
                          {"connectionId", nullptr},
                          {"requiresApproval", false}}));
    // A manual entity's e-mail waits for the user.
    Json waits = gw.ok("POST", "/api/entities/e2/actions/perform",
                       R"({"action":"send_email","channel":"sendgrid","payload":{"to":"x"},"taskId":"t3"})");
    // c2 has the status "limited", so that status is usable as well as "connected". The task
    // named, t3, belongs to e2 and may be named although it is completed.
    EXPECT_EQ(waits["status"], "approval_required");
    EXPECT_EQ(waits["requiresApproval"], true);
    EXPECT_EQ(waits["connectionId"], "c2");
    // The channel is required, so a body without it is refused for its shape before any connection
    // matters.
    EXPECT_EQ(gw.call("POST", "/api/entities/e1/actions/perform", R"({"action":"x"})").status, 422);
    // A task of another entity is not the caller's to name.
    EXPECT_EQ(gw.call("POST", "/api/entities/e1/actions/perform",
                      R"({"action":"x","channel":"sendgrid","taskId":"t4"})")
                  .status,
              400);

    // Another workspace's entity, or a deleted one, is missing on every route.
    for (const std::string id : {"e-acme", "e-gone"}) {
      for (const auto& [method, route] :
           std::vector<std::pair<std::string, std::string>>{{"GET", "/files"},
                                                            {"GET", "/runtime-context"},
                                                            {"GET", "/memory-preview"},
                                                            {"GET", "/workspace"}}) {
        EXPECT_EQ(gw.call(method, "/api/entities/" + id + route).status, 404) << id << route;
      }
      EXPECT_EQ(gw.upload(id, multipart({file_part("a.txt", "A")})).status, 404) << id;
      EXPECT_EQ(gw.call("POST", "/api/entities/" + id + "/actions/perform",
                        R"({"action":"x","channel":"email_account"})")
                    .status,
                404)
          << id;
    }
    // The refused upload must leave no trace, not even an empty folder for the entity.
    EXPECT_FALSE(fs::exists(home_.path() / ".quorvessan-world" / "uploads" / "e-acme"));
    // The same entity answers to its own workspace, so the 404s above come from who is asking and
    // not from a broken record.
    EXPECT_EQ(gw.ok("GET", "/api/entities/e-acme/runtime-context", "", "acme")["entityId"], "e-acme");
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  // Everything acknowledged is there after the crash.
  Gateway again(home_.path());
  Json listed = again.ok("GET", "/api/entities/e1/files");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["path"], paths[1]);
  EXPECT_EQ(again.ok("GET", "/api/entities/e1")["fileCount"], 3) << "the count survives the crash";
  Json approvals = again.ok("GET", "/api/approvals?entity_id=e2");
  // Only the action that had to wait made an approval. Its detail is the payload as JSON text, and
  // it keeps the task the caller named.
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(approvals[0]["detail"], R"({"to":"x"})");
  EXPECT_EQ(approvals[0]["taskId"], "t3");
  Json actions = again.ok("GET", "/api/actions?entity_id=e1");
  // Of the four action calls for e1 only the failed send is recorded; the one that found no
  // connection and the two refused ones leave no entry.
  ASSERT_EQ(actions["total"], 1);
  // The payload is recorded by its key names in the order sent, never by its values. The provider
  // has the connection's spelling and the channel the caller's, hence "sendgrid" beside
  // "SendGrid".
  EXPECT_EQ(actions["items"][0]["reason"],
            "action=send_email provider=sendgrid channel=SendGrid payload_keys=subject,body");
  const Json saved = Json::parse(json::to_json(test::saved_world(home_.path())));
  std::vector<std::string> kinds;
  for (const auto& e : saved["entity_connection_events"]) kinds.push_back(e["kind"]);
  // Two events for the two calls that found a connection and were carried on: the send through c1
  // and the waiting one through c2. A failed or postponed action still counts as attempted.
  EXPECT_EQ(kinds, (std::vector<std::string>{"action_attempted", "action_attempted"}));
}

}  // namespace
}  // namespace qv::gateway
