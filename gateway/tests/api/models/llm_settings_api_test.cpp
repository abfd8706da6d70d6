// The model settings routes in-process, against loopback fakes of the model services and an
// in-memory keychain: key handling (which host gets a key, when one is stored), the operator rule,
// the status rules and the verification's outcomes.

#include "gateway/src/api/models/llm_settings_api.hpp"

#include <gtest/gtest.h>

#include "gateway/src/server/access.hpp"

#include <atomic>
#include <cctype>
#include <thread>

#include "common/http_client.hpp"
#include "common/key_transport.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/api/models/coding_agents_api.hpp"
#include "gateway/src/api/models/llm_provider_runtime.hpp"
#include "gateway/src/api/models/routing_api.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/ops/llm_provider_probe.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/vault/credential_resolver.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// Calls the model settings routes through a router in the test process, with real HTTP going out
// to fake model servers on loopback. The fixture wires one state, one in-memory keychain and the
// routes together, so a test can put a key or a provider in directly and see the routes act on it.
// Replies are queued on a fake before the call that uses them and are taken in order, so the
// pushes have to match the sequence of calls. Afterwards the tests look at the answer, at what the
// keychain holds and at the headers the fake recorded, which show where a key went.
ModelReply listing(std::vector<std::string> ids) {
  Json data = Json::array();
  for (auto& id : ids) data.push_back({{"id", id}});
  return ModelReply::json(Json{{"object", "list"}, {"data", data}}.dump());
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An absent header reads as an empty string, so comparing with "" is how the tests say that no key
// was sent. The tests pass names in lower case.
std::string header(const FakeRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// Wires the routes to a state, a world and a keychain that the test also holds, so both sides see
// the same data. The routes are registered with state_ and the program check captures the fixture,
// so these members have to live as long as router_ is used.
class LlmSettingsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = std::make_shared<config::AppConfig>();
    config->llm_provider = "fakeai";
    config->llm_base_url = model_.base_url() + "/v1";
    // These variables must be unset in the environment the tests run in. Otherwise a key would be
    // found there, and the checks for "none" and "keyring" as the source would fail.
    config->llm_api_key_env = "QV_TEST_UNSET_FAKEAI_KEY";
    config->llm_providers["fakeai"] = {model_.base_url() + "/v1", "QV_TEST_UNSET_FAKEAI_KEY"};
    config->llm_providers["ollama"] = {"http://127.0.0.1:11434", "OLLAMA_API_KEY"};
    config->llm_providers["codex"] = {"codex://", "CODEX_CLI"};
    config->llm_providers["plain"] = {"http://plain.example/v1", "QV_TEST_UNSET_PLAIN_KEY"};
    // A configured tier, so that a later override can be seen to fill some fields and leave the
    // others to the configuration.
    config->model_tiers["operator"] = {"ollama", "operator-default", "deep"};
    config_ = config;
    world_ = ControlState::fresh("fakeai", model_.base_url() + "/v1", "fake-model");
    state_.control_state = world_;
    state_.app_config = config_;
    keyring_ = std::make_shared<credentials::MemoryKeyringStore>(
        std::make_shared<credentials::MemoryKeyringBackend>());
    api::LlmSettingsDeps deps;
    deps.keys = std::make_shared<const CredentialResolver>(keyring_, std::make_shared<AgentVaultCell>());
    deps.http = std::make_shared<qv::HttpClient>();
    deps.adapters = std::make_shared<const AdapterFactory>(deps.http);
    // Reads the flag on each call, so a test can make the program disappear after the routes were
    // registered.
    deps.program_installed = [this](std::string) -> boost::asio::awaitable<bool> {
      co_return program_installed_;
    };
    // Short limits keep the tests with a hanging provider quick. 1500 ms is also not a whole
    // number of seconds, which shows in the text of the timeout message.
    deps.listing_timeout = std::chrono::milliseconds(1500);
    deps.verify_timeout = std::chrono::milliseconds(1500);
    // Kept before deps is moved away, for the test that builds further routers on the same
    // resolver.
    keys_ = deps.keys;
    api::ApiRouter api(router_);
    api::register_llm_settings_routes(api, state_, std::move(deps));
    router_.guard(std::string(kAccessLayer), access_check(state_));
  }

  // Sends a request as the operator. Leaving the body out sends none, which is different from
  // sending "{}".
  Response op(const std::string& method, const std::string& target,
              std::optional<std::string> body = std::nullopt) {
    return call(router_, operator_caller(), method, target, std::move(body));
  }
  // Gives the key as plain text for comparison, or nothing if the keychain has no entry for the
  // variable or the read fails.
  std::optional<std::string> stored_key(const std::string& var) {
    auto v = keyring_->get(credentials::llm_api_key_entry(var));
    if (!v) return std::nullopt;
    return v->expose_copy();
  }

  FakeModelServer model_;
  std::shared_ptr<const config::AppConfig> config_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<credentials::MemoryKeyringStore> keyring_;
  std::shared_ptr<const CredentialResolver> keys_;
  bool program_installed_ = true;
  ServerState state_;
  Router router_;
};

