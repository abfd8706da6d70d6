// The start-up check of the configured coding-agent brain, through the real binary with fake
// `claude` and `codex` programs first on PATH: what is logged, what the operator reads on standard
// error, and that serving starts whatever the outcome.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/startup/brain_check.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"
#include "tools/claude_permissions.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeCliOnPath;
using qv::test::TempDir;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using Json = nlohmann::ordered_json;

constexpr const char* kBanner = "  ⚠  Quorvessan has no working brain yet.";
constexpr const char* kNotUsable =
    "the configured LLM is not usable — chat will not answer until it is fixed; check-ins try a local "
    "Ollama, then a "
    "canned summary";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A program that knows its version and answers everything else as `rest` says.
Json answers_version_then(Json rest) {
  rest["cases"] = Json::array({{{"when_arg", "--version"}, {"steps", {{{"out", "1.0.0\n"}}}}, {"exit", 0}}});
  return rest;
}

struct Outcome {
  std::string out;  // the log
  std::string err;
};

// Starts a gateway configured with `config_text`, checks that it serves once the brain check is
// over, stops it and hands back what it wrote.
Outcome run_gateway_with(const std::string& config_text, GatewayOptions options = {}) {
  TempDir dir;
  options.args.insert(options.args.end(), {"--config", dir.write("quorvessan_world.toml", config_text)});
  auto gw = GatewayProcess::start(options);
  EXPECT_EQ(GatewayClient{gw.port()}.get("/health").status, 200) << gw.output();
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  return {gw.stdout_text(), gw.stderr_text()};
}

