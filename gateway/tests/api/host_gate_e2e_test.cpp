// The host gate through the real binary, started from "/": every route that makes a folder, runs
// `git init`, stores a run folder or starts a run in one is driven as a self-registered account the
// operator did not allow (403 for all, whether the folder exists or not) and as a workspace the
// operator allowed, with folders it may not use (400: "/", system folders, the home folder's hidden
// ones, the data folder, folders outside the approved root); nothing appears on the host. The operator
// is refused the never-allowed places too, keeps its own folders, and an entity named "etc" does not
// run in /etc.

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_cli.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace host_gate_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kKeyVariable = "QV_TEST_GATE_KEY";
constexpr const char* kToken = "e2e-gate-token-51d0";

// Every path under `root` (links not followed), but those under `skip`.
std::set<std::string> tree(const fs::path& root, const fs::path& skip = {}) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(it->path().string());
  }
  return out;
}

class HostGateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(root_dir_.path());
    home_ = fs::canonical(home_dir_.path());
    approved_ = root_ / "approved";
    elsewhere_ = root_ / "elsewhere";
    for (const fs::path& p : {approved_ / "client", elsewhere_, home_ / ".ssh"}) fs::create_directories(p);
    std::ofstream(home_ / ".ssh" / "id_test") << "secret";

    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([&](std::vector<Entity>& v) {
      Entity op;
      op.id = "e-op";
      op.name = "Rockets";
      op.status = "active";
      op.owner = "default";
      Entity acme = op;
      acme.id = "e-acme";
      acme.name = "Anvils";
      acme.owner = "acme";
      // Stored before the gate: a run folder in the user's keys, a repository path in /etc.
      Entity old = acme;
      old.id = "e-acme-old";
      old.local_path = (home_ / ".ssh").string();
      old.setup.repo_path = "/etc";
      v = {op, acme, old};
    });
    test::write_world_snapshot(home_, *world);
    config_ = dir_.write("quorvessan_world.toml",
                         "[agents.defaults]\nclaude_root_permission_mode = \"acceptEdits\"\n"
                         "claude_root_allowed_tools = [\"Read\"]\n\n"
                         "[missions]\nstarter_task_auto_queueing_enabled = false\n\n"
                         "[llm]\nprovider = \"gatelab\"\n\n[llm.providers.gatelab]\nbase_url = \"" +
                             model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable +
                             "\"\n\n[host]\nallowed_workspaces = [\"acme\"]\nrun_roots = [\"" +
                             approved_.string() + "\"]\n");
    fake_.set_scenario("claude", {{"record", fake_.record_path("claude").string()},
                                  {"steps",
                                   {{{"out", R"({"type":"result","subtype":"success","is_error":false,)"
                                             R"("num_turns":1,"result":"ok","session_id":"s-1"})"
                                             "\n"}}}},
                                  {"exit", 0}});
  }

  GatewayProcess start() {
    return GatewayProcess::start(
        GatewayOptions{.args = {"--config", config_},
                       .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                               {"GATEWAY_AUTH_TOKEN", kToken},
                               {kKeyVariable, "sk-x"}},
                       .home = home_,
                       // A bare folder name would be found here: "etc" would be /etc.
                       .cwd = "/"});
  }
  static HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& bearer) {
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return GatewayClient(gw.port()).request(method, target, body, headers);
  }
  static Json ok(GatewayProcess& gw, const std::string& method, const std::string& target,
                 const std::string& body, const std::string& bearer) {
    HttpReply r = call(gw, method, target, body, bearer);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // An interview of `bearer`'s workspace at its folder question (the six before it skipped).
  static std::string interview_at_folder(GatewayProcess& gw, const std::string& name,
                                         const std::string& bearer) {
    const std::string id = ok(gw, "POST", "/api/entities/conversational/start",
                              Json{{"entityName", name}}.dump(), bearer)["sessionId"];
    for (int i = 0; i < 6; ++i) {
      ok(gw, "POST", "/api/entities/conversational/answer",
         Json{{"sessionId", id}, {"answer", ""}, {"skip", true}}.dump(), bearer);
    }
    return id;
  }

  qv::test::TempDir root_dir_;
  qv::test::TempDir home_dir_;
  qv::test::TempDir dir_;
  fs::path root_, home_, approved_, elsewhere_;
  std::string config_;
  FakeModelServer model_{[](const FakeRequest&) {
    return ModelReply::chat_completion("Noted, and kept in mind for the rest of the day.");
  }};
  qv::test::FakeCliOnPath fake_{{"claude"}};
};

