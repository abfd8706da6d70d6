// The coding agent's argument list and the reading of its line-delimited JSON stream.

#include <gtest/gtest.h>

#include "gateway/src/engine/agent_sessions.hpp"

namespace qv::gateway {
namespace {

using Args = std::vector<std::string>;

// The whole list is compared, so order counts: the fixed streaming options, then the permission
// arguments handed in, then the options taken from the request.
TEST(SessionArgsTest, ByRequest) {
  // The prompt is never an argument: it goes to standard input.
  SessionRequest r;
  r.prompt = "do it";
  r.resume_session_id = "s-1";
  EXPECT_EQ(build_session_args(r, {"--dangerously-skip-permissions"}),
            (Args{"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                  "--resume", "s-1"}));

  // Each field here is an edge case. A turn limit of 0 is still passed on as "0", because only an
  // unset limit is left out, and a session id of blanks counts as none, so no --resume appears.
  // The prompt starts with a hyphen and would read as an option if it were in the list.
  SessionRequest full;
  full.prompt = "-rf everything";
  full.max_turns = 0;
  full.resume_session_id = "   ";
  full.mcp_config_path = "/tmp/mcp.json";
  full.keep_session = false;
  EXPECT_EQ(build_session_args(full, {"--permission-mode", "acceptEdits"}),
            (Args{"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits",
                  "--allowedTools", "mcp__browser__browser", "--max-turns", "0", "--mcp-config",
                  "/tmp/mcp.json", "--no-session-persistence"}));
  // With the checks on (root) the browser server's tool joins the configured ones; skipped checks
  // need no list.
  EXPECT_EQ(build_session_args(full, {"--permission-mode", "acceptEdits", "--allowedTools", "Read,Edit"}),
            (Args{"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "acceptEdits",
                  "--allowedTools", "Read,Edit,mcp__browser__browser", "--max-turns", "0", "--mcp-config",
                  "/tmp/mcp.json", "--no-session-persistence"}));
  // The same request with the checks skipped: the browser tool's --allowedTools entry is gone,
  // while the options that come from the request stay as they were.
  EXPECT_EQ(build_session_args(full, {"--dangerously-skip-permissions"}),
            (Args{"-p", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                  "--max-turns", "0", "--mcp-config", "/tmp/mcp.json", "--no-session-persistence"}));

  // A default request adds nothing. In particular it keeps its session, or
  // --no-session-persistence would show up here.
  SessionRequest plain;
  EXPECT_EQ(build_session_args(plain, {}), (Args{"-p", "--output-format", "stream-json", "--verbose"}));
}

// The one decision every unattended claude run goes through: the program refuses to skip its
// permission checks for root, so root uses the configured mode or does not run at all.
TEST(SessionArgsTest, PermissionArgumentsByModeAndUser) {
  using tools::coding_agent::ClaudeRootPermissions;
  const ClaudeRootPermissions none;
  // The blank entry in the tool list must be dropped: the expected value is "Read,Bash(git
  // commit:*)", with no empty item between the commas.
  const ClaudeRootPermissions configured{"acceptEdits", {"Read", " ", "Bash(git commit:*)"}};
  struct Case {
    const char* name;
    PermissionMode mode;
    ClaudeRootPermissions root;
    bool as_root;
    std::optional<Args> args;  // none: refused
  };
  // The root setting matters only when the mode is SkipPermissions and the user is root.
  // AcceptEdits and Default are accepted for root with nothing configured, since neither skips the
  // checks. A blank root mode counts as unconfigured even when tools are listed beside it, and
  // naming bypassPermissions as the root mode is refused like having none.
  const std::vector<Case> cases = {
      {"user skips", PermissionMode::SkipPermissions, none, false, Args{"--dangerously-skip-permissions"}},
      {"user ignores the root setting", PermissionMode::SkipPermissions, configured, false,
       Args{"--dangerously-skip-permissions"}},
      {"root configured", PermissionMode::SkipPermissions, configured, true,
       Args{"--permission-mode", "acceptEdits", "--allowedTools", "Read,Bash(git commit:*)"}},
      {"root mode without tools", PermissionMode::SkipPermissions, ClaudeRootPermissions{"plan", {}}, true,
       Args{"--permission-mode", "plan"}},
      {"root unconfigured", PermissionMode::SkipPermissions, none, true, std::nullopt},
      {"root blank", PermissionMode::SkipPermissions, ClaudeRootPermissions{"  ", {"Read"}}, true,
       std::nullopt},
      {"root asks the bypass", PermissionMode::SkipPermissions,
       ClaudeRootPermissions{"bypassPermissions", {}}, true, std::nullopt},
      {"accept edits", PermissionMode::AcceptEdits, none, true, Args{"--permission-mode", "acceptEdits"}},
      {"default", PermissionMode::Default, none, true, Args{}},
  };
  for (const auto& c : cases) {
    auto args = session_permission_args(c.mode, c.root, c.as_root);
    if (c.args) {
      // ASSERT is needed here, because the next line dereferences the result, which holds an error
      // instead of arguments when the run was refused.
      ASSERT_TRUE(args) << c.name << ": " << args.error().joined();
      EXPECT_EQ(*args, *c.args) << c.name;
    } else {
      ASSERT_FALSE(args) << c.name;
      // The refusal has to name the setting, so that whoever reads the message knows which one to
      // configure.
      EXPECT_NE(args.error().joined().find("[agents.defaults] claude_root_permission_mode"),
                std::string::npos)
          << c.name << ": " << args.error().joined();
    }
  }
}

// Words are matched exactly, case included: "default" is a mode and "Default" is not. An absent
// word and an empty one differ as well: absent gives SkipPermissions, while "" is unknown and
// gives no mode.
TEST(SessionArgsTest, PermissionModeFromRequest) {
  EXPECT_EQ(permission_mode_from_request(std::string("acceptEdits")), PermissionMode::AcceptEdits);
  EXPECT_EQ(permission_mode_from_request(std::string("accept-edits")), PermissionMode::AcceptEdits);
  EXPECT_EQ(permission_mode_from_request(std::string("default")), PermissionMode::Default);
  EXPECT_EQ(permission_mode_from_request(std::string("bypassPermissions")), PermissionMode::SkipPermissions);
  EXPECT_EQ(permission_mode_from_request(std::nullopt), PermissionMode::SkipPermissions);
  // A word outside the list never runs with the checks skipped.
  for (const char* unknown : {"Default", "plan", "readOnly", "", "bypass"}) {
    EXPECT_EQ(permission_mode_from_request(std::string(unknown)), std::nullopt) << unknown;
  }
}

// Feeds the lines in order to one accumulator, so what an earlier line sets is still there when a
// later one arrives.
StreamAccumulator fed(std::initializer_list<std::string_view> lines) {
  StreamAccumulator acc;
  for (auto line : lines) acc.ingest(line);
  return acc;
}

TEST(StreamAccumulatorTest, ResultLines) {
  // The blanks around the object are part of the case: a padded line must still be read as JSON
  // and not kept as plain text.
  auto ok = fed(
      {R"(   {"type":"result","result":"","is_error":false,"num_turns":3,"total_cost_usd":0.5,"session_id":"s"}  )"});
  EXPECT_EQ(ok.result, "");
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.num_turns, 3u);
  EXPECT_EQ(ok.total_cost_usd, 0.5);
  EXPECT_EQ(ok.session_id, "s");

  // An API error comes as subtype "success" with is_error: its text is the error.
  auto api = fed(
      {R"({"type":"result","subtype":"success","is_error":true,"result":"API Error: 400 {\"type\":\"error\"}"})"});
  EXPECT_TRUE(api.is_error);
  EXPECT_EQ(api.error, R"(API Error: 400 {"type":"error"})");

  // The error text has an order of fallbacks: the result text, as in the case above, then the
  // subtype, as in the case below, and this fixed sentence when the line has neither.
  auto failed = fed({R"({"type":"result","is_error":true})"});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.error, "the agent reported an error");
  // Two results in a row: the later success does not clear the error or its text. A turn count
  // must be a whole number of zero or more, so -1 and 2.5 both leave num_turns unset.
  auto subtype = fed({R"({"type":"result","is_error":true,"subtype":"error_max_turns","num_turns":-1})",
                      R"({"type":"result","is_error":false,"num_turns":2.5})"});
  EXPECT_TRUE(subtype.is_error) << "never reset";
  EXPECT_EQ(subtype.error, "error_max_turns");
  EXPECT_EQ(subtype.num_turns, std::nullopt);
}

TEST(StreamAccumulatorTest, TextFromAssistantAndPlainLines) {
  // Text blocks and plain lines are joined by newlines. The tool block, the empty line, the
  // content that is no array, the bare JSON array and the system line add nothing. The last line
  // starts like an object but has words after it, so it is not valid JSON and is kept as plain
  // text.
  auto acc = fed(
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"A"},{"type":"tool_use","name":"x"},{"type":"text","text":"B"}]}})",
       "plain line", "", R"({"type":"assistant","message":{"content":"not an array"}})", "[1,2]",
       R"({"type":"system","session_id":""})", R"({"type":"x"} trailing)"});
  EXPECT_EQ(acc.text, "A\nB\nplain line\n{\"type\":\"x\"} trailing");
  // The joining newline is added only where the text does not already end in one, so "one\n" and
  // "two" give a single line break, not two.
  StreamAccumulator ends;
  ends.push_text("one\n");
  ends.push_text("two");
  EXPECT_EQ(ends.text, "one\ntwo");
}

