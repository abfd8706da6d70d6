/*
 * Exercises the browser tool through its public calls with a browser that cannot start, so
 * refusals, empty state and a failed launch can all be told apart by the code in the JSON answer.
 * The other tests cover what surrounds a launch: action aliases, environment switches,
 * command-line arguments, and the domain lists, configuration and error replies of the MCP server.
 */
#include "tools/browser_tool.hpp"

#include <gtest/gtest.h>

#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "tools/browser/mcp_server.hpp"
#include "tools/browser/session.hpp"

namespace qv::tools {
namespace {

using test::run_coro;
using test::ScopedEnv;

// A refusal by the tool is still a successful Result whose output carries a code, so r fails only
// when execute itself does. That is recorded as a test failure and gives a null Json, on which the
// caller's own checks then fail too.
Json call(const BrowserTool& tool, Json arguments) {
  auto r = run_coro(tool.execute(std::move(arguments)));
  EXPECT_TRUE(r) << r.error().joined();
  return r ? Json::parse(r->output) : Json();
}

TEST(BrowserToolInterface, DescribesItself) {
  BrowserTool tool({});
  EXPECT_EQ(tool.name(), "browser");
  // Pins the length of the text, so any edit to the description that changes its size has to
  // change this number as well.
  EXPECT_EQ(tool.description().size(), 647u);
  const Json schema = tool.parameters_schema();
  // The names are compared in the order the schema lists them, so moving a property fails as
  // surely as renaming one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "url", "selector", "text", "clear", "script",
                                            "max_chars", "full_page", "path", "timeout_secs"}));
  EXPECT_EQ(schema["required"], Json::array({"action"}));
}