TEST_F(HostGateEndToEnd, EveryHostTouchingRouteAsksTheGate) {
  auto gw = start();
  const std::string op = kToken;
  const std::string acme = std::string(kToken) + ".acme.alice";
  const Json registered = [&] {
    GatewayClient client(gw.port());
    HttpReply r = client.request("POST", "/api/auth/register",
                                 Json{{"username", "bob"}, {"password", "a long passphrase for bob"}}.dump(),
                                 {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }();
  ASSERT_TRUE(registered.contains("token"));
  const std::string bob = registered["token"];
  const Json bob_entity = ok(gw, "POST", "/api/entities", R"({"name":"Bob's shop"})", bob);
  ASSERT_TRUE(bob_entity.contains("id"));
  const std::string bob_id = bob_entity["id"];
  const std::string bob_session = interview_at_folder(gw, "Bob's interview", bob);
  const std::string acme_session = interview_at_folder(gw, "Acme's interview", acme);

  const fs::path data = home_ / ".quorvessan-world";
  const std::set<std::string> home_before = tree(home_, data);
  const std::set<std::string> root_before = tree(root_);
  struct Stored {
    std::string who, bearer, id;
    Json folders;  // what the entity keeps of its folders
  };
  const auto folders_of = [&](const Stored& s) {
    const Json entity = ok(gw, "GET", "/api/entities/" + s.id, "", s.bearer);
    return Json{{"localPath", entity.value("localPath", Json())}, {"setup", entity.value("setup", Json())}};
  };
  std::vector<Stored> stored = {
      {"bob", bob, bob_id, {}}, {"acme", acme, "e-acme", {}}, {"operator", op, "e-op", {}}};
  for (Stored& s : stored) s.folders = folders_of(s);

  struct Route {
    std::string name;
    std::string method;
    std::string target;  // "{id}": the caller's entity
    std::string body;
  };
  const std::string e = elsewhere_.string();
  const std::vector<Route> routes = {
      {"new project with git init", "POST", "/api/entities/{id}/workspace",
       Json{{"choice", "new_project"}, {"path", (root_ / "made" / "proj").string()}, {"gitInit", true}}
           .dump()},
      {"new project in a hidden file of the home", "POST", "/api/entities/{id}/workspace",
       R"({"choice":"new_project","path":"~/.gitconfig"})"},
      {"local folder: the root", "POST", "/api/entities/{id}/workspace",
       R"({"choice":"local_folder","path":"/"})"},
      {"local folder: the data folder", "POST", "/api/entities/{id}/workspace",
       R"({"choice":"local_folder","path":"~/.quorvessan-world"})"},
      {"repo: a system folder", "POST", "/api/entities/{id}/workspace",
       R"({"choice":"repo","path":"/usr/bin"})"},
      {"local folder outside the approved root", "POST", "/api/entities/{id}/workspace",
       Json{{"choice", "local_folder"}, {"path", e}}.dump()},
      {"github checkout outside the approved root", "POST", "/api/entities/{id}/workspace",
       Json{{"choice", "github"}, {"path", e}}.dump()},
      {"local path: the data folder", "PATCH", "/api/entities/{id}",
       R"({"localPath":"~/.quorvessan-world"})"},
      {"local path: the user's keys", "PATCH", "/api/entities/{id}", R"({"localPath":"~/.ssh"})"},
      {"local path outside the approved root", "PATCH", "/api/entities/{id}", Json{{"localPath", e}}.dump()},
      {"repository path: the root", "PATCH", "/api/entities/{id}", R"({"setup":{"repoPath":"/"}})"},
      {"repository path: /etc", "PATCH", "/api/entities/{id}", R"({"setup":{"repoPath":"/etc"}})"},
      {"repository path given at creation", "POST", "/api/entities",
       R"({"name":"Sneaky","setup":{"repoPath":"/root"}})"},
      {"interview folder: a hidden file of the home", "POST", "/api/entities/conversational/answer",
       R"({"sessionId":"{session}","answer":"~/.gitconfig"})"},
      {"interview folder outside the approved root", "POST", "/api/entities/conversational/answer",
       Json{{"sessionId", "{session}"}, {"answer", e + "/interview"}}.dump()},
  };
  struct Caller {
    std::string name;
    std::string bearer;
    std::string entity;
    std::string session;
    int status;
  };
  const std::vector<Caller> callers = {{"bob, self-registered", bob, bob_id, bob_session, 403},
                                       {"acme, allowed", acme, "e-acme", acme_session, 400}};
  const auto fill = [](std::string text, const Caller& c) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{id}", c.entity}, {"{session}", c.session}}) {
      for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
        text.replace(at, key.size(), value);
    }
    return text;
  };
  for (const Caller& c : callers) {
    for (const Route& route : routes) {
      HttpReply r = call(gw, route.method, fill(route.target, c), fill(route.body, c), c.bearer);
      EXPECT_EQ(r.status, c.status) << route.name << " as " << c.name << ": " << r.body;
      if (c.status == 403) {
        EXPECT_NE(r.body.find(config::kHostUseRefused), std::string::npos) << route.name << ": " << r.body;
      }
    }
  }
  // Refused alike whether the folder is there or not: the account learns nothing of this machine.
  for (const auto& [method, target, field] :
       {std::tuple{"POST", "/api/entities/" + bob_id + "/workspace", "local_folder"},
        std::tuple{"PATCH", "/api/entities/" + bob_id, ""}}) {
    std::vector<HttpReply> answers;
    for (const fs::path& p : {elsewhere_, root_ / "missing"}) {
      const std::string body = *field ? Json{{"choice", field}, {"path", p.string()}}.dump()
                                      : Json{{"localPath", p.string()}}.dump();
      answers.push_back(call(gw, method, target, body, bob));
    }
    EXPECT_EQ(answers[0].status, answers[1].status) << target;
    EXPECT_EQ(answers[0].body, answers[1].body) << target;
  }

  // The operator: refused the never-allowed places, like everyone.
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/entities/e-op/workspace",
            R"({"choice":"local_folder","path":"~/.quorvessan-world"})"},
           {"POST", "/api/entities/e-op/workspace", R"({"choice":"new_project","path":"~/.gitconfig"})"},
           {"PATCH", "/api/entities/e-op", R"({"localPath":"~/.ssh"})"},
           {"PATCH", "/api/entities/e-op", R"({"setup":{"repoPath":"/"}})"},
           {"PATCH", "/api/entities/e-op", R"({"setup":{"repoPath":"/etc"}})"},
       }) {
    HttpReply r = call(gw, method, target, body, op);
    EXPECT_EQ(r.status, 400) << method << " " << target << " " << body << ": " << r.body;
  }

  // A run in a folder stored before the gate is refused when it would start: nothing runs.
  HttpReply old_run = call(gw, "POST", "/api/entities/e-acme-old/agent-runs",
                           R"({"kind":"claude","prompt":"Read the keys"})", acme);
  EXPECT_EQ(old_run.status, 403) << old_run.body;

  // Nothing appeared on the host, and nothing refused was stored.
  EXPECT_EQ(tree(home_, data), home_before);
  EXPECT_EQ(tree(root_), root_before);
  EXPECT_FALSE(fs::exists(home_ / ".gitconfig"));
  EXPECT_FALSE(fs::exists(home_ / ".ssh" / ".git"));
  EXPECT_FALSE(fs::exists(data / ".git"));
  EXPECT_TRUE(fake_.record("claude").is_null()) << fake_.record("claude").dump();
  for (const Stored& s : stored) EXPECT_EQ(folders_of(s), s.folders) << s.who;
  const Json page = ok(gw, "GET", "/api/entities?limit=200", "", acme);
  for (const Json& e : page["items"]) EXPECT_NE(e["name"], "Sneaky");
  // An account closed out of the host completes its interview without a folder being made for it.
  const Json bob_made = ok(gw, "POST", "/api/entities/conversational/complete",
                           Json{{"sessionId", bob_session}, {"forceComplete", true}}.dump(), bob);
  EXPECT_TRUE(bob_made.contains("entity")) << bob_made.dump();
  EXPECT_EQ(tree(home_, data), home_before);
  if (fs::exists(data / "projects")) {
    for (const auto& entry : fs::directory_iterator(data / "projects")) {
      EXPECT_EQ(entry.path().filename(), "default") << "only the operator's project folders";
    }
  }

  // What each may still do. The allowed workspace: folders under its approved root.
  const fs::path acme_new = approved_ / "new";
  Json made =
      ok(gw, "POST", "/api/entities/e-acme/workspace",
         Json{{"choice", "new_project"}, {"path", acme_new.string()}, {"gitInit", true}}.dump(), acme);
  EXPECT_EQ(made["status"]["path"], acme_new.string());
  EXPECT_TRUE(fs::is_directory(acme_new / ".git"));
  EXPECT_EQ(ok(gw, "PATCH", "/api/entities/e-acme",
               Json{{"localPath", (approved_ / "client").string()}}.dump(), acme)["localPath"],
            (approved_ / "client").string());
  ok(gw, "POST", "/api/entities/conversational/answer",
     Json{{"sessionId", acme_session}, {"answer", (approved_ / "interview").string()}}.dump(), acme);
  const Json acme_made =
      ok(gw, "POST", "/api/entities/conversational/complete", Json{{"sessionId", acme_session}}.dump(), acme);
  EXPECT_EQ(acme_made["entity"]["defaultWorkspaceRoot"], (approved_ / "interview").string());
  EXPECT_TRUE(fs::is_directory(approved_ / "interview"));
  // A remote repository is no folder of this machine: anyone may name it.
  EXPECT_EQ(ok(gw, "PATCH", "/api/entities/" + bob_id,
               R"({"setup":{"repoPath":"https://git.example/b/shop"}})", bob)["setup"]["repoPath"],
            "https://git.example/b/shop");

  // The operator: its own folders anywhere else.
  const fs::path op_new = elsewhere_ / "op";
  made = ok(gw, "POST", "/api/entities/e-op/workspace",
            Json{{"choice", "new_project"}, {"path", op_new.string()}, {"gitInit", true}}.dump(), op);
  EXPECT_TRUE(fs::is_directory(op_new / ".git"));
  EXPECT_EQ(ok(gw, "PATCH", "/api/entities/e-op", Json{{"localPath", e}}.dump(), op)["localPath"], e);

  // An entity named "etc" lives in the operator's own project folder, never in /etc, and its run,
  // with that folder not made yet, goes to its notes.
  const Json etc = ok(gw, "POST", "/api/entities", R"({"name":"etc"})", op);
  EXPECT_EQ(etc["defaultWorkspaceRoot"], (data / "projects" / "default" / "etc").string());
  const std::string etc_runs = "/api/entities/" + etc["id"].get<std::string>() + "/agent-runs";
  HttpReply in_etc = call(gw, "POST", etc_runs, R"({"kind":"claude","prompt":"Tidy up","cwd":"/etc"})", op);
  EXPECT_EQ(in_etc.status, 403) << in_etc.body;
  const Json run = ok(gw, "POST", etc_runs, R"({"kind":"claude","prompt":"Tidy up"})", op);
  const std::string cwd = run.value("cwd", "");
  EXPECT_NE(cwd, "/etc");
  EXPECT_TRUE(cwd.starts_with((data / "vault").string())) << cwd;
  ASSERT_TRUE(test::eventually([&] { return fake_.record("claude").is_object(); })) << gw.output();
  EXPECT_EQ(fake_.record("claude")["cwd"], cwd);
}

