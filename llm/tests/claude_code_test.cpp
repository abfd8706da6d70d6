// The claude-code adapter against the fake `claude` program on a temporary PATH.

#include "llm/claude_code.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/fake_cli.hpp"
#include "testing/growing_limit.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::llm {
namespace claude_code_test {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using qv::test::FakeCliOnPath;

ChatMessage msg(ChatRole role, std::string content) {
  return ChatMessage{role, std::move(content), {}, {}};
}

// An empty model means that the request names none, which leaves the choice to the provider's
// default.
CompletionRequest ask(std::string text, std::string model = "") {
  CompletionRequest req;
  req.model = std::move(model);
  req.messages = {msg(ChatRole::User, std::move(text))};
  return req;
}

// The fake prints `stdout_text` and exits with `exit_code`, recording what it was given.
void answer_with(const FakeCliOnPath& fake, const std::string& stdout_text, int exit_code = 0,
                 const std::string& stderr_text = "") {
  // Standard output is written before standard error. Calling this again replaces the scenario, so
  // one fake can serve a whole table of cases.
  fake.set_scenario("claude", {{"record", fake.record_path("claude").string()},
                               {"steps", {{{"out", stdout_text}}, {{"err", stderr_text}}}},
                               {"exit", exit_code}});
}

// Runs the coroutine to its end, so tests read as plain sequential code. The request is taken by
// value: a caller can pass the same one again or inspect it afterwards.
Result<CompletionResponse> complete(ClaudeCodeProvider& p, CompletionRequest req) {
  return qv::test::run_coro(p.complete(std::move(req)));
}

// Drops argv[0], the program itself. Call it after a run that recorded: with no record the JSON is
// null, and converting its "argv" to a vector throws.
std::vector<std::string> recorded_args(const FakeCliOnPath& fake) {
  auto argv = fake.record("claude")["argv"].get<std::vector<std::string>>();
  return {argv.begin() + 1, argv.end()};
}

TEST(ClaudeCode, TheWholeCommandLineOfARunWithToolsAndModel) {
  FakeCliOnPath fake({"claude"});
  answer_with(fake, R"({"result":"fine","usage":{"input_tokens":3}})");
  // Set before the provider exists and kept until the test ends. The first four variables must not
  // reach the program; the last two, its configuration folder and its own key, must.
  qv::test::ScopedEnv env{{"QUORVESSAN_WORLD_TOKEN", "gw-secret"}, {"DATABASE_URL", "postgres://u:pw@h/db"},
                          {"OPENAI_API_KEY", "sk-openai"},         {"GEMINI_API_KEY", "g-key"},
                          {"CLAUDE_CONFIG_DIR", "/tmp/cc"},        {"ANTHROPIC_API_KEY", "sk-ant"}};
  auto provider = ClaudeCodeProvider::create(std::nullopt);
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->program(), fake.program("claude"));

  CompletionRequest req;
  req.model = "opus";
  // The user text starts with "-rf" on purpose: as an argument it could be read as options.
  req.messages = {msg(ChatRole::System, "Be brief."), msg(ChatRole::System, "Use tools."),
                  msg(ChatRole::User, "-rf what is 2+2?"), msg(ChatRole::Assistant, "4"),
                  msg(ChatRole::Tool, "ok")};
  req.tools = std::vector<ToolDefinition>{{"search", "Find things", OJson::parse(R"({"type":"object"})")}};
  auto r = complete(*provider, req);
  ASSERT_TRUE(r) << r.error().joined();

  // Taken from the same function the provider uses, so the comparison below pins where the
  // protocol goes, directly after the joined system texts. What it says about a tool is checked
  // separately.
  const std::string protocol = ClaudeCodeProvider::render_tool_protocol(*req.tools);
  const std::vector<std::string> expected = {"-p",
                                             "--output-format",
                                             "json",
                                             "--max-turns",
                                             "1",
                                             "--tools",
                                             "",
                                             "--safe-mode",
                                             "--no-session-persistence",
                                             "--model",
                                             "opus",
                                             "--append-system-prompt",
                                             "Be brief.\n\nUse tools." + protocol};
  // Comparing the whole vector means that an added, missing or reordered option fails here, not
  // just a wrong value.
  EXPECT_EQ(recorded_args(fake), expected);
  EXPECT_TRUE(
      protocol.ends_with("Available tools:\n- `search` \xE2\x80\x94 Find things\n  parameters (JSON Schema): "
                         "{\"type\":\"object\"}\n"));

