// The browser through the gateway's two doors, against a real chromium: the `mcp-browser`
// subcommand of the real binary driven through a pipe, and a runtime agent's run whose scripted
// model calls the browser tool. Each test starts one browser and closes it.

#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "common/blocking_pools.hpp"
#include "common/http_client.hpp"
#include "common/process.hpp"
#include "gateway/src/runtime/agent_runtime.hpp"
#include "gateway/src/runtime/dispatch.hpp"
#include "gateway/src/startup/runtime_agent_tools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/processes.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::run_coro;
using qv::test::ScriptedProvider;

// Chromium refuses to run as root with its sandbox; CI runs as root.
std::optional<std::string> no_sandbox() {
  // A non-root user gets an empty optional, for which the pipe test adds no variable at all.
  return ::geteuid() == 0 ? std::optional<std::string>("1") : std::nullopt;
}

// Processes started with `profile` as their browser profile.
size_t profile_processes(const fs::path& profile) {
  // The match is on the whole switch, profile path included, so chromium processes using other
  // profiles are not counted. Each test keeps its profile in its own temporary directory, which is
  // why the checks can demand exactly zero.
  return qv::test::processes_with("--user-data-dir=" + profile.string()).size();
}

// The tool's answer is JSON carried as a string inside the reply's first content item, so it is
// parsed a second time. It needs a reply with a `result`; the error replies are compared through
// their `error` member instead.
Json tool_text(const Json& reply) {
  return Json::parse(reply["result"]["content"][0]["text"].get<std::string>());
}

