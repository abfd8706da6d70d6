// The coding_agent tool through fake agent programs on a temporary PATH: argument checks, kinds,
// the approval a permission-bypassing run needs, confined directories, command lines, output,
// time-outs, stops and the environment each program gets.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "tools/coding_agent.hpp"

namespace qv::tools {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeCliOnPath;
using qv::test::ScopedEnv;
using qv::test::TempDir;
using OJson = nlohmann::ordered_json;
using coding_agent::ClaudeRootPermissions;
using coding_agent::running_as_root;

// The kinds that get a fake program. codex is among them although the schema checked below does
// not offer it: the tool still runs it when asked.
const std::vector<std::string> kKinds = {"claude", "codex", "opencode", "cursor-agent"};

// Runs one call that must come back with a result. A refusal or a failed program also counts as
// one, with `is_error` set, so callers check that flag themselves. If the call itself fails, the
// test is marked failed and an empty result is returned, which lets a loop of cases go on.
ToolResult ok_call(const CodingAgentTool& tool, Json args) {
  auto r = qv::test::run_coro(tool.execute(std::move(args)));
  EXPECT_TRUE(r) << (r ? "" : r.error().joined());
  return r ? *r : ToolResult{};
}

// Builds the expected text with the same function that formats policy refusals, so the tests fix
// the code and the message but not the layout around them.
std::string denial(std::string_view code, std::string_view message) {
  return policy_denied(code, message).output;
}

// Every kind installed as a fake that records its run and plays `steps`.
struct Agents {
  FakeCliOnPath fake{{"claude", "codex", "opencode", "cursor-agent"}, true};
  TempDir work;
  // Resolved once, because tests compare it as text with the folder a program reports and with the
  // paths in refusals; a temporary folder reached through a link would differ. It is initialised
  // from `work`, so it must stay declared after it.
  fs::path dir = fs::canonical(work.path());
  // Gives each kind the same scenario. With no arguments a fake only records its run and exits
  // with 0.
  explicit Agents(OJson steps = OJson::array(), int exit = 0) {
    for (const auto& kind : kKinds) play(kind, steps, exit);
  }
  // Sets the scenario of one kind, with a record file of its own, so that a run of one program
  // cannot be taken for a run of another.
  void play(const std::string& kind, OJson steps, int exit = 0) const {
    fake.set_scenario(
        kind, {{"record", fake.record_path(kind).string()}, {"steps", std::move(steps)}, {"exit", exit}});
  }
  // The last recorded run of this kind, or null when it was never started; the tests that expect a
  // refusal rely on the null.
  OJson record(const std::string& kind) const { return fake.record(kind); }
  // Bypass is on by default because claude and codex are refused without it. A test of that
  // refusal passes false.
  CodingAgentToolConfig config(bool bypass = true) const {
    // As an operator configures a gateway that runs as root (CI does), where claude refuses to skip
    // its permission checks.
    return CodingAgentToolConfig{.working_dir = dir.string(),
                                 .allow_permission_bypass = bypass,
                                 .claude_root_permissions = {"acceptEdits", {"Read", "Edit"}}};
  }
};

TEST(CodingAgentTool, SchemaAndNames) {
  CodingAgentTool tool;
  EXPECT_EQ(tool.name(), "coding_agent");
  EXPECT_EQ(
      tool.description(),
      "Delegate a coding task to an external coding agent CLI (opencode, claude, cursor-agent) running in a "
      "project directory. Returns the agent's final output.");
  // The comparison is on the dumped text, so the order of the keys counts too. The last piece
  // needs the `js` delimiter because its text holds a closing parenthesis followed by a quote,
  // which would end a plain raw string.
  EXPECT_EQ(
      tool.parameters_schema().dump(),
      R"({"type":"object","properties":{"kind":{"type":"string","enum":["opencode","claude","cursor-agent"],)"
      R"("description":"Which coding agent CLI to invoke"},"prompt":{"type":"string","description":)"
      R"("The instruction to give the coding agent"},"cwd":{"type":"string","description":)"
      R"("Project directory to run in. Defaults to the tool's working_dir."},"timeout_secs":{"type":"integer",)"
      R"js("description":"Timeout in seconds (default 600, max 1800)"}},"required":["kind","prompt"]})js");
}

TEST(CodingAgentTool, MissingArgumentsFailTheCall) {
  CodingAgentTool tool;
  // A missing argument and one of the wrong type get the same message. The order of checks shows
  // as well: an empty object is blamed on `kind`, and "Claude", which is no allowed kind, is still
  // blamed on the absent prompt, so both arguments are read before the kind is judged.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "coding_agent missing required `kind`"},
      {{{"kind", 1}, {"prompt", "x"}}, "coding_agent missing required `kind`"},
      {{{"kind", "Claude"}}, "coding_agent missing required `prompt`"},
      {{{"kind", "claude"}, {"prompt", nullptr}}, "coding_agent missing required `prompt`"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args.dump());
    // Runs the tool directly, since `ok_call` would count the expected failure of the call as a
    // test failure.
    auto r = qv::test::run_coro(tool.execute(args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), message);
  }
}