  // The conversation goes to standard input: never an option, never over an argument's size limit.
  const OJson run = fake.record("claude");
  // Each message gets a role label, with a blank line between messages. The two system messages
  // are absent because they travel in the option above.
  EXPECT_EQ(run["stdin"], "User: -rf what is 2+2?\n\nAssistant: 4\n\nTool result: ok");
  for (const char* hidden : {"QUORVESSAN_WORLD_TOKEN", "DATABASE_URL", "OPENAI_API_KEY", "GEMINI_API_KEY"}) {
    EXPECT_FALSE(run["env"].contains(hidden)) << hidden;
  }
  EXPECT_EQ(run["env"]["CLAUDE_CONFIG_DIR"], "/tmp/cc");
  EXPECT_EQ(run["env"]["ANTHROPIC_API_KEY"], "sk-ant");
}

// The request's model comes first, then the provider's default, then no --model at all. Empty or
// blank names and "default" in any case count as no choice, as does "claude-code" in a request. A
// real name is passed untouched: " sonnet " keeps its spaces.
TEST(ClaudeCode, WhichModelIsPassedTable) {
  struct Case {
    std::optional<std::string> default_model;
    std::string request_model;
    std::optional<std::string> passed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "claude-code", std::nullopt},
      {std::nullopt, "Default", std::nullopt},
      {std::nullopt, " sonnet ", " sonnet "},
      {"haiku", "", "haiku"},
      {"haiku", "opus", "opus"},
      {"   ", "  ", std::nullopt},
      {"DEFAULT", "", std::nullopt},
  };
  FakeCliOnPath fake({"claude"});
  answer_with(fake, R"({"result":"x"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_model.value_or("<none>") + " / " + c.request_model);
    ClaudeCodeProvider provider(fake.program("claude"), c.default_model);
    ASSERT_TRUE(complete(provider, ask("hi", c.request_model)));
    const auto args = recorded_args(fake);
    auto at = std::find(args.begin(), args.end(), "--model");
    // When no model is expected the option itself must be missing; passing it with an empty value
    // would not do.
    if (c.passed) {
      ASSERT_NE(at, args.end());
      EXPECT_EQ(*(at + 1), *c.passed);
    } else {
      EXPECT_EQ(at, args.end());
    }
    EXPECT_EQ(fake.record("claude")["stdin"], "User: hi");
  }
}

// Blank space around the JSON is tolerated, but the spaces inside the result belong to the answer
// and stay. A null token count reads as 0, and unknown keys such as session_id are ignored.
TEST(ClaudeCode, AnAnswerWithUsageAndTheReportedModel) {
  FakeCliOnPath fake({"claude"});
  answer_with(fake,
              "\n  {\"type\":\"result\",\"result\":\" Hello \",\"usage\":{\"input_tokens\":12,"
              "\"output_tokens\":null},\"session_id\":\"s\"}\n");
  ClaudeCodeProvider plain(fake.program("claude"), std::nullopt);
  auto r = complete(plain, ask("hi", "opus"));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, " Hello ");
  EXPECT_TRUE(r->tool_calls.empty());
  // The response names the provider's default model, or "claude-code" without one. The "opus" of
  // the request was used for the run but is not reported back.
  EXPECT_EQ(r->model, "claude-code");
  EXPECT_EQ(r->input_tokens, 12u);
  EXPECT_EQ(r->output_tokens, 0u);

  ClaudeCodeProvider with_default(fake.program("claude"), "sonnet");
  r = complete(with_default, ask("hi", "opus"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "sonnet");
}

// One bad byte must not cost the whole answer: it turns into U+FFFD, and the text on both sides of
// it survives.
TEST(ClaudeCode, InvalidUtf8FromTheProgramIsReplaced) {
  FakeCliOnPath fake({"claude"});
  // Given in hex because a JSON string, as used for the scenario, cannot carry invalid UTF-8.
  fake.set_scenario("claude",
                    {{"steps", {{{"out_hex", "7b 22 72 65 73 75 6c 74 22 3a 22 61 ff 62 22 7d"}}}}});
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  auto r = complete(provider, ask("hi"));
  ASSERT_TRUE(r) << r.error().joined();
  // The literal is split because a hex escape takes in every hex digit that follows: "\xBDb" would
  // be read as one oversized escape, not as BD and the letter b.
  EXPECT_EQ(r->content,
            "a\xEF\xBF\xBD"
            "b");
}

