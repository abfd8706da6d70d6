// Secrets through the real binary on a machine with no D-Bus session (a headless server): the default
// backend keeps them in the encrypted file store of the data folder. A model key saved through the
// API is the one the next chat call sends; a webhook and a connection with a secret survive a hard
// kill and a restart; none of their secrets is in the clear in any file of the data folder (the
// database included) or in the log. With `backend = "vault"` and the vault locked, every route that
// writes a secret refuses with the reason and writes it nowhere else.

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace secrets_without_keyring_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-secrets-nobus-token-5d1f";
constexpr const char* kKeyVariable = "QV_TEST_NOBUS_MODEL_KEY";
constexpr const char* kModelKey = "sk-nobus-model-key-9f3a71c2";
constexpr const char* kNewModelKey = "sk-nobus-replacement-key-20e4b9";
constexpr const char* kConnectionSecret = "conn-secret-nobus-4be81d07";
// Longer than any small-string buffer: a reply read through freed memory would not come back whole.
constexpr const char* kReplyText =
    "CONNECTED through the loopback fake model, with a reply well past sixteen bytes";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string auth_of(const FakeRequest& r) {
  auto it = r.headers.find("authorization");
  return it == r.headers.end() ? "" : it->second;
}

void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity e;
    e.id = "e-def";
    e.name = "Default entity";
    e.status = "active";
    e.owner = "default";
    v = {e};
  });
  world->tasks.write([](std::vector<Task>& v) {
    Task t;
    t.id = "t-def";
    t.title = "Ship it";
    t.entity_id = "e-def";
    t.created_at = "2026-01-01T00:00:00Z";
    v = {t};
  });
  test::write_world_snapshot(home, *world);
}

class SecretsWithoutKeyring : public ::testing::Test {
 protected:
  void SetUp() override { seed_world(home_.path()); }

  // The gateway with no session bus to find: the variable empty and a runtime folder without a bus.
  void start(const std::string& credentials_table = "") {
    const std::string config = dir_.write(
        "quorvessan_world.toml", credentials_table +
                                     "[llm]\nprovider = \"keylab\"\n\n[llm.providers.keylab]\nbase_url = \"" +
                                     model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    std::vector<std::pair<std::string, std::string>> env = {
        {"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
        {"GATEWAY_AUTH_TOKEN", kToken},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"XDG_RUNTIME_DIR", (dir_.path() / "no-bus-here").string()},
        {"QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS", "127.0.0.1"},
        {"QUORVESSAN_WORLD_WEBHOOK_ALLOWED_ENDPOINTS", "127.0.0.1:" + std::to_string(receiver_.port())}};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    gw_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.args = {"--config", config}, .env = env, .home = home_.path()}));
    client_ = std::make_unique<GatewayClient>(gw_->port());
    config_path_ = config;
  }
  void kill_hard_and_restart() {
    logs_ += gw_->output();
    ::kill(gw_->pid(), SIGKILL);
    gw_->wait_exit();
    client_.reset();
    gw_.reset();
    start();
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "") {
    test::HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  // `quorvessan-world credentials get KEY` on the same home and configuration, with no bus either.
  std::optional<std::string> stored(const std::string& key) {
    const fs::path out = dir_.path() / "get.out";
    const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS -u XDG_RUNTIME_DIR HOME='" +
                                home_.path().string() + "' '" + test::world_binary() + "' --config '" +
                                config_path_ + "' credentials get '" + key + "' >'" + out.string() +
                                "' 2>/dev/null";
    const int raw = std::system(command.c_str());
    if (!WIFEXITED(raw) || WEXITSTATUS(raw) != 0) return std::nullopt;
    std::string text = read_file(out);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  qv::test::TempDir dir_;
  qv::test::TempDir home_;
  FakeModelServer model_{[](const FakeRequest& r) {
    if (r.target.ends_with("/models")) {
      if (auth_of(r) != std::string("Bearer ") + kModelKey &&
          auth_of(r) != std::string("Bearer ") + kNewModelKey) {
        return ModelReply::text(401, R"({"error":"bad key"})");
      }
      return ModelReply::json(R"({"object":"list","data":[{"id":"m1"}]})");
    }
    return ModelReply::chat_completion(kReplyText, "m1");
  }};
  qv::test::FakeHttpServer receiver_{[](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "ok"};
  }};
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::unique_ptr<GatewayProcess> gw_;
  std::unique_ptr<GatewayClient> client_;
  std::string config_path_;
  std::string logs_;
};

