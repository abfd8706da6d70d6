/*
 * Tests the browser's navigation and request rules from the outside in. A URL an agent asks for
 * goes through check_navigation_url with an allowlist and a denylist; a request goes through an
 * Interceptor, which applies its own lists in allows and adds a check of the address in permits.
 * The later tests follow what comes out: blocked URLs gathered and written into a JSON result, the
 * shapes of answers and errors, and a per-call override merged with the configured lists. No page
 * is opened here.
 */
#include "tools/browser/policy.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::tools::browser {
namespace {

using test::run_coro;

struct Case {
  std::optional<DomainList> allowed;
  DomainList denied;
  std::string url;
  std::string want;  // the URL, or "!CODE"
};

TEST(BrowserPolicy, NavigationCheckTable) {
  const DomainList agent = {"localhost", "127.0.0.1"};
  // Rows differ from a neighbour in one respect where they can, so a failure points at one rule: a
  // denied entry wins over the same allowed entry, entries are trimmed and compared without case,
  // data: and about: pass whatever the lists say, and entries written with "*.", a leading dot or
  // a port match nothing.
  const Case cases[] = {
      {std::nullopt, {}, "  example.com  ", "https://example.com/"},
      {std::nullopt, {}, "HTTP://Example.COM/x", "http://example.com/x"},
      {std::nullopt, {}, "", "!BROWSER_MISSING_ARGUMENT"},
      {std::nullopt, {}, " \t ", "!BROWSER_MISSING_ARGUMENT"},
      {std::nullopt, {}, "example.com/a b", "!BROWSER_INVALID_URL"},
      {std::nullopt, {}, "127.0.0.1:8080", "https://127.0.0.1:8080/"},
      {std::nullopt, agent, "127.0.0.1:8080", "!BROWSER_DOMAIN_DENIED"},
      {std::nullopt, {}, "localhost:3000", "!BROWSER_SCHEME_DENIED"},
      {std::nullopt, {}, "example.com:8080", "!BROWSER_SCHEME_DENIED"},
      {std::nullopt, {}, "javascript:alert(1)", "!BROWSER_SCHEME_DENIED"},
      {std::nullopt, {}, "blob:https://example.com/x", "!BROWSER_SCHEME_DENIED"},
      {std::nullopt, {}, "ws://example.com/", "!BROWSER_SCHEME_DENIED"},
      {std::nullopt, {}, "ftp://example.com/", "!BROWSER_SCHEME_DENIED"},
      {std::nullopt, {}, "mailto:a@example.com", "!BROWSER_SCHEME_DENIED"},
      {DomainList{"example.com"}, {"example.com"}, "https://a.example.com", "!BROWSER_DOMAIN_DENIED"},
      {DomainList{"Example.com "}, {}, "https://badexample.com", "!BROWSER_DOMAIN_DENIED"},
      {DomainList{"Example.com "}, {}, "https://sub.example.com:8443/", "https://sub.example.com:8443/"},
      {DomainList{"Example.com "}, {}, "http://user:pw@example.com/", "http://user:pw@example.com/"},
      {DomainList{"  "}, {}, "https://anything.org/", "https://anything.org/"},
      {DomainList{"  "}, {}, "file:///tmp/x", "!BROWSER_DOMAIN_DENIED"},
      {std::nullopt, {}, "file:///tmp/x", "file:///tmp/x"},
      {DomainList{}, {}, "file:///tmp/x", "file:///tmp/x"},
      {DomainList{"example.com"}, {"x"}, "data:text/html,hi", "data:text/html,hi"},
      {DomainList{"example.com"}, {"x"}, "about:blank", "about:blank"},
      {DomainList{"example.com"}, {}, "https://example.com./", "!BROWSER_DOMAIN_DENIED"},
      {std::nullopt,
       {"*.example.com", ".example.com", "example.com:443"},
       "https://a.example.com/",
       "https://a.example.com/"},
      {std::nullopt, {"", " "}, "https://example.com/", "https://example.com/"},
      {std::nullopt, {}, "https:///nohost", "!BROWSER_INVALID_URL"},
      // Read as the allowed address with a path; a browser goes to the whole name.
      {DomainList{"93.184.216.34"}, {}, "http://93.184.216.34.evil.com/", "!BROWSER_INVALID_URL"},
  };
  // The ASSERTs end the whole test at the first row with the wrong outcome, because the lines
  // after them read the value or the error and only one of the two exists. Later rows are then not
  // run.
  for (const auto& c : cases) {
    auto r = check_navigation_url(c.allowed, c.denied, c.url);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.url << " gave " << *r;
      EXPECT_EQ(r.error().code, c.want.substr(1)) << c.url << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().code << " " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.url;
    }
  }
}