// On a failing exit the detail is the trimmed standard error, else the start of standard output,
// else a fixed text. A result with is_error on standard output goes before all of that, whatever
// the exit status; its detail is the result text, then the subtype, then "unknown".
TEST(ClaudeCode, FailuresTable) {
  struct Case {
    std::string name;
    std::string out;
    int exit_code;
    std::string err;
    std::string message;
  };
  // The newline in front shows the order of steps: trimming comes before the cut. Cutting first
  // would leave 599 letters x instead of the 600 expected.
  const std::string long_out = "\n" + std::string(700, 'x') + "\n";
  const std::vector<Case> cases = {
      {"stderr is the detail", "ignored", 1, "\n  bad flag \n",
       "claude-code CLI failed (exit status: 1): bad flag"},
      {"first 600 characters of stdout", long_out, 1, "",
       "claude-code CLI failed (exit status: 1): " + std::string(600, 'x')},
      {"nothing said", "", 2, " \n", "claude-code CLI failed (exit status: 2): no stderr or stdout"},
      {"is_error gives the result text", R"({"is_error":true,"subtype":"error_max_turns","result":"text"})",
       0, "", "claude-code returned an error: text"},
      {"is_error without text names the subtype", R"({"is_error":true,"subtype":"error_max_turns"})", 0, "",
       "claude-code returned an error: error_max_turns"},
      // The program's own failure: exit 1, the result on standard output, its text well past the first
      // 600 characters, nothing on standard error.
      {"an API error on exit 1",
       R"({"type":"result","subtype":"success","is_error":true,"duration_ms":12,"padding":")" +
           std::string(700, '.') +
           R"(","result":"API Error: 400 {\"type\":\"error\"}"})"
           "\n",
       1, "", R"(claude-code returned an error: API Error: 400 {"type":"error"})"},
      {"is_error without subtype", R"({"is_error":true})", 0, "", "claude-code returned an error: unknown"},
      {"blank result", R"({"result":"  \n","is_error":false})", 0, "", "claude-code returned empty content"},
      {"missing result", R"({"result":null})", 0, "", "claude-code returned empty content"},
  };
  FakeCliOnPath fake({"claude"});
  // One provider serves every case, so a failed run must leave nothing behind that changes the
  // next.
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(fake, c.out, c.exit_code, c.err);
    auto r = complete(provider, ask("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // These exit with 0 and still fail: a log line before the JSON, a repeated key, and an array
  // that holds no result object. Just the prefix is compared, because the rest is the parser's own
  // wording.
  for (const char* out : {"log line\n{\"result\":\"x\"}", "{\"result\":\"a\",\"result\":\"b\"}", "[1]"}) {
    SCOPED_TRACE(out);
    answer_with(fake, out);
    auto r = complete(provider, ask("hi"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("claude-code: could not parse CLI JSON: "))
        << r.error().message();
  }
}

// A user whose claude settings say "verbose": true gets every message as one JSON array.
TEST(ClaudeCode, TheResultInTheArrayOfAVerboseUser) {
  FakeCliOnPath fake({"claude"});
  qv::test::TempDir home;
  std::filesystem::create_directories(home / ".claude");
  home.write(".claude/settings.json", R"({"verbose": true})");
  // HOME must point at the prepared folder before the run, so that this setting applies and not
  // that of whoever runs the tests.
  qv::test::ScopedEnv env{"HOME", home.path().string()};
  const OJson result = {{"type", "result"},    {"subtype", "success"},
                        {"is_error", false},   {"result", "Four."},
                        {"session_id", "s-1"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}};
  // The scenario hands over the result object alone. Raw output steps would fix the printed form
  // here, and the array is the point of this test.
  fake.set_scenario("claude", {{"record", fake.record_path("claude").string()}, {"claude_result", result}});
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  auto r = complete(provider, ask("what is 2+2?"));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "Four.");
  EXPECT_EQ(r->output_tokens, 2u);

  // An error in that form is still the result's text.
  OJson failed = result;
  failed["is_error"] = true;
  failed["result"] = "API Error: 401 invalid x-api-key";
  // No record path this time, since nothing about this run is read back.
  fake.set_scenario("claude", {{"claude_result", failed}});
  r = complete(provider, ask("again"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude-code returned an error: API Error: 401 invalid x-api-key");
}

// One argument holds at most 128 KiB: a long conversation and long system contents still go.
TEST(ClaudeCode, ConversationsAndSystemContentsLargerThanAnArgument) {
  FakeCliOnPath fake({"claude"});
  answer_with(fake, R"({"result":"fine"})");
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  // 200 KiB for standard input and 150 KiB of system text: both are above the 131072 bytes that
  // one argument can hold.
  CompletionRequest req = ask(std::string(200 * 1024, 'u'));
  req.messages.insert(req.messages.begin(), msg(ChatRole::System, std::string(150 * 1024, 's')));
  auto r = complete(provider, req);
  ASSERT_TRUE(r) << r.error().joined();
  const OJson run = fake.record("claude");
  // 204800 letters plus the 6 characters of "User: " make 204806, so nothing was cut off.
  EXPECT_EQ(run["stdin"].get<std::string>().size(), 200u * 1024 + 6);
  const auto args = recorded_args(fake);
  // System text too long for an argument goes through a file, and the option then carries its
  // path. Shorter text uses --append-system-prompt, as in the first test.
  auto at = std::find(args.begin(), args.end(), "--append-system-prompt-file");
  ASSERT_NE(at, args.end());
  ASSERT_NE(at + 1, args.end());
  // The path comes from the recorded arguments. By the time complete() returns, the file must be
  // gone.
  EXPECT_FALSE(std::filesystem::exists(*(at + 1))) << "the file is removed after the run";
  // Strictly less, since the terminating zero byte counts towards the limit too.
  for (const auto& a : args) EXPECT_LT(a.size(), 128u * 1024);
}

TEST(ClaudeCode, RefusalsBeforeAnythingRuns) {
  FakeCliOnPath fake({"claude"});
  // A working answer with a record path is set up although no run is expected: if the program did
  // start, it would leave a record and the check at the end would notice.
  answer_with(fake, R"({"result":"x"})");
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);

  auto streaming = ask("hi");
  // complete() refuses the flag outright and does not quietly return a whole answer.
  streaming.stream = true;
  auto r = complete(provider, streaming);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude-code provider does not support streaming completions");

  // System texts go into an option, so a request made of nothing else leaves no conversation for
  // standard input.
  CompletionRequest only_system;
  only_system.messages = {msg(ChatRole::System, "rules")};
  r = complete(provider, only_system);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "claude-code provider: empty prompt");

  // The streaming call fails with its own, more general text, unlike the flag on complete() above.
  auto stream = qv::test::run_coro(provider.stream_complete(ask("hi")));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "streaming not implemented for this provider");
  EXPECT_TRUE(fake.record("claude").is_null());  // never started
  EXPECT_EQ(provider.provider_name(), "claude-code");
}