TEST_F(SecretsWithoutKeyring, KeysWebhooksAndConnectionsWorkSurviveAHardKillAndAreNeverInTheClear) {
  start();
  EXPECT_NE(gw_->output().find("credentials: secrets are kept in the encrypted file store in " +
                               (home_.path() / ".quorvessan-world" / "secrets").string()),
            std::string::npos)
      << gw_->output();

  // The model key: validated against the provider, kept in the file store, sent by the next chat call.
  HttpReply saved = call("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body << "\n" << gw_->output();
  EXPECT_EQ(Json::parse(saved.body)["storedIn"], "file");
  const size_t before_chat = model_.requests().size();
  HttpReply chat = call("POST", "/api/capture/chat", R"({"message":"hello"})");
  EXPECT_EQ(chat.status, 200) << chat.body;
  ASSERT_GT(model_.requests().size(), before_chat);
  EXPECT_EQ(auth_of(model_.requests().back()), std::string("Bearer ") + kModelKey);
  EXPECT_NE(model_.requests().back().target.find("/chat/completions"), std::string::npos);

  // The verification answer carries the model's whole reply.
  HttpReply verified = call("POST", "/api/llm/providers/keylab/verify", "{}");
  ASSERT_EQ(verified.status, 200) << verified.body;
  EXPECT_EQ(Json::parse(verified.body)["ok"], true) << verified.body;
  EXPECT_EQ(Json::parse(verified.body)["reply"], kReplyText) << verified.body;

  // An OpenAI-compatible provider added without a key variable wants a key (it is no keyless local
  // server), and one of its own: the shared OpenAI key is for OpenAI's service only.
  HttpReply added =
      call("POST", "/api/llm/providers",
           R"({"name":"compat","provider_type":"openai","base_url":"https://models.example.test/v1"})");
  ASSERT_EQ(added.status, 200) << added.body;
  HttpReply statuses = call("GET", "/api/llm/provider-status");
  ASSERT_EQ(statuses.status, 200);
  bool seen = false;
  for (const auto& row : Json::parse(statuses.body)) {
    if (row["name"] != "compat") continue;
    seen = true;
    EXPECT_EQ(row["keyless"], false) << row.dump();
    EXPECT_EQ(row["apiKeyEnv"], "QUORVESSAN_PROVIDER_COMPAT_API_KEY") << row.dump();
  }
  EXPECT_TRUE(seen) << statuses.body;

  HttpReply hook = call("POST", "/api/webhooks",
                        Json{{"url", receiver_.base_url() + "/blocked"}, {"kinds", {"task_blocked"}}}.dump());
  ASSERT_EQ(hook.status, 201) << hook.body << "\n" << gw_->output();
  const Json webhook = Json::parse(hook.body);
  const std::string hook_secret = webhook.value("secret", "");
  ASSERT_EQ(hook_secret.size(), 64u) << hook.body;

  HttpReply made =
      call("POST", "/api/entities/e-def/connections",
           Json{{"kind", "api_service"}, {"provider", "stripe"}, {"secretValue", kConnectionSecret}}.dump());
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.status << " " << made.body;
  const std::string connection_id = Json::parse(made.body).value("id", "");
  ASSERT_FALSE(connection_id.empty()) << made.body;

  kill_hard_and_restart();

  HttpReply listed = call("GET", "/api/webhooks");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(Json::parse(listed.body).size(), 1u) << listed.body;
  HttpReply connections = call("GET", "/api/entities/e-def/connections");
  ASSERT_EQ(connections.status, 200);
  ASSERT_EQ(Json::parse(connections.body).size(), 1u) << connections.body;
  EXPECT_EQ(Json::parse(connections.body)[0]["secretRef"],
            "keyring://quorvessan-world/entity.connection." + connection_id);

  // After the restart the webhook still signs with the secret it was given, and chat still has its key.
  HttpReply cancel = call("POST", "/api/compat/tasks/cancel", R"({"taskId":"t-def"})");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  std::optional<qv::test::FakeRequest> post;
  qv::test::eventually([&] {
    for (const auto& r : receiver_.requests()) {
      if (r.target == "/blocked") post = r;
    }
    return post.has_value();
  });
  ASSERT_TRUE(post) << gw_->output();
  EXPECT_EQ(post->headers.at("x-quorvessan-signature"),
            "sha256=" + hex_lower(hmac_sha256(hook_secret, post->body)));
  EXPECT_EQ(call("POST", "/api/capture/chat", R"({"message":"again"})").status, 200);
  EXPECT_EQ(auth_of(model_.requests().back()), std::string("Bearer ") + kModelKey);

  logs_ += gw_->output();
  EXPECT_EQ(gw_->stop(), 0);
  EXPECT_EQ(stored("entity.connection." + connection_id), kConnectionSecret);
  EXPECT_EQ(stored("webhook.secret." + webhook["id"].get<std::string>()), hook_secret);
  EXPECT_EQ(stored("llm.api_key." + std::string(kKeyVariable)), kModelKey);

  // The data folder (the database, the world file, the store itself) and the log hold none of them.
  const fs::path key_file = home_.path() / ".quorvessan-world" / "secrets" / "store.key";
  EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string bytes = read_file(entry.path());
    for (const std::string& secret : {std::string(kModelKey), std::string(kConnectionSecret), hook_secret}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in the clear in " << entry.path();
    }
  }
  EXPECT_GT(files, 3u);
  for (const std::string& secret : {std::string(kModelKey), std::string(kConnectionSecret), hook_secret}) {
    EXPECT_EQ(logs_.find(secret), std::string::npos) << secret << " in the log";
  }

  // A deleted webhook takes its secret out of the store.
  start();
  EXPECT_EQ(call("DELETE", "/api/webhooks/" + webhook["id"].get<std::string>()).status, 204);
  EXPECT_EQ(gw_->stop(), 0);
  EXPECT_EQ(stored("webhook.secret." + webhook["id"].get<std::string>()), std::nullopt);
  EXPECT_EQ(stored("entity.connection." + connection_id), kConnectionSecret);
}

// Start-up says where chat goes with which key, the named provider's own; and with a store key file
// put back from another store (a restore with the wrong key), that the key is there but does not
// open, in the store's words, not that there is none.
TEST_F(SecretsWithoutKeyring, StartUpNamesTheProvidersOwnKeyAndAKeyFileOfAnotherStore) {
  start();
  ASSERT_EQ(call("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump()).status,
            200);
  EXPECT_EQ(gw_->stop(), 0);
  start();
  EXPECT_TRUE(gw_->wait_for_output("LLM: chat answers through provider=keylab at " + model_.base_url() +
                                   "/v1 with the key " + kKeyVariable))
      << gw_->output();
  EXPECT_EQ(gw_->stop(), 0);

  const fs::path key_file = home_.path() / ".quorvessan-world" / "secrets" / "store.key";
  {
    std::ofstream out(key_file, std::ios::binary | std::ios::trunc);
    out << std::string(32, '\x5a');
  }
  start();
  ASSERT_TRUE(gw_->wait_for_output("the configured LLM's key is in the credential store but cannot be read"))
      << gw_->output();
  EXPECT_NE(gw_->output().find("is not the key of the store"), std::string::npos) << gw_->output();
  EXPECT_EQ(gw_->output().find("the configured LLM has no key"), std::string::npos) << gw_->output();
  EXPECT_EQ(gw_->output().find(kModelKey), std::string::npos);
  EXPECT_EQ(gw_->stop(), 0);
}

// `backend = "vault"` with its vault locked: each write of a secret answers 503 with the reason and what
// to do, and nothing is created or kept elsewhere in its place.
TEST_F(SecretsWithoutKeyring, WithTheVaultLockedEverySecretWriteIsRefusedWithItsReason) {
  extra_env_ = {{"QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", "operator"}};
  start("[credentials]\nbackend = \"vault\"\n\n");
  EXPECT_NE(gw_->output().find("credentials: secrets are kept in the vault of principal operator"),
            std::string::npos)
      << gw_->output();
  HttpReply plain =
      call("POST", "/api/entities/e-def/connections", R"({"kind":"api_service","provider":"plain"})");
  ASSERT_TRUE(plain.status == 200 || plain.status == 201) << plain.body;
  const std::string plain_id = Json::parse(plain.body).value("id", "");

  struct Case {
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump()},
      {"POST", "/api/webhooks",
       Json{{"url", receiver_.base_url() + "/x"}, {"kinds", {"task_blocked"}}}.dump()},
      {"POST", "/api/entities/e-def/connections",
       Json{{"kind", "api_service"}, {"provider", "stripe"}, {"secretValue", kConnectionSecret}}.dump()},
      {"PATCH", "/api/entities/e-def/connections/" + plain_id,
       Json{{"secretValue", kConnectionSecret}}.dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 503) << r.body;
    const Json answer = Json::parse(r.body, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.body;
    const std::string reason = answer.value("error", "");
    EXPECT_NE(reason.find("is locked: unlock the vault first"), std::string::npos) << r.body;
  }
  EXPECT_EQ(call("GET", "/api/webhooks").body, "[]");
  HttpReply connections = call("GET", "/api/entities/e-def/connections");
  ASSERT_EQ(Json::parse(connections.body).size(), 1u) << connections.body;
  EXPECT_FALSE(Json::parse(connections.body)[0].contains("secretRef")) << connections.body;
  HttpReply status = call("GET", "/api/llm/provider-status");
  for (const auto& row : Json::parse(status.body)) {
    if (row["name"] == "keylab") {
      EXPECT_EQ(row["secretSource"], "none") << row.dump();
    }
  }
  EXPECT_EQ(gw_->stop(), 0);
  // Nothing was parked in the file store instead.
  EXPECT_FALSE(fs::exists(home_.path() / ".quorvessan-world" / "secrets" / "store.json"));
}

// The vault keeps the gateway's secrets (`backend = "vault"`, the principal of the static token): a
// key saved while it is unlocked is in the vault and sent; a replacement offered while it is locked is
// refused with the reason (not parked elsewhere), so after the next unlock the key sent is the one the
// vault holds, and the replacement, once the vault takes it, is the one sent from then on.
TEST_F(SecretsWithoutKeyring, AKeyReplacedWhileTheVaultIsLockedIsRefusedAndTheOldOneNeverComesBackUnasked) {
  extra_env_ = {{"QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", "bearer"}};
  start("[credentials]\nbackend = \"vault\"\n\n");
  const Json password = {{"masterPassword", "correct horse battery"}};
  ASSERT_EQ(call("POST", "/api/vault/init", password.dump()).status, 200);
  auto save = [&](const char* key) {
    return call("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", key}}.dump());
  };
  auto sent_by_chat = [&]() {
    EXPECT_EQ(call("POST", "/api/capture/chat", R"({"message":"hello"})").status, 200);
    return model_.requests().empty() ? std::string() : auth_of(model_.requests().back());
  };

  HttpReply first = save(kModelKey);
  ASSERT_EQ(first.status, 200) << first.body << gw_->output();
  EXPECT_EQ(Json::parse(first.body)["storedIn"], "vault");
  HttpReply in_vault = call("GET", std::string("/api/vault/secrets/") + kKeyVariable);
  EXPECT_EQ(in_vault.status, 200) << in_vault.body;
  EXPECT_NE(in_vault.body.find(kModelKey), std::string::npos) << in_vault.body;
  EXPECT_EQ(sent_by_chat(), std::string("Bearer ") + kModelKey);

  ASSERT_EQ(call("POST", "/api/vault/lock", "{}").status, 204);
  HttpReply refused = save(kNewModelKey);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_NE(Json::parse(refused.body).value("error", "").find("is locked: unlock the vault first"),
            std::string::npos)
      << refused.body;
  EXPECT_FALSE(fs::exists(home_.path() / ".quorvessan-world" / "secrets" / "store.json"));

  ASSERT_EQ(call("POST", "/api/vault/unlock", password.dump()).status, 200);
  EXPECT_EQ(sent_by_chat(), std::string("Bearer ") + kModelKey);
  ASSERT_EQ(save(kNewModelKey).status, 200);
  EXPECT_EQ(sent_by_chat(), std::string("Bearer ") + kNewModelKey);
  EXPECT_EQ(gw_->stop(), 0);
}

