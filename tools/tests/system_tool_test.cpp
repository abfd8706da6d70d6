// The system tool: action checks and their answers, and the desktop programs behind notifications
// and the clipboard, played by fakes on a temporary PATH.

#include "tools/system_tool.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fake_cli.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::tools {
namespace {

using qv::test::FakeCliOnPath;
using qv::test::ScopedEnv;
using qv::test::TempDir;

// Expects the call itself to succeed and returns its ToolResult, flagged or not. On failure the
// error is recorded and a default result returned, so the test goes on without reading a missing
// value.
ToolResult ok_call(const SystemTool& tool, Json args) {
  auto r = qv::test::run_coro(tool.execute(std::move(args)));
  EXPECT_TRUE(r) << (r ? "" : r.error().joined());
  return r ? *r : ToolResult{};
}

// argv of the fake's last recorded run, without the program itself.
std::vector<std::string> args_of(const FakeCliOnPath& fake, const std::string& name) {
  const auto record = fake.record(name);
  // A fake that did not run yields a marker no real argument list equals, so the comparison fails
  // with a readable reason.
  if (record.is_null()) return {"<not run>"};
  auto argv = record["argv"].get<std::vector<std::string>>();
  // The first element is the program, which the expectations leave out.
  argv.erase(argv.begin());
  return argv;
}

// Sets what the named fake does on its next runs: the steps it plays, its exit status and where it
// records the call. Playing again replaces the earlier scenario, which is how a test turns a
// working program into a failing one.
void play(const FakeCliOnPath& fake, const std::string& name, nlohmann::ordered_json steps, int exit = 0) {
  fake.set_scenario(
      name, {{"record", fake.record_path(name).string()}, {"steps", std::move(steps)}, {"exit", exit}});
}

TEST(SystemTool, SchemaAndNames) {
  SystemTool tool;
  EXPECT_EQ(tool.name(), "system");
  EXPECT_EQ(tool.description(),
            "macOS: calendar list/add, reminders list/add, notification.send, clipboard read/write (gated by "
            "deny list)");
  // The dumped text is compared, so the order of the actions and of the members is fixed too.
  EXPECT_EQ(
      tool.parameters_schema().dump(),
      R"({"type":"object","properties":{"action":{"type":"string","enum":["calendar.list","calendar.add",)"
      R"("reminders.list","reminders.add","notification.send","clipboard.read","clipboard.write"]},)"
      R"("params":{"type":"object"}},"required":["action"]})");
  // A missing or non-string action fails the call with an error Result, while an unknown action
  // name is an ordinary flagged answer, as the next test shows.
  for (const Json& args : {Json::object(), Json{{"action", 1}}, Json{{"action", nullptr}}}) {
    auto r = qv::test::run_coro(tool.execute(args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "system tool missing `action`");
  }
}

// Whatever the words of the answer, the flag follows what happened: every refusal and every
// unavailable service is flagged, although none of these texts says "error".
TEST(SystemTool, RefusalsAndUnavailableServicesAreFlagged) {
  TempDir empty;
  // PATH points to an empty directory, so the "not found" answers do not depend on what the host
  // has installed.
  ScopedEnv path("PATH", empty.path().string());
  struct Case {
    std::vector<std::string> denied;
    Json args;
    std::string output;
  };
  const std::string no_calendar = " unavailable: no calendar or reminders service on this host";
  // The start of a name is enough for a denial: "clip" covers clipboard.read. An empty entry
  // denies nothing, since Calendar.list gets past it and is then unknown because of its capital
  // letter. Parameters are checked before the service: calendar.add without a title asks for the
  // title, and with one it reports that no calendar exists. Params that are an array, and a title
  // or text that is a number, count as missing, and so does an empty text.
  const std::vector<Case> cases = {
      {{"calendar"}, {{"action", "calendar.add"}}, "Action denied by policy: calendar.add"},
      {{"", "clip"}, {{"action", "clipboard.read"}}, "Action denied by policy: clipboard.read"},
      {{""}, {{"action", "Calendar.list"}}, "Unknown action: Calendar.list"},
      {{}, {{"action", "calendar.list"}}, "calendar.list" + no_calendar},
      {{}, {{"action", "reminders.list"}}, "reminders.list" + no_calendar},
      {{}, {{"action", "calendar.add"}, {"params", {{"start", ""}}}}, "calendar.add requires params.title"},
      {{}, {{"action", "calendar.add"}, {"params", {{"title", "Dentist"}}}}, "calendar.add" + no_calendar},
      {{},
       {{"action", "reminders.add"}, {"params", Json::array({"title"})}},
       "reminders.add requires params.title"},
      {{}, {{"action", "reminders.add"}, {"params", {{"title", 5}}}}, "reminders.add requires params.title"},
      {{},
       {{"action", "clipboard.write"}, {"params", {{"text", ""}}}},
       "clipboard.write requires params.text"},
      {{},
       {{"action", "clipboard.write"}, {"params", {{"text", 42}}}},
       "clipboard.write requires params.text"},
      {{},
       {{"action", "clipboard.write"}, {"params", {{"text", "x"}}}},
       "clipboard.write unavailable: no clipboard program (wl-copy, xclip) found"},
      {{},
       {{"action", "clipboard.read"}},
       "clipboard.read unavailable: no clipboard program (wl-paste, xclip) found"},
      {{}, {{"action", "notification.send"}}, "notification.send unavailable: notify-send not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    SystemTool tool({.denied_actions = c.denied});
    const ToolResult r = ok_call(tool, c.args);
    EXPECT_EQ(r.output, c.output);
    EXPECT_TRUE(r.is_error);
  }
}

TEST(SystemTool, NotificationsGoThroughNotifySend) {
  FakeCliOnPath fake({"notify-send"}, true);
  // No steps and exit status 0: the fake prints nothing, so the "OK" below is the tool's own
  // answer.
  play(fake, "notify-send", nlohmann::ordered_json::array());
  SystemTool tool;
  ToolResult r = ok_call(tool, {{"action", "notification.send"}});
  EXPECT_EQ(r.output, "OK");
  EXPECT_FALSE(r.is_error);
  // Without params a default title and an empty body are sent. The "--" ends the options, so what
  // follows is read as plain text.
  EXPECT_EQ(args_of(fake, "notify-send"), (std::vector<std::string>{"--", "Quorvessan", ""}));

  // A title that looks like an option stays the title; quotes and backslashes arrive unchanged.
  r = ok_call(tool, {{"action", "notification.send"},
                     {"params", {{"title", "-u critical"}, {"body", "say \"hi\" \\o/"}}}});
  EXPECT_EQ(args_of(fake, "notify-send"), (std::vector<std::string>{"--", "-u critical", "say \"hi\" \\o/"}));

  // On a failing exit the answer is the program's standard error, without its newline, followed by
  // the status.
  play(fake, "notify-send", {{{"err", "cannot connect to the bus\n"}}}, 1);
  r = ok_call(tool, {{"action", "notification.send"}});
  EXPECT_EQ(r.output, "cannot connect to the bus (exit status: 1)");
  EXPECT_TRUE(r.is_error);
}

TEST(SystemTool, ClipboardReadTakesTheSessionsProgramAndJudgesByExitStatus) {
  FakeCliOnPath fake({"xclip", "wl-paste"}, true);
  // The output contains the word "error" on purpose: with exit status 0 it is still a success. The
  // newlines at its end are expected to be removed.
  play(fake, "xclip", {{{"out", "no error here\n\n"}}});
  play(fake, "wl-paste", {{{"out", "from wayland"}}});
  SystemTool tool;

  {
    // With the variable unset the tool picks xclip, although wl-paste is on PATH as well.
    ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
    const ToolResult r = ok_call(tool, {{"action", "clipboard.read"}});
    EXPECT_EQ(r.output, "no error here");
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(args_of(fake, "xclip"), (std::vector<std::string>{"-selection", "clipboard", "-o"}));
  }
  {
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    const ToolResult r = ok_call(tool, {{"action", "clipboard.read"}});
    EXPECT_EQ(r.output, "from wayland");
    // Asks wl-paste not to add a newline of its own to the clipboard text.
    EXPECT_EQ(args_of(fake, "wl-paste"), (std::vector<std::string>{"--no-newline"}));

    // The other kind stands in when the session's own program is missing.
    std::filesystem::remove(fake.program("wl-paste"));
    // The same tool object now falls back to xclip, so programs are looked up at each call and not
    // once at construction.
    EXPECT_EQ(ok_call(tool, {{"action", "clipboard.read"}}).output, "no error here");
  }

  play(fake, "xclip", {{{"err", "Can't open display"}}}, 1);
  // Unset again, since the earlier scopes have ended; xclip is then the session's own program and
  // its failure is what gets reported.
  ScopedEnv x11("WAYLAND_DISPLAY", nullptr);
  const ToolResult failed = ok_call(tool, {{"action", "clipboard.read"}});
  EXPECT_EQ(failed.output, "Can't open display (exit status: 1)");
  EXPECT_TRUE(failed.is_error);

  // Found but not startable.
  std::filesystem::permissions(fake.program("xclip"), std::filesystem::perms::owner_read);
  const ToolResult unstartable = ok_call(tool, {{"action", "clipboard.read"}});
  EXPECT_TRUE(unstartable.output.starts_with("xclip failed: ")) << unstartable.output;
  EXPECT_NE(unstartable.output.find("Permission denied"), std::string::npos) << unstartable.output;
  EXPECT_TRUE(unstartable.is_error);
}

TEST(SystemTool, ClipboardWriteHandsTheTextOnStandardInput) {
  FakeCliOnPath fake({"wl-copy"}, true);
  play(fake, "wl-copy", nlohmann::ordered_json::array());
  // One variable the clipboard program needs to reach the display, and two secrets that must not
  // be passed on to it.
  ScopedEnv env({{"WAYLAND_DISPLAY", "wayland-0"},
                 {"QUORVESSAN_WORLD_TOKEN", "gateway-secret"},
                 {"OPENAI_API_KEY", "provider-secret"}});
  SystemTool tool;
  // Blanks at both ends, a newline, quotes and a backslash: trimming or any pass through shell
  // quoting would change this text.
  const std::string text = "  two\nlines \"quoted\" \\ ";
  ToolResult r = ok_call(tool, {{"action", "clipboard.write"}, {"params", {{"text", text}}}});
  EXPECT_EQ(r.output, "OK");
  EXPECT_FALSE(r.is_error);
  const auto record = fake.record("wl-copy");
  // The text arrives byte for byte on standard input, which also keeps it out of the argument
  // list.
  EXPECT_EQ(record["stdin"], text);
  // The child's environment is filtered, not emptied: without WAYLAND_DISPLAY wl-copy could not
  // find the session.
  EXPECT_EQ(record["env"].value("WAYLAND_DISPLAY", ""), "wayland-0");
  EXPECT_FALSE(record["env"].contains("QUORVESSAN_WORLD_TOKEN"));
  EXPECT_FALSE(record["env"].contains("OPENAI_API_KEY"));

  // Both streams carry text here; the answer uses standard error and leaves standard output out.
  play(fake, "wl-copy", {{{"out", "ignored"}, {"err", "no seat\n"}}}, 2);
  r = ok_call(tool, {{"action", "clipboard.write"}, {"params", {{"text", "x"}}}});
  EXPECT_EQ(r.output, "no seat (exit status: 2)");
  EXPECT_TRUE(r.is_error);
}

}  // namespace
}  // namespace qv::tools