TEST(ClaudeCode, AProgramThatDisappearedFailsWithTheSystemText) {
  FakeCliOnPath fake({"claude"});
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  // Removed after construction: the provider keeps the path it was given, so the failure comes
  // when the run starts. The last entry of the chain is the system's text for ENOENT.
  std::filesystem::remove(fake.program("claude"));
  auto r = complete(provider, ask("hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), "No such file or directory");
}

TEST(ClaudeCode, ATimeOutKillsTheWholeGroup) {
  FakeCliOnPath fake({"claude"});
  const auto pid_file = fake.dir() / "grandchild.pid";
  // The fake starts a process of its own and then hangs. Killing just the direct child would leave
  // that grandchild running, and this is what the test looks for.
  fake.set_scenario("claude", {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  // The time-out counts only if it lands once the grandchild exists.
  qv::test::with_growing_limit(1000ms, [&](std::chrono::milliseconds limit) {
    ClaudeCodeProvider provider(fake.program("claude"), std::nullopt, limit);
    auto r = complete(provider, ask("hi"));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns bool.
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "claude-code provider timed out after " + std::to_string(limit.count() / 1000) + "s");
    }
    // Tells the helper whether this try counts. If the limit struck before the grandchild had
    // written its pid, a kill would prove nothing about the group.
    return std::filesystem::exists(pid_file);
  });
  const pid_t grandchild = qv::test::read_pid(pid_file);
  // Zero or a negative number would name a process group to kill(), not a single process, so the
  // check below needs a real pid.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
}

// 19 bytes times 12000 is 228000, well above the 64 KiB a Linux pipe holds by default. Unless
// standard error is drained during the run, the program blocks on writing and never prints its
// result. Output there with exit 0 is no failure.
TEST(ClaudeCode, MuchStandardErrorDoesNotStallTheRun) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario(
      "claude",
      {{"steps",
        {{{"err_repeat", "warning: something\n"}, {"count", 12000}}, {{"out", R"({"result":"done"})"}}}}});
  // The time limit turns a stall into a failed test instead of a hanging one.
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt, 60000ms);
  auto r = complete(provider, ask("hi"));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "done");
}