// Names are trimmed and matched without case, but only the listed spellings count: "waitfor" is an
// alias, "wait-for" is not.
TEST(BrowserToolInterface, ActionNamesAndAliases) {
  const std::pair<const char*, std::optional<BrowserAction>> cases[] = {
      {" GoTo ", BrowserAction::Navigate},
      {"visit", BrowserAction::Navigate},
      {"fill", BrowserAction::Type},
      {"EVAL", BrowserAction::Evaluate},
      {"extract", BrowserAction::Text},
      {"waitfor", BrowserAction::WaitFor},
      {"capture", BrowserAction::Screenshot},
      {"quit", BrowserAction::Close},
      {"", std::nullopt},
      {"wait-for", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_browser_action(text), want) << text;
}

TEST(BrowserToolInterface, CallsRefusedBeforeAnyBrowserStarts) {
  // No browser can start here: any attempt would fail with BROWSER_LAUNCH_FAILED.
  ScopedEnv env{{"QUORVESSAN_WORLD_BROWSER_EXECUTABLE", "/nonexistent/chromium"},
                {"QUORVESSAN_WORLD_BROWSER_CDP_URL", std::nullopt}};
  BrowserToolOptions options;
  options.denied_domains = {"localhost", "127.0.0.1"};
  BrowserTool tool(options);
  // A missing action and an unknown one are different errors. An array, a number or null counts as
  // no action given, while the blank string below is quoted back with its spaces as an unknown
  // one.
  EXPECT_EQ(call(tool, Json::array())["code"], "BROWSER_MISSING_ARGUMENT");
  EXPECT_EQ(call(tool, Json{{"action", 5}})["message"], "browser tool requires an `action`");
  EXPECT_EQ(call(tool, Json{{"action", nullptr}})["code"], "BROWSER_MISSING_ARGUMENT");
  EXPECT_EQ(call(tool, Json{{"action", "  "}})["message"],
            "unknown action `  `; expected one of navigate, click, type, text, evaluate, wait_for, "
            "screenshot, close");
  // Actions that need a page do not start a browser for it; with none open they answer
  // BROWSER_NO_PAGE and name the step to take first.
  Json r = call(tool, Json{{"action", "click"}, {"selector", "#a"}});
  EXPECT_EQ(
      r.dump(),
      R"({"type":"error","code":"BROWSER_NO_PAGE","message":"no page is open: run the `navigate` action with a `url` first, then retry this action"})");
  // Closing with nothing running is an ordinary answer, not an error.
  EXPECT_EQ(call(tool, Json{{"action", "close"}}).dump(),
            R"({"action":"close","closed":false,"note":"no browser was running"})");
  // A refused navigate carries a "blocked" list even when it is empty, unlike the click answer
  // above.
  r = call(tool, Json{{"action", "navigate"}});
  EXPECT_EQ(r["code"], "BROWSER_MISSING_ARGUMENT");
  EXPECT_EQ(r["blocked"], Json::array());
  r = call(tool, Json{{"action", "navigate"}, {"url", "https://sub.localhost/"}});
  EXPECT_EQ(r["code"], "BROWSER_DOMAIN_DENIED");
  // An override adds to the deny list, never removes from it.
  r = call(tool, Json{{"action", "navigate"},
                      {"url", "https://127.0.0.1/"},
                      {"_policy", Json{{"allowedDomains", Json::array({"127.0.0.1"})},
                                       {"deniedDomains", Json::array()}}}});
  EXPECT_EQ(r["code"], "BROWSER_DOMAIN_DENIED");
  // Private addresses are refused by address whatever the lists say.
  r = call(tool, Json{{"action", "navigate"}, {"url", "http://10.1.2.3/"}});
  EXPECT_EQ(r["code"], "BROWSER_DOMAIN_DENIED");
  // Refused although no allowlist is set, a case in which check_navigation_url alone would accept
  // a file URL.
  r = call(tool, Json{{"action", "navigate"}, {"url", "file:///etc/passwd"}});
  EXPECT_EQ(r["code"], "BROWSER_DOMAIN_DENIED");
  // A data: URL has no host for the lists or the address check to refuse, so this call gets as far
  // as the launch. Its different code shows that the refusals above came before any launch was
  // tried.
  r = call(tool, Json{{"action", "navigate"}, {"url", "data:text/html,x"}});
  EXPECT_EQ(r["code"], "BROWSER_LAUNCH_FAILED") << r;
  // The failed launch left the slot empty.
  EXPECT_EQ(call(tool, Json{{"action", "text"}})["code"], "BROWSER_NO_PAGE");
}

TEST(BrowserToolInterface, EnvironmentSettings) {
  // Headless is the default and only a clear no turns it off: "0", "false" and "no" do, in any
  // case and with spaces around them, while "off" and "disabled" leave it on.
  const std::pair<const char*, bool> headless[] = {{" No ", false}, {"FALSE", false},   {"0", false},
                                                   {"off", true},   {"disabled", true}, {"", true}};
  for (const auto& [value, want] : headless) {
    ScopedEnv env("QUORVESSAN_WORLD_BROWSER_HEADLESS", value);
    EXPECT_EQ(headless_setting(), want) << value;
  }
  // The sandbox is switched off only by a value that means yes.
  const std::pair<const char*, bool> sandbox[] = {{"1", true},      {" true ", true}, {"0", false},
                                                  {"false", false}, {"   ", false},   {"no", false}};
  for (const auto& [value, want] : sandbox) {
    ScopedEnv env("QUORVESSAN_WORLD_BROWSER_NO_SANDBOX", value);
    EXPECT_EQ(browser::no_sandbox_setting(), want) << value;
  }
  // The first two arguments are headless and no-sandbox, then come the profile directory and the
  // proxy's port. Chromium normally skips the proxy for loopback hosts; the <-loopback> entry
  // removes that exception, so those requests reach the proxy too.
  const auto args = browser::launch_arguments(true, false, "/p", 4321);
  for (const char* off : {"--no-first-run", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--disable-breakpad", "--user-data-dir=/p", "--headless=new",
                          "--proxy-server=http://127.0.0.1:4321", "--proxy-bypass-list=<-loopback>"})
    EXPECT_NE(std::find(args.begin(), args.end(), off), args.end()) << off;
  // The search is for a part of the argument, so it also catches the name inside a longer one,
  // such as a list of disabled features.
  for (const auto& a : args) {
    EXPECT_EQ(a.find("site-per-process"), std::string::npos) << "site isolation stays on";
    EXPECT_NE(a, "--no-sandbox");
  }
}

TEST(McpBrowserSettings, DomainListsAndConfiguration) {
  {
    // A list of nothing but commas and spaces gives no allowlist at all, rather than an empty one.
    // The denied entry is added after ten built-in ones, which is why it is found at index 10.
    ScopedEnv env{{"QUORVESSAN_WORLD_BROWSER_ALLOWED_DOMAINS", " , ,"},
                  {"QUORVESSAN_WORLD_BROWSER_DENIED_DOMAINS", "evil.test"}};
    EXPECT_FALSE(mcp_browser::allowed_domains());
    const auto denied = mcp_browser::denied_domains();
    ASSERT_EQ(denied.size(), 11u);
    EXPECT_EQ(denied[0], "localhost");
    EXPECT_EQ(denied[1], "127.0.0.1");
    EXPECT_EQ(denied[10], "evil.test");
  }
  {
    // Entries are trimmed but keep their case; the host matcher ignores case when it compares.
    ScopedEnv env("QUORVESSAN_WORLD_BROWSER_ALLOWED_DOMAINS", " Example.com , docs.Example.org ");
    EXPECT_EQ(mcp_browser::allowed_domains(), (std::vector<std::string>{"Example.com", "docs.Example.org"}));
  }
  // The whole text is compared, so member order counts. Without the fifth argument the no-sandbox
  // variable is left out, while headless is written either way, as "1" or "0".
  EXPECT_EQ(mcp_browser::mcp_config_json("/bin/qw", "/p", "/a", true).dump(),
            R"({"mcpServers":{"browser":{"command":"/bin/qw","args":["mcp-browser"],"env":{)"
            R"("QUORVESSAN_WORLD_BROWSER_PROFILE_DIR":"/p","QUORVESSAN_WORLD_BROWSER_ARTIFACT_DIR":"/a",)"
            R"("QUORVESSAN_WORLD_BROWSER_HEADLESS":"1"}}}})");
  EXPECT_EQ(mcp_browser::mcp_config_json(
                "c", "p", "a", false)["mcpServers"]["browser"]["env"]["QUORVESSAN_WORLD_BROWSER_HEADLESS"],
            "0");
  EXPECT_EQ(
      mcp_browser::mcp_config_json(
          "c", "p", "a", true, true)["mcpServers"]["browser"]["env"]["QUORVESSAN_WORLD_BROWSER_NO_SANDBOX"],
      "1");
  // The request's id comes back as the number it was, not as a string; -32601 is JSON-RPC's code
  // for an unknown method.
  EXPECT_EQ(mcp_browser::error_response(Json(7), -32601, "method not found: x").dump(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found: x"}})");
}

}  // namespace
}  // namespace qv::tools