// The workspace answer of an entity that kept folders from before the gate (its keys, /etc) tells the
// caller nothing about them: it reads like an entity with no folder at all, for the entity itself
// and in the list of questions still open.
TEST_F(HostGateEndToEnd, TheWorkspaceAnswerTellsNothingAboutFoldersTheCallerMayNotUse) {
  auto gw = start();
  const std::string acme = std::string(kToken) + ".acme.alice";
  const Json old = ok(gw, "GET", "/api/entities/e-acme-old/workspace", "", acme);
  const Json fresh = ok(gw, "GET", "/api/entities/e-acme/workspace", "", acme);
  EXPECT_EQ(old["exists"], false) << old.dump();
  EXPECT_EQ(old["kind"], fresh["kind"]) << old.dump();
  EXPECT_EQ(old.value("path", Json()), Json()) << old.dump();
  EXPECT_EQ(old.dump().find("/etc"), std::string::npos) << old.dump();
  EXPECT_EQ(old.dump().find(".ssh"), std::string::npos) << old.dump();
  ok(gw, "POST", "/api/tasks", R"({"title":"Sharpen","entity_id":"e-acme-old"})", acme);
  const Json pending = ok(gw, "GET", "/api/entity-workspace/pending", "", acme);
  EXPECT_EQ(pending.dump().find("/etc"), std::string::npos) << pending.dump();
  EXPECT_EQ(pending.dump().find(".ssh"), std::string::npos) << pending.dump();
}

}  // namespace host_gate_e2e_test
}  // namespace qv::gateway
