// Model settings through the real binary, with a real keychain (a private D-Bus session with
// gnome-keyring) and loopback fakes of an OpenAI-style service: connect a registered provider with a
// key, test, verify and list it, and keep every setting across a hard kill right after its answer.

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/keyring_session.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace llm_settings_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-llm-settings-token-7c2e";
constexpr const char* kGoodKey = "sk-e2e-good-key-4242";

std::string auth_of(const FakeRequest& r) {
  auto it = r.headers.find("authorization");
  return it == r.headers.end() ? "" : it->second;
}

ModelReply listing(std::vector<std::string> ids) {
  Json data = Json::array();
  for (auto& id : ids) data.push_back({{"id", id}});
  return ModelReply::json(Json{{"object", "list"}, {"data", data}}.dump());
}

class LlmSettingsEndToEnd : public ::testing::Test {
 protected:
  LlmSettingsEndToEnd()
      : model_([](const FakeRequest& r) {
          if (r.target == "/v1/models") {
            return auth_of(r) == std::string("Bearer ") + kGoodKey
                       ? listing({"m1", "m2"})
                       : ModelReply::text(401, "{\"error\":\"bad key\"}");
          }
          return ModelReply::chat_completion("CONNECTED, as asked, in more words than a short string holds",
                                             "fake-large");
        }),
        elsewhere_([](const FakeRequest&) { return listing({"x"}); }) {}

  void SetUp() override {
    if (!test::keyring_tools_available()) {
      GTEST_SKIP() << "no D-Bus session or gnome-keyring on this machine";
    }
    launcher_ = test::write_keyring_launcher(dir_.path());
    start();
  }

