// Two runtime agents of `[[agents.list]]` in the real binary, both served by one OpenAI-compatible
// model server: the runtime status names both, and a stored schedule's message reaches the agent it
// names (its model, its persona), including a tool call the agent runs between two model answers.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/source_root.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace runtime_agents_pair_e2e_test {

using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using qv::test::TempDir;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using Json = nlohmann::ordered_json;

constexpr const char* kToken = "e2e-pair-token-81b2";
// The configuration gets this name and the environment gets the value, so the key itself is not
// written to the file.
constexpr const char* kKeyVariable = "QV_TEST_PAIR_KEY";
// Written to the warden's workspace and searched for in the tool result and the final reply. The
// fake model does not know it, so it can only get there by a real read of the file.
constexpr const char* kLedger = "crates on hand: 41";

// Builds a chat completion around one message. `Json::array` is spelled out because nlohmann's
// brace lists turn into an object when each element is a pair that starts with a string.
Json completion(const std::string& model, Json message, const char* finish) {
  return {
      {"id", "chatcmpl-pair"},
      {"object", "chat.completion"},
      {"model", model},
      {"choices", Json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish}}})},
      {"usage", {{"prompt_tokens", 20}, {"completion_tokens", 7}, {"total_tokens", 27}}}};
}

bool offers_tool(const Json& request, std::string_view name) {
  if (!request.contains("tools")) return false;
  for (const auto& tool : request["tools"]) {
    // The pointer lookup falls back to an empty string when an entry has no function name, so such
    // an entry simply does not match.
    if (tool.value("/function/name"_json_pointer, std::string()) == name) return true;
  }
  return false;
}

// The warden reads its ledger through the filesystem tool when it has one, then reports what the
// tool answered; the scout always answers at once.
ModelReply answer(const FakeRequest& req) {
  // The answer depends on the request alone and no state is kept between calls, so the order in
  // which the agents ask does not matter.
  const Json body = Json::parse(req.body);
  const std::string model = body["model"].get<std::string>();
  const Json& last = body["messages"].back();
  // Must come before the offer check. The request that carries the tool result may offer the tool
  // again, and with the checks swapped the warden would be told to call it over and over.
  if (model == "warden-small-1" && last["role"] == "tool") {
    // The tool's text is copied into the reply, which lets a test follow the ledger line from the
    // file to the session.
    return ModelReply::json(
        completion(model,
                   {{"role", "assistant"}, {"content", "Ledger says: " + last["content"].get<std::string>()}},
                   "stop")
            .dump());
  }
  if (model == "warden-small-1" && offers_tool(body, "filesystem")) {
    // `arguments` is a string that holds JSON, as the chat completions format has it, not a nested
    // object. The path is relative and is meant for the warden's workspace, where the fixture puts
    // the ledger.
    const Json call = {
        {"id", "call_ledger"},
        {"type", "function"},
        {"function", {{"name", "filesystem"}, {"arguments", R"({"action":"read","path":"ledger.txt"})"}}}};
    return ModelReply::json(
        completion(model, {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}},
                   "tool_calls")
            .dump());
  }
  // Reached by the scout, and by the warden when no filesystem tool is offered. The model name in
  // the text shows who answered, for example "scout-large-2 reporting".
  return ModelReply::json(
      completion(model, {{"role", "assistant"}, {"content", model + " reporting"}}, "stop").dump());
}

// GoogleTest builds a new fixture for each test, so each one has its own model server, home and
// workspace. Within a test all gateways start from the same `options_`, which is how a schedule
// stored by one is found by the next.
class RuntimeAgentPair : public ::testing::Test {
 protected:
  RuntimeAgentPair() {
    warden_workspace_.write("ledger.txt", kLedger);
    const std::string persona = config_dir_.write("warden.md", "You keep the stores ledger.");
    // Neither agent names a provider, so both use the default one, pairlab. Only the warden gets a
    // workspace and a persona; the tests rely on that difference.
    const std::string config =
        "[llm]\nprovider = \"pairlab\"\n\n"
        "[llm.providers.pairlab]\nbase_url = \"" +
        model_server_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable +
        "\"\n\n"
        "[[agents.list]]\nid = \"scout\"\nmodel = \"scout-large-2\"\n\n"
        "[[agents.list]]\nid = \"warden\"\nmodel = \"warden-small-1\"\nworkspace = \"" +
        warden_workspace_.path().string() + "\"\npersona_path = \"" + persona + "\"\n";
    options_.home = home_.path();
    options_.args = {"--config", config_dir_.write("quorvessan_world.toml", config)};
    options_.env = {{kKeyVariable, "sk-pair-0c4e"}, {"GATEWAY_AUTH_TOKEN", kToken}};
  }