// The texts are pinned because they are what the caller reads: the scheme is quoted with its
// colon, and the host in lower case, so A.example.com is reported as a.example.com.
TEST(BrowserPolicy, MessagesNameWhatWasRefused) {
  EXPECT_EQ(check_navigation_url(std::nullopt, {}, "localhost:3000").error().message,
            "`localhost:` URLs are not allowed; use http, https, file, data or about");
  EXPECT_EQ(check_navigation_url(std::nullopt, {"Example.COM"}, "https://A.example.com/").error().message,
            "navigation to `a.example.com` is blocked by the browser domain policy");
  // A single empty entry matches no host, yet it counts as a configured allowlist here, which is
  // enough to refuse file URLs.
  EXPECT_EQ(check_navigation_url(DomainList{""}, {}, "file:///etc/passwd").error().message,
            "file:// URLs are not allowed while a domain allowlist is configured");
  // The URL is quoted after trimming, without its outer spaces. Only the start of the message is
  // compared, which leaves the parser's reason free to vary.
  auto invalid = check_navigation_url(std::nullopt, {}, " example.com/a b ");
  EXPECT_TRUE(invalid.error().message.starts_with("invalid URL `example.com/a b`: "))
      << invalid.error().message;
}

// A match needs the whole host or a dot before the entry: a.b.example.com ends in ".example.com",
// badexample.com does not. Blank entries match nothing, and a trailing dot is compared as written,
// so "example.com" and "example.com." are different names to the matcher.
TEST(BrowserPolicy, HostMatcherCoversSubdomainsOnly) {
  EXPECT_TRUE(host_allowed("example.com", {"example.com"}));
  EXPECT_TRUE(host_allowed("a.b.example.com", {" EXAMPLE.com "}));
  EXPECT_FALSE(host_allowed("badexample.com", {"example.com"}));
  EXPECT_FALSE(host_allowed("example.com", {"", "   "}));
  EXPECT_TRUE(host_allowed("example.com.", {"example.com."}));
  EXPECT_FALSE(host_allowed("example.com", {"example.com."}));
}

// A path is judged by where it leads, not by how it is spelled. A file that does not exist yet
// still passes when its place is below a root, and an empty list of roots admits nothing.
TEST(BrowserPolicy, FileUrlsPassOnlyBelowConfiguredRoots) {
  test::TempDir dir;
  const auto root = dir.path() / "artifacts";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "sub" / "page.html") << "<p>x</p>";
  // Gives a path that is below the root as text but leads to /etc, so comparing prefixes alone
  // would wrongly admit escape/passwd.
  std::filesystem::create_symlink("/etc", root / "escape");
  const std::vector<std::filesystem::path> roots = {root};
  EXPECT_TRUE(file_url_allowed("file://" + (root / "sub" / "page.html").string(), roots));
  EXPECT_TRUE(file_url_allowed("file://" + (root / "missing.html").string(), roots));
  // From artifacts/sub the first ".." returns to artifacts and the second leaves it, so the target
  // is x beside the root. The next case spells the same climb with %2E%2E and fails only if the
  // escapes are decoded before the path is compared.
  EXPECT_FALSE(file_url_allowed("file://" + (root / "sub" / ".." / ".." / "x").string(), roots));
  EXPECT_FALSE(file_url_allowed("file://" + root.string() + "/sub/%2E%2E/%2E%2E/x", roots));
  EXPECT_FALSE(file_url_allowed("file://" + (root / "escape" / "passwd").string(), roots));
  EXPECT_FALSE(file_url_allowed("file:///etc/passwd", roots));
  EXPECT_FALSE(file_url_allowed("file:///etc/passwd", {}));

  // Without a guard there are no file roots, so the interceptor refuses the same file URL that
  // check_navigation_url accepts when no allowlist is set.
  Interceptor none;
  EXPECT_FALSE(none.allows("file:///tmp/x"));
  Interceptor rooted(NavigationGuard{roots, {}});
  EXPECT_TRUE(rooted.allows("file://" + (root / "sub" / "page.html").string()));
}

