/*
 * Runs the web search tool against local fake servers and fixes three things: the request each
 * service receives, the text made from its answer, and the form failures take. The helpers `brave`
 * and `tavily` build a tool aimed at a FakeSearch, and `search` runs one call and unwraps its
 * result. Only a bad query makes the call itself fail; error statuses, unreadable answers and
 * connection failures come back as error-flagged results. Tests set the fake's status and body
 * before a call and read the recorded requests after it.
 */
#include "tools/web_search_tool.hpp"

#include <gtest/gtest.h>

#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"

namespace qv::tools {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::run_coro;
using test::ScopedEnv;

// A stand-in for one search service: answers every request with the body given for the next call.
struct FakeSearch {
  // The handler reads this and `status` at each request, so a test changes the next answer by
  // assigning them. Both stand before `server` so that they exist before it starts and outlive it.
  std::string status_body = "{}";
  int status = 200;
  // The handler holds `this`, so a FakeSearch must stay where it was made and not be copied or
  // moved.
  FakeHttpServer server{[this](const FakeRequest&) {
    return FakeResponse{status, "application/json", status_body};
  }};
};

// The base addresses are given as Brave first, Tavily second. The unused one points at a port
// where nothing listens, so a request to the wrong service would fail instead of passing
// unnoticed.
WebSearchTool brave(const FakeSearch& fake, std::string key = "brave-key-123") {
  return WebSearchTool({SearchService::Brave, std::move(key)},
                       {fake.server.base_url(), "http://127.0.0.1:9"});
}
WebSearchTool tavily(const FakeSearch& fake, std::string key = "tvly-key-456") {
  return WebSearchTool({SearchService::Tavily, std::move(key)},
                       {"http://127.0.0.1:9", fake.server.base_url()});
}

// For calls that must yield a result, flagged or not. A failed call is recorded as a test failure
// and an empty result returned, so the caller can go on without reading a missing value. Tests
// that expect the call to fail use `execute` directly.
ToolResult search(const WebSearchTool& tool, Json arguments) {
  auto r = run_coro(tool.execute(std::move(arguments)));
  if (!r) ADD_FAILURE() << "the call failed: " << r.error().joined();
  return r ? *r : ToolResult{};
}

TEST(WebSearchTool, TheEnvironmentChoosesTheServiceEachTime) {
  struct Case {
    // `nullopt` means the variable is not set, as distinct from set to an empty string.
    std::optional<std::string> brave_key;
    std::optional<std::string> tavily_key;
    const char* chosen;  // "brave", "tavily" or "" for no tool
  };
  // A key that is empty or only white space counts as absent: "   " with "t" gives Tavily. When
  // both keys are usable, Brave wins.
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""}, {"   ", "\t", ""},
      {"", std::nullopt, ""},           {"b", "t", "brave"},
      {"   ", "t", "tavily"},           {std::nullopt, "t", "tavily"},
      {"b", std::nullopt, "brave"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"BRAVE_SEARCH_API_KEY", c.brave_key}, {"TAVILY_API_KEY", c.tavily_key}};
    // One fake for each service, so that the request counts below show which one was chosen.
    FakeSearch b, t;
    auto tool = WebSearchTool::from_env({b.server.base_url(), t.server.base_url()});
    std::string label = c.brave_key.value_or("<unset>") + "/" + c.tavily_key.value_or("<unset>");
    if (std::string(c.chosen).empty()) {
      EXPECT_EQ(tool, nullptr) << label;
      continue;
    }
    ASSERT_NE(tool, nullptr) << label;
    EXPECT_EQ(tool->name(), "web_search");
    // The choice cannot be read from the tool's name, which is the same for both services, so one
    // search is sent to reveal it.
    search(*tool, {{"query", "x"}});
    EXPECT_EQ(b.server.requests().size(), std::string(c.chosen) == "brave" ? 1u : 0u) << label;
    EXPECT_EQ(t.server.requests().size(), std::string(c.chosen) == "tavily" ? 1u : 0u) << label;
  }
}

TEST(WebSearchTool, DescribesItself) {
  FakeSearch fake;
  EXPECT_EQ(brave(fake).parameters_schema().dump(),
            R"({"type":"object","properties":{"query":{"type":"string","description":"Search query."},)"
            R"("limit":{"type":"integer","minimum":1,"maximum":10,"default":5}},"required":["query"]})");
}