TEST(ClaudeCode, ADroppedCallKillsTheProgram) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude",
                    {{"record", fake.record_path("claude").string()}, {"steps", {{{"hang", true}}}}});
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  // Dropped once the program has started (it wrote its record), however long a loaded machine took.
  const bool dropped =
      qv::test::run_coro([](ClaudeCodeProvider& p, std::filesystem::path started) -> asio::awaitable<bool> {
        // The || operator finishes with the first side that completes and cancels the other. Index
        // 1 means that the record appeared first, so complete() was cancelled while the program
        // was running. Index 0 would mean that complete() returned although the program hangs.
        auto winner = co_await (p.complete(ask("hi")) || qv::test::until_written(std::move(started)));
        co_return winner.index() == 1;
      }(provider, fake.record_path("claude")));
  EXPECT_TRUE(dropped);
  // The record was written by the program itself, so this is the pid of the very process that must
  // be gone.
  const long pid = fake.record("claude")["pid"].get<long>();
  EXPECT_TRUE(qv::test::dies_soon(static_cast<pid_t>(pid)));
}

TEST(ClaudeCode, ToolCallsThroughTheTextProtocol) {
  FakeCliOnPath fake({"claude"});
  ClaudeCodeProvider provider(fake.program("claude"), std::nullopt);
  auto req = ask("find it");
  req.tools = std::vector<ToolDefinition>{{"search", "Find", OJson::object()}};
  // dump() escapes the quotes and newlines of the inner text. The result is thus a JSON string
  // that holds a fenced JSON object, which has to be parsed a second time.
  answer_with(
      fake, OJson{{"result", "```json\n{\"tool\": \"search\", \"arguments\": {\"q\": \"x\"}}\n```"}}.dump());
  auto r = complete(provider, req);
  ASSERT_TRUE(r) << r.error().joined();
  // An answer is either a tool call or text: once it is read as a call, the content is left unset.
  EXPECT_FALSE(r->content);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_TRUE(r->tool_calls[0].id.starts_with("cc-text-"));
  // The id is built from the measured run time: a run of 42 ms gives "cc-text-42".
  EXPECT_EQ(r->tool_calls[0].id, "cc-text-" + std::to_string(r->latency_ms));
  EXPECT_EQ(r->tool_calls[0].name, "search");
  EXPECT_EQ(r->tool_calls[0].arguments, OJson::parse(R"({"q":"x"})"));

  // With an empty tool list the same answer is plain text, and no protocol is sent.
  req.tools = std::vector<ToolDefinition>{};
  r = complete(provider, req);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->content);
  EXPECT_TRUE(r->tool_calls.empty());
  const auto args = recorded_args(fake);
  EXPECT_EQ(std::find(args.begin(), args.end(), "--append-system-prompt"), args.end());
}