TEST(BrainCheck, ProgramsOfProviders) {
  struct Case {
    const char* provider;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"claude-code", "claude"},     {"Claude-Code ", "claude"},
      {"\tCODEX\n", "codex"},        {"codex", "codex"},
      {"anthropic", std::nullopt},   {"claude", std::nullopt},
      {"claude code", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(brain_program_for(c.provider), c.program) << c.provider;
}

TEST(BrainCheck, HelpTextShowsFourLinesOfTheDetailAndTheFix) {
  EXPECT_EQ(
      brain_help_text("claude-code", "claude", "\n one\r\ntwo\n\nfour\nfive\nsix\n"),
      "\n"
      "  ⚠  Quorvessan has no working brain yet.\n"
      "     Provider `claude-code` needs the `claude` CLI, and it answered:\n"
      "       one\n"
      "       two\n"
      "       \n"
      "       four\n"
      "\n"
      "     Fix: install it from https://docs.anthropic.com/en/docs/claude-code, then run `claude login`.\n"
      "     Or run `quorvessan-world --onboard` to pick a different provider\n"
      "     (an API key, or a local model via Ollama).\n"
      "\n");
  EXPECT_EQ(brain_help_text("codex", "codex", "`codex` exited with 1."),
            "\n"
            "  ⚠  Quorvessan has no working brain yet.\n"
            "     Provider `codex` needs the `codex` CLI, and it answered:\n"
            "       `codex` exited with 1.\n"
            "\n"
            "     Fix: install the `codex` CLI and sign in.\n"
            "     Or run `quorvessan-world --onboard` to pick a different provider\n"
            "     (an API key, or a local model via Ollama).\n"
            "\n");
}

TEST(BrainCheck, AnsweringProgramIsReadyAndPrintsNothing) {
  // Capitals and blanks around the name are the same provider.
  for (const std::string provider : {"claude-code", " Claude-Code "}) {
    FakeCliOnPath fake({"claude"});
    fake.set_scenario("claude",
                      {{"record", fake.record_path("claude").string()}, {"steps", {{{"out", "OK\n"}}}}});
    const auto seen = run_gateway_with("[llm]\nprovider = \"" + provider + "\"\n");
    EXPECT_TRUE(contains(seen.out, "LLM ready provider=claude-code cli=claude")) << provider << "\n"
                                                                                 << seen.out;
    EXPECT_FALSE(contains(seen.out, kNotUsable)) << seen.out;
    EXPECT_FALSE(contains(seen.err, kBanner)) << seen.err;
    const Json run = fake.record("claude");
    EXPECT_EQ(run["argv"], Json::array({fake.program("claude").string(), "-p", "--max-turns", "1",
                                        "--no-session-persistence", "Reply with only: OK"}))
        << run.dump();
  }
}

// claude refuses to skip its permission checks for root: a gateway running as root without a
// permission mode for root says so at start, whatever its chat provider, once claude is installed.
TEST(BrainCheck, RootWithoutAClaudePermissionModeIsWarnedOf) {
  constexpr const char* kWarning = "unattended claude runs will fail";
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", {{"steps", {{{"out", "OK\n"}}}}});
  const auto unset = run_gateway_with("[llm]\nprovider = \"anthropic\"\n");
  const bool root = tools::coding_agent::running_as_root();
  EXPECT_EQ(contains(unset.out, kWarning), root) << unset.out;
  if (root) {
    EXPECT_TRUE(contains(unset.out, "claude_root_permission_mode")) << unset.out;
  }

  const auto set = run_gateway_with(
      "[llm]\nprovider = \"anthropic\"\n\n[agents.defaults]\nclaude_root_permission_mode = \"acceptEdits\"\n"
      "claude_root_allowed_tools = [\"Read\", \"Edit\"]\n");
  EXPECT_FALSE(contains(set.out, kWarning)) << set.out;

  config::AppConfig config;
  EXPECT_TRUE(warn_if_unattended_claude_blocked(config, true));
  EXPECT_FALSE(warn_if_unattended_claude_blocked(config, false));
  config.claude_root_permissions.permission_mode = "acceptEdits";
  EXPECT_FALSE(warn_if_unattended_claude_blocked(config, true));
}

TEST(BrainCheck, AProviderWithoutAProgramIsNotRunButWhatChatWillDoIsSaid) {
  FakeCliOnPath fake({"claude", "codex"});
  for (const char* name : {"claude", "codex"}) {
    fake.set_scenario(name, {{"record", fake.record_path(name).string()}});
  }
  // What chat will do is still said, for every kind of provider: where it goes and with which key,
  // or that it has no key and how to give one.
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::pair<std::string, std::string>> env;
    std::string logged;
    bool help;
  };
  const std::vector<Case> cases = {
      {"the default provider without its key",
       "[llm]\nprovider = \"anthropic\"\n",
       {},
       "WARN quorvessan_world: the configured LLM has no key — chat will not answer until it has one "
       "provider=anthropic key=ANTHROPIC_API_KEY entry=llm.api_key.ANTHROPIC_API_KEY",
       true},
      {"a key in the environment",
       "[llm]\nprovider = \"anthropic\"\n",
       {{"ANTHROPIC_API_KEY", "sk-ant-x"}},
       "INFO quorvessan_world: LLM: chat answers through provider=anthropic at https://api.anthropic.com/v1 "
       "with the "
       "key ANTHROPIC_API_KEY",
       false},
      {"a local model server",
       "[llm]\nprovider = \"ollama\"\nbase_url = \"http://127.0.0.1:11434\"\napi_key_env = "
       "\"OLLAMA_API_KEY\"\n",
       {},
       "INFO quorvessan_world: LLM: chat answers through provider=ollama at http://127.0.0.1:11434 without a "
       "key",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    options.env = c.env;
    const auto seen = run_gateway_with(c.config, options);
    EXPECT_FALSE(contains(seen.out, "LLM ready")) << seen.out;
    EXPECT_FALSE(contains(seen.out, kNotUsable)) << seen.out;
    EXPECT_TRUE(contains(seen.out, c.logged)) << seen.out;
    EXPECT_EQ(contains(seen.err, "     Provider `anthropic` needs its key ANTHROPIC_API_KEY"), c.help)
        << seen.err;
    EXPECT_FALSE(contains(seen.out, "sk-ant-x")) << "the key itself is never logged";
  }
  EXPECT_TRUE(fake.record("claude").is_null());
  EXPECT_TRUE(fake.record("codex").is_null());
}

TEST(BrainCheck, MissingProgramIsReportedAndServingStarts) {
  FakeCliOnPath nothing({}, /*alone_on_path=*/true);
  const auto seen = run_gateway_with("[llm.default]\nprovider = \"codex\"\n");
  EXPECT_TRUE(contains(seen.out, std::string(kNotUsable) +
                                     " provider=codex cli=codex detail=\"`codex` was not found "
                                     "on PATH or in the usual install locations.\""))
      << seen.out;
  EXPECT_TRUE(
      contains(seen.err, "\n" + std::string(kBanner) +
                             "\n     Provider `codex` needs the `codex` CLI, and it answered:\n"
                             "       `codex` was not found on PATH or in the usual install locations.\n\n"
                             "     Fix: install the `codex` CLI and sign in.\n"))
      << seen.err;
}

TEST(BrainCheck, SilentFailureNamesTheExitStatus) {
  FakeCliOnPath fake({"codex"});
  fake.set_scenario("codex",
                    answers_version_then({{"record", fake.record_path("codex").string()}, {"exit", 1}}));
  const auto seen = run_gateway_with("[llm]\nprovider = \"codex\"\n");
  EXPECT_TRUE(contains(seen.out, "detail=\"`codex` exited with 1.\"")) << seen.out;
  EXPECT_TRUE(contains(seen.err, "       `codex` exited with 1.\n\n")) << seen.err;
  EXPECT_EQ(fake.record("codex")["argv"],
            Json::array({fake.program("codex").string(), "exec", "--json", "--ephemeral", "--sandbox",
                         "read-only", "--skip-git-repo-check", "Reply with only: OK"}));
}

TEST(BrainCheck, LongAnswerShowsFourLinesAndLogsTheWhole) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "problem line " + std::to_string(i) + "\n";
  FakeCliOnPath fake({"claude"});
  // Standard error wins over standard output when it says something.
  fake.set_scenario("claude", answers_version_then(
                                  {{"steps", {{{"out", "ignored\n"}}, {{"err", "\n" + ten}}}}, {"exit", 2}}));
  const auto seen = run_gateway_with("[llm]\nprovider = \"claude-code\"\n");
  std::string logged;
  for (int i = 1; i <= 10; ++i) logged += "problem line " + std::to_string(i) + (i < 10 ? "\\n" : "");
  EXPECT_TRUE(contains(seen.out, "cli=claude detail=\"" + logged + "\"")) << seen.out;
  EXPECT_TRUE(contains(seen.err,
                       "answered:\n       problem line 1\n       problem line 2\n       problem line 3\n"
                       "       problem line 4\n\n     Fix: install it from "
                       "https://docs.anthropic.com/en/docs/claude-code, then run `claude login`.\n"))
      << seen.err;
  EXPECT_FALSE(contains(seen.err, "problem line 5")) << seen.err;
  EXPECT_FALSE(contains(seen.err, "ignored")) << seen.err;
}