TEST_F(LlmSettingsApiTest, ACredentialIsStoredOnlyAfterTheListingWorkedWithIt) {
  model_.push(ModelReply::text(401, "{\"error\":\"bad key\"}"));
  // The provider's name is matched without regard to case, and the key is accepted as "apiKey"
  // here and as "api_key" below.
  auto refused = op("POST", "/api/llm/providers/FakeAI/credential", R"({"apiKey":" sk-first-key-0001\n"})");
  EXPECT_EQ(refused.status, 400);
  // The provider's own error body is passed on inside the message with its quotes escaped, so the
  // operator sees why the listing failed.
  EXPECT_EQ(refused.body, R"({"ok":false,"error":"HTTP 401: {\"error\":\"bad key\"}"})");
  EXPECT_FALSE(stored_key("QV_TEST_UNSET_FAKEAI_KEY"));

  model_.push(listing({"m1", "m2"}));
  // The key is trimmed before it is used and stored, and the unknown field "x" is ignored.
  auto stored =
      op("POST", "/api/llm/providers/fakeai/credential", R"({"api_key":"  sk-second-key-0002 ","x":1})");
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.body, R"({"ok":true,"modelCount":2,"storedIn":"keyring"})");
  EXPECT_EQ(stored_key("QV_TEST_UNSET_FAKEAI_KEY"), "sk-second-key-0002");
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The configured base already ends in /v1, so the listing goes to that base plus "/models". The
  // key in the header is the trimmed one.
  EXPECT_EQ(requests[1].target, "/v1/models");
  EXPECT_EQ(header(requests[1], "authorization"), "Bearer sk-second-key-0002");

  // The status now names the keychain, with a tail only for a key this long.
  Json status = body_json(op("GET", "/api/llm/provider-status"));
  Json row;
  for (const auto& r : status) {
    if (r["name"] == "fakeai") row = r;
  }
  EXPECT_EQ(row["secretSource"], "keyring");
  // The tail is an ellipsis and the last four characters: "sk-second-key-0002" shows as "…0002".
  EXPECT_EQ(row["maskedSecretTail"], "\u20260002");

  struct Case {
    std::string target, body;
    int status;
    std::string answer;
  };
  // An empty answer means that only the status is compared. Sending both spellings of the key in
  // one body is refused with 422 instead of picking one.
  const Case cases[] = {
      {"/api/llm/providers/nobody/credential", R"({"api_key":"k"})", 404,
       R"({"ok":false,"error":"unknown provider"})"},
      {"/api/llm/providers/fakeai/credential", R"({"api_key":"  "})", 400,
       R"({"ok":false,"error":"API key must not be empty"})"},
      {"/api/llm/providers/fakeai/credential", R"({"api_key":"a","apiKey":"b"})", 422, ""},
      // The key would cross the network in clear: refused before anything is sent.
      {"/api/llm/providers/plain/credential", R"({"api_key":"sk-plain-000000000"})", 400,
       R"({"ok":false,"error":"refusing to send an API key over plain http"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = op("POST", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer);
    }
  }
  // Still the two listings from above, so neither the blank key nor the doubled field led to a
  // request to the model.
  EXPECT_EQ(model_.requests().size(), 2u);
}

// A key saved for one OpenAI-compatible provider without a key variable of its own stays with it: a
// second such provider on another host sends none, and its status says it has none.
TEST_F(LlmSettingsApiTest, AKeySavedForOneProviderIsNeverSentToAnother) {
  // The second host is another loopback server, so its recorded requests show directly whether the
  // first provider's key reached it.
  FakeModelServer elsewhere;
  ASSERT_EQ(
      op("POST", "/api/llm/providers",
         Json{{"name", "alpha"}, {"provider_type", "openai"}, {"base_url", model_.base_url() + "/v1"}}.dump())
          .status,
      200);
  ASSERT_EQ(op("POST", "/api/llm/providers",
               Json{{"name", "beta"}, {"provider_type", "openai"}, {"base_url", elsewhere.base_url() + "/v1"}}
                   .dump())
                .status,
            200);
  model_.push(listing({"a"}));
  ASSERT_EQ(op("POST", "/api/llm/providers/alpha/credential", R"({"api_key":"sk-alpha-only-0001"})").status,
            200);
  // The variable is built from the provider's name in upper case, "alpha" giving
  // QUORVESSAN_PROVIDER_ALPHA_API_KEY. Had the key gone under OPENAI_API_KEY, which is not tied to
  // one provider, beta could have picked it up too.
  EXPECT_EQ(stored_key("QUORVESSAN_PROVIDER_ALPHA_API_KEY"), "sk-alpha-only-0001");
  EXPECT_FALSE(stored_key("OPENAI_API_KEY"));

  elsewhere.push(listing({"b"}));
  op("POST", "/api/llm/providers/beta/test", "{}");
  // Asserts that the request did arrive before looking at its header; without a request, the
  // missing key would prove nothing.
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(header(elsewhere.requests()[0], "authorization"), "");
  for (const auto& row : body_json(op("GET", "/api/llm/provider-status"))) {
    if (row["name"] == "beta") {
      EXPECT_EQ(row["apiKeyEnv"], "QUORVESSAN_PROVIDER_BETA_API_KEY");
      EXPECT_EQ(row["secretConfigured"], false);
    }
    if (row["name"] == "alpha") {
      EXPECT_EQ(row["secretConfigured"], true);
    }
  }
}