TEST(BrowserPolicy, RequestsAreJudgedByResolvedAddress) {
  Interceptor guarded;
  const char* refused[] = {"http://127.0.0.1/",
                           "http://localhost:9/",
                           "http://10.0.0.1/",
                           "http://169.254.169.254/",
                           "http://0.0.0.0/",
                           "http://[::1]/",
                           "http://[::ffff:127.0.0.1]/",
                           "http://2130706433/",
                           "ws://127.0.0.1:9/socket",
                           "http://192.168.1.1/",
                           "http://[64:ff9b:1::7f00:1]/",
                           "http://[::ffff:0:7f00:1]/",
                           "http://[100::1]/",
                           "http://[2001:2::1]/",
                           "http://[2001:10::1]/",
                           "http://[2001:20::1]/",
                           "http://[3fff::1]/",
                           "http://[5f00::1]/"};
  for (const char* url : refused) {
    EXPECT_TRUE(guarded.allows(url)) << url;  // the lists alone would let it through
    EXPECT_FALSE(run_coro(guarded.permits(url))) << url;
  }
  // A data: URL has no host to look up, so the address check has nothing to refuse.
  EXPECT_TRUE(run_coro(guarded.permits("data:text/html,x")));
  EXPECT_TRUE(run_coro(guarded.permits("https://93.184.216.34/")));
  // A name that starts like a public address is not judged as that address.
  EXPECT_FALSE(run_coro(guarded.permits("http://93.184.216.34.internal.test/")));

  NavigationGuard loopback;
  loopback.addresses.allow_loopback = true;
  Interceptor fixture(loopback);
  EXPECT_TRUE(run_coro(fixture.permits("http://127.0.0.1:8080/")));
  EXPECT_FALSE(run_coro(fixture.permits("http://10.0.0.1/")));
}

// An interceptor starts without lists, and set_policy changes what the same object answers from
// then on. The denied subdomain wins over its allowed parent, and wss: URLs are held to the same
// lists as https: ones.
TEST(BrowserPolicy, ListsInForceApplyToEveryRequest) {
  Interceptor i;
  EXPECT_TRUE(i.allows("https://example.com/"));
  i.set_policy(DomainList{"example.com"}, {"ads.example.com"});
  EXPECT_TRUE(i.allows("https://www.example.com/a.js"));
  EXPECT_FALSE(i.allows("https://ads.example.com/x"));
  EXPECT_FALSE(i.allows("https://other.org/"));
  EXPECT_FALSE(i.allows("javascript:void(0)"));
  EXPECT_FALSE(i.allows("wss://other.org/socket"));
  EXPECT_TRUE(i.allows("wss://example.com/socket"));
}