// After trimming and removing one fence, the whole answer must be a single JSON object with a
// non-blank string "tool"; prose before or after it makes it plain text. The fence tag is
// case-sensitive, so "JSON" is not accepted, and the closing fence needs no line of its own.
// Repeated keys are refused.
TEST(ClaudeCode, ParseToolCallTable) {
  struct Case {
    std::string answer;
    // Unset means that the answer is no tool call; the arguments of such a row are not compared.
    std::optional<std::string> tool;
    OJson arguments;
  };
  const auto args = OJson::parse(R"({"q":"x"})");
  const std::vector<Case> cases = {
      {R"({"tool":"search","arguments":{"q":"x"}})", "search", args},
      {"  \n{\"tool\":\"search\",\"arguments\":{\"q\":\"x\"}}\n ", "search", args},
      {"```json\n{\"tool\":\"search\",\"arguments\":{\"q\":\"x\"}}\n```", "search", args},
      {"```\n{\"tool\":\"search\",\"arguments\":{\"q\":\"x\"}}```", "search", args},
      {"```JSON\n{\"tool\":\"search\",\"arguments\":{\"q\":\"x\"}}\n```", std::nullopt, {}},
      {R"({"tool":"search"})", "search", OJson::object()},
      {R"({"tool":"search","arguments":null})", "search", OJson::object()},
      {R"({"tool":"search","arguments":[1]})", "search", OJson::parse("[1]")},
      {R"({"tool":" Search ","other":1})", " Search ", OJson::object()},
      {R"({"tool":"search"} and more)", std::nullopt, {}},
      {R"({"tool":"   "})", std::nullopt, {}},
      {R"({"tool":7})", std::nullopt, {}},
      {R"({"arguments":{}})", std::nullopt, {}},
      {R"({"tool":"a","tool":"b"})", std::nullopt, {}},
      {"I will call {\"tool\":\"search\"}", std::nullopt, {}},
      {"```json\n```", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto call = ClaudeCodeProvider::parse_tool_call(c.answer);
    ASSERT_EQ(call.has_value(), c.tool.has_value());
    if (call && c.tool) {
      EXPECT_EQ(call->tool, *c.tool);
      EXPECT_EQ(call->arguments, c.arguments);
    }
  }
}

// The size pins the wording: whoever edits the introduction has to change 451 as well. The two
// leading newlines let the text be appended directly to the system messages. An empty list still
// renders the headings, so leaving the protocol out is up to the caller.
TEST(ClaudeCode, TheToolProtocolIntroduction) {
  const std::string intro = ClaudeCodeProvider::render_tool_protocol({});
  EXPECT_EQ(intro.size(), 451u);
  EXPECT_TRUE(intro.starts_with("\n\n## Workspace tools\nYou can call the tools listed below."));
  EXPECT_TRUE(intro.ends_with("\n\nAvailable tools:\n"));
}

// The order is the PATH folders from left to right, then the listed folders, then .local/bin under
// home. Programs are added from the weakest place to the strongest, so each new file has to take
// over from the one found before.
TEST(LocateCliProgram, SearchOrderTable) {
  qv::test::TempDir root;
  auto dir = [&](const std::string& name) {
    std::filesystem::create_directories(root / name);
    return (root / name).string();
  };
  // These files get no execute permission and are still found: being a file is what decides, not
  // its mode.
  auto put = [&](const std::string& folder) { root.write(folder + "/claude", "not even executable"); };
  const auto path_a = dir("a"), path_b = dir("b"), brew = dir("brew"), local = dir("usr-local");
  std::filesystem::create_directories(root / "home/.local/bin");
  put("home/.local/bin");
  put("brew");
  // The listed folder "usr-local" comes first but is empty, so the search moves on to "brew". That
  // one wins over the copy under home, which is already there.
  CliSearch search{path_a + ":" + path_b, {local, brew}, (root / "home").string()};
  EXPECT_EQ(locate_cli_program("claude", search), std::filesystem::path(brew) / "claude");

  put("b");
  EXPECT_EQ(locate_cli_program("claude", search), std::filesystem::path(path_b) / "claude");
  put("a");
  EXPECT_EQ(locate_cli_program("claude", search), std::filesystem::path(path_a) / "claude");

  // An unset PATH and an unset home are skipped, not treated as errors.
  CliSearch nowhere{std::nullopt, {local}, std::nullopt};
  EXPECT_EQ(locate_cli_program("claude", nowhere), std::nullopt);
  std::filesystem::create_directories(root / "usr-local/claude");  // a folder is no program
  EXPECT_EQ(locate_cli_program("claude", nowhere), std::nullopt);
  // With nothing else to search, the folder under home is the last resort and is found.
  CliSearch home_only{std::nullopt, {}, (root / "home").string()};
  EXPECT_EQ(locate_cli_program("claude", home_only), root / "home/.local/bin/claude");
}

TEST(ClaudeCode, NoProviderWithoutTheProgram) {
  qv::test::TempDir empty;
  // Both are redirected to an empty folder, since either could lead to a real program. The fixed
  // system folders checked next cannot be redirected, hence the skip on machines that have it
  // there.
  qv::test::ScopedEnv env{{"PATH", empty.path().string()}, {"HOME", empty.path().string()}};
  if (std::filesystem::exists("/usr/local/bin/claude") ||
      std::filesystem::exists("/opt/homebrew/bin/claude")) {
    GTEST_SKIP() << "a claude program is installed on this machine";
  }
  // A missing program gives a null pointer, not an error or an exception, so callers must test the
  // result before using it.
  EXPECT_EQ(ClaudeCodeProvider::create("x"), nullptr);
}

}  // namespace claude_code_test
}  // namespace qv::llm