TEST(BrainCheck, BlankStandardErrorFallsBackToOutput) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario(
      "claude",
      answers_version_then({{"steps", {{{"err", " \n\t"}}, {{"out", "Please log in.\n"}}}}, {"exit", 1}}));
  const auto seen = run_gateway_with("[llm]\nprovider = \"claude-code\"\n");
  EXPECT_TRUE(contains(seen.out, "detail=\"Please log in.\"")) << seen.out;
  EXPECT_TRUE(contains(seen.err, "       Please log in.\n\n")) << seen.err;
}

TEST(BrainCheck, HangingProgramIsCutAtTheLimitAndServingStarts) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", answers_version_then({{"steps", {{{"hang", true}}}}}));
  const auto seen =
      run_gateway_with("[llm]\nprovider = \"claude-code\"\n", {.env = {{kBrainCheckLimitTestVariable, "1"}}});
  EXPECT_TRUE(contains(seen.out, "detail=\"`claude` did not answer within 1s.\"")) << seen.out;
  EXPECT_TRUE(contains(seen.err, "       `claude` did not answer within 1s.\n")) << seen.err;
}

TEST(BrainCheck, ASignalDuringTheCheckEndsItAndTheGatewayStopsCleanly) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", answers_version_then({{"record", fake.record_path("claude").string()},
                                                    {"steps", {{{"hang", true}}}}}));
  TempDir dir;
  auto gw = GatewayProcess::start(
      {.args = {"--config", dir.write("quorvessan_world.toml", "[llm]\nprovider = \"claude-code\"\n")}});
  // The test prompt is running once its run has recorded itself (the version query answers first).
  const Json run = fake.wait_for_run("claude", "-p");
  ASSERT_FALSE(run.is_null()) << gw.output();
  // Well inside the 90 seconds the check would otherwise wait, however slow the machine.
  EXPECT_EQ(gw.stop(SIGTERM, std::chrono::seconds(60)), 0) << gw.output();
  EXPECT_TRUE(contains(gw.stdout_text(), "Graceful shutdown: control state flushed")) << gw.output();
  // The program's process group went with the check.
  const pid_t pid = run["pid"].get<pid_t>();
  EXPECT_NE(::kill(pid, 0), 0) << "the test prompt's program " << pid << " is still running";
}