TEST(StreamAccumulatorTest, TextKeepsTheNewestBytesAtACharacterBoundary) {
  // In plain ASCII every byte starts a character, so the cut can fall exactly at the limit and the
  // kept size equals it.
  StreamAccumulator ascii;
  ascii.push_text(std::string(70000, 'a'));
  EXPECT_EQ(ascii.text.size(), StreamAccumulator::kTextLimit);

  StreamAccumulator wide;
  // 3-byte characters: 65,537 bytes cut at byte 1 of a character drop its remaining two bytes.
  std::string text = "x";
  while (text.size() < StreamAccumulator::kTextLimit + 1) text += "\u20ac";
  wide.push_text(text);
  // The size is strictly below the limit because the part of a character left at the cut is
  // dropped as well. What remains has to begin with a whole character, or the text would not be
  // valid UTF-8.
  EXPECT_LT(wide.text.size(), StreamAccumulator::kTextLimit);
  EXPECT_TRUE(wide.text.starts_with("\u20ac"));
}

TEST(StreamAccumulatorTest, RateLimits) {
  struct Case {
    std::vector<std::string_view> lines;
    bool limited;
    std::optional<int64_t> resets_at;
  };
  // Being limited and knowing the reset time are separate: an "allowed" event still records its
  // time, and a "rejected" one counts without any. The rejection outlasts a later good result.
  // resets_at is read only when resetsAt is absent: "soon" beside 5 gives no time, while 7 alone
  // gives 7. A fraction such as 1.5 is no time, and the number after the bar in an error text is
  // not taken as one.
  const std::vector<Case> cases = {
      {{R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1700000000}})"},
       false,
       1700000000},
      {{R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})",
        R"({"type":"result","result":"all good","is_error":false})"},
       true,
       std::nullopt},
      // What the model wrote is an answer, whatever it says.
      {{R"({"type":"result","subtype":"success","is_error":false,"result":"Usage limit reached, try later"})"},
       false,
       std::nullopt},
      {{R"({"type":"result","result":"I added a rate limit to the API"})"}, false, std::nullopt},
      // The program's own error about a limit is a spent window.
      {{R"({"type":"result","subtype":"success","is_error":true,"result":"Claude AI usage limit reached|1700000000"})"},
       true,
       std::nullopt},
      {{R"({"type":"result","is_error":true,"result":"API Error: 500 overloaded"})"}, false, std::nullopt},
      // A warning that the window runs low lets the session go on.
      {{R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":1700000100}})",
        R"({"type":"result","result":"done","is_error":false})"},
       false,
       1700000100},
      {{R"({"type":"rate_limit_event","rate_limit_info":{"status":"Allowed","resetsAt":"soon","resets_at":5}})"},
       false,
       std::nullopt},
      {{R"({"type":"rate_limit_event","rate_limit_info":{"resets_at":7}})"}, false, 7},
      {{R"({"type":"rate_limit_event","rate_limit_info":{"resetsAt":1.5}})"}, false, std::nullopt},
      {{R"({"type":"assistant","message":{"content":[{"type":"text","text":"rate limit"}]}})"},
       false,
       std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    StreamAccumulator acc;
    for (auto line : cases[i].lines) acc.ingest(line);
    // Asked once all lines are in, since the answer depends on the whole stream. The index printed
    // on failure is the case's position in the table.
    EXPECT_EQ(acc.hit_rate_limit(), cases[i].limited) << i;
    EXPECT_EQ(acc.resets_at, cases[i].resets_at) << i;
  }
}

}  // namespace
}  // namespace qv::gateway