// A home kept from before holds two providers whose names differ only in a dash and an underscore, and
// the built-in Anthropic provider has its key; a second Anthropic-kind provider is added on another
// host. Each saves a key and is verified with a model call through the real adapters: each server
// sees its own key and no other, the built-in provider's least of all. A third provider whose name
// gives a variable already taken, or a second one on Anthropic's own host, is refused.
TEST_F(LlmSettingsApiTest, EachProvidersServerSeesOnlyItsOwnKey) {
  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry("ANTHROPIC_API_KEY"),
                            credentials::SecretString(std::string_view("sk-built-in-anthropic-0000"))));
  // Chooses the reply by the end of the path: a model list, a message in Anthropic's format, or
  // else an OpenAI-style chat completion. One handler can therefore serve both kinds of provider,
  // for the listing and for the verification.
  const auto answering = [](const FakeRequest& r) {
    if (r.target.ends_with("/models")) return listing({"m"});
    if (r.target.ends_with("/messages")) {
      return ModelReply::json(R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                              R"("content":[{"type":"text","text":"CONNECTED"}],"stop_reason":"end_turn",)"
                              R"("usage":{"input_tokens":1,"output_tokens":1}})");
    }
    return ModelReply::chat_completion("CONNECTED", "m");
  };
  FakeModelServer dash(answering), underscore(answering), proxy(answering);
  // Both names reduce to DASH_X, and the route refuses a name whose variable is taken, so the pair
  // is written straight into the world.
  world_->llm_providers.rewrite_all([&](std::vector<LlmProvider>& v) {
    v.push_back(
        {"id-builtin", "anthropic", "anthropic", std::string("https://api.anthropic.com/v1"), std::nullopt});
    v.push_back({"id-dash", "dash-x", "openai", dash.base_url() + "/v1", std::nullopt});
    v.push_back({"id-underscore", "dash_x", "openai", underscore.base_url() + "/v1", std::nullopt});
  });

  struct Refused {
    Json body;
    std::string reason;
  };
  // "Dash.X" also reduces to DASH_X, so dots count like dashes and underscores. The second case
  // has a free name but points at Anthropic's own host, where the built-in provider already uses
  // its key.
  const Refused refusals[] = {
      {{{"name", "Dash.X"}, {"provider_type", "openai"}, {"base_url", "https://elsewhere.example/v1"}},
       "already keeps its key in QUORVESSAN_PROVIDER_DASH_X_API_KEY"},
      {{{"name", "claude-two"}, {"provider_type", "anthropic"}, {"base_url", "https://api.anthropic.com/v1"}},
       "the provider `anthropic` already sends its key from ANTHROPIC_API_KEY"},
  };
  for (const auto& r : refusals) {
    const Response refused = op("POST", "/api/llm/providers", r.body.dump());
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_NE(test::refusal_reason(refused.body).find(r.reason), std::string::npos) << refused.body;
  }
  ASSERT_EQ(op("POST", "/api/llm/providers",
               Json{{"name", "proxy"}, {"provider_type", "anthropic"}, {"base_url", proxy.base_url() + "/v1"}}
                   .dump())
                .status,
            200);
  // Renaming the new one into the taken variable is refused the same way.
  const std::string proxy_id = [&] {
    for (const auto& p : world_->llm_providers.copy()) {
      if (p.name == "proxy") return p.id;
    }
    return std::string();
  }();
  const Response renamed =
      op("PATCH", "/api/llm/providers/" + proxy_id, R"({"name":"dash x","provider_type":"openai"})");
  EXPECT_EQ(renamed.status, 409) << renamed.body;

  // Nothing saved for it yet: the built-in provider's key does not go with it.
  EXPECT_EQ(body_json(op("POST", "/api/llm/providers/proxy/verify", R"({"model":"m"})"))["ok"], true);
  const std::pair<const char*, const char*> keys[] = {
      {"dash-x", "sk-dash-x-only-0001"}, {"dash_x", "sk-dash_x-only-0002"}, {"proxy", "sk-proxy-only-0003"}};
  for (const auto& [name, key] : keys) {
    // Saving a key makes a listing request with it, and the verification then makes a model call,
    // so each round sends the key twice to that provider's server.
    const Response saved =
        op("POST", std::string("/api/llm/providers/") + name + "/credential", Json{{"api_key", key}}.dump());
    EXPECT_EQ(saved.status, 200) << name << ": " << saved.body;
    const Json verified =
        body_json(op("POST", std::string("/api/llm/providers/") + name + "/verify", R"({"model":"m"})"));
    EXPECT_EQ(verified["ok"], true) << name << ": " << verified.dump();
  }

  const std::pair<const FakeModelServer*, std::string> servers[] = {
      {&dash, "sk-dash-x-only-0001"}, {&underscore, "sk-dash_x-only-0002"}, {&proxy, "sk-proxy-only-0003"}};
  for (const auto& [server, own] : servers) {
    SCOPED_TRACE(own);
    size_t with_key = 0;
    for (const auto& r : server->requests()) {
      // Looks at both places a key can travel: the bearer header of OpenAI-style calls and the
      // x-api-key header of Anthropic's. A key is accepted bare or after "Bearer ", but it must be
      // the server's own.
      for (const std::string& sent : {header(r, "authorization"), header(r, "x-api-key")}) {
        // The proxy's earlier call without a key is skipped here, so the count is two for it as
        // well, although it received three requests.
        if (sent.empty()) continue;
        EXPECT_TRUE(sent == own || sent == "Bearer " + own) << r.target << ": " << sent;
        ++with_key;
      }
    }
    // The credential's listing and the verification's model call.
    EXPECT_EQ(with_key, 2u);
  }
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().target, "/v1/messages");
  EXPECT_EQ(header(proxy.requests().front(), "x-api-key"), "");

  std::map<std::string, std::string> variables;
  for (const auto& row : body_json(op("GET", "/api/llm/provider-status")))
    variables[row["name"]] = row["apiKeyEnv"];
  EXPECT_EQ(variables["anthropic"], "ANTHROPIC_API_KEY");
  // A second Anthropic-kind provider gets a variable with a different prefix from the OpenAI-kind
  // ones, apart from ANTHROPIC_API_KEY. The stored pair must differ as well, although both names
  // reduce to DASH_X.
  EXPECT_EQ(variables["proxy"], "QUORVESSAN_ANTHROPIC_PROVIDER_PROXY_API_KEY");
  EXPECT_NE(variables["dash-x"], variables["dash_x"]);
}