// The list is capped but the total is not: of 30 distinct URLs the first 25 are kept in order, and
// the count still says 30.
TEST(BrowserPolicy, BlockedLogKeepsTwentyFiveDistinctUrlsAndCountsAll) {
  Interceptor i;
  for (int n = 0; n < 30; ++n) i.record_block("https://x/" + std::to_string(n));
  Json v = Json::object();
  v["action"] = "text";
  attach_blocked(v, i.take_blocked());
  EXPECT_EQ(v["blocked"].size(), 25u);
  EXPECT_EQ(v["blocked"][0], "https://x/0");
  EXPECT_EQ(v["blocked_count"], 30);

  // The count of 3 rather than 33 shows that take_blocked emptied the log. A repeated URL is
  // listed once and counted each time.
  for (int n = 0; n < 3; ++n) i.record_block("https://same/");
  Json w = Json::object();
  attach_blocked(w, i.take_blocked());
  EXPECT_EQ(compact(w), R"({"blocked":["https://same/"],"blocked_count":3})");

  // An existing "blocked" member is overwritten in place, keeping its position, and no count is
  // added when nothing was blocked. A value that is not an object is left as it was.
  Json empty = {{"blocked", 1}, {"a", 2}};
  attach_blocked(empty, i.take_blocked());
  EXPECT_EQ(compact(empty), R"({"blocked":[],"a":2})");
  Json not_object = Json::array();
  attach_blocked(not_object, {});
  EXPECT_EQ(compact(not_object), "[]");
}

TEST(BrowserPolicy, ResultShapes) {
  BlockedLog log;
  log.urls = {"http://a/"};
  log.total = 1;
  // With one URL listed and a total of one there is no blocked_count; in the cases above it
  // appears where the total is larger than the list.
  auto r = blocked_error_result("BROWSER_X", "m", log);
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.output, R"({"type":"error","code":"BROWSER_X","message":"m","blocked":["http://a/"]})");
  EXPECT_EQ(error_result("C", "m").output, R"({"type":"error","code":"C","message":"m"})");
  EXPECT_FALSE(ok_result(Json{{"b", 1}, {"a", "x y"}}).is_error);
  EXPECT_EQ(ok_result(Json{{"b", 1}, {"a", "x y"}}).output, R"({"b":1,"a":"x y"})");

  // Trimming only decides whether the value is blank; the caller gets it back with its spaces. A
  // value of another type, such as 3, is reported as missing.
  EXPECT_EQ(required_str(Json{{"selector", "  #a "}}, "selector", "click").value(), "  #a ");
  EXPECT_EQ(required_str(Json{{"selector", "   "}}, "selector", "click").error().message,
            "the `click` action requires a non-empty `selector`");
  EXPECT_EQ(required_str(Json{{"selector", 3}}, "selector", "click").error().code,
            "BROWSER_MISSING_ARGUMENT");
}

TEST(BrowserPolicy, OverrideReadingAndListsInForce) {
  const std::optional<DomainList> none;
  const DomainList agent = {"localhost", "127.0.0.1"};
  // An empty allowedDomains in an override does not clear the configured allowlist, and the
  // unknown key "x" is ignored.
  auto o = read_policy_override(Json::parse(R"({"allowedDomains":[],"x":1})"));
  ASSERT_TRUE(o);
  EXPECT_EQ(effective_domains(DomainList{"a.com"}, agent, o).allowed, DomainList{"a.com"});
  EXPECT_FALSE(read_policy_override(Json::parse(R"({"allowedDomains":["a.com"],"deniedDomains":null})")));
  EXPECT_FALSE(read_policy_override(Json::parse(R"({"allowedDomains":[1]})")));
  EXPECT_FALSE(read_policy_override(Json::parse(R"({"screenshotDir":5})")));
  auto unknown = read_policy_override(Json::parse(R"({"other":1})"));
  ASSERT_TRUE(unknown);
  auto same = effective_domains(none, agent, unknown);
  EXPECT_FALSE(same.allowed);
  EXPECT_EQ(same.denied, agent);

  // Denied entries are appended to the configured ones, so an override can only add refusals. With
  // no configured allowlist, the override's own becomes the one in force.
  auto narrowing =
      read_policy_override(Json::parse(R"({"allowedDomains":["only.org"],"deniedDomains":["x.org"]})"));
  auto eff = effective_domains(none, agent, narrowing);
  EXPECT_EQ(eff.allowed, DomainList{"only.org"});
  EXPECT_EQ(eff.denied, (DomainList{"localhost", "127.0.0.1", "x.org"}));
  EXPECT_FALSE(effective_domains(none, agent, std::nullopt).allowed);

  // The array form goes by position: allowed, denied, screenshot directory, with null for a value
  // not given. A fourth element makes it invalid.
  auto arr = read_policy_override(Json::parse(R"([null,["d.org"],"/tmp/shots"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->denied_domains, DomainList{"d.org"});
  EXPECT_EQ(arr->screenshot_dir, "/tmp/shots");
  EXPECT_FALSE(read_policy_override(Json::parse(R"([null,[],null,1])")));
}

// The trailing newline goes along with the spaces, and a blank value reads the same as a missing
// one.
TEST(BrowserPolicy, EnvironmentValuesAreTrimmedAndBlankIsAbsent) {
  test::ScopedEnv env{
      {"QV_BROWSER_TEST_A", "  value \n"}, {"QV_BROWSER_TEST_B", "   "}, {"QV_BROWSER_TEST_C", std::nullopt}};
  EXPECT_EQ(env_non_empty("QV_BROWSER_TEST_A"), "value");
  EXPECT_FALSE(env_non_empty("QV_BROWSER_TEST_B"));
  EXPECT_FALSE(env_non_empty("QV_BROWSER_TEST_C"));
}

}  // namespace
}  // namespace qv::tools::browser
