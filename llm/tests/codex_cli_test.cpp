// The codex adapter against the fake `codex` program on a temporary PATH.

#include "llm/codex_cli.hpp"

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/fake_cli.hpp"
#include "testing/growing_limit.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::llm {
namespace codex_cli_test {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using qv::test::FakeCliOnPath;

// Only role and content vary between the tests, so the two trailing members are initialised empty.
ChatMessage msg(ChatRole role, std::string content) {
  return ChatMessage{role, std::move(content), {}, {}};
}

// Builds a request with a single user turn. The default empty model counts as no choice, so such a
// request runs codex without a --model argument.
CompletionRequest ask(std::string text, std::string model = "") {
  CompletionRequest req;
  req.model = std::move(model);
  req.messages = {msg(ChatRole::User, std::move(text))};
  return req;
}

// Gives one line of the JSONL stream that codex prints. Because dump() escapes quotes and line
// feeds inside the text, the event stays on one line whatever the text holds, and the closing line
// feed lets results be joined: agent_message("a") + agent_message("b") is two events.
std::string agent_message(const std::string& text) {
  return OJson{{"type", "item.completed"},
               {"item", {{"id", "i1"}, {"type", "agent_message"}, {"text", text}}}}
             .dump() +
         "\n";
}

// Sets what the next runs of the fake print and how they exit. The "record" path is what makes
// fake.record("codex") return the argv, stdin and environment of a run; a scenario set without it
// has nothing to read back. Standard output is written before standard error.
void answer_with(const FakeCliOnPath& fake, const std::string& stdout_text, int exit_code = 0,
                 const std::string& stderr_text = "") {
  fake.set_scenario("codex", {{"record", fake.record_path("codex").string()},
                              {"steps", {{{"out", stdout_text}}, {{"err", stderr_text}}}},
                              {"exit", exit_code}});
}

// Blocks until the coroutine has finished, so a test can read the fake's record as soon as this
// returns.
Result<CompletionResponse> complete(CodexProvider& p, CompletionRequest req) {
  return qv::test::run_coro(p.complete(std::move(req)));
}

// Pins the exact argument list, the exact prompt text and the environment handed to the child, so
// a change to one of them has to be made here as well.
TEST(Codex, TheWholeCommandLineAndPrompt) {
  FakeCliOnPath fake({"codex"});
  answer_with(fake, agent_message("fine"));
  // The nullopt entries are variables that must be absent here: a CODEX_API_KEY from the
  // surrounding shell would win over OPENAI_API_KEY, and an OPENAI_BASE_URL would add a "-c" pair
  // to the expected arguments.
  qv::test::ScopedEnv env{{"QUORVESSAN_WORLD_TOKEN", "gw-secret"}, {"DATABASE_URL", "postgres://u:pw@h/db"},
                          {"ANTHROPIC_API_KEY", "sk-ant"},         {"CODEX_HOME", "/tmp/codex"},
                          {"OPENAI_API_KEY", "sk-openai"},         {"CODEX_API_KEY", std::nullopt},
                          {"OPENAI_BASE_URL", std::nullopt}};
  // No path is given, so create() has to find the program itself. The fake must already be on PATH
  // by now, and the first expected argument checks that it was the one found.
  auto provider = CodexProvider::create(std::nullopt);
  ASSERT_TRUE(provider);

  CompletionRequest req;
  req.model = "gpt-5";
  // The user text starts with a dash on purpose: as an argument "-v hi" could be read as an
  // option, while on standard input it is plain text.
  req.messages = {msg(ChatRole::System, "Be brief."), msg(ChatRole::User, "-v hi"),
                  msg(ChatRole::Assistant, "hello"), msg(ChatRole::Tool, "{\"ok\":true}")};
  req.tools = std::vector<ToolDefinition>{{"search", "Find things", OJson::object()},
                                          {"open", "Open a page", OJson::object()}};
  auto r = complete(*provider, req);
  ASSERT_TRUE(r) << r.error().joined();

  const std::string instruction =
      "\nWhen a listed workspace tool is needed, return ONLY JSON in the form "
      "{\"tool\":\"name\",\"arguments\":{...}}. Never execute tools yourself.\nTOOLS:\n";
  // The literal is split over several source lines, so a lost space or line feed is caught here by
  // its length instead of inside a long prompt comparison.
  ASSERT_EQ(instruction.size(), 142u);
  // Each message becomes an empty line, its role in brackets, the content and a line feed, so the
  // system turn is "\n[SYSTEM]\nBe brief.\n". The tools follow as one "- name: description" line
  // each; their parameter schemas are not part of the prompt.
  const std::string prompt =
      "\n[SYSTEM]\nBe brief.\n\n[USER]\n-v hi\n\n[ASSISTANT]\nhello\n\n[TOOL]\n{\"ok\":true}\n" +
      instruction + "- search: Find things\n- open: Open a page\n";
  // The first entry is the full path of the program, and the closing "-" makes codex read the
  // prompt from standard input.
  const std::vector<std::string> expected = {fake.program("codex").string(),
                                             "exec",
                                             "--json",
                                             "--ephemeral",
                                             "--sandbox",
                                             "read-only",
                                             "--skip-git-repo-check",
                                             "--model",
                                             "gpt-5",
                                             "-"};
  const OJson run = fake.record("codex");
  EXPECT_EQ(run["argv"].get<std::vector<std::string>>(), expected);
  EXPECT_EQ(run["stdin"], prompt);
  // These three were set in the parent above, so their absence from the record shows that the
  // child gets a filtered environment and not a plain copy.
  for (const char* hidden : {"QUORVESSAN_WORLD_TOKEN", "DATABASE_URL", "ANTHROPIC_API_KEY"}) {
    EXPECT_FALSE(run["env"].contains(hidden)) << hidden;
  }
  EXPECT_EQ(run["env"]["CODEX_HOME"], "/tmp/codex");
  EXPECT_EQ(run["env"]["OPENAI_API_KEY"], "sk-openai");
  // CODEX_API_KEY was unset in the parent, so this value can only have been taken from
  // OPENAI_API_KEY.
  EXPECT_EQ(run["env"]["CODEX_API_KEY"], "sk-openai");
}

// More than one argument may hold (128 KiB): the whole conversation reaches the program, none of it
// on the command line.
TEST(Codex, APromptPastTheArgumentLimitGoesOnStandardInput) {
  FakeCliOnPath fake({"codex"});
  answer_with(fake, agent_message("read it all"));
  CodexProvider provider(fake.program("codex"), std::nullopt);
  // 200 * 1024 + 8 = 204808 bytes, well above the 131072 that one argument may hold. The distinct
  // ending makes a cut-off prompt show up in the comparison.
  const std::string long_text = std::string(200 * 1024, 'p') + " the end";
  auto r = complete(provider, ask(long_text, "gpt-5"));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "read it all");
  const OJson run = fake.record("codex");
  EXPECT_EQ(run["stdin"], "\n[USER]\n" + long_text + "\n");
  const auto argv = run["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(argv.back(), "-");
  // Checks every argument and not just the last, so prompt text placed anywhere on the command
  // line would fail.
  for (const auto& arg : argv) EXPECT_LT(arg.size(), 4096u);
}

// codex reads neither OPENAI_BASE_URL nor, in `exec`, OPENAI_API_KEY: the base URL is set in its
// configuration for the run and the key is given as CODEX_API_KEY.
TEST(Codex, BaseUrlAndKeyReachTheProgramTable) {
  // config_args are the extra arguments expected between "--skip-git-repo-check" and "--model".
  // key_seen is the CODEX_API_KEY the child must see, where nullopt means that the variable must
  // be absent.
  struct Case {
    std::string name;
    std::optional<std::string> base_url;
    std::optional<std::string> openai_key;
    std::optional<std::string> codex_key;
    std::vector<std::string> config_args;
    std::optional<std::string> key_seen;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt},
      {"base URL and OpenAI key",
       "http://127.0.0.1:4000/v1",
       "sk-o",
       std::nullopt,
       {"-c", "openai_base_url=\"http://127.0.0.1:4000/v1\""},
       "sk-o"},
      {"codex's own key wins", std::nullopt, "sk-o", "sk-c", {}, "sk-c"},
      {"a blank base URL sets nothing", " ", std::nullopt, "sk-c", {}, "sk-c"},
      {"quotes and backslashes stay inside the value",
       "http://h/\"x\\y\n",
       std::nullopt,
       std::nullopt,
       {"-c", "openai_base_url=\"http://h/\\\"x\\\\y\\u000A\""},
       std::nullopt},
  };
  FakeCliOnPath fake({"codex"});
  answer_with(fake, agent_message("ok"));
  // Built once, before any case sets its variables, so the cases pass only if the provider reads
  // the environment at each completion and not in its constructor.
  CodexProvider provider(fake.program("codex"), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one pass of the loop, so the variables of one case are undone before the next case
    // sets its own.
    qv::test::ScopedEnv env{
        {"OPENAI_BASE_URL", c.base_url}, {"OPENAI_API_KEY", c.openai_key}, {"CODEX_API_KEY", c.codex_key}};
    auto r = complete(provider, ask("hi", "gpt-5"));
    ASSERT_TRUE(r) << r.error().joined();
    const OJson run = fake.record("codex");
    std::vector<std::string> expected = {
        fake.program("codex").string(), "exec", "--json", "--ephemeral", "--sandbox", "read-only",
        "--skip-git-repo-check"};
    expected.insert(expected.end(), c.config_args.begin(), c.config_args.end());
    expected.insert(expected.end(), {"--model", "gpt-5", "-"});
    EXPECT_EQ(run["argv"].get<std::vector<std::string>>(), expected);
    if (c.key_seen) {
      // The default text turns an absent variable into a readable mismatch instead of a JSON
      // error.
      EXPECT_EQ(run["env"].value("CODEX_API_KEY", "<absent>"), *c.key_seen);
    } else {
      EXPECT_FALSE(run["env"].contains("CODEX_API_KEY"));
    }
    // Deriving CODEX_API_KEY does not use up the OpenAI key: the child still gets it under its own
    // name too, even where codex's own key wins.
    if (c.openai_key) {
      EXPECT_EQ(run["env"].value("OPENAI_API_KEY", "<absent>"), *c.openai_key);
    }
  }
}