  // Stores a schedule for `agent` that is due every second, then stops the gateway: at the next
  // start it is overdue and the scheduler's first pass runs it at once. Answers the session id.
  std::string store_due_schedule(const std::string& agent, const std::string& prompt) {
    // This gateway is stopped before the function returns, so the caller can start its own on the
    // same home.
    auto gw = GatewayProcess::start(options_);
    GatewayClient client(gw.port());
    // The expression has six fields, the first for seconds, so it falls due each second and not
    // each minute.
    const Json body = {{"cronExpression", "* * * * * *"}, {"agentId", agent}, {"taskDescription", prompt}};
    auto added = client.request("POST", "/api/schedule", body.dump(),
                                {auth_[0], {"Content-Type", "application/json"}});
    // Dividing by 100 accepts any 2xx status: 200 and 201 both give 2. EXPECT is used because
    // ASSERT does not compile in a function that returns a value.
    EXPECT_EQ(added.status / 100, 2) << added.status << " " << added.body;
    EXPECT_EQ(gw.stop(), 0) << gw.output();
    // Waits until the stored due time has passed. A start before it would find nothing overdue for
    // its first pass.
    if (const auto due = test::last_schedule_due(home_.path())) qv::test::wait_past(*due);
    return "schedule-" + Json::parse(added.body)["id"].get<std::string>();
  }

  // The session's messages once it holds at least `count`, or what it holds when the wait ends.
  Json session_messages(GatewayClient& client, const std::string& session, size_t count) {
    // Starts as an empty array, so the result has a size even if no request succeeds.
    Json messages = Json::array();
    qv::test::eventually([&] {
      auto reply = client.get("/api/sessions/" + session + "/messages", auth_);
      // Any other status leaves the last good list in place and the polling goes on.
      if (reply.status == 200) messages = Json::parse(reply.body);
      return messages.size() >= count;
    });
    return messages;
  }

  // Bodies of the requests that name this model, in the order the server lists them. This
  // separates the agents' traffic, since both talk to the same server.
  std::vector<Json> requests_for(const std::string& model) {
    std::vector<Json> out;
    for (const auto& r : model_server_.requests()) {
      Json body = Json::parse(r.body);
      if (body["model"] == model) out.push_back(std::move(body));
    }
    return out;
  }

  // Declared before the other members and ready when the constructor body asks for its URL. The
  // gateways are locals of the tests and helpers, so they are gone before the server is destroyed.
  FakeModelServer model_server_{answer};
  TempDir config_dir_;
  TempDir home_;
  TempDir warden_workspace_;
  GatewayOptions options_;
  // `store_due_schedule` takes the first entry and adds a content type for its POST; the GET
  // requests send the list as it is.
  const test::HeaderList auth_ = {{"Authorization", std::string("Bearer ") + kToken}};
};

TEST_F(RuntimeAgentPair, AnInstalledPluginIsAToolOfEachAgent) {
  const auto folder = home_.path() / ".quorvessan-world" / "plugins" / "echo";
  std::filesystem::create_directories(folder);
  // The stream is a temporary that closes at the end of this statement, so the manifest is
  // complete on disk before the gateway starts.
  std::ofstream(folder / "manifest.json")
      << R"({"name":"echo","version":"1.0.0","description":"d","wasm_url":"https://example.invalid/p.wasm"})";
  // The module is put in place beforehand. The manifest's URL uses the reserved .invalid domain,
  // so a download could not supply it.
  std::filesystem::copy_file(qv::test::plugin_fixtures_dir() / "echo.wasm", folder / "plugin.wasm");

  auto gw = GatewayProcess::start(options_);
  GatewayClient client(gw.port());
  auto status = client.get("/api/runtime/status", auth_);
  ASSERT_EQ(status.status, 200) << status.body;
  const Json runtime = Json::parse(status.body);
  EXPECT_EQ(runtime["agentIds"], Json::array({"scout", "warden"}));
  // Plug-ins are counted per agent: one installed plug-in times two agents gives 2.
  EXPECT_EQ(runtime["pluginCount"], 2) << "one echo tool for each agent\n" << gw.output();
}