// The whole conversation is written to the server's input up front, and the replies are checked by
// position once the process has ended. Adding or removing an answered message therefore shifts the
// indexes below it.
TEST(McpBrowser, AnswersThroughAPipe) {
  qv::test::TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path artifacts = dir.path() / "artifacts";
  const fs::path elsewhere = dir.path() / "elsewhere";
  // Fifteen lines go in and nine come back: the six from the initialized notification to the blank
  // line stay unanswered. The call with id 3 brings its own `_policy` allowing localhost and must
  // still be refused, which shows that the policy is dropped before the domain check.
  const std::vector<std::string> lines = {
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"browser","arguments":{"action":"close"}}})",
      R"([{"jsonrpc":"2.0","id":90,"method":"ping"}])",
      R"({"id":91,"method":"ping"} {"id":92})",
      "not json",
      "",
      R"({"jsonrpc":"2.0","id":"two","method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"browser","arguments":{"action":"navigate","url":"http://localhost:9/","_policy":{"allowedDomains":["localhost"]}}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"browser","arguments":{"action":"navigate","url":"data:text/html,<title>T</title><p>Hello from the pipe</p>"}}})",
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"browser","arguments":{"action":"text"}}})",
      // A client's `_policy`, even written twice and with a repeated key, never reaches the tool.
      R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"browser","arguments":{"action":"screenshot",)"
      R"("_policy":{"screenshotDir":")" +
          elsewhere.string() +
          R"("},"_policy":{"screenshotDir":"/",)"
          R"("screenshotDir":")" +
          elsewhere.string() + R"("}}}})",
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"other"}})",
      R"({"jsonrpc":"2.0","id":8,"method":"resources/list"})",
      R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
  };
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  ProcessOptions run;
  run.program = qv::gateway::test::world_binary();
  run.args = {"mcp-browser"};
  run.env = scrubbed_environment();
  // Home, profile and artifacts all lie in the temporary directory, so the checks on files and
  // processes at the end see this run alone.
  run.env->push_back("HOME=" + dir.path().string());
  run.env->push_back("QUORVESSAN_WORLD_BROWSER_PROFILE_DIR=" + profile.string());
  run.env->push_back("QUORVESSAN_WORLD_BROWSER_ARTIFACT_DIR=" + artifacts.string());
  if (auto v = no_sandbox()) run.env->push_back("QUORVESSAN_WORLD_BROWSER_NO_SANDBOX=" + *v);
  run.stdin_bytes = input;
  // One limit covers the whole conversation, browser start included, because the process is waited
  // for as a unit.
  run.timeout = std::chrono::seconds(90);
  auto result = run_process_blocking(std::move(run));
  ASSERT_TRUE(result) << result.error().joined();
  ASSERT_TRUE(result->success()) << result->status_text() << "\n" << result->err;
  // Dropping a client's `_policy` must leave a trace on the error stream; standard output is
  // reserved for replies.
  EXPECT_NE(result->err.find("stripped a model-supplied _policy override"), std::string::npos) << result->err;

  std::vector<Json> replies;
  std::istringstream out(result->out);
  // Each line of standard output has to parse as JSON, so a stray log line there would fail the
  // test at this point.
  for (std::string line; std::getline(out, line);) replies.push_back(Json::parse(line));
  // Messages without an id, batches, lines of two values and lines that are not JSON get no line.
  ASSERT_EQ(replies.size(), 9u) << result->out;
  // Comparing the text pins the order of the members too. The client asked for protocol 1999-01-01
  // and is answered with the version the server speaks, not with an error.
  EXPECT_EQ(replies[0].dump(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"quorvessan-world-browser","version":"0.1.0"}}})");
  // The id comes back with the type it was sent with, here a string.
  EXPECT_EQ(replies[1]["id"], "two");
  EXPECT_EQ(replies[1]["result"]["tools"][0]["name"], "browser");
  EXPECT_EQ(replies[1]["result"]["tools"][0]["inputSchema"]["required"], Json::array({"action"}));

  // A call the tool refuses is still a successful JSON-RPC reply: the refusal sits in `result`
  // with `isError` set and a code in the tool's text.
  EXPECT_EQ(replies[2]["result"]["isError"], true);
  EXPECT_EQ(tool_text(replies[2])["code"], "BROWSER_DOMAIN_DENIED") << replies[2];

  EXPECT_EQ(replies[3]["result"]["isError"], false) << replies[3];
  EXPECT_EQ(tool_text(replies[3])["title"], "T");
  // This call names no page, so it reads the one opened by the call before: the browser stays open
  // between messages.
  EXPECT_EQ(tool_text(replies[4])["text"], "Hello from the pipe") << replies[4];
  const Json shot = tool_text(replies[5]);
  // The picture lands in the directory set by the environment. Neither directory named in the
  // message was used, and `elsewhere` was not even created.
  EXPECT_EQ(fs::path(shot["path"].get<std::string>()).parent_path(), artifacts) << shot;
  EXPECT_TRUE(fs::exists(shot["path"].get<std::string>()));
  EXPECT_FALSE(fs::exists(elsewhere));

  // An unknown tool name, unlike a refused call, is a protocol error and has no `result`.
  EXPECT_EQ(replies[6]["error"].dump(), R"({"code":-32602,"message":"unknown tool: other"})");
  EXPECT_EQ(replies[7]["error"].dump(), R"({"code":-32601,"message":"method not found: resources/list"})");
  // An id of null is answered, while a message with no id at all is not.
  EXPECT_EQ(replies[8].dump(), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  // The only close in the conversation comes before the first navigation, so it is the end of
  // input that must bring the browser down.
  EXPECT_EQ(profile_processes(profile), 0u) << "the browser outlived the server";
  EXPECT_FALSE(fs::exists(dir.path() / ".quorvessan-world"))
      << "the server reads and writes no configuration";
}

class BrowserAgentRun : public ::testing::Test {
 protected:
  // Declared before `env_`, whose initializer reads its path.
  qv::test::TempDir home_;
  qv::test::ScopedEnv env_{{"HOME", home_.path().string()},
                           {"QUORVESSAN_WORLD_BROWSER_NO_SANDBOX", no_sandbox()},
                           {"QUORVESSAN_WORLD_BROWSER_PROFILE_DIR", (home_.path() / "profile").string()},
                           {"QUORVESSAN_WORLD_BROWSER_CDP_URL", std::nullopt},
                           {"QUORVESSAN_WORLD_BROWSER_HEADLESS", std::nullopt}};
  // A fixture member, so that it outlives the database and the runtime made in the test body,
  // which work with its address.
  BlockingPools pools_;
};

