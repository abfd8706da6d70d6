// Who may have this machine run programs, through the real binary with two self-registered accounts:
// every route that starts a program here answers 403 with the reason to a workspace the operator
// did not name in `[host] allowed_workspaces`, and answers as before to the operator and to a named
// workspace; the chat offers its machine tools by the same rule. URL checks are fetches, open to both.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace host_access_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kKeyVariable = "QV_TEST_HOST_KEY";
constexpr const char* kToken = "e2e-host-token-7c21";

// The operator's entity (its project folder `project`) and an active mission of it.
void seed_world(const fs::path& home, const fs::path& project) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](std::vector<Entity>& v) {
    Entity e;
    e.id = "e-def";
    e.name = "Rockets";
    e.status = "active";
    e.owner = "default";
    e.local_path = project.string();
    v = {e};
  });
  world->missions.write([](std::vector<Mission>& v) {
    Mission m;
    m.id = "m-def";
    m.entity_id = "e-def";
    m.title = "Launch";
    m.status = MissionStatus::Active;
    v = {m};
  });
  test::write_world_snapshot(home, *world);
}

struct Caller {
  std::string name;
  std::string token;
  bool host = false;  // admitted by the host rule
  std::string mission;
};

class HostAccessEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = fs::canonical(root_.path()) / "project";
    fs::create_directories(project_);
    seed_world(home_.path(), project_);
  }

  std::string config(const std::string& extra) {
    return dir_.write("quorvessan_world.toml",
                      "[llm]\nprovider = \"hostlab\"\n\n[llm.providers.hostlab]\nbase_url = \"" +
                          model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable +
                          "\"\n\n[missions]\nstarter_task_auto_queueing_enabled = false\n" + extra);
  }
  GatewayProcess start(const std::string& extra = "") {
    return GatewayProcess::start(
        GatewayOptions{.args = {"--config", config(extra)},
                       .env = {{kKeyVariable, "sk-host-test"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                       .home = home_.path()});
  }
  static HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                        const std::string& body, const std::string& token) {
    GatewayClient client(gw.port());
    test::HeaderList headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, headers);
  }
  static Json registered(GatewayProcess& gw, const std::string& username) {
    GatewayClient client(gw.port());
    Json body{{"username", username}, {"password", "a long passphrase for " + username}};
    HttpReply r =
        client.request("POST", "/api/auth/register", body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }
  // Whether the model was offered the machine tools in the chat turn that carried `message`.
  bool machine_tools_offered(const std::string& message) {
    for (const FakeRequest& r : model_.requests()) {
      if (r.body.find(message) == std::string::npos) continue;
      return r.body.find("\"write_local_file\"") != std::string::npos &&
             r.body.find("\"run_on_computer\"") != std::string::npos;
    }
    ADD_FAILURE() << "no model request carried " << message;
    return false;
  }

  qv::test::TempDir home_;
  qv::test::TempDir root_;
  qv::test::TempDir dir_;
  fs::path project_;
  FakeModelServer model_{[](const FakeRequest&) {
    return ModelReply::chat_completion("Noted, and kept in mind for the rest of the day.");
  }};
};

TEST_F(HostAccessEndToEnd, OnlyTheOperatorAndNamedWorkspacesRunThingsOnTheHost) {
  const std::string shell_check = R"({"kind":"shell","command":"echo ran"})";
  Json ada, bob;
  {
    auto gw = start();
    ada = registered(gw, "ada");
    bob = registered(gw, "bob");
    ASSERT_TRUE(ada.contains("token") && bob.contains("token"));
    // Nobody is named yet: an account of its own workspace is refused like any other.
    HttpReply refused = call(gw, "POST", "/api/verifications", shell_check, ada["token"].get<std::string>());
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(test::refusal_reason(refused.body), config::kHostUseRefused);
    EXPECT_EQ(gw.stop(), 0);
  }
  auto gw = start("\n[host]\nallowed_workspaces = [\"" + ada["workspaceId"].get<std::string>() + "\"]\n");

  std::vector<Caller> callers = {{"operator", kToken, true, "m-def"}};
  // Each account's mission, on the one entity it has: its personal space.
  for (const auto& [who, name, host] :
       {std::tuple{ada, "ada, named in [host]", true}, std::tuple{bob, "bob", false}}) {
    const std::string token = who["token"].get<std::string>();
    const std::string space =
        personal_space_id(who["workspaceId"].get<std::string>(), who["userId"].get<std::string>());
    HttpReply made =
        call(gw, "POST", "/api/missions", Json{{"entity_id", space}, {"title", "Ship"}}.dump(), token);
    ASSERT_EQ(made.status, 200) << name << ": " << made.body;
    callers.push_back({name, token, host, Json::parse(made.body)["id"].get<std::string>()});
  }

  struct Route {
    const char* name;
    std::string method;
    std::function<std::string(const Caller&)> target;
    std::string body;
  };
  const std::vector<Route> routes = {
      {"shell verification", "POST", [](const Caller&) { return "/api/verifications"; }, shell_check},
      {"mission engine", "POST", [](const Caller& c) { return "/api/missions/" + c.mission + "/engine"; },
       ""},
      {"mission engine beat now", "POST",
       [](const Caller& c) { return "/api/missions/" + c.mission + "/engine/beat-now"; }, ""},
      {"schedule for the runtime agents", "POST", [](const Caller&) { return "/api/schedule"; },
       R"({"cronExpression":"0 0 0 1 1 *","agentId":"main","taskDescription":"Summarise the inbox"})"},
  };
  for (const auto& c : callers) {
    for (const auto& route : routes) {
      HttpReply r = call(gw, route.method, route.target(c), route.body, c.token);
      if (c.host) {
        EXPECT_EQ(r.status, 200) << route.name << " for " << c.name << ": " << r.body;
      } else {
        EXPECT_EQ(r.status, 403) << route.name << " for " << c.name;
        EXPECT_EQ(test::refusal_reason(r.body), config::kHostUseRefused) << route.name << " for " << c.name;
      }
    }
    // The shell check ran for those admitted, and nothing was recorded for the others.
    HttpReply runs = call(gw, "GET", "/api/verifications?kind=shell", "", c.token);
    ASSERT_EQ(runs.status, 200) << runs.body;
    const Json listed = Json::parse(runs.body);
    ASSERT_EQ(listed.size(), c.host ? 1u : 0u) << c.name;
    if (c.host) {
      EXPECT_EQ(listed[0]["status"], "passed") << c.name;
      EXPECT_EQ(listed[0]["logs"], "ran") << c.name;
    }

    // A URL check is a guarded fetch, not a program here: answered for everyone (the guard refuses
    // the loopback address, so it fails).
    HttpReply url =
        call(gw, "POST", "/api/verifications", R"({"kind":"url","url":"http://127.0.0.1:9/"})", c.token);
    ASSERT_EQ(url.status, 200) << c.name << ": " << url.body;
    EXPECT_EQ(Json::parse(url.body)["status"], "failed") << c.name;

    // The chat offers the tools that write files and queue work on this computer by the same rule.
    const std::string message = "hello from " + c.name;
    HttpReply chat = call(gw, "POST", "/api/capture/chat", Json{{"message", message}}.dump(), c.token);
    ASSERT_EQ(chat.status, 200) << c.name << ": " << chat.body;
    EXPECT_EQ(machine_tools_offered(message), c.host) << c.name;
  }
}

}  // namespace host_access_e2e_test
}  // namespace qv::gateway
