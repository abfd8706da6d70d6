// A GitHub connection made by the device flow is what a later remote import reads a repository
// with, through the real binary and a real keychain: GitHub's sign-in pages and its REST API are two
// loopback fakes, the operations model a third. The API fake answers the repository only to the
// token the device flow handed out; the sign-in host and the model never see that token.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/keyring_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Callers of the gateway authenticate with this token. It is distinct from the GitHub token below,
// so a search for one cannot hit the other.
constexpr const char* kToken = "e2e-conn-import-token-c04a";
constexpr const char* kGithubToken = "gho_e2e_import_token_7d21";
constexpr const char* kKeyVariable = "QV_TEST_CONN_IMPORT_KEY";

// Grants the token on the first poll, with no pending answer before it, so a single completion
// request is enough to connect.
FakeResponse github_web(const FakeRequest& r) {
  if (r.target == "/login/device/code") {
    return {
        200, "application/json",
        R"({"device_code":"dev-import-1","user_code":"ABCD-1234","verification_uri":"https://github.example/login/device","expires_in":900,"interval":5})"};
  }
  if (r.target == "/login/oauth/access_token") {
    return {200, "application/json",
            std::string(R"({"access_token":")") + kGithubToken +
                R"(","token_type":"bearer","scope":"repo,read:user"})"};
  }
  return {404, "text/plain", "no"};
}

// Like GitHub for a private repository: without the right token it is not there.
FakeResponse github_api(const FakeRequest& r) {
  auto auth = r.headers.find("authorization");
  // The whole header value must match, so a missing token, another token or another scheme all end
  // in the refusal below.
  if (auth == r.headers.end() || auth->second != std::string("Bearer ") + kGithubToken) {
    return {r.target == "/user" ? 401 : 404, "application/json", R"({"message":"Not Found"})"};
  }
  if (r.target == "/user") return {200, "application/json", R"({"login":"octo","id":583231})"};
  if (r.target == "/repos/o/r") {
    return {200, "application/json",
            R"({"full_name":"o/r","description":"Private mowing robots","language":"C++"})"};
  }
  // The sentence in this readme occurs nowhere else in the fakes' answers. Finding it in a request
  // to the model proves that the text was read with the token.
  if (r.target == "/repos/o/r/readme") return {200, "text/plain", "# r\n\nSecret plans for robots that mow."};
  return {404, "application/json", R"({"message":"Not Found"})"};
}

// The phrase picks out the import prompt among whatever else the gateway asks the model; those
// other calls get an empty object. If the prompt's wording changes, this phrase has to follow, or
// the draft named `Mower` never appears.
ModelReply draft(const FakeRequest& r) {
  if (r.body.find("from its published source material") == std::string::npos)
    return ModelReply::chat_completion("{}");
  return ModelReply::chat_completion(
      "```json\n{\"name\":\"Mower\",\"profile\":\"Mowing robots\",\"suggestedTasks\":[{\"title\":\"Add "
      "tests\"}]}\n```");
}

// Searches the target, the body and the header values, the places where a token could travel.
// Header names are not searched.
bool carries(const FakeRequest& r, const std::string& secret) {
  if (r.target.find(secret) != std::string::npos || r.body.find(secret) != std::string::npos) return true;
  for (const auto& [name, value] : r.headers) {
    if (value.find(secret) != std::string::npos) return true;
  }
  return false;
}

class GithubConnectionImportEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, which would otherwise use the client that was
    // never made.
    if (!test::keyring_tools_available()) GTEST_SKIP() << "no D-Bus session tools or gnome-keyring";
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([](std::vector<Entity>& v) {
      Entity e;
      e.id = "ent";
      e.name = "ent";
      e.status = "active";
      e.dept = "General";
      e.owner = "default";
      // Replaces the entity list, so `ent` is the one entity there, active and therefore ready to
      // be given a connection.
      v = {e};
    });
    // The snapshot has to be in the home before the process starts, as the gateway runs as a
    // separate program and shares no memory with this test.
    test::write_world_snapshot(home_.path(), *world);
    // Sends the model calls to the fake and turns off the automatic queueing of starter tasks. The
    // key is given by the name of its variable, whose value is set in the environment below.
    const std::string config = dir_.write(
        "quorvessan_world.toml",
        "[missions]\nstarter_task_auto_queueing_enabled = false\n\n[llm]\nprovider = \"importlab\"\n\n"
        "[llm.providers.importlab]\nbase_url = \"" +
            model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    // The web and API addresses point at two different servers, which lets the test tell from the
    // request logs which host was sent the token. The launcher written into dir_ is started as the
    // program, to give the gateway its keyring session.
    process_ = std::make_unique<GatewayProcess>(
        GatewayProcess::start(GatewayOptions{.args = {"--config", config},
                                             .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                     {"GATEWAY_AUTH_TOKEN", kToken},
                                                     {kKeyVariable, "sk-x"},
                                                     {"QUORVESSAN_WORLD_GITHUB_CLIENT_ID", "Iv1.e2e"},
                                                     {"QUORVESSAN_WORLD_GITHUB_WEB_URL", web_.base_url()},
                                                     {"QUORVESSAN_WORLD_GITHUB_API_URL", api_.base_url()},
                                                     {"QUORVESSAN_WORLD_TEST_SOURCE_LOOPBACK", "1"}},
                                             .home = home_.path(),
                                             .program = test::write_keyring_launcher(dir_.path())}));
    client_ = std::make_unique<GatewayClient>(process_->port());
  }

  Json json(const std::string& method, const std::string& target, const std::string& body) {
    test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken},
                             {"Content-Type", "application/json"}};
    // A GET has no body to describe, so its Content-Type is dropped. This relies on that header
    // being the last in the list.
    if (method == "GET") headers.pop_back();
    HttpReply r = client_->request(method, target, body, headers);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    // Any other status has already failed the expectation above, and a null value is returned in
    // place of the error body.
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

  // Members are destroyed in reverse order, so the client and the gateway process go first, while
  // the folders and fake servers they use still exist. Keep the process below them.
  FakeHttpServer web_{github_web};
  FakeHttpServer api_{github_api};
  FakeModelServer model_{draft};
  qv::test::TempDir dir_;
  qv::test::TempDir home_;
  std::unique_ptr<GatewayProcess> process_;
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(GithubConnectionImportEndToEnd, TheDeviceFlowTokenReadsTheRepositoryOnlyAtTheApi) {
  Json session = json("POST", "/api/entities/ent/connections/sessions", R"({"provider":"github"})");
  ASSERT_EQ(session["status"], "pending_auth") << session.dump();
  // Completing polls the sign-in host, gets the token at once and reports the session as
  // connected. The reply goes to the caller, so the token must not appear in it.
  Json made = json("POST", "/api/entities/ent/connections/sessions/" + session.value("id", ""), "{}");
  ASSERT_EQ(made["status"], "connected") << made.dump();
  EXPECT_EQ(made.dump().find(kGithubToken), std::string::npos);

  // The address is on the web host, as copied from a browser, yet the content has to be read from
  // the API host: `/o/r` here becomes `/repos/o/r` there.
  const std::string address = web_.base_url() + "/o/r";
  Json begun = json("POST", "/api/entity-import/analyze", Json{{"source", address}}.dump());
  EXPECT_EQ(begun["sourceKind"], "github_repo");
  const std::string job_id = begun.value("jobId", "");
  Json job;
  // The analysis runs in the background, so the job is polled until it leaves `running`. The
  // lambda assigns the outer variable, so the last state seen is there for the assertion and its
  // message.
  qv::test::eventually([&] {
    job = json("GET", "/api/entity-import/jobs/" + job_id, "");
    return job["status"] != "running";
  });
  ASSERT_EQ(job["status"], "ready") << job.dump();
  EXPECT_EQ(job["draft"]["name"], "Mower");
  EXPECT_EQ(job.dump().find(kGithubToken), std::string::npos);

  // Both repository reads went to the API with the connection's token, and the model was given
  // what only that token could read.
  std::vector<std::string> read;
  for (const FakeRequest& r : api_.requests()) {
    // Skips requests such as `/user`, which belong to making the connection and not to the import.
    if (!r.target.starts_with("/repos/")) continue;
    read.push_back(r.target);
    // A missing header is compared as an empty string, so it fails the expectation with the target
    // named and at() does not throw.
    EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "",
              std::string("Bearer ") + kGithubToken)
        << r.target;
  }
  // The exact list also fixes order and number: the repository first, then its readme, one time
  // each.
  EXPECT_EQ(read, (std::vector<std::string>{"/repos/o/r", "/repos/o/r/readme"}));
  bool saw_readme = false;
  for (const FakeRequest& r : model_.requests()) {
    // One request with the sentence is enough, while the check for the token applies to each
    // request the model received.
    saw_readme = saw_readme || r.body.find("Secret plans for robots that mow") != std::string::npos;
    EXPECT_FALSE(carries(r, kGithubToken)) << "the model is never given the token";
  }
  EXPECT_TRUE(saw_readme);

  // The sign-in host handed the token out but is never sent it, and was never asked for the page.
  for (const FakeRequest& r : web_.requests()) {
    EXPECT_FALSE(carries(r, kGithubToken)) << r.method << " " << r.target;
    // The repository's address names this host, so a plain page fetch of `/o/r` would show up here
    // as a target outside `/login/`.
    EXPECT_TRUE(r.target.starts_with("/login/")) << r.target;
  }
}

}  // namespace
}  // namespace qv::gateway