TEST(Codex, WhichModelIsPassedTable) {
  // "fixed" is the model given to the constructor, "passed" the value expected after --model, with
  // nullopt for no such argument.
  struct Case {
    std::optional<std::string> fixed;
    std::string request_model;
    std::optional<std::string> passed;
  };
  // Blank names and "codex", "default" or "codex-default" in any letter case leave the choice to
  // the program. Blanks matter only for that test: " gpt-5 " is passed on untrimmed. A fixed model
  // replaces the requested one even when it is such a placeholder, so "codex" with a request for
  // "gpt-5" passes nothing.
  const std::vector<Case> cases = {
      {std::nullopt, "Codex-Default", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, "CODEX", std::nullopt},
      {std::nullopt, "default", std::nullopt},
      {std::nullopt, "gpt-5", "gpt-5"},
      {std::nullopt, " gpt-5 ", " gpt-5 "},
      {"o3", "gpt-5", "o3"},
      {"codex", "gpt-5", std::nullopt},
  };
  FakeCliOnPath fake({"codex"});
  answer_with(fake, agent_message("x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixed.value_or("<none>") + " / " + c.request_model);
    CodexProvider provider(fake.program("codex"), c.fixed);
    auto r = complete(provider, ask("hi", c.request_model));
    ASSERT_TRUE(r) << r.error().joined();
    // The response carries the fixed name, or "codex" without one, and not the requested model: a
    // request for "gpt-5" is still answered as "codex".
    EXPECT_EQ(r->model, c.fixed.value_or("codex"));
    auto argv = fake.record("codex")["argv"].get<std::vector<std::string>>();
    auto at = std::find(argv.begin(), argv.end(), "--model");
    if (c.passed) {
      ASSERT_NE(at, argv.end());
      EXPECT_EQ(*(at + 1), *c.passed);
      // The three last arguments are "--model", its value and "-".
      EXPECT_EQ(at + 3, argv.end());  // just before the prompt
    } else {
      EXPECT_EQ(at, argv.end());
      // Program, exec, --json, --ephemeral, --sandbox, read-only, --skip-git-repo-check and "-"
      // make eight, so nothing took the place of the model pair.
      EXPECT_EQ(argv.size(), 8u);
    }
  }
}

TEST(Codex, EventOutputTable) {
  struct Case {
    std::string name;
    std::string out;
    std::string content;
    uint64_t input;
    uint64_t output;
  };
  // Both the answer and the usage come from the last event of their kind. A later usage replaces
  // the earlier one as a whole: after 5 in and 6 out, an event with only 7 out gives 0 in and 7
  // out, not 5 and 7. Null usage counts as zero, and lines that are not JSON objects of a known
  // type are passed over without failing the run.
  const std::vector<Case> cases = {
      {"usage with only input tokens",
       agent_message("hi") + R"({"type":"turn.completed","usage":{"input_tokens":10}})"
                             "\n",
       "hi", 10, 0},
      {"the later agent message wins", agent_message("first") + agent_message("second"), "second", 0, 0},
      {"other lines and items are skipped",
       "Reading prompt from stdin...\n\n[1,2]\n{\"no_type\":1}\n" +
           OJson{{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "hmm"}}}}.dump() +
           "\n" + agent_message(" kept as is ") +
           R"({"type":"turn.completed","usage":null})"
           "\n",
       " kept as is ", 0, 0},
      {"carriage returns and a last line without feed",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"crlf"}})"
       "\r\n"
       R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":2}})",
       "crlf", 1, 2},
      {"a later usage replaces an earlier one",
       agent_message("x") + R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":6}})"
                            "\n"
                            R"({"type":"turn.completed","usage":{"output_tokens":7}})"
                            "\n",
       "x", 0, 7},
  };
  FakeCliOnPath fake({"codex"});
  CodexProvider provider(fake.program("codex"), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing the scenario between completions works because each completion starts the program
    // anew.
    answer_with(fake, c.out);
    auto r = complete(provider, ask("hi", "gpt-5"));
    ASSERT_TRUE(r) << r.error().joined();
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->input_tokens, c.input);
    EXPECT_EQ(r->output_tokens, c.output);
    EXPECT_EQ(r->model, "codex");
  }
}