TEST(WebSearchTool, BraveRequestCarriesQueryCountAndKey) {
  FakeSearch fake;
  auto tool = brave(fake, "brave-key ");
  struct Case {
    Json limit;  // null: not given
    const char* count;
  };
  // Whole numbers from 0 up are brought into 1 to 10, so 0 becomes 1 and 25 becomes 10. Everything
  // else falls back to the default 5: the negative -3, the fractions 2.5 and 3.0, and the string
  // "3".
  const Case cases[] = {{nullptr, "5"}, {0, "1"},   {25, "10"}, {-3, "5"},
                        {2.5, "5"},     {"3", "5"}, {7, "7"},   {3.0, "5"}};
  for (const auto& c : cases) {
    // The query covers the awkward parts of form encoding: é becomes its two UTF-8 bytes %C3%A9, a
    // space becomes +, and a real + must therefore be sent as %2B. The extra argument must not
    // show up in the request.
    Json arguments = {{"query", "caf\u00e9 & tea/1+1"}, {"other", true}};
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    EXPECT_FALSE(search(tool, arguments).is_error);
    auto got = fake.server.requests().back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, std::string("/res/v1/web/search?q=caf%C3%A9+%26+tea%2F1%2B1&count=") + c.count)
        << c.limit.dump();
  }
  auto got = fake.server.requests().back();
  EXPECT_EQ(got.headers["accept"], "application/json");
  // The key goes out exactly as given, with its trailing blank.
  EXPECT_EQ(got.headers["x-subscription-token"], "brave-key ");
  EXPECT_EQ(got.body, "");

  // An empty query is still a string, so it is sent; only an absent one or one of another type is
  // refused.
  search(tool, {{"query", ""}});
  EXPECT_EQ(fake.server.requests().back().target, "/res/v1/web/search?q=&count=5");
}

TEST(WebSearchTool, ABadQueryFailsTheCallAndSendsNothing) {
  FakeSearch fake;
  auto tool = brave(fake);
  // A number, no query at all, arguments that are not an object, and null: all four give the same
  // message, and the call itself fails instead of giving a flagged result.
  for (const Json& arguments :
       {Json{{"query", 5}}, Json{{"limit", 3}}, Json::array({"q"}), Json{{"query", nullptr}}}) {
    auto r = run_coro(tool.execute(arguments));
    ASSERT_FALSE(r) << arguments.dump();
    EXPECT_EQ(r.error().message(), "web_search: missing `query`");
  }
  // The query is checked before anything is sent, so the fake has seen no request.
  EXPECT_TRUE(fake.server.requests().empty());
}

// Hits are numbered from 1, so hit i should be rendered as item i and a wrong order or cut is easy
// to see.
std::string brave_hits(int n) {
  Json results = Json::array();
  for (int i = 1; i <= n; ++i) {
    results.push_back({{"title", "T" + std::to_string(i)},
                       {"url", "https://e.com/" + std::to_string(i)},
                       {"description", "d"}});
  }
  return Json{{"web", {{"results", results}}}}.dump();
}

TEST(WebSearchTool, RendersBraveAnswers) {
  std::string ten;
  // The service will return 12 hits for a limit of 10, so the tool has to cut the list itself and
  // keep the first ten.
  for (int i = 1; i <= 10; ++i) ten += fmt::format("{}. T{} \u2014 https://e.com/{}\n   d\n", i, i, i);
  struct Case {
    std::string body;
    Json limit;
    std::string output;  // a trailing '*' matches any rest
    bool is_error;
  };
  // An absent or null `web` means no results, but a `web` object without `results` is a parse
  // failure. Likewise an absent description gives a blank line, while a null one fails, as do a
  // missing url and a repeated key.
  const Case cases[] = {
      {"{}", nullptr, "(no results)", false},
      {R"({"web":null,"query":{"original":"x"}})", nullptr, "(no results)", false},
      {R"({"web":{"results":[]}})", nullptr, "(no results)", false},
      {R"({"web":{"results":[{"title":"A","url":"https://a.example","description":"about a","extra":1}]}})",
       nullptr, "1. A \u2014 https://a.example\n   about a\n", false},
      {R"({"web":{"results":[{"title":"A","url":"https://a.example"}]}})", nullptr,
       "1. A \u2014 https://a.example\n   \n", false},
      {brave_hits(12), 10, ten, false},
      {brave_hits(3), 2, "1. T1 \u2014 https://e.com/1\n   d\n2. T2 \u2014 https://e.com/2\n   d\n", false},
      {R"({"web":{}})", nullptr, "web_search Brave parse failed: *", true},
      {R"({"web":{"results":[{"title":"A"}]}})", nullptr, "web_search Brave parse failed: *", true},
      {R"({"web":{"results":[{"title":"A","url":"u","description":null}]}})", nullptr,
       "web_search Brave parse failed: *", true},
      {R"({"web":{"results":[{"title":"A","title":"B","url":"u"}]}})", nullptr,
       "web_search Brave parse failed: *", true},
      {"not json", nullptr, "web_search Brave parse failed: *", true},
  };
  FakeSearch fake;
  auto tool = brave(fake);
  for (const auto& c : cases) {
    fake.status_body = c.body;
    Json arguments = {{"query", "q"}};
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    auto r = search(tool, arguments);
    EXPECT_EQ(r.is_error, c.is_error) << c.body;
    if (c.output.ends_with('*')) {
      // Drops the star and compares only the beginning, which leaves the parser's detail open.
      EXPECT_TRUE(r.output.starts_with(c.output.substr(0, c.output.size() - 1)))
          << c.body << ": " << r.output;
    } else {
      EXPECT_EQ(r.output, c.output) << c.body;
    }
  }
}