// A key that is there but may not travel to the provider's base URL is said to be withheld.
TEST_F(LlmSettingsApiTest, TheStatusSaysWhenAKeyIsWithheld) {
  // Both providers get a key in the same way and both use plain http, so the host is what decides
  // whether the key is withheld.
  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry("QV_TEST_UNSET_PLAIN_KEY"),
                            credentials::SecretString(std::string_view("sk-plain-0000000001"))));
  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry("QV_TEST_UNSET_FAKEAI_KEY"),
                            credentials::SecretString(std::string_view("sk-fakeai-000000001"))));
  for (const auto& row : body_json(op("GET", "/api/llm/provider-status"))) {
    if (row["name"] == "plain") {
      EXPECT_EQ(row.value("keyWithheld", ""), std::string(kKeyOverPlainHttpRefused));
    }
    if (row["name"] == "fakeai") {
      EXPECT_FALSE(row.contains("keyWithheld")) << row.dump();  // plain http to this machine
    }
  }
}

TEST_F(LlmSettingsApiTest, ABaseUrlTheCallerNamesNeverGetsTheStoredKey) {
  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry("QV_TEST_UNSET_FAKEAI_KEY"),
                            credentials::SecretString(std::string_view("sk-stored-key-1234"))));
  FakeModelServer elsewhere;
  // Each server has its own queue, filled in the order of the calls below: "a" and the empty list
  // for the provider's own base, the other two for the base the caller names.
  model_.push(listing({"a"}));
  elsewhere.push(listing({"b", "c"}));
  elsewhere.push(listing({"d"}));
  model_.push(listing({}));

  EXPECT_EQ(op("POST", "/api/llm/providers/fakeai/test", "{}").body,
            R"({"ok":true,"httpStatus":200,"modelCount":1})");
  EXPECT_EQ(
      op("POST", "/api/llm/providers/fakeai/test", Json{{"baseUrl", elsewhere.base_url() + "/v1"}}.dump())
          .body,
      R"({"ok":true,"httpStatus":200,"modelCount":2})");
  // This base is given without /v1, yet the request recorded below went to /v1/models, so the path
  // is completed when it is missing.
  EXPECT_EQ(op("GET", "/api/llm/providers/fakeai/models?baseUrl=" + elsewhere.base_url()).body,
            R"({"models":[{"id":"d"}]})");
  // Its own base, named with a trailing slash, is still its own.
  EXPECT_EQ(op("GET", "/api/llm/providers/fakeai/models?baseUrl=" + model_.base_url() + "/v1/").body,
            R"({"models":[]})");
  // Both requests to the provider's own base carry the stored key, the one without a named base
  // and the one with a trailing slash.
  EXPECT_EQ(header(model_.requests().at(0), "authorization"), "Bearer sk-stored-key-1234");
  EXPECT_EQ(header(model_.requests().at(1), "authorization"), "Bearer sk-stored-key-1234");
  for (const auto& r : elsewhere.requests()) EXPECT_EQ(header(r, "authorization"), "") << r.target;
  EXPECT_EQ(elsewhere.requests().at(1).target, "/v1/models");

  // Testing a provider spends the operator's key: the operator's alone. Anyone else listing the
  // models of a base they name is held to public addresses.
  EXPECT_EQ(call(router_, account_in("acme"), "POST", "/api/llm/providers/fakeai/test",
                 Json{{"baseUrl", elsewhere.base_url()}}.dump())
                .status,
            403);
  auto other = call(router_, account_in("acme"), "GET",
                    "/api/llm/providers/fakeai/models?baseUrl=" + elsewhere.base_url());
  // Only the failure is checked here, not its exact status. The count on the next line shows that
  // the request was stopped before it reached the server.
  EXPECT_NE(other.status, 200) << other.body;
  EXPECT_EQ(elsewhere.requests().size(), 2u);

  // Failures: the listing's text in the test, 502 (text only in the log) on the list.
  model_.push(ModelReply::json(R"({"models":[]})"));
  EXPECT_EQ(op("POST", "/api/llm/providers/fakeai/test", "{}").body,
            R"({"ok":false,"error":"unexpected OpenAI-style /v1/models shape"})");
  model_.push(ModelReply::text(500, "boom"));
  EXPECT_EQ(op("GET", "/api/llm/providers/fakeai/models").status, 502);
  EXPECT_EQ(op("GET", "/api/llm/providers/nobody/models").status, 404);
  // The command-line provider has no model listing to ask over HTTP and answers with one fixed
  // entry, "default".
  EXPECT_EQ(op("GET", "/api/llm/providers/codex/models").body, R"({"models":[{"id":"default"}]})");
  program_installed_ = false;
  EXPECT_EQ(
      op("POST", "/api/llm/providers/codex/test", "{}").body,
      R"({"ok":false,"error":"the `codex` CLI is not installed on this machine — install it and sign in, then retry"})");
}

