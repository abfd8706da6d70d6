// The shell tool through real `sh` children: argument reading, the tool's own lists, the policy
// (capabilities, hard-deny and approval patterns in that order, confined working directories),
// `_policy` overrides, output composition, time-outs and the child's environment.

#include "tools/shell_tool.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::tools {
namespace {

namespace fs = std::filesystem;
using qv::test::ScopedEnv;
using qv::test::TempDir;

// Drives the coroutine to its end and hands back the Result as it is. Tests that expect the call
// itself to fail use this one; a refusal arrives differently, as a successful Result whose
// ToolResult has is_error set.
Result<ToolResult> call(const ShellTool& tool, Json args) {
  return qv::test::run_coro(tool.execute(std::move(args)));
}

// Unwraps a call that must succeed as a call, whatever is_error says. On failure it records the
// error text and returns a default ToolResult, so the caller's later expectations still run
// instead of dereferencing an error.
ToolResult ok_call(const ShellTool& tool, Json args) {
  auto r = call(tool, std::move(args));
  EXPECT_TRUE(r) << (r ? "" : r.error().joined());
  return r ? *r : ToolResult{};
}

// Builds the expected text with policy_denied itself, so the tests pin the code and the message of
// a refusal while the layout of the denial text stays in one place.
std::string denial(std::string_view code, std::string_view message) {
  return policy_denied(code, message).output;
}

// root/ (with sub/ and a link "escape" pointing out), outside/ (with a link "in" pointing into
// root/sub), and rootab/ beside root/ whose name merely starts like it.
struct Tree {
  // Member order matters: base is computed from tmp, and root and outside from base, before the
  // constructor body creates the directories.
  TempDir tmp;
  // Made canonical because the tests compare against directories the tool has resolved. A
  // temporary directory reached through a link would otherwise give a different spelling of the
  // same place.
  fs::path base = fs::canonical(tmp.path());
  fs::path root = base / "root";
  fs::path outside = base / "outside";
  Tree() {
    fs::create_directories(root / "sub");
    fs::create_directories(outside);
    fs::create_directories(base / "rootab");
    // Each link needs its parent directory to exist, so both come after the directories. Together
    // they cover both directions: "escape" looks inside but resolves outside, "in" looks outside
    // but resolves to root/sub.
    fs::create_directory_symlink(outside, root / "escape");
    fs::create_directory_symlink(root / "sub", outside / "in");
  }
};

// A strict policy with a single root. Tests copy it and change one field at a time. The blank at
// the end of "chown " belongs to the pattern and decides some of the cases below.
ShellPolicy workspace_policy(const fs::path& root) {
  return ShellPolicy{.allowed_capabilities = {CapabilityId::ShellExecSafe, CapabilityId::ShellExecPrivileged},
                     .approval_required_patterns = {"sudo", "chmod 777", "chown "},
                     .hard_deny_patterns = {"rm -rf /"},
                     .allowed_cwd_roots = {root.string()},
                     .strict = true};
}

TEST(ShellTool, SchemaAndNames) {
  ShellTool tool({});
  EXPECT_EQ(tool.name(), "shell");
  EXPECT_EQ(tool.description(), "Execute shell commands on the host system");
  // Compared as dumped text, so the order of the members counts as well as their content.
  EXPECT_EQ(
      tool.parameters_schema().dump(),
      R"({"type":"object","properties":{"command":{"type":"string","description":"The shell command to execute"},)"
      R"("timeout_secs":{"type":"integer","description":"Timeout in seconds","default":30},)"
      R"("cwd":{"type":"string","description":"Optional working directory override"},)"
      R"("capability":{"type":"string","description":"Requested shell capability","default":"shell.exec.safe"}},)"
      R"("required":["command"]})");
}

// A missing, numeric or null command, or arguments that are no object at all, give an error Result
// rather than a ToolResult with is_error set, hence call() and not ok_call().
TEST(ShellTool, ACommandThatIsNotAStringFailsTheCall) {
  ShellTool tool({});
  for (const Json& args : {Json::object(), Json{{"command", 5}}, Json{{"command", nullptr}}, Json::array()}) {
    SCOPED_TRACE(args.dump());
    auto r = call(tool, args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "shell tool missing required `command` string");
  }
}

// Most cases break two rules at once or sit on the edge of one, so the answer shows which check
// comes first. A blank command with capability "nope" is answered with the capability refusal, and
// a denied command in a missing directory with the deny-list text.
TEST(ShellTool, ChecksBeforeAnythingRuns) {
  struct Case {
    const char* name;
    ShellToolConfig config;
    Json args;
    std::string output;
  };
  // Used as a working directory that cannot be resolved; the refusal then carries the system's own
  // words for the failure.
  const std::string missing = "/nonexistent-qv-dir";
  // Deny patterns match anywhere in the command: "echo rm -rf /tmp" contains "rm -rf /". The blank
  // allow-list entry must not count as a prefix of everything, or "ls" would pass beside "git". An
  // allow list that is present but empty admits nothing, unlike one left unset, with which other
  // tests run commands freely.
  const std::vector<Case> cases = {
      {"blank command", {}, {{"command", "  \t "}}, "Empty command"},
      {"bad capability before blank command",
       {},
       {{"command", "  "}, {"capability", "nope"}},
       denial("SHELL_CAPABILITY_INVALID", "unknown capability: nope")},
      {"empty capability",
       {},
       {{"command", "true"}, {"capability", ""}},
       denial("SHELL_CAPABILITY_INVALID", "unknown capability: ")},
      {"deny list before the directory",
       {.denied_command_patterns = {"", "rm -rf /"}, .working_dir = missing},
       {{"command", "echo rm -rf /tmp"}},
       "Command denied by policy"},
      {"not in the allow list",
       {.allowed_commands = std::vector<std::string>{"git", "  "}},
       {{"command", "ls"}},
       "Command not in allow list"},
      {"empty allow list admits nothing",
       {.allowed_commands = std::vector<std::string>{}},
       {{"command", "true"}},
       "Command not in allow list"},
      {"missing directory",
       {.working_dir = missing},
       {{"command", "true"}},
       denial("SHELL_CWD_INVALID", "No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellTool tool(c.config);
    const ToolResult r = ok_call(tool, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(r.is_error);
  }
}

TEST(ShellTool, AllowListAdmitsPlainPrefixesOfTheTrimmedCommand) {
  // Entry, command and capability all carry stray blanks. They must be trimmed before comparing:
  // "echo hi" starts with "echo" but not with " echo ".
  ShellTool tool({.allowed_commands = std::vector<std::string>{" echo "}});
  const ToolResult r = ok_call(tool, {{"command", "  echo hi  "}, {"capability", " shell.exec.safe "}});
  EXPECT_EQ(r.output, "hi");
  EXPECT_FALSE(r.is_error);
}

TEST(ShellTool, ComposesOutputAndFlagsFailures) {
  struct Case {
    const char* command;
    std::string output;
    bool is_error;
  };
  // Standard output comes first, then standard error, with one newline between them even if the
  // first already ended in one: "a\n" and "b" give "a\nb", not a blank line. White space at the
  // end goes, at the start it stays. The byte 0xFF becomes U+FFFD. Text on standard error alone is
  // no failure; a non-zero exit or a signal is, and output written before the signal is kept. The
  // expected literal is split before "b" because b is a hex digit and would extend the \xBD
  // escape.
  const std::vector<Case> cases = {
      {"echo b >&2", "b", false},
      {"printf a; printf b >&2", "a\nb", false},
      {"echo a; printf b >&2", "a\nb", false},
      {"printf '  x  \\n\\n'", "  x", false},
      {"printf 'a\\377b'",
       "a\xEF\xBF\xBD"
       "b",
       false},
      {"exit 3", "", true},
      {"true", "", false},
      {"echo partial; kill -9 $$", "partial", true},
  };
  ShellTool tool({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // A capability that is not a string does not stop the command, whereas the empty string is
    // refused as unknown in the checks above.
    const ToolResult r = ok_call(tool, {{"command", c.command}, {"capability", 7}});
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.is_error, c.is_error);
    // The tool leaves the id empty.
    EXPECT_EQ(r.tool_call_id, "");
  }
}

TEST(ShellTool, TimeOutKillsTheWholeGroup) {
  TempDir tmp;
  const fs::path pid_file = tmp / "pid";
  ShellTool tool({.working_dir = tmp.path().string()});
  // Zero is taken literally: the command times out at once. It means neither "no limit" nor the
  // default of 30 seconds.
  const ToolResult zero = ok_call(tool, {{"command", "sleep 30"}, {"timeout_secs", 0}});
  EXPECT_EQ(zero.output, "Command timed out after 0s");
  EXPECT_TRUE(zero.is_error);

  // A background child of the shell goes with it.
  const ToolResult r =
      ok_call(tool, {{"command", "sleep 60 & " + qv::test::shell_writes_pid("$!", pid_file) + "; wait"},
                     {"timeout_secs", 1}});
  // The trailing wait keeps the shell alive until the limit, so the time-out, not a normal exit,
  // ends the run. The pid file is written before that wait.
  EXPECT_EQ(r.output, "Command timed out after 1s");
  const pid_t grandchild = qv::test::read_pid(pid_file);
  // Without a usable pid the next check would be about no real process, so the test stops here.
  ASSERT_GT(grandchild, 0);
  // The sleep would last 60 seconds by itself, so an early death shows that the signal reached
  // more than the direct child.
  EXPECT_TRUE(qv::test::dies_soon(grandchild));
}

TEST(ShellTool, ChildrenNeverSeeTheGatewaysSecrets) {
  const std::vector<std::string> secrets = {"QUORVESSAN_WORLD_TOKEN",
                                            "GATEWAY_AUTH_TOKEN",
                                            "SURREAL_PASS",
                                            "DB_PASSWORD",
                                            "DATABASE_URL",
                                            "ANTHROPIC_API_KEY",
                                            "OPENAI_API_KEY",
                                            "GEMINI_API_KEY",
                                            "QUORVESSAN_WORLD_BACKUP_PASSPHRASE",
                                            "QUORVESSAN_WORLD_ALERT_WEBHOOK_SECRET",
                                            "AWS_SECRET_ACCESS_KEY"};
  ScopedEnv env;
  // All values share one marker, so a single search finds a secret even if it were passed on under
  // another name.
  for (const auto& name : secrets) env.set(name, "secret-value-" + name);
  ShellTool tool({});
  const ToolResult r = ok_call(tool, {{"command", "env"}});
  ASSERT_FALSE(r.is_error);
  // Shows that env really printed an environment; without this, empty output would satisfy the
  // searches for secrets too.
  EXPECT_NE(r.output.find("PATH="), std::string::npos);
  EXPECT_EQ(r.output.find("secret-value-"), std::string::npos) << r.output;
  // Looks for the names as well, which would catch a variable passed on with its value blanked.
  for (const auto& name : secrets) EXPECT_EQ(r.output.find(name + "="), std::string::npos) << name;
}

TEST(ShellTool, PolicyOrderPatternsAndRoots) {
  Tree t;
  struct Case {
    const char* name;
    std::string command;
    std::string cwd;
    std::string output;  // empty: the command runs and prints its directory
  };
  // Patterns are compared literally: a doubled blank, other letter case or a tab in place of the
  // blank avoids a match, and "chown" as the last word lacks the blank its pattern ends with.
  // Directories are compared after links and dot-dot are resolved, so root/escape is refused under
  // its real path, outside/in is accepted as root/sub, and rootab is refused although its text
  // starts with that of root.
  const std::vector<Case> cases = {
      {"hard deny before approval", "sudo rm -rf /", t.root.string(),
       denial("SHELL_RISK_HARD_DENY", "command matches a hard-deny shell risk pattern")},
      {"approval", "sudo true", t.root.string(),
       denial("SHELL_NEEDS_HUMAN_APPROVAL", "command matches approval-required shell risk pattern")},
      {"approval with trailing blank", "chown user file", t.root.string(),
       denial("SHELL_NEEDS_HUMAN_APPROVAL", "command matches approval-required shell risk pattern")},
      {"two blanks match nothing", "pwd; echo rm  -rf /", t.root.string(), ""},
      {"letter case matters", "pwd; echo RM -RF /", t.root.string(), ""},
      {"tab after chown", "pwd; echo chown\tx", t.root.string(), ""},
      {"chown at the end", "pwd; echo chown", t.root.string(), ""},
      {"inside the root", "pwd", (t.root / "sub").string(), ""},
      {"a link from outside into the root", "pwd", (t.outside / "in").string(), ""},
      {"outside", "pwd", t.outside.string(),
       denial("SHELL_CWD_NOT_ALLOWED", "cwd '" + t.outside.string() + "' is outside allowed roots")},
      {"dot-dot out of the root", "pwd", (t.root / ".." / "outside").string(),
       denial("SHELL_CWD_NOT_ALLOWED", "cwd '" + t.outside.string() + "' is outside allowed roots")},
      {"a link inside the root pointing out", "pwd", (t.root / "escape").string(),
       denial("SHELL_CWD_NOT_ALLOWED", "cwd '" + t.outside.string() + "' is outside allowed roots")},
      {"a sibling sharing the prefix", "pwd", (t.base / "rootab").string(),
       denial("SHELL_CWD_NOT_ALLOWED",
              "cwd '" + (t.base / "rootab").string() + "' is outside allowed roots")},
  };
  // The tool's own deny list is emptied so that the refusals seen here come from the policy and
  // not from the earlier check.
  ShellTool tool(
      {.denied_command_patterns = {}, .working_dir = t.root.string(), .policy = workspace_policy(t.root)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = ok_call(tool, {{"command", c.command}, {"cwd", c.cwd}});
    if (c.output.empty()) {
      EXPECT_FALSE(r.is_error) << r.output;
      // Takes the first line, since several commands echo something after pwd. The expectation is
      // canonical because a cwd given through a link runs in the directory the link leads to.
      EXPECT_EQ(r.output.substr(0, r.output.find('\n')), fs::canonical(c.cwd).string());
    } else {
      EXPECT_EQ(r.output, c.output);
      EXPECT_TRUE(r.is_error);
    }
  }
}

TEST(ShellTool, RootsAreResolvedInOrderAndNonStrictOnlyValidatesThem) {
  Tree t;
  const std::string missing = (t.base / "missing").string();
  ShellPolicy policy = workspace_policy(t.root);
  policy.allowed_cwd_roots = {t.root.string(), missing};
  // The first root already contains the directory, so the search ends before the missing second
  // root is looked at.
  ShellTool matched_first({.working_dir = t.root.string(), .policy = policy});
  EXPECT_FALSE(ok_call(matched_first, {{"command", "true"}}).is_error);

  // Same two roots, reversed. The missing one is now met first and refuses the call, although the
  // next one would have matched.
  policy.allowed_cwd_roots = {missing, t.root.string()};
  ShellTool bad_root_first({.working_dir = t.root.string(), .policy = policy});
  EXPECT_EQ(ok_call(bad_root_first, {{"command", "true"}}).output,
            denial("SHELL_POLICY_ROOT_INVALID", "configured cwd root is invalid: " + missing));

  policy.allowed_cwd_roots = {t.root.string()};
  policy.strict = false;
  // The directory lies outside the one configured root, which a strict policy refuses with
  // SHELL_CWD_NOT_ALLOWED; with strict off the command runs there.
  ShellTool lenient({.working_dir = t.outside.string(), .policy = policy});
  EXPECT_FALSE(ok_call(lenient, {{"command", "true"}}).is_error);
}

// An in-process run's shell grants fs.read, fs.write and shell.exec.safe only. Commands matching an
// approval pattern must still reach the approval stop there (the run then waits for a person), and
// declaring a harmless capability must not let them run.
TEST(ShellTool, ApprovalPatternsStopForAPersonWhateverCapabilityIsDeclared) {
  Tree t;
  struct Case {
    const char* name;
    std::vector<CapabilityId> allowed;
    bool strict;
    std::string command;
    Json capability;     // null: the argument is left out
    std::string output;  // the refusal, or what the command printed
    bool is_error;
  };
  // Lacks ShellExecPrivileged, which workspace_policy grants, so asking for that capability fails
  // here.
  const std::vector<CapabilityId> run_scope = {CapabilityId::FsRead, CapabilityId::FsWrite,
                                               CapabilityId::ShellExecSafe};
  const std::string approval =
      denial("SHELL_NEEDS_HUMAN_APPROVAL", "command matches approval-required shell risk pattern");
  const std::string hard_deny =
      denial("SHELL_RISK_HARD_DENY", "command matches a hard-deny shell risk pattern");
  // The message names the capability that was judged. With the argument left out that is
  // shell.exec.safe, as the case with the strict empty list shows.
  auto denied = [](std::string_view capability) {
    return denial("SHELL_CAPABILITY_DENIED",
                  fmt::format("capability '{}' is not allowed for this shell context", capability));
  };
  // The capability check comes before the patterns: "sudo true" asking for the privileged
  // capability gets the capability refusal, not the approval stop. An empty capability list means
  // nothing when strict and everything when not, but the approval patterns apply in both modes.
  // The chmod 644 case reads the mode back with stat, which proves that the line ran and was not
  // merely let through.
  const std::vector<Case> cases = {
      {"sudo", run_scope, true, "sudo true", nullptr, approval, true},
      {"sudo declared safe", run_scope, true, "sudo true", "shell.exec.safe", approval, true},
      // The pattern "rm -rf /" with a path after it: harmless should the check ever let it through.
      {"hard deny before approval", run_scope, true, "sudo rm -rf /nonexistent-qv-dir", nullptr, hard_deny,
       true},
      {"chmod 777", run_scope, true, "chmod 777 notes.txt", nullptr, approval, true},
      {"chown with its blank", run_scope, true, "chown nobody notes.txt", nullptr, approval, true},
      {"approval pattern inside a longer line", run_scope, true, "echo a && sudo -n true", nullptr, approval,
       true},
      {"ordinary command", run_scope, true, "echo ok", nullptr, "ok", false},
      {"a chmod no pattern names", run_scope, true, "touch f && chmod 644 f && stat -c %a f", nullptr, "644",
       false},
      {"asking for more than the scope grants", run_scope, true, "true", "shell.exec.privileged",
       denied("shell.exec.privileged"), true},
      {"asking for more even with an approval pattern", run_scope, true, "sudo true", "shell.exec.privileged",
       denied("shell.exec.privileged"), true},
      {"strict empty list admits nothing", {}, true, "sudo true", nullptr, denied("shell.exec.safe"), true},
      {"lenient empty list admits all", {}, false, "echo ok", "shell.exec.privileged", "ok", false},
      {"lenient empty list still stops for approval",
       {},
       false,
       "sudo true",
       "shell.exec.privileged",
       approval,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the capabilities and strictness of one do not carry over to the
    // next.
    ShellPolicy policy = workspace_policy(t.root);
    policy.allowed_capabilities = c.allowed;
    policy.strict = c.strict;
    ShellTool tool({.working_dir = t.root.string(), .policy = policy});
    Json args = {{"command", c.command}};
    // Adds the key just when a case names a capability, so the other cases test a really absent
    // argument and not a null one.
    if (!c.capability.is_null()) args["capability"] = c.capability;
    const ToolResult r = ok_call(tool, args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.is_error, c.is_error);
  }
}

TEST(ShellTool, PolicyOverridesOfOneCall) {
  Tree t;
  const std::string hard_deny =
      denial("SHELL_RISK_HARD_DENY", "command matches a hard-deny shell risk pattern");
  struct Case {
    const char* name;
    Json args;
    std::string output;  // a refusal, or the directory the command ran in
    bool is_error;
  };
  const std::string sub = (t.root / "sub").string();
  // A given list replaces the configured one, while an empty list counts as not given. "pwd # rm
  // -rf /" holds the configured pattern inside a shell comment, so it prints the directory once
  // that pattern is replaced by "curl". One unknown capability discards the whole override: its
  // readable workingDir is dropped too, and the command runs in root instead of sub.
  const std::vector<Case> cases = {
      {"empty list keeps the configured one",
       {{"command", "echo rm -rf /"}, {"_policy", {{"hardDenyPatterns", Json::array()}}}},
       hard_deny,
       true},
      {"non-empty list replaces it",
       {{"command", "pwd # rm -rf /"}, {"_policy", {{"hardDenyPatterns", {"curl"}}}}},
       t.root.string(),
       false},
      {"replacement applies",
       {{"command", "echo curl"}, {"_policy", {{"hardDenyPatterns", {"curl"}}}}},
       hard_deny,
       true},
      {"workingDir when no cwd", {{"command", "pwd"}, {"_policy", {{"workingDir", sub}}}}, sub, false},
      {"cwd wins over workingDir",
       {{"command", "pwd"}, {"cwd", t.root.string()}, {"_policy", {{"workingDir", sub}}}},
       t.root.string(),
       false},
      {"array form", {{"command", "pwd"}, {"_policy", {sub}}}, sub, false},
      {"unknown capability makes it all unreadable",
       {{"command", "pwd"},
        {"_policy", {{"workingDir", sub}, {"allowedCapabilities", {"shell.exec.bogus"}}}}},
       t.root.string(),
       false},
      {"roots replaced",
       {{"command", "pwd"},
        {"cwd", t.outside.string()},
        {"_policy", {{"allowedCwdRoots", {t.outside.string()}}}}},
       t.outside.string(),
       false},
      {"capabilities replaced",
       {{"command", "pwd"}, {"_policy", {{"allowedCapabilities", {"fs.read"}}}}},
       denial("SHELL_CAPABILITY_DENIED",
              "capability 'shell.exec.safe' is not allowed for this shell context"),
       true},
  };
  // One tool serves all the cases, so an override that outlived its call would show in a later
  // one, for example as sub where root is expected.
  ShellTool tool({.working_dir = t.root.string(), .policy = workspace_policy(t.root)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = ok_call(tool, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.is_error, c.is_error);
  }

  // Without a configured policy the overrides' lists play no part.
  ShellTool no_policy({.working_dir = t.outside.string()});
  // The call asks for a capability and uses a directory that the override's own lists exclude, and
  // still runs: those lists replace parts of a configured policy and do not create one.
  const ToolResult free =
      ok_call(no_policy,
              {{"command", "pwd"},
               {"capability", "shell.exec.privileged"},
               {"_policy", {{"allowedCapabilities", {"fs.read"}}, {"allowedCwdRoots", {t.root.string()}}}}});
  EXPECT_EQ(free.output, t.outside.string());
  EXPECT_FALSE(free.is_error);
}

TEST(ShellPolicyOverride, ReadsObjectsAndArraysOrNothing) {
  struct Case {
    Json value;
    bool readable;
  };
  // Unknown keys are ignored and capability names are trimmed. A null workingDir is accepted, a
  // null list is not, in the object form as well as the array form. An array may be shorter than
  // five elements but not longer, and a bare string, number or null is no override.
  const std::vector<Case> cases = {
      {Json::object(), true},
      {{{"workingDir", nullptr}, {"unknown", 1}}, true},
      {{{"allowedCapabilities", {" shell.exec.safe "}}}, true},
      {{{"allowedCapabilities", {"shell.exec.bogus"}}}, false},
      {{{"allowedCapabilities", {1}}}, false},
      {{{"hardDenyPatterns", nullptr}}, false},
      {{{"workingDir", 3}}, false},
      {Json::array(), true},
      {Json::array({nullptr, Json::array(), {"sudo"}, {"x"}, {"/"}}), true},
      {Json::array({nullptr, nullptr}), false},
      {Json::array({nullptr, Json::array(), Json::array(), Json::array(), Json::array(), Json::array()}),
       false},
      {"workingDir", false},
      {nullptr, false},
      {7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(read_shell_policy_override(c.value).has_value(), c.readable);
  }
  // In the array form position decides the meaning: directory, capabilities, approval patterns,
  // then the remaining lists. Those left off at the end stay empty, which for a call means keeping
  // the configured ones.
  const auto arr = read_shell_policy_override(Json::array({"/w", {"fs.read"}, {"sudo"}}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->working_dir, "/w");
  EXPECT_EQ(arr->allowed_capabilities, std::vector<CapabilityId>{CapabilityId::FsRead});
  EXPECT_EQ(arr->approval_required_patterns, std::vector<std::string>{"sudo"});
  EXPECT_TRUE(arr->hard_deny_patterns.empty());
}

TEST(ShellTool, ARelativeCwdIsTakenFromTheProcessDirectory) {
  Tree t;
  const fs::path before = fs::current_path();
  // This changes the directory of the whole test process, so it is put back right after the two
  // calls and before any expectation.
  fs::current_path(t.root);
  ShellTool tool({.working_dir = t.outside.string()});
  // A decoy: with outside/sub present, resolving "sub" against working_dir would also succeed, and
  // the printed path tells the two apart.
  fs::create_directories(t.outside / "sub");
  const ToolResult r = ok_call(tool, {{"command", "pwd"}, {"cwd", "sub"}});
  // From root this goes into sub, up twice to base and down into outside, so the expected
  // directory is base/outside.
  const ToolResult dotted = ok_call(tool, {{"command", "pwd"}, {"cwd", "sub/../../outside"}});
  fs::current_path(before);
  EXPECT_EQ(r.output, (t.root / "sub").string());
  EXPECT_EQ(dotted.output, t.outside.string());
}

}  // namespace
}  // namespace qv::tools