TEST_F(BrowserAgentRun, TheModelReadsAPageThroughTheBrowserTool) {
  auto db = memory::open_database("memory", pools_.io());
  ASSERT_TRUE(db) << db.error().joined();
  auto store = run_coro(memory::SqlMemoryStore::open(*db));
  ASSERT_TRUE(store) << store.error().joined();
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");

  // A `data:` address carries the page in itself, so no web server or network is needed.
  const std::string page = "data:text/html,<title>Inbox</title><p>Three letters are waiting</p>";
  auto provider = std::make_shared<ScriptedProvider>();
  // The replies are handed out in the order pushed: three tool calls, then a plain text that ends
  // the run. That makes four requests, the number checked below.
  provider->push(
      ScriptedProvider::calls({ToolCall{"c1", "browser", Json{{"action", "navigate"}, {"url", page}}}}));
  // A `_policy` the model writes never reaches the tool: this one would have let it see loopback.
  provider->push(ScriptedProvider::calls(
      {ToolCall{"c2", "browser",
                Json{{"action", "text"}, {"_policy", Json{{"allowedDomains", Json::array({"x"})}}}}}}));
  provider->push(ScriptedProvider::calls({ToolCall{"c3", "browser", Json{{"action", "close"}}}}));
  provider->push(ScriptedProvider::text("Three letters."));

  const fs::path workspace = home_.path() / "workspace";
  fs::create_directories(workspace);
  auto agent = std::make_shared<agents::Agent>();
  agent->id = "main";
  agent->model = "scripted-model";
  agent->workspace = workspace.string();
  agent->memory = *store;
  agent->provider = provider;
  auto registry = std::make_shared<tools::ToolRegistry>();
  RuntimeAgentToolContext context;
  context.pools = &pools_;
  context.http = std::make_shared<HttpClient>();
  register_runtime_agent_tools(*registry, workspace.string(), context);
  ASSERT_NE(registry->get("browser"), nullptr);
  agent->tools = registry;
  agent->tool_policy = make_runtime_agent_tool_policy(world);

  RuntimeAgents agents;
  agents.emplace(agent->id, agent);
  AgentRuntime runtime(agents::AgentRouter("main"), std::move(agents), world, nullptr,
                       kDefaultScheduleTimeout);
  run_coro(runtime.dispatch_scheduled_task(ScheduledDispatchParams{
      "main", "Read the inbox page", "schedule-1", std::nullopt, std::nullopt, "default"}));

  // The provider is read straight after the dispatch, so the dispatch must not return before the
  // agent's run is over.
  const auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> results;
  // The last request repeats the conversation so far, so it holds the results of all three calls
  // in call order. Messages without a `tool_call_id`, such as the prompt, are passed over.
  for (const auto& m : requests[3].messages)
    if (m.tool_call_id) results.push_back(m.content);
  ASSERT_EQ(results.size(), 3u);
  const Json navigated = Json::parse(results[0]);
  EXPECT_EQ(navigated["title"], "Inbox") << results[0];
  // The call that carried a `_policy` still succeeds: the extra argument is removed and the call
  // itself goes ahead.
  const Json text = Json::parse(results[1]);
  EXPECT_EQ(text["text"], "Three letters are waiting") << results[1];
  EXPECT_EQ(Json::parse(results[2])["closed"], true) << results[2];
  // Here the model's own close ends the browser, and it must be gone while the runtime is still
  // alive.
  EXPECT_EQ(profile_processes(home_.path() / "profile"), 0u);
}

}  // namespace
}  // namespace qv::gateway