TEST_F(LlmSettingsApiTest, AHangingProviderIsCutAtTheListingLimit) {
  // Stalling after zero bytes means the server accepts the request but sends nothing, so the 1500
  // ms listing limit has to end the call.
  model_.push(listing({"a"}).stall_after_bytes(0));
  Json r = body_json(op("POST", "/api/llm/providers/fakeai/test", "{}"));
  EXPECT_FALSE(r["ok"]);
  EXPECT_FALSE(r.contains("modelCount"));
}

TEST_F(LlmSettingsApiTest, VerificationReportsReplyLatencyAndPlainReasons) {
  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry("QV_TEST_UNSET_FAKEAI_KEY"),
                            credentials::SecretString(std::string_view("sk-stored-key-1234"))));
  // Longer than a string keeps inline, so a view into a temporary copy of it shows under the sanitizer.
  model_.push(
      ModelReply::chat_completion("  CONNECTED, and the answer runs on past a short string\n", "fake-large"));
  Json ok = body_json(op("POST", "/api/llm/providers/fakeai/verify", R"({"model":"fake-large"})"));
  EXPECT_TRUE(ok["ok"]) << ok.dump();
  EXPECT_EQ(ok["provider"], "fakeai");
  EXPECT_EQ(ok["model"], "fake-large");
  EXPECT_EQ(ok["reply"], "CONNECTED, and the answer runs on past a short string");
  EXPECT_TRUE(ok["latencyMs"].is_number_unsigned());
  // The verification caps the reply at 32 tokens, and its question is the second message sent,
  // after another one.
  Json sent = Json::parse(model_.requests().at(0).body);
  EXPECT_EQ(sent["max_tokens"], 32);
  EXPECT_EQ(sent["messages"][1]["content"], "Reply with the single word: CONNECTED");

  model_.push(ModelReply::text(401, "{\"error\":\"invalid_api_key\"}"));
  Json rejected = body_json(op("POST", "/api/llm/providers/fakeai/verify", R"({"model":"x"})"));
  // The provider's raw 401 body is replaced by a sentence that tells the operator what to do.
  EXPECT_EQ(rejected["error"], "The API key was rejected. Re-enter it and press Connect again.");
  EXPECT_EQ(rejected["provider"], "fakeai");

  // Held after its first byte until the verification has given up and answered (or a wait's bound
  // has passed, should it never give up), then let go: the in-process dispatch waits for the dropped
  // call's transfer to end before it returns.
  auto held = std::make_shared<std::atomic<bool>>(true);
  // Cutting after one byte means the answer has begun but cannot finish, so the limit has to cover
  // the whole reply and not just the wait for its start.
  model_.push(ModelReply::chat_completion("CONNECTED").cut_at({1}).held_after_first_piece(held));
  std::atomic<bool> answered{false};
  // Runs beside the call because the call below does not return until the reply is released.
  // Releasing from this thread after the call would wait forever.
  std::thread releaser([&] {
    qv::test::eventually([&] { return answered.load(); });
    held->store(false);
  });
  // The callback passed last marks the moment the answer is ready, which comes before the call
  // returns; the other thread waits for that mark.
  Json late = body_json(call(router_, operator_caller(), "POST", "/api/llm/providers/fakeai/verify",
                             R"({"model":"x"})", [&] { answered = true; }));
  // Joined before the flags it refers to go out of scope.
  releaser.join();
  // The 1500 ms limit is shown in whole seconds, rounded down, hence "1s", while the latency below
  // is the measured time and so at least the full 1500.
  EXPECT_EQ(late["error"], "no answer within 1s — the provider is installed but not responding");
  EXPECT_GE(late["latencyMs"].get<uint64_t>(), 1500u);
  EXPECT_EQ(late["provider"], "fakeai");

  // The name is repeated as the caller wrote it, with its capital letter.
  EXPECT_EQ(op("POST", "/api/llm/providers/Nobody/verify", "{}").body,
            R"({"ok":false,"error":"`Nobody` is not connected yet — press Connect first, then test"})");
}