TEST(Codex, InvalidUtf8FromTheProgramIsReplaced) {
  FakeCliOnPath fake({"codex"});
  // {"type":"item.completed","item":{"type":"agent_message","text":"a<ff>b"}}
  std::string hex;
  // The line is sent as hex because a byte of ff is not valid UTF-8 and so cannot stand in the
  // fake's JSON scenario as text. The loop spells out the readable start; the bytes added after it
  // are the ff, then b, the closing quote, two braces and a line feed.
  for (unsigned char ch :
       std::string(R"({"type":"item.completed","item":{"type":"agent_message","text":"a)")) {
    hex += fmt::format("{:02x} ", ch);
  }
  hex += "ff 62 22 7d 7d 0a";
  // The stray fe on standard error checks that bad bytes there do not fail a run that has an
  // answer.
  fake.set_scenario("codex", {{"steps", {{{"out_hex", hex}}, {{"err_hex", "fe"}}}}});
  CodexProvider provider(fake.program("codex"), std::nullopt);
  auto r = complete(provider, ask("hi"));
  ASSERT_TRUE(r) << r.error().joined();
  // The ff arrives as U+FFFD, which is EF BF BD in UTF-8. The literal is split because "\xBDb"
  // would be read as one longer hex escape.
  EXPECT_EQ(r->content,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Codex, FailuresTable) {
  struct Case {
    std::string name;
    std::string out;
    int exit_code;
    std::string err;
    std::string message;
  };
  // Stands on standard error in the cases where an event explains the failure, to show that such
  // noise is not reported in place of the real reason.
  const std::string warnings = "WARNING: proceeding, even though we could not update PATH\n";
  const std::string started = R"({"type":"thread.started","thread_id":"t1"})"
                              "\n"
                              R"({"type":"turn.started"})"
                              "\n";
  // The reason is taken from the failed turn first, even when error events came before it, then
  // from an error event, then from standard error, and is trimmed: "\n\nboom\n\n" gives "boom". A
  // nonzero exit discards an answer already printed, and a failed turn is a failure even with exit
  // status 0. A blank answer is treated like none at all.
  const std::vector<Case> cases = {
      {"exit status 2", agent_message("ignored"), 2, "\n\nboom\n\n", "codex CLI failed: boom"},
      {"a failed turn says why on standard output",
       started + R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: bad key"}})"
                 "\n",
       1, warnings, "codex CLI failed: unexpected status 401 Unauthorized: bad key"},
      {"the failed turn wins over retries reported before it",
       started + R"({"type":"error","message":"Reconnecting... 1/5"})"
                 "\n"
                 R"({"type":"error","message":"stream disconnected"})"
                 "\n"
                 R"({"type":"turn.failed","error":{"message":" exceeded retry limit, last status: 500 "}})"
                 "\n",
       1, warnings, "codex CLI failed: exceeded retry limit, last status: 500"},
      {"an error event alone",
       started + R"({"type":"error","message":"model not found"})"
                 "\n",
       1, warnings, "codex CLI failed: model not found"},
      {"a failure without a message falls back to standard error",
       started + R"({"type":"turn.failed","error":{}})"
                 "\n"
                 R"({"type":"error","message":" "})"
                 "\n",
       1, "fatal: config.toml is invalid\n", "codex CLI failed: fatal: config.toml is invalid"},
      {"a failed turn of a run that exited 0",
       started + R"({"type":"turn.failed","error":{"message":"quota"}})"
                 "\n",
       0, warnings, "codex CLI failed: quota"},
      {"no agent message",
       R"({"type":"turn.completed","usage":{"input_tokens":1}})"
       "\n",
       0, "", "codex returned empty content"},
      {"a blank agent message", agent_message(" \n "), 0, "", "codex returned empty content"},
  };
  FakeCliOnPath fake({"codex"});
  CodexProvider provider(fake.program("codex"), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(fake, c.out, c.exit_code, c.err);
    auto r = complete(provider, ask("hi"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }

  // Here the program ends by signal 15 (SIGTERM) and so has no exit status; what it wrote to
  // standard error before that must still become the message.
  fake.set_scenario("codex", {{"steps", {{{"err", "dying"}}}}, {"signal", 15}});
  auto r = complete(provider, ask("hi"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex CLI failed: dying");
}

TEST(Codex, RefusalsBeforeAnythingRuns) {
  FakeCliOnPath fake({"codex"});
  // The fake is ready to answer and to record, so the null record checked at the end means that no
  // refusal came as late as starting the program.
  answer_with(fake, agent_message("x"));
  CodexProvider provider(fake.program("codex"), std::nullopt);
  auto streaming = ask("hi");
  streaming.stream = true;
  auto r = complete(provider, streaming);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex provider uses exec JSONL, not native streaming");

  // A request without messages gives an empty prompt and is refused before codex is started.
  r = complete(provider, CompletionRequest{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "codex provider: empty prompt");

  auto stream = qv::test::run_coro(provider.stream_complete(ask("hi")));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message(), "streaming not implemented for this provider");
  EXPECT_TRUE(fake.record("codex").is_null());
  EXPECT_EQ(provider.provider_name(), "codex");
}

TEST(Codex, ATimeOutKillsTheWholeGroup) {
  FakeCliOnPath fake({"codex"});
  const auto pid_file = fake.dir() / "grandchild.pid";
  // The fake starts a process of its own, whose id goes into the pid file, and then hangs, so only
  // the time-out can end the run.
  fake.set_scenario("codex", {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  // The time-out counts only if it lands once the grandchild exists.
  qv::test::with_growing_limit(500ms, [&](std::chrono::milliseconds limit) {
    CodexProvider provider(fake.program("codex"), std::nullopt, limit);
    auto r = complete(provider, ask("hi"));
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "codex provider timed out");
    }
    // On a slow machine the limit may expire before the grandchild has been started. Such an
    // attempt proves nothing about the kill, so it is reported as not counting.
    return std::filesystem::exists(pid_file);
  });
  const pid_t grandchild = qv::test::read_pid(pid_file);
  // Zero or a negative number does not name a single process, so the id is checked before it is
  // used.
  ASSERT_GT(grandchild, 0);
  // Killing only the direct child would leave this process running.
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
}

TEST(Codex, MuchStandardErrorDoesNotStallTheRun) {
  FakeCliOnPath fake({"codex"});
  // 20000 lines of 11 bytes are 220000 bytes, more than the 64 KiB a Linux pipe holds by default.
  // If standard error were not read while the program runs, the fake would block on it and never
  // reach the step that prints "done".
  fake.set_scenario(
      "codex",
      {{"steps", {{{"err_repeat", "trace line\n"}, {"count", 20000}}, {{"out", agent_message("done")}}}}});
  CodexProvider provider(fake.program("codex"), std::nullopt, 60000ms);
  auto r = complete(provider, ask("hi"));
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ(r->content, "done");
}

TEST(Codex, ToolCallsFromAJsonAnswer) {
  FakeCliOnPath fake({"codex"});
  CodexProvider provider(fake.program("codex"), std::nullopt);
  auto req = ask("find it");
  req.tools = std::vector<ToolDefinition>{{"search", "Find", OJson::object()}};
  // The blanks around the JSON must not keep the answer from being taken as a tool call.
  answer_with(fake, agent_message("  {\"tool\":\"search\",\"arguments\":{\"q\":\"x\"}}\n"));
  auto r = complete(provider, req);
  ASSERT_TRUE(r) << r.error().joined();
  // A tool call takes the place of the text, so content is unset and not an empty string.
  EXPECT_FALSE(r->content);
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_TRUE(r->tool_calls[0].id.starts_with("codex-"));
  // "codex-" is six characters long, so index 6 is the first one of the generated part, which must
  // exist and must not be a leading zero.
  EXPECT_GT(r->tool_calls[0].id.size(), 6u);
  EXPECT_NE(r->tool_calls[0].id[6], '0');
  EXPECT_EQ(r->tool_calls[0].name, "search");
  EXPECT_EQ(r->tool_calls[0].arguments, OJson::parse(R"({"q":"x"})"));

  // Without tools the same answer is plain content, untrimmed.
  r = complete(provider, ask("find it"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "  {\"tool\":\"search\",\"arguments\":{\"q\":\"x\"}}\n");
  EXPECT_TRUE(r->tool_calls.empty());
}

// An answer is a call only if, apart from blanks around it, it is one JSON object whose "tool" is
// a string. Text before the object or a code fence around it makes it plain content.
TEST(Codex, ParseToolCallTable) {
  struct Case {
    std::string answer;
    std::optional<std::string> tool;
    OJson arguments;
  };
  // Absent arguments become an empty object, but an explicit null stays null and an array is
  // handed on as it is. An empty tool name still counts as a call; the number 7 does not.
  const std::vector<Case> cases = {
      {R"({"tool":"search","arguments":{"q":"x"}})", "search", OJson::parse(R"({"q":"x"})")},
      {" \n{\"tool\":\"search\"}\n", "search", OJson::object()},
      {R"({"tool":"search","arguments":null})", "search", nullptr},
      {R"({"tool":"","arguments":[1]})", "", OJson::parse("[1]")},
      {R"({"tool":7})", std::nullopt, {}},
      {R"(["tool"])", std::nullopt, {}},
      {"Sure: {\"tool\":\"search\"}", std::nullopt, {}},
      {"```json\n{\"tool\":\"search\"}\n```", std::nullopt, {}},
      {"not json", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto call = CodexProvider::parse_tool_call(c.answer);
    ASSERT_EQ(call.has_value(), c.tool.has_value());
    if (call && c.tool) {
      EXPECT_EQ(call->first, *c.tool);
      EXPECT_EQ(call->second, c.arguments);
    }
  }
}

TEST(Codex, FoundOnPathBeforeFixedPlaces) {
  FakeCliOnPath first({"codex"});
  FakeCliOnPath second({"codex"});  // now first on PATH
  // Both directories hold a codex, so the result shows that the order of PATH decides.
  EXPECT_EQ(locate_codex(), second.program("codex"));
}

}  // namespace codex_cli_test
}  // namespace qv::llm