// A version query that never answers: the version's own case of the fake hangs, recording itself.
Json version_query_hangs(const FakeCliOnPath& fake) {
  return {{"steps", {{{"out", "1.0.0\n"}}}},
          {"cases", Json::array({{{"when_arg", "--version"},
                                  {"record", fake.record_path("claude").string()},
                                  {"steps", {{{"hang", true}}}}}})}};
}

TEST(BrainCheck, ASignalDuringTheVersionQueryEndsItAtOnce) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", version_query_hangs(fake));
  TempDir dir;
  auto gw = GatewayProcess::start(
      {.args = {"--config", dir.write("quorvessan_world.toml", "[llm]\nprovider = \"claude-code\"\n")}});
  const Json run = fake.wait_for_run("claude", "--version");
  ASSERT_FALSE(run.is_null()) << gw.output();
  const auto busy = qv::test::not_quick();
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(gw.stop(SIGTERM), 0) << gw.output();
  const auto stopping = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(contains(gw.stdout_text(), "Graceful shutdown: control state flushed")) << gw.output();
  const pid_t pid = run["pid"].get<pid_t>();
  EXPECT_TRUE(qv::test::dies_soon(pid)) << "the version query " << pid << " is still running";
  // At once, not at the end of the 5 seconds the query would otherwise be given: only the time the
  // stop took tells the two apart, and only a quick machine stops well inside them.
  if (busy) GTEST_SKIP() << "whether the stop came at once is told by its time alone: " << *busy;
  EXPECT_LT(stopping, std::chrono::seconds(3)) << "the stop waited for the version query's own limit";
}

// The gateway killed outright while its version query hangs: the query ends with it (its keeper ends
// what it kept when the gateway dies), and the next start on the same HOME checks the program again.
// A keeper that could not act is swept by the next start (run_containment_e2e_test).
TEST(BrainCheck, AVersionQueryOfAKilledGatewayEndsWithIt) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", version_query_hangs(fake));
  TempDir dir;
  TempDir home;
  const std::string config = dir.write("quorvessan_world.toml", "[llm]\nprovider = \"claude-code\"\n");
  pid_t pid = -1;
  {
    auto gw = GatewayProcess::start({.args = {"--config", config}, .home = home.path()});
    const Json run = fake.wait_for_run("claude", "--version");
    ASSERT_FALSE(run.is_null()) << gw.output();
    pid = run["pid"].get<pid_t>();
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  struct EndAtExit {
    pid_t pid;
    ~EndAtExit() { ::kill(pid, SIGKILL); }  // should it have outlived its gateway
  } leftover{pid};
  EXPECT_TRUE(qv::test::dies_soon(pid)) << "the query outlived its gateway";
  fake.set_scenario("claude", answers_version_then({{"steps", {{{"out", "OK\n"}}}}}));
  auto gw = GatewayProcess::start({.args = {"--config", config}, .home = home.path()});
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(BrainCheck, ProgramThatCannotBeStartedIsReported) {
  FakeCliOnPath fake({"claude"});
  fake.set_scenario("claude", {{"steps", {{{"out", "OK\n"}}}}});
  // Found (the search does not look at permissions) but not executable, even for root.
  ASSERT_EQ(::chmod(fake.program("claude").c_str(), 0644), 0);
  const auto seen = run_gateway_with("[llm]\nprovider = \"claude-code\"\n");
  EXPECT_TRUE(contains(seen.out, "detail=\"Failed to run `claude`: ")) << seen.out;
  EXPECT_TRUE(contains(seen.err, "       Failed to run `claude`: ")) << seen.err;
}

}  // namespace
}  // namespace qv::gateway