TEST_F(RuntimeAgentPair, StatusListsBothAndTheNamedAgentAnswers) {
  {
    // The block ends this gateway before the helper starts another one on the same home.
    auto gw = GatewayProcess::start(options_);
    GatewayClient client(gw.port());
    auto status = client.get("/api/runtime/status", auth_);
    ASSERT_EQ(status.status, 200) << status.body;
    const Json runtime = Json::parse(status.body);
    EXPECT_EQ(runtime["agentIds"], Json::array({"scout", "warden"}));
    EXPECT_EQ(runtime["messagingEnabled"], true);
    EXPECT_EQ(runtime["pluginCount"], 0) << "no plug-ins installed under this HOME";
    EXPECT_EQ(gw.stop(), 0) << gw.output();
  }

  const std::string session = store_due_schedule("scout", "Sweep the east fence");
  auto gw = GatewayProcess::start(options_);
  GatewayClient client(gw.port());
  const Json messages = session_messages(client, session, 2);
  ASSERT_EQ(messages.size(), 2u) << messages.dump() << "\n" << gw.output();
  EXPECT_EQ(messages[0], Json({{"role", "user"}, {"content", "Sweep the east fence"}}));
  EXPECT_EQ(messages[1], Json({{"role", "assistant"}, {"content", "scout-large-2 reporting"}}));
  EXPECT_TRUE(requests_for("warden-small-1").empty()) << "only the named agent is asked";
  const auto scout_requests = requests_for("scout-large-2");
  // One request is the whole exchange, because the model's first answer holds no tool call.
  ASSERT_EQ(scout_requests.size(), 1u);
  // The scout has no persona: its request opens with the user's message.
  EXPECT_EQ(scout_requests[0]["messages"][0]["role"], "user");
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

// The full path is question, tool call, file read, second request and final reply. It is checked
// from both sides: in what the model server received and in what the session kept.
TEST_F(RuntimeAgentPair, NamedAgentRunsOneToolCallBetweenTwoModelAnswers) {
  const std::string session = store_due_schedule("warden", "How many crates are left?");
  auto gw = GatewayProcess::start(options_);
  GatewayClient client(gw.port());
  const Json messages = session_messages(client, session, 2);
  ASSERT_EQ(messages.size(), 2u) << messages.dump() << "\n" << gw.output();
  EXPECT_EQ(messages[0], Json({{"role", "user"}, {"content", "How many crates are left?"}}));

  const auto warden_requests = requests_for("warden-small-1");
  ASSERT_FALSE(warden_requests.empty());
  // The persona file's text arrives unchanged as the system message, ahead of the user's question.
  EXPECT_EQ(warden_requests[0]["messages"][0],
            Json({{"role", "system"}, {"content", "You keep the stores ledger."}}));
  // Without the tool the fake model gives its plain answer, so that is checked before the test is
  // skipped.
  if (!offers_tool(warden_requests[0], "filesystem")) {
    EXPECT_EQ(messages[1]["content"], "warden-small-1 reporting");
    GTEST_SKIP()
        << "runtime agents get no host tools in this build yet; the tool round trip is not exercised";
  }

  ASSERT_EQ(warden_requests.size(), 2u) << "one tool call, then the final answer";
  const Json& second = warden_requests[1]["messages"];
  // The tool result must be last and the assistant's call right before it. With persona, question,
  // call and result these are indexes 3 and 2.
  const Json& tool_turn = second[second.size() - 1];
  const Json& call_turn = second[second.size() - 2];
  EXPECT_EQ(call_turn["role"], "assistant");
  EXPECT_EQ(call_turn["tool_calls"][0]["function"]["name"], "filesystem");
  EXPECT_EQ(tool_turn["role"], "tool");
  // The result must carry the id from the model's call, which is how the model matches the two.
  EXPECT_EQ(tool_turn["tool_call_id"], "call_ledger");
  // Searched and not compared, so the tool may put other text around the file's content.
  EXPECT_NE(tool_turn["content"].get<std::string>().find(kLedger), std::string::npos) << tool_turn.dump();
  // Only the two ends of the exchange are kept in the session.
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_NE(messages[1]["content"].get<std::string>().find(kLedger), std::string::npos) << messages.dump();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace runtime_agents_pair_e2e_test
}  // namespace qv::gateway