// A service restarted with its model key in the vault: the vault is locked, start-up says so and how
// to unlock it without a terminal, chat refuses with that reason and sends nothing to the model, and
// once the vault is unlocked chat sends the key.
TEST_F(SecretsWithoutKeyring, AfterARestartTheKeyInTheLockedVaultIsNamedAndChatWaitsForTheUnlock) {
  extra_env_ = {{"QUORVESSAN_WORLD_AGENT_VAULT_PRINCIPAL", "bearer"}};
  const std::string table = "[credentials]\nbackend = \"vault\"\n\n";
  start(table);
  const Json password = {{"masterPassword", "correct horse battery"}};
  ASSERT_EQ(call("POST", "/api/vault/init", password.dump()).status, 200);
  HttpReply saved = call("POST", "/api/llm/providers/keylab/credential", Json{{"apiKey", kModelKey}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body << gw_->output();
  ASSERT_EQ(gw_->stop(), 0) << gw_->output();
  client_.reset();
  gw_.reset();
  const size_t before = model_.requests().size();

  start(table);
  // Said by the model check, which runs once the port listens.
  EXPECT_TRUE(gw_->wait_for_output("the configured LLM's key is in the locked vault")) << gw_->output();
  const std::string log = gw_->output();
  EXPECT_NE(log.find("POST /api/vault/unlock"), std::string::npos) << log;
  EXPECT_EQ(log.find("the configured LLM has no key"), std::string::npos) << log;

  HttpReply refused = call("POST", "/api/capture/chat", R"({"message":"hello"})");
  EXPECT_EQ(refused.status, 423) << refused.body;
  const std::string reason = Json::parse(refused.body).value("error", "");
  EXPECT_NE(reason.find("kept in the vault, which is locked"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Vault page"), std::string::npos) << reason;
  HttpReply streamed = call("POST", "/api/capture/chat/stream", R"({"message":"hello"})");
  EXPECT_EQ(streamed.status, 423) << streamed.body;
  // Nothing the gateway does meanwhile (chat, a director's scheduled check-in) calls the model keyless.
  for (size_t i = before; i < model_.requests().size(); ++i) {
    EXPECT_NE(auth_of(model_.requests()[i]), "")
        << "a call went out without the key: " << model_.requests()[i].target << "\n"
        << model_.requests()[i].body.substr(0, 200);
  }

  ASSERT_EQ(call("POST", "/api/vault/unlock", password.dump()).status, 200);
  EXPECT_EQ(call("POST", "/api/capture/chat", R"({"message":"hello again"})").status, 200);
  const auto requests = model_.requests();
  const auto turn = std::find_if(requests.begin(), requests.end(), [](const FakeRequest& r) {
    return r.body.find("hello again") != std::string::npos;
  });
  ASSERT_NE(turn, requests.end());
  EXPECT_EQ(auth_of(*turn), std::string("Bearer ") + kModelKey);
  EXPECT_EQ(gw_->stop(), 0);
}

}  // namespace secrets_without_keyring_e2e_test
}  // namespace qv::gateway