TEST(WebSearchTool, TavilyRequestAndAnswers) {
  FakeSearch fake;
  auto tool = tavily(fake, " tvly-key ");
  struct Case {
    std::string body;
    std::string output;
    bool is_error;
  };
  // A blank answer counts as none, yet " Yes. " keeps its blanks when printed, which gives two
  // spaces after "Answer:". An absent `results` is accepted and a null one is not, whereas
  // `answer` may be null. A hit without content keeps its empty line.
  const Case cases[] = {
      {R"({"answer":"   "})", "(no results)", false},
      {R"({"answer":null,"results":[]})", "(no results)", false},
      {R"({"answer":" Yes. "})", "Answer:  Yes. \n\n", false},
      {R"({"answer":"Yes.","results":[{"title":"A","url":"https://a","content":"c"},{"title":"B","url":"https://b"}]})",
       "Answer: Yes.\n\n1. A \u2014 https://a\n   c\n2. B \u2014 https://b\n   \n", false},
      {R"({"results":null})", "web_search Tavily parse failed: *", true},
      {R"({"answer":5})", "web_search Tavily parse failed: *", true},
      {R"({"results":[{"url":"https://a"}]})", "web_search Tavily parse failed: *", true},
  };
  for (const auto& c : cases) {
    fake.status_body = c.body;
    // The quotes in the query must arrive escaped in the JSON body checked at the end.
    auto r = search(tool, {{"query", "what \"is\" it"}, {"limit", 3}});
    EXPECT_EQ(r.is_error, c.is_error) << c.body;
    if (c.output.ends_with('*')) {
      EXPECT_TRUE(r.output.starts_with(c.output.substr(0, c.output.size() - 1)))
          << c.body << ": " << r.output;
    } else {
      EXPECT_EQ(r.output, c.output) << c.body;
    }
  }
  auto got = fake.server.requests().back();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/search");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  // Tavily takes the key in the body, not in a header, again with its blanks kept. Comparing text
  // also fixes the order of the fields.
  EXPECT_EQ(got.body,
            R"({"api_key":" tvly-key ","query":"what \"is\" it","max_results":3,"include_answer":true})");
}

TEST(WebSearchTool, ServiceFailuresAreErrorResultsWithoutTheKey) {
  FakeSearch fake;
  struct Case {
    bool use_brave;
    int status;
    std::string body;
    std::string output;
  };
  // The service's own error text is passed on, but a key it repeats is replaced: "key
  // brave-key-123 is not valid" becomes "key [redacted] is not valid". An empty body still leaves
  // the colon and space.
  const Case cases[] = {
      {true, 503, "", "web_search Brave HTTP 503 Service Unavailable: "},
      {true, 429, "slow down", "web_search Brave HTTP 429 Too Many Requests: slow down"},
      {true, 401, "key brave-key-123 is not valid",
       "web_search Brave HTTP 401 Unauthorized: key [redacted] is not valid"},
      {false, 401, R"({"detail":"bad key tvly-key-456"})",
       R"(web_search Tavily HTTP 401 Unauthorized: {"detail":"bad key [redacted]"})"},
  };
  for (const auto& c : cases) {
    fake.status = c.status;
    fake.status_body = c.body;
    auto r = c.use_brave ? search(brave(fake), {{"query", "q"}}) : search(tavily(fake), {{"query", "q"}});
    EXPECT_TRUE(r.is_error) << c.status;
    EXPECT_EQ(r.output, c.output);
  }

  // Nothing listens on port 9 of this machine.
  auto unreachable =
      WebSearchTool({SearchService::Tavily, "tvly-key-456"}, {"http://127.0.0.1:9", "http://127.0.0.1:9"});
  auto r = search(unreachable, {{"query", "q"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.output.starts_with("web_search Tavily request failed: ")) << r.output;
  EXPECT_EQ(r.output.find("tvly-key-456"), std::string::npos);

  // A line break cannot stand in a header value, so this request must fail before it is sent, and
  // the message must not quote the key.
  auto bad_key = WebSearchTool({SearchService::Brave, "line\nbreak"}, {fake.server.base_url(), ""});
  // Earlier cases have already used this fake, so the count is compared with its value before the
  // call and not with zero.
  size_t before = fake.server.requests().size();
  r = search(bad_key, {{"query", "q"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.output.starts_with("web_search Brave request failed: ")) << r.output;
  EXPECT_EQ(r.output.find("line"), std::string::npos);
  EXPECT_EQ(fake.server.requests().size(), before);
}

}  // namespace
}  // namespace qv::tools