TEST(CodingAgentTool, RefusesBeforeStartingAnything) {
  Agents agents;
  // The root is `a`, its sibling `ab` begins with the same letters, and the link `a/out` leads to
  // `ab`. A check by text prefix, or one made before links are resolved, would let the sibling
  // through.
  const fs::path root = agents.dir / "a";
  fs::create_directories(root / "x");
  fs::create_directories(agents.dir / "ab");
  fs::create_directory_symlink(agents.dir / "ab", root / "out");
  // Three different arguments share this message because it names the resolved folder, not the
  // text given: `a/out` and `a/x/../../ab` both end up as `ab`.
  const std::string outside_ab = denial(
      "CODING_AGENT_CWD_NOT_ALLOWED", "cwd '" + (agents.dir / "ab").string() + "' is outside allowed roots");
  struct Case {
    const char* name;
    CodingAgentToolConfig config;
    Json args;
    std::string output;
  };
  CodingAgentToolConfig rooted = agents.config();
  // A root that does not exist is passed over, and the one after it still counts.
  rooted.allowed_cwd_roots = {(agents.dir / "missing").string(), root.string()};
  CodingAgentToolConfig unresolvable = agents.config();
  // When no configured root resolves, nothing is allowed. Treating the leftover empty list as "no
  // limits" would open every folder.
  unresolvable.allowed_cwd_roots = {(agents.dir / "missing").string()};
  CodingAgentToolConfig only_opencode = agents.config();
  only_opencode.allowed_kinds = {"opencode"};
  // Cases without `cwd` run in the configured working folder. The blank prompt is the only one
  // answered with plain text; the others carry a policy code.
  const std::vector<Case> cases = {
      {"kind letter case",
       agents.config(),
       {{"kind", "Claude"}, {"prompt", "x"}},
       denial("CODING_AGENT_KIND_NOT_ALLOWED", "kind 'Claude' is not allowed")},
      {"kind not configured",
       only_opencode,
       {{"kind", "codex"}, {"prompt", "x"}},
       denial("CODING_AGENT_KIND_NOT_ALLOWED", "kind 'codex' is not allowed")},
      {"blank prompt", agents.config(), {{"kind", "claude"}, {"prompt", " \n\t "}}, "Empty prompt"},
      {"missing directory",
       agents.config(),
       {{"kind", "claude"}, {"prompt", "x"}, {"cwd", (agents.dir / "nope").string()}},
       denial("CODING_AGENT_CWD_INVALID", "No such file or directory")},
      {"sibling sharing the prefix",
       rooted,
       {{"kind", "claude"}, {"prompt", "x"}, {"cwd", (agents.dir / "ab").string()}},
       outside_ab},
      {"link in the root pointing out",
       rooted,
       {{"kind", "claude"}, {"prompt", "x"}, {"cwd", (root / "out").string()}},
       outside_ab},
      {"dot-dot out of the root",
       rooted,
       {{"kind", "claude"}, {"prompt", "x"}, {"cwd", (root / "x" / ".." / ".." / "ab").string()}},
       outside_ab},
      {"no root resolves",
       unresolvable,
       {{"kind", "claude"}, {"prompt", "x"}, {"cwd", root.string()}},
       denial("CODING_AGENT_CWD_NOT_ALLOWED", "cwd '" + root.string() + "' is outside allowed roots")},
      {"claude bypasses permissions",
       agents.config(false),
       {{"kind", "claude"}, {"prompt", "x"}},
       denial("CODING_AGENT_PERMISSION_BYPASS_NEEDS_HUMAN_APPROVAL",
              "kind 'claude' runs without its own permission checks; a person must approve this run")},
      {"codex bypasses approvals",
       agents.config(false),
       {{"kind", "codex"}, {"prompt", "x"}},
       denial("CODING_AGENT_PERMISSION_BYPASS_NEEDS_HUMAN_APPROVAL",
              "kind 'codex' runs without its own permission checks; a person must approve this run")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The configuration is fixed when the tool is built, so each case builds its own.
    CodingAgentTool tool(c.config);
    const ToolResult r = ok_call(tool, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(r.is_error);
  }
  // This must come before the successful runs below, which leave a record for opencode.
  for (const auto& kind : kKinds) EXPECT_TRUE(agents.record(kind).is_null()) << kind << " was started";

  // Inside the root (the root itself, below it) the run goes ahead.
  CodingAgentTool tool(rooted);
  for (const fs::path& cwd : {root, root / "x"}) {
    EXPECT_FALSE(ok_call(tool, {{"kind", "opencode"}, {"prompt", "x"}, {"cwd", cwd.string()}}).is_error);
    // The paths are already canonical, so the folder the program reports can be compared as text.
    EXPECT_EQ(agents.record("opencode")["cwd"], cwd.string());
  }
}

TEST(CodingAgentTool, RunsEachKindWithItsCommandLine) {
  Agents agents(OJson::array({OJson{{"out", "done"}}}));
  // A prompt that starts like an option ("-v" would print a version and "succeed") is never read as one.
  const std::string prompt = "-v  fix the \"bug\"; rm -rf $HOME  ";
  // The expected switches depend on who runs the tests. For root the configured mode is passed,
  // with the tools joined by a comma into one argument; any other user gets the switch that skips
  // the checks.
  const std::vector<std::string> claude_permission =
      running_as_root()
          ? std::vector<std::string>{"--permission-mode", "acceptEdits", "--allowedTools", "Read,Edit"}
          : std::vector<std::string>{"--dangerously-skip-permissions"};
  std::vector<std::string> claude_args = {"-p"};
  claude_args.insert(claude_args.end(), claude_permission.begin(), claude_permission.end());
  struct Case {
    std::string kind;
    std::vector<std::string> args;
    std::string stdin_text;
  };
  // codex and claude take the prompt on standard input, for codex marked by the final "-". The
  // other two take it as an argument after "--", which ends the options, and their standard input
  // stays empty.
  const std::vector<Case> cases = {
      // The real program refuses "--sandbox" beside "--approve-for-me", which brings workspace-write.
      {"codex", {"exec", "--approve-for-me", "-"}, prompt},
      {"claude", claude_args, prompt},
      {"opencode", {"run", "--", prompt}, ""},
      {"cursor-agent", {"-p", "--", prompt}, ""},
  };
  CodingAgentTool tool(agents.config(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The prompt must arrive byte for byte. Its quotes, semicolon and `$HOME` would change if a
    // shell read the command line, and its two trailing spaces would go if it were trimmed.
    const ToolResult r = ok_call(tool, {{"kind", c.kind}, {"prompt", prompt}});
    EXPECT_EQ(r.output, "done");
    EXPECT_FALSE(r.is_error);
    const OJson record = agents.record(c.kind);
    auto argv = record["argv"].get<std::vector<std::string>>();
    // The first entry is the full path of the program found on PATH. It differs from run to run,
    // so it is checked alone and taken off before the rest is compared.
    EXPECT_EQ(argv.front(), agents.fake.program(c.kind).string());
    argv.erase(argv.begin());
    EXPECT_EQ(argv, c.args);
    EXPECT_EQ(record["stdin"], c.stdin_text);
    EXPECT_EQ(record["cwd"], agents.dir.string());
  }

  // Kinds that keep their own permission checks need no switch.
  CodingAgentTool guarded(agents.config(false));
  // Without the bypass switch only claude and codex are refused; these two still run.
  EXPECT_FALSE(ok_call(guarded, {{"kind", "opencode"}, {"prompt", "x"}}).is_error);
  EXPECT_FALSE(ok_call(guarded, {{"kind", "cursor-agent"}, {"prompt", "x"}}).is_error);
}

// codex's sandbox keeps a repository's .git read-only, so that the run could not commit: the .git of
// the folder the run starts in is opened to it when it is a folder there, and nothing else is.
TEST(CodingAgentTool, CodexMayWriteTheGitFolderOfItsOwnFolderOnly) {
  Agents agents(OJson::array({OJson{{"out", "done"}}}));
  // A real .git folder outside each case's own folder. The worktree's file and the link below both
  // point to it, so a check that followed either would find a folder and wrongly open it.
  const fs::path elsewhere = agents.dir / "elsewhere" / ".git";
  fs::create_directories(elsewhere);
  const auto folder = [&](const std::string& name) {
    fs::create_directories(agents.dir / name);
    return agents.dir / name;
  };
  struct Case {
    const char* name;
    fs::path cwd;
    bool writable;
  };
  const fs::path repository = folder("repository");
  fs::create_directory(repository / ".git");
  const fs::path below = folder("repository/src");
  const fs::path worktree = folder("worktree");
  // In a linked worktree .git is a plain file naming the real folder, so the rule that it must be
  // a folder leaves it closed.
  std::ofstream(worktree / ".git") << "gitdir: " << elsewhere.string() << "/worktrees/w\n";
  const fs::path linked = folder("linked");
  // Looking through the link would report a folder. The expected answer is no, so the entry itself
  // must be examined, not what it leads to.
  fs::create_directory_symlink(elsewhere, linked / ".git");
  const std::vector<Case> cases = {
      {"its own repository's .git folder", repository, true},
      {"no repository", folder("plain"), false},
      {"a folder below the repository's top", below, false},
      {"a linked worktree's .git file", worktree, false},
      {"a .git link to another folder", linked, false},
  };
  CodingAgentTool tool(agents.config(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one tool and one scenario; only the folder changes, so any difference in the
    // arguments comes from what .git is there.
    ASSERT_FALSE(ok_call(tool, {{"kind", "codex"}, {"prompt", "x"}, {"cwd", c.cwd.string()}}).is_error);
    const OJson record = agents.record("codex");
    auto argv = record["argv"].get<std::vector<std::string>>();
    argv.erase(argv.begin());
    // The folder is named relative to the run's own folder, and the option stands before the final
    // "-".
    const std::vector<std::string> expected =
        c.writable ? std::vector<std::string>{"exec", "--approve-for-me", "--add-dir", ".git", "-"}
                   : std::vector<std::string>{"exec", "--approve-for-me", "-"};
    EXPECT_EQ(argv, expected);
    EXPECT_EQ(record["cwd"], c.cwd.string());
  }
}

TEST(CodingAgentTool, ComposesOutputAndFlagsFailures) {
  struct Case {
    const char* name;
    OJson scenario;
    std::string output;
    bool is_error;
  };
  // Output is joined as standard output, then standard error, with a line feed added only when the
  // first part lacks one: "a" with "b\n" and "a\n" with "b" both give "a\nb". Blanks at the end
  // are cut, those at the start stay. The byte ff is no valid UTF-8 and becomes the three-byte
  // replacement character. The expected text is split before the "b" because a hex escape would
  // take that letter as another digit.
  const std::vector<Case> cases = {
      {"joined by one line feed", {{"steps", {{{"out", "a"}}, {{"err", "b\n"}}}}}, "a\nb", false},
      {"no extra line feed", {{"steps", {{{"out", "a\n"}}, {{"err", "b"}}}}}, "a\nb", false},
      {"standard error alone", {{"steps", {{{"err", "only err"}}}}}, "only err", false},
      {"leading blanks stay", {{"steps", {{{"out", "  x \n\n"}}}}}, "  x", false},
      {"invalid bytes replaced",
       {{"steps", {{{"out_hex", "61 ff 62"}}}}},
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"failure status", {{"steps", {{{"out", "half done"}}}}, {"exit", 2}}, "half done", true},
      {"ended by a signal", {{"steps", OJson::array()}, {"signal", 9}}, "", true},
  };
  Agents agents;
  CodingAgentTool tool(agents.config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agents.fake.set_scenario("opencode", c.scenario);
    const ToolResult r = ok_call(tool, {{"kind", "opencode"}, {"prompt", "go"}});
    EXPECT_EQ(r.output, c.output);
    // Text on standard error alone is no failure. A non-zero status or a signal is, and what the
    // program had already written is kept.
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

TEST(CodingAgentTool, TimeOutsAreCappedAndKillTheProgram) {
  Agents agents;
  const fs::path pid_file = agents.work / "grandchild.pid";
  // The program starts a grandchild, notes its pid in the file and then hangs, so it ends only
  // when it is killed.
  agents.fake.set_scenario("opencode", {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  struct Case {
    const char* name;
    uint64_t default_secs;
    uint64_t max_secs;
    Json timeout;  // null: not given
    std::string output;
  };
  // The limit is the number asked for, or the default when that is not a whole number of zero or
  // more, cut to the maximum. Each case comes out as 0, so the runs are quick and the message
  // tells which number won: 5000 with a maximum of 0 gives 0, and "60" with a default of 0 gives
  // 0, where reading the text as a number would report 60s. A zero asked for is taken literally,
  // not as "no limit" or as the default of 600.
  const std::vector<Case> cases = {
      {"zero asked", 600, 1800, 0, "Coding agent timed out after 0s"},
      {"cut to the maximum", 600, 0, 5000, "Coding agent timed out after 0s"},
      {"a string means the default", 0, 1800, "60", "Coding agent timed out after 0s"},
      {"a fraction means the default", 0, 1800, 60.5, "Coding agent timed out after 0s"},
      {"negative means the default", 0, 1800, -1, "Coding agent timed out after 0s"},
      {"absent means the default", 0, 1800, nullptr, "Coding agent timed out after 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodingAgentToolConfig config = agents.config();
    config.default_timeout_secs = c.default_secs;
    config.max_timeout_secs = c.max_secs;
    CodingAgentTool tool(config);
    Json args = {{"kind", "opencode"}, {"prompt", "hang"}};
    // Null stands for an absent argument, so the key is left out rather than sent as null.
    if (!c.timeout.is_null()) args["timeout_secs"] = c.timeout;
    const ToolResult r = ok_call(tool, args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(r.is_error);
  }

  // The whole group goes: a grandchild holding the pipes too.
  CodingAgentTool tool(agents.config());
  // The runs above may have left a pid behind; removing the file makes sure that the one read
  // below comes from this run.
  std::filesystem::remove(pid_file);
  // One second, unlike the zero limits above, gives the program time to start its grandchild
  // before it is killed.
  const ToolResult r = ok_call(tool, {{"kind", "opencode"}, {"prompt", "hang"}, {"timeout_secs", 1}});
  EXPECT_EQ(r.output, "Coding agent timed out after 1s");
  const pid_t grandchild = qv::test::read_pid(pid_file);
  // Without a real pid there is no process to watch, so the test stops here.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
}

// A stop asked while the program runs ends its whole group and answers an error result saying so.
TEST(CodingAgentTool, AStopEndsTheProgramsGroup) {
  Agents agents;
  const fs::path pid_file = agents.work / "grandchild.pid";
  agents.fake.set_scenario("cursor-agent",
                           {{"steps", {{{"grandchild", pid_file.string()}}, {{"hang", true}}}}});
  std::stop_source stop;
  CodingAgentToolConfig config = agents.config();
  // The tool gets only the token; the source stays with the test, which asks for the stop through
  // it.
  config.stop = stop.get_token();
  CodingAgentTool tool(config);
  pid_t grandchild = -1;
  // The call below blocks this thread, so the stop has to come from another one. It reads the pid
  // first, so the request is made only after the grandchild has been started.
  std::thread stopper([&] {
    grandchild = qv::test::read_pid(pid_file);
    stop.request_stop();
  });
  // The time limit only bounds a broken stop.
  const ToolResult r = ok_call(tool, {{"kind", "cursor-agent"}, {"prompt", "hang"}, {"timeout_secs", 60}});
  // The other thread writes `grandchild`. Joining it first makes that value visible here and
  // avoids a data race.
  stopper.join();
  // A time-out would give a different text, so this also shows that the stop ended the run and not
  // the limit of 60 seconds.
  EXPECT_EQ(r.output, "Coding agent was stopped");
  EXPECT_TRUE(r.is_error);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
}

TEST(CodingAgentTool, EachProgramSeesOnlyItsOwnKeys) {
  Agents agents;
  // Sets every name at once in the environment of the process that runs the tool, so whatever a
  // program does not see has been held back from it.
  ScopedEnv env({{"ANTHROPIC_API_KEY", "anthropic-key"},
                 {"CLAUDE_CONFIG_DIR", "/claude"},
                 {"OPENAI_API_KEY", "openai-key"},
                 {"CODEX_HOME", "/codex"},
                 {"QUORVESSAN_WORLD_TOKEN", "gateway-token"},
                 {"SURREAL_PASS", "db-pass"},
                 {"DATABASE_URL", "postgres://u:p@h/db"},
                 {"QUORVESSAN_WORLD_BACKUP_PASSPHRASE", "backup"},
                 {"GEMINI_API_KEY", "gemini-key"}});
  // The names each kind may see. The last two kinds get none of them, and the tokens, passwords
  // and GEMINI_API_KEY belong to no kind at all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> own = {
      {"claude", {"ANTHROPIC_API_KEY", "CLAUDE_CONFIG_DIR"}},
      {"codex", {"OPENAI_API_KEY", "CODEX_HOME"}},
      {"opencode", {}},
      {"cursor-agent", {}},
  };
  const std::vector<std::string> all = {
      "ANTHROPIC_API_KEY",      "CLAUDE_CONFIG_DIR", "OPENAI_API_KEY", "CODEX_HOME",
      "QUORVESSAN_WORLD_TOKEN", "SURREAL_PASS",      "DATABASE_URL",   "QUORVESSAN_WORLD_BACKUP_PASSPHRASE",
      "GEMINI_API_KEY"};
  CodingAgentTool tool(agents.config(true));
  for (const auto& [kind, mine] : own) {
    SCOPED_TRACE(kind);
    ASSERT_FALSE(ok_call(tool, {{"kind", kind}, {"prompt", "x"}}).is_error);
    const OJson seen = agents.record(kind)["env"];
    // PATH must still get through; otherwise an empty environment would pass all the checks for
    // absent names.
    EXPECT_TRUE(seen.contains("PATH"));
    for (const auto& name : all) {
      // Each name is checked both ways. For codex, OPENAI_API_KEY and CODEX_HOME must be there and
      // the other seven must not.
      const bool expected = std::find(mine.begin(), mine.end(), name) != mine.end();
      EXPECT_EQ(seen.contains(name), expected) << name;
    }
  }
}

// codex reads its service's address only from its configuration, and `codex exec` its key only from
// CODEX_API_KEY: an operator's OPENAI_BASE_URL and OPENAI_API_KEY must reach it in those forms.
TEST(CodingAgentTool, CodexGetsTheOperatorsServiceAndKeyInItsOwnForms) {
  Agents agents;
  // CODEX_API_KEY is unset, so the value the program sees under that name can only come from
  // OPENAI_API_KEY.
  ScopedEnv env({{"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"},
                 {"OPENAI_API_KEY", "openai-key"},
                 {"CODEX_API_KEY", std::nullopt}});
  CodingAgentTool tool(agents.config(true));
  ASSERT_FALSE(ok_call(tool, {{"kind", "codex"}, {"prompt", "x"}}).is_error);
  const OJson run = agents.record("codex");
  auto argv = run["argv"].get<std::vector<std::string>>();
  ASSERT_FALSE(argv.empty());
  argv.erase(argv.begin());
  // The address becomes a configuration override placed after `exec`. The quotes around it are
  // part of the argument, since codex reads such a value as TOML, where a string is quoted.
  EXPECT_EQ(argv, (std::vector<std::string>{"exec", "-c", "openai_base_url=\"http://127.0.0.1:9/v1\"",
                                            "--approve-for-me", "-"}));
  // A missing name yields an empty string here, so the check fails with a readable difference
  // instead of throwing.
  EXPECT_EQ(run["env"].value("CODEX_API_KEY", ""), "openai-key");
  EXPECT_EQ(run["stdin"], "x");
}

TEST(CodingAgentTool, AProgramFoundNowhereIsStartedByItsBareName) {
  TempDir empty;
  ScopedEnv env({{"PATH", empty.path().string()}, {"HOME", std::nullopt}});
  CodingAgentToolConfig config{.working_dir = empty.path().string()};
  // The list of allowed kinds may hold a name the tool has no special handling for; that name then
  // serves as the program to start.
  config.allowed_kinds = {"qv-missing-agent"};
  CodingAgentTool tool(config);
  const ToolResult r = ok_call(tool, {{"kind", "qv-missing-agent"}, {"prompt", "x"}});
  // A failed start is an error result carrying the system's reason, not a failed call.
  EXPECT_EQ(r.output, "Failed to spawn 'qv-missing-agent': No such file or directory");
  EXPECT_TRUE(r.is_error);

  // A name that the search does not find is handed back unchanged, and so is a path with a slash
  // that leads nowhere. The failure then shows when the program is started.
  EXPECT_EQ(coding_agent::resolve_program("qv-missing-agent"), "qv-missing-agent");
  EXPECT_EQ(coding_agent::resolve_program("./rel/agent"), "./rel/agent");
  // An unknown kind gets the prompt as its only argument, with the blanks around it kept.
  const auto inv = coding_agent::build_invocation("something-else", " p ", {}, false, false);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->program, "something-else");
  EXPECT_EQ(inv->args, std::vector<std::string>{" p "});
}

// claude refuses to skip its permission checks for root: there the configured mode is used, and
// without one the call fails naming the setting, before anything starts.
TEST(CodingAgentTool, ClaudeAsRootUsesTheConfiguredModeOrRefuses) {
  const ClaudeRootPermissions configured{"acceptEdits", {"Read"}};
  // Whether the run is as root is passed in here, so the root rules are checked whoever runs the
  // tests.
  auto as_root = coding_agent::build_invocation("claude", "go", configured, true, false);
  ASSERT_TRUE(as_root);
  EXPECT_EQ(as_root->args,
            (std::vector<std::string>{"-p", "--permission-mode", "acceptEdits", "--allowedTools", "Read"}));
  EXPECT_EQ(as_root->stdin_text, "go");
  // Empty permissions must give an error. Falling back to the switch that skips the checks would
  // only make claude refuse to run.
  auto unconfigured = coding_agent::build_invocation("claude", "go", {}, true, false);
  ASSERT_FALSE(unconfigured);
  EXPECT_NE(unconfigured.error().joined().find("[agents.defaults] claude_root_permission_mode"),
            std::string::npos);

  // Through the tool, as whoever runs the tests.
  Agents agents(OJson::array({OJson{{"out", "done"}}}));
  CodingAgentToolConfig config = agents.config(true);
  // `Agents::config` fills in a mode for root, so it is cleared again to reach the refusal.
  config.claude_root_permissions = {};
  CodingAgentTool tool(config);
  const ToolResult r = ok_call(tool, {{"kind", "claude"}, {"prompt", "go"}});
  // For root, the error seen above from `build_invocation` reaches the caller as an error result,
  // and the missing record shows that nothing ran. For any other user the setting does not matter
  // and the run succeeds.
  if (running_as_root()) {
    EXPECT_TRUE(r.is_error);
    EXPECT_NE(r.output.find("claude_root_permission_mode"), std::string::npos) << r.output;
    EXPECT_TRUE(agents.record("claude").is_null()) << "claude was started";
  } else {
    EXPECT_FALSE(r.is_error) << r.output;
    EXPECT_EQ(r.output, "done");
  }
}

}  // namespace
}  // namespace qv::tools