TEST(LlmVerifyClassification, FirstRowThatMatchesDecides) {
  struct Case {
    std::string message, key_env, expected;
  };
  // The same message can give different advice depending on the key variable: a 401 speaks of
  // signing in again for the claude program and of the API key elsewhere, and "quota" is explained
  // only for a command-line subscription. If nothing matches, the line starting with "ERROR:" is
  // picked from a longer log, ahead of lines with ERROR further in. Without such a line the whole
  // message is returned, trimmed.
  const Case cases[] = {
      {"LLM error 401 Unauthorized: {}", "CLAUDE_CODE_CLI",
       "Your `claude` sign-in has expired. Run `claude` in Terminal, sign in again, then press Test."},
      {"LLM error 401 Unauthorized: {}", "X_KEY",
       "The API key was rejected. Re-enter it and press Connect again."},
      {"monthly quota reached", "CODEX_CLI",
       "The `codex` subscription has hit its usage limit. Wait for it to reset, or switch chat to another "
       "brain for "
       "now."},
      {"monthly quota reached", "X_KEY", "monthly quota reached"},
      {"LLM error 429 Too Many Requests: {}", "X_KEY",
       "The provider is rate limiting this account. Wait a moment and press Test again."},
      {"tcp connect error: Connection refused", "X_KEY",
       "Could not reach the provider. If this is Ollama, start it (`ollama serve`); otherwise check the "
       "network."},
      {"2024-01-01 ERROR boom\n\r\nx ERROR y\nERROR: the real reason\nlater", "X_KEY",
       "ERROR: the real reason"},
      {"2024 only\n a WARN b ", "X_KEY", "2024 only\n a WARN b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(api::classify_verify_failure(c.message, c.key_env), c.expected);
  }
}

TEST_F(LlmSettingsApiTest, EveryChangeIsTheOperatorsAndReadsStayOpen) {
  const auto other = account_in("acme");
  // Ids that exist are used, so a 403 below comes from who is calling and not from an unknown
  // target.
  const std::string id = world_->llm_models.copy().at(0).id;
  const std::string provider_id = world_->llm_providers.copy().at(0).id;
  struct Case {
    std::string method, target, body;
  };
  const Case changes[] = {
      {"POST", "/api/llm/providers", R"({"name":"n","provider_type":"t"})"},
      {"PATCH", "/api/llm/providers/" + provider_id, R"({"name":"n"})"},
      {"POST", "/api/llm/providers/fakeai/credential", R"({"api_key":"sk-000000000000"})"},
      {"POST", "/api/llm/models", R"({"provider_id":"p","name":"n"})"},
      {"PATCH", "/api/llm/models/" + id, R"({"is_default":true})"},
      {"POST", "/api/llm/mode", R"({"mode":"fast"})"},
      {"POST", "/api/llm/profile", R"({"provider":"fakeai","model":"m"})"},
      {"PATCH", "/api/routing/model-tiers/operator", R"({"model":"m"})"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(call(router_, other, c.method, c.target, c.body).status, 403);
  }
  // The refused calls must also leave no trace: the mode is still "balance", there is still one
  // provider, and the credential call sent nothing to the model.
  EXPECT_EQ(world_->llm_mode.copy(), "balance");
  EXPECT_EQ(world_->llm_providers.copy().size(), 1u);
  EXPECT_TRUE(model_.requests().empty());
  for (const char* read :
       {"/api/llm/provider-status", "/api/llm/providers", "/api/llm/models", "/api/llm/mode",
        "/api/llm/profile", "/api/llm/muscles", "/api/routing/model-tiers"}) {
    EXPECT_EQ(call(router_, other, "GET", read).status, 200) << read;
  }
}

// Each refusal of the model settings says what was wrong; without a world or a configuration the
// answer says which of the two is missing.
TEST_F(LlmSettingsApiTest, EveryRefusalSaysWhatIsWrong) {
  {
    // Adds the coding agent and routing routes, which SetUp leaves out, to the fixture's router.
    api::ApiRouter api(router_);
    api::register_coding_agents_routes(api, state_);
    api::register_routing_routes(api, state_);
  }
  // Each state lacks exactly one of the two parts, so the reason in a 503 can be matched to the
  // part that is missing.
  ServerState no_world;
  no_world.app_config = config_;
  ServerState no_config;
  no_config.control_state = world_;
  Router bare_world, bare_config;
  for (auto& [router, state] :
       {std::pair<Router*, ServerState*>{&bare_world, &no_world}, {&bare_config, &no_config}}) {
    api::ApiRouter api(*router);
    // Built anew in each round because registering the routes takes the dependencies over; the key
    // resolver is shared with the fixture.
    api::LlmSettingsDeps deps;
    deps.keys = keys_;
    deps.http = std::make_shared<qv::HttpClient>();
    deps.adapters = std::make_shared<const AdapterFactory>(deps.http);
    api::register_llm_settings_routes(api, *state, std::move(deps));
    api::register_routing_routes(api, *state);
  }
  struct Case {
    const Router* router;
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string reason;
  };
  // The first four go to the complete router and get a refusal about the request itself. The rest
  // go to a router without a world or without a configuration and must name that part.
  const Case cases[] = {
      {&router_, "PATCH", "/api/llm/models/nope", R"({"name":"n"})", 404, "No model with this id"},
      {&router_, "PATCH", "/api/llm/providers/nope", R"({"name":"n"})", 404,
       "No model provider with this id"},
      {&router_, "GET", "/api/llm/providers/nobody/models", std::nullopt, 404,
       "No model provider with this name"},
      {&router_, "POST", "/api/integrations/coding-agents/vim/test", std::nullopt, 400,
       "kind must be one of"},
      {&bare_world, "GET", "/api/llm/models", std::nullopt, 503, "The world state is not loaded yet"},
      {&bare_world, "GET", "/api/llm/profile", std::nullopt, 503, "The world state is not loaded yet"},
      {&bare_world, "PATCH", "/api/routing/task-kinds/code", R"({"model":"m"})", 503,
       "The world state is not loaded yet"},
      {&bare_config, "GET", "/api/llm/provider-status", std::nullopt, 503, "configuration is not loaded yet"},
      {&bare_config, "GET", "/api/routing/task-kinds", std::nullopt, 503, "configuration is not loaded yet"},
      {&bare_config, "GET", "/api/llm/muscles", std::nullopt, 503, "configuration is not loaded yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = call(*c.router, operator_caller(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // The reason is matched as a part of the text, so the wording around it may change without
    // breaking the test.
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos) << r.body;
  }
}

TEST_F(LlmSettingsApiTest, StatusListsEveryKnownProviderOnceInLowerCaseOrder) {
  // "FAKEAI" differs from the configured name only in case and must not add a row, while "Bare" is
  // known to the world alone. Four configured names and "Bare" make five rows.
  world_->llm_providers.rewrite_all([](std::vector<LlmProvider>& v) {
    v.push_back({"id-1", "FAKEAI", "openai", std::nullopt, std::nullopt});
    v.push_back({"id-2", "Bare", "local", std::nullopt, std::nullopt});
  });
  Json status = body_json(op("GET", "/api/llm/provider-status"));
  std::vector<std::string> names;
  for (const auto& r : status) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Bare", "codex", "fakeai", "ollama", "plain"}));
  // A local provider without a base still gets a row, with an empty base URL. It needs no key, and
  // that counts as configured, with "keyless" as the source.
  EXPECT_EQ(
      status[0].dump(),
      R"({"name":"Bare","baseUrl":"","apiKeyEnv":"OLLAMA_API_KEY","keyless":true,"secretConfigured":true,)"
      R"("secretSource":"keyless","credentialsBackend":"auto"})");
  EXPECT_EQ(status[2]["secretSource"], "none");
  EXPECT_FALSE(status[2].contains("maskedSecretTail"));

  // A short stored key is shown as configured, without any of its characters.
  ASSERT_TRUE(keyring_->set(credentials::llm_api_key_entry("QV_TEST_UNSET_PLAIN_KEY"),
                            credentials::SecretString(std::string_view("abc"))));
  // Index 4 is "plain" by the sorted order checked above. The key "abc" is shorter than a
  // four-character tail, so a tail would give all of it away.
  Json plain = body_json(op("GET", "/api/llm/provider-status"))[4];
  EXPECT_EQ(plain["secretSource"], "keyring");
  EXPECT_FALSE(plain.contains("maskedSecretTail"));
}

TEST_F(LlmSettingsApiTest, CatalogueTiersModeAndProfile) {
  Json created =
      body_json(op("POST", "/api/llm/models", R"({"provider_id":"p","name":"big","is_default":true})"));
  EXPECT_EQ(world_->current_model_display.copy(), "big");
  int defaults = 0;
  // Adds up the flags as 0 or 1, so a sum of one means that the new default replaced the old one.
  for (const auto& m : world_->llm_models.copy()) defaults += m.is_default;
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ(op("PATCH", "/api/llm/models/" + created["id"].get<std::string>(), R"({"name":"bigger"})").status,
            200);
  // Renaming the default model also updates the displayed name, which is stored separately in the
  // world.
  EXPECT_EQ(world_->current_model_display.copy(), "bigger");
  // Model ids are matched exactly, unlike provider names, so the same id in upper case is not
  // found.
  EXPECT_EQ(op("PATCH", "/api/llm/models/" + upper(created["id"]), "{}").status, 404);

  // The answer to a change shows just the override, with nulls for what it leaves open. The list
  // below merges it with the configuration: model "m2" comes from the override, "ollama" and
  // "deep" from the configured tier, so a null mode does not clear the configured one.
  EXPECT_EQ(op("PATCH", "/api/routing/model-tiers/operator", R"({"model":"m2","mode":null})").body,
            R"({"tier":"operator","provider":null,"model":"m2","mode":null})");
  // An empty patch for a tier that is not configured is accepted and adds it with all its fields
  // open.
  EXPECT_EQ(op("PATCH", "/api/routing/model-tiers/Extra", "{}").status, 200);
  EXPECT_EQ(op("GET", "/api/routing/model-tiers").body,
            R"([{"tier":"Extra","provider":null,"model":null,"mode":null},)"
            R"({"tier":"operator","provider":"ollama","model":"m2","mode":"deep"}])");

  // A word that is none of the modes is stored as "balance", and the answer says so.
  const std::pair<std::string, std::string> modes[] = {
      {"Rush", R"({"mode":"fast"})"},
      {"AWAY", R"({"mode":"sleeping"})"},
      {"Normal", R"({"mode":"balance"})"},
      {" fast",
       R"({"mode":"balance","note":"\" fast\" is not one of the modes (fast, balance, sleeping); \"balance\" was stored"})"},
      {"deep",
       R"({"mode":"balance","note":"\"deep\" is not one of the modes (fast, balance, sleeping); \"balance\" was stored"})"}};
  for (const auto& [asked, answer] : modes) {
    EXPECT_EQ(op("POST", "/api/llm/mode", Json{{"mode", asked}}.dump()).body, answer) << asked;
    EXPECT_EQ(body_json(op("GET", "/api/llm/mode"))["mode"], Json::parse(answer)["mode"]);
  }
  // Falling back to "balance" applies to unknown words; a null is refused as a body of the wrong
  // shape.
  EXPECT_EQ(op("POST", "/api/llm/mode", R"({"mode":null})").status, 422);

  // The fields are trimmed before the check, so a model of two spaces counts as missing.
  EXPECT_EQ(op("POST", "/api/llm/profile", R"({"provider":" fakeai ","model":"  "})").body,
            R"({"ok":false,"error":"provider and model are required"})");
  EXPECT_EQ(op("POST", "/api/llm/profile", R"({"provider":"nobody","model":"m"})").status, 400);
  Json profile =
      body_json(op("POST", "/api/llm/profile", R"({"provider":" fakeai ","model":" fake-large "})"));
  EXPECT_EQ(profile["provider"], "fakeai");
  EXPECT_EQ(profile["preferred_model"], "fake-large");
  // Choosing a provider does not need a stored key; the answer just reports that there is none.
  EXPECT_EQ(profile["secret_configured"], false);
  EXPECT_EQ(profile["secret_source"], "none");
  // The displayed model is rebuilt from the trimmed provider and model with a middle dot between
  // them.
  EXPECT_EQ(world_->current_model_display.copy(), "fakeai \u00b7 fake-large");

  // The raw strings use the delimiter j because the text "free (local)" is followed by a quote,
  // which would end a raw string without one. The rows come in name order, and the notes include
  // each provider's own key variable or base URL where it has one to show.
  EXPECT_EQ(
      op("GET", "/api/llm/muscles").body,
      R"j([{"provider":"codex","needsKey":false,"cost":"included in your subscription",)j"
      R"j("note":"Uses the locally authenticated CLI subscription; no API key is stored."},)j"
      R"j({"provider":"fakeai","needsKey":true,"cost":"metered API",)j"
      R"j("note":"Needs QV_TEST_UNSET_FAKEAI_KEY. Fast; good for intake and classification."},)j"
      R"j({"provider":"ollama","needsKey":false,"cost":"free (local)",)j"
      R"j("note":"Runs on this machine via http://127.0.0.1:11434. Good for bulk and overnight work."},)j"
      R"j({"provider":"plain","needsKey":true,"cost":"metered API",)j"
      R"j("note":"Needs QV_TEST_UNSET_PLAIN_KEY. Fast; good for intake and classification."}])j");
}

}  // namespace
}  // namespace qv::gateway