  void start() {
    process_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                       .home = home_.path(),
                       .program = launcher_}));
    client_ = std::make_unique<GatewayClient>(process_->port());
  }
  // SIGKILL to the whole group (the session bus and the keychain go too), then the same home again.
  void kill_hard_and_restart() {
    ::kill(-process_->pid(), SIGKILL);
    process_->wait_exit();
    client_.reset();
    process_.reset();
    start();
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  Json status_of(const std::string& name) {
    for (const auto& row : json("GET", "/api/llm/provider-status")) {
      if (row["name"] == name) return row;
    }
    return Json();
  }

  qv::test::TempDir dir_;
  qv::test::TempDir home_;
  FakeModelServer model_;
  FakeModelServer elsewhere_;
  std::filesystem::path launcher_;
  std::unique_ptr<GatewayProcess> process_;
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(LlmSettingsEndToEnd, ConnectTestVerifyAndKeepEverySettingAcrossAHardKill) {
  // The template's providers, each with its keyless flag.
  const std::pair<const char*, bool> template_providers[] = {{"anthropic", false}, {"claude-code", true},
                                                             {"codex", true},      {"google", false},
                                                             {"ollama", true},     {"openai", false}};
  for (const auto& [name, keyless] : template_providers) {
    EXPECT_EQ(status_of(name)["keyless"], keyless) << name;
  }

  const Json provider = {{"name", "fakeai"},
                         {"provider_type", "openai"},
                         {"base_url", model_.base_url() + "/v1"},
                         {"api_key_env", "QV_E2E_FAKEAI_KEY"}};
  EXPECT_EQ(call("POST", "/api/llm/providers", provider.dump(), "acme").status, 403);
  Json created = json("POST", "/api/llm/providers", provider.dump());
  kill_hard_and_restart();
  EXPECT_EQ(json("GET", "/api/llm/providers").back(), created);

  // A key the provider refuses is not stored; the one it accepts is, in the keychain.
  HttpReply refused =
      call("POST", "/api/llm/providers/fakeai/credential", R"({"api_key":"sk-e2e-wrong-key-0000"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Json::parse(refused.body)["ok"], false);
  EXPECT_EQ(status_of("fakeai")["secretSource"], "none");
  EXPECT_EQ(call("POST", "/api/llm/providers/fakeai/credential", R"({"api_key":"k"})", "acme").status, 403);
  EXPECT_EQ(json("POST", "/api/llm/providers/fakeai/credential", Json{{"apiKey", kGoodKey}}.dump()),
            (Json{{"ok", true}, {"modelCount", 2}, {"storedIn", "keyring"}}));
  Json status = status_of("fakeai");
  EXPECT_EQ(status["secretSource"], "keyring");
  EXPECT_EQ(status["maskedSecretTail"], "\u20264242");

  // The stored key goes to the provider's own base and nowhere else.
  EXPECT_EQ(json("POST", "/api/llm/providers/fakeai/test", "{}"),
            (Json{{"ok", true}, {"httpStatus", 200}, {"modelCount", 2}}));
  EXPECT_EQ(auth_of(model_.requests().back()), std::string("Bearer ") + kGoodKey);
  EXPECT_EQ(json("POST", "/api/llm/providers/fakeai/test",
                 Json{{"baseUrl", elsewhere_.base_url()}}.dump())["modelCount"],
            1);
  EXPECT_EQ(json("GET", "/api/llm/providers/fakeai/models?baseUrl=" + elsewhere_.base_url())["models"],
            Json::parse(R"([{"id":"x"}])"));
  ASSERT_EQ(elsewhere_.requests().size(), 2u);
  for (const auto& r : elsewhere_.requests()) EXPECT_EQ(auth_of(r), "");

  Json verified = json("POST", "/api/llm/providers/fakeai/verify", R"({"model":"fake-large"})");
  EXPECT_EQ(verified["ok"], true) << verified.dump();
  EXPECT_EQ(verified["reply"], "CONNECTED, as asked, in more words than a short string holds");
  EXPECT_TRUE(verified["latencyMs"].is_number_unsigned());
  EXPECT_EQ(json("GET", "/api/llm/providers/fakeai/models")["models"],
            Json::parse(R"([{"id":"m1"},{"id":"m2"}])"));

  // Each change is on disk by its answer: a hard kill right after it loses nothing.
  const std::string provider_id = created["id"];
  struct Change {
    std::string method, target, body;
    std::function<void()> check;
  };
  const std::vector<Change> changes = {
      {"POST", "/api/llm/models",
       Json{{"provider_id", provider_id}, {"name", "fake-large"}, {"is_default", true}}.dump(),
       [&] {
         Json models = json("GET", "/api/llm/models");
         EXPECT_EQ(models.back()["name"], "fake-large");
         EXPECT_EQ(models.back()["is_default"], true);
       }},
      {"PATCH", "/api/routing/model-tiers/operator", R"({"provider":"fakeai","model":"fake-large"})",
       [&] {
         Json tiers = json("GET", "/api/routing/model-tiers");
         EXPECT_EQ(
             tiers.back(),
             Json::parse(R"({"tier":"operator","provider":"fakeai","model":"fake-large","mode":"deep"})"));
       }},
      {"POST", "/api/llm/mode", R"({"mode":"Rush"})",
       [&] { EXPECT_EQ(json("GET", "/api/llm/mode"), Json::parse(R"({"mode":"fast"})")); }},
      {"POST", "/api/llm/profile", R"({"provider":"fakeai","model":"fake-large"})",
       [&] {
         Json profile = json("GET", "/api/llm/profile");
         EXPECT_EQ(profile["provider"], "fakeai");
         EXPECT_EQ(profile["model"], "fake-large");
         EXPECT_EQ(profile["mode"], "fast");
         EXPECT_EQ(profile["secret_configured"], true);
         EXPECT_EQ(profile["secret_source"], "keyring");
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(c.method, c.target, c.body, "acme").status, 403);
    HttpReply r = call(c.method, c.target, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    kill_hard_and_restart();
    c.check();
  }
}

}  // namespace llm_settings_e2e_test
}  // namespace qv::gateway
