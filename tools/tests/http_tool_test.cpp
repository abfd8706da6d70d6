/*
 * Drives the HTTP tool against servers on the loopback address and checks both what a server
 * receives and the text handed back. Two separate gates are tested: the host rule, which compares
 * the host in the URL with allowed and denied domains, and the address guard, which judges the
 * address about to be connected to. The guard refuses loopback, so tests that need a reply must
 * first list their server's endpoint as an exception. Only a missing method or url fails the call
 * itself; other refusals come back as a ToolResult with is_error set.
 */
#include "tools/http_tool.hpp"

#include <netdb.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/address_guard.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::tools {
namespace {

using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::run_coro;

// The host rule runtime agents build the tool with.
HttpTool standard_tool() {
  // The fields are positional: no list of allowed domains, two denied domains and a default
  // address guard.
  return HttpTool({std::nullopt, {"localhost", "127.0.0.1"}, {}});
}

// No host rule; the address guard lets exactly this loopback server through.
HttpTool tool_reaching(const FakeHttpServer& server, HttpToolConfig config = {}) {
  // The port is known only once the server is running, so the exception is filled in here,
  // replacing any endpoints in the config passed in. Another server on the same address but a
  // different port stays refused, which the redirect test relies on.
  config.address_guard.allowed_endpoints = {{"127.0.0.1", server.port()}};
  return HttpTool(std::move(config));
}

// A failed Result is recorded as a test failure and turned into an empty ToolResult, so the
// caller's later checks still run.
ToolResult call(const HttpTool& tool, Json arguments) {
  auto r = run_coro(tool.execute(std::move(arguments)));
  if (!r) ADD_FAILURE() << "the call failed: " << r.error().joined();
  return r ? *r : ToolResult{};
}

// For replies whose status line, headers and framing the test must control itself. The text has to
// be a complete HTTP response.
FakeResponse raw(std::string text) {
  FakeResponse r;
  r.raw = std::move(text);
  return r;
}

TEST(HttpTool, DescribesItself) {
  HttpTool tool = standard_tool();
  EXPECT_EQ(tool.name(), "http");
  EXPECT_EQ(
      tool.parameters_schema().dump(),
      R"({"type":"object","properties":{"method":{"type":"string","enum":["GET","POST","PUT","DELETE","PATCH"]},)"
      R"("url":{"type":"string"},"headers":{"type":"object"},"body":{"type":"string"}},"required":["method","url"]})");
}

// A value that is not a string counts as missing, and arguments that are not an object are
// reported for `method`.
TEST(HttpTool, MissingMethodOrUrlFailsTheCall) {
  HttpTool tool = standard_tool();
  struct Case {
    Json arguments;
    const char* error;
  };
  const Case cases[] = {
      {Json{{"url", "https://example.com/"}}, "http tool missing `method`"},
      {Json{{"method", 5}, {"url", "https://example.com/"}}, "http tool missing `method`"},
      {Json{{"method", "GET"}}, "http tool missing `url`"},
      {Json{{"method", "GET"}, {"url", nullptr}}, "http tool missing `url`"},
      {Json::array(), "http tool missing `method`"},
  };
  for (const auto& c : cases) {
    auto r = run_coro(tool.execute(c.arguments));
    ASSERT_FALSE(r) << c.arguments.dump();
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HttpTool, RefusesBeforeSending) {
  HttpTool standard = standard_tool();
  // An absent list of allowed domains permits any host that is not denied, while a list that is
  // present but empty permits none.
  HttpTool only_example({std::vector<std::string>{"example.com"}, {}, {}});
  HttpTool nothing_allowed({std::vector<std::string>{}, {}, {}});
  HttpTool only_address({std::vector<std::string>{"93.184.216.34"}, {}, {}});
  struct Case {
    const HttpTool* tool;
    const char* method;
    const char* url;
    const char* output;  // a trailing '*' matches any rest
  };
  // The host is decoded and lowercased before the rule is applied: "loc%61lhost" becomes
  // "localhost", since %61 is "a". The domain is checked before the method, so TRACE to localhost
  // is refused for its host. "example.com.evil.com" contains the allowed name but is no subdomain
  // of it.
  const Case cases[] = {
      {&standard, "GET", "http://localhost:8080/x", "Domain not allowed: localhost"},
      {&standard, "GET", "http://LOCALHOST/", "Domain not allowed: localhost"},
      {&standard, "GET", "https://api.localhost/v1", "Domain not allowed: api.localhost"},
      {&standard, "GET", "http://loc%61lhost/", "Domain not allowed: localhost"},
      {&standard, "GET", "http://127.0.0.1:9/", "Domain not allowed: 127.0.0.1"},
      {&standard, "TRACE", "http://localhost/", "Domain not allowed: localhost"},
      {&standard, "HEAD", "https://example.com/", "Unsupported method: HEAD"},
      {&standard, "fetch", "https://example.com/", "Unsupported method: fetch"},
      {&standard, "GET", "mailto:someone", "URL has no host"},
      {&standard, "GET", "some/path", "Invalid URL: *"},
      {&standard, "GET", "http://exa mple.com/", "Invalid URL: *"},
      {&only_example, "GET", "https://evil.com/", "Domain not allowed: evil.com"},
      {&only_example, "GET", "https://example.com.evil.com/", "Domain not allowed: example.com.evil.com"},
      {&nothing_allowed, "GET", "https://example.com/", "Domain not allowed: example.com"},
      // The URL parser would read the allowed address as the host; the request would go to the whole name.
      {&only_address, "GET", "http://93.184.216.34.evil.com/",
       "Invalid URL: the host is followed by more than a port or a path"},
  };
  for (const auto& c : cases) {
    auto r = call(*c.tool, {{"method", c.method}, {"url", c.url}});
    std::string expected = c.output;
    // The star is dropped and the rest must be a prefix. The size check then demands at least one
    // more character, so "Invalid URL: " without a reason would fail.
    if (expected.ends_with('*')) {
      EXPECT_TRUE(r.output.starts_with(expected.substr(0, expected.size() - 1))) << c.url << ": " << r.output;
      EXPECT_GT(r.output.size(), expected.size() - 1) << c.url;
    } else {
      EXPECT_EQ(r.output, expected) << c.url;
    }
    EXPECT_TRUE(r.is_error) << c.url;
  }
}

TEST(HttpTool, OnlyHttpAndHttpsAreServed) {
  // With no host rule at all, it is the scheme that must stop these requests.
  HttpTool open({});
  for (const char* url : {"file://localhost/etc/passwd", "ftp://example.com/x", "gopher://example.com/",
                          "dict://example.com:11211/"}) {
    auto r = call(open, {{"method", "GET"}, {"url", url}});
    EXPECT_TRUE(r.is_error) << url;
    EXPECT_TRUE(r.output.starts_with("Request failed: ")) << url << ": " << r.output;
    // "root:" normally opens the password file, so finding it would mean that the file had been
    // read.
    EXPECT_EQ(r.output.find("root:"), std::string::npos) << url;
  }
  EXPECT_EQ(call(open, {{"method", "GET"}, {"url", "file:///etc/passwd"}}).output, "URL has no host");
}

// A match is the same name or a subdomain, regardless of case. It needs a dot before the entry, so
// "notlocalhost" does not match "localhost", and it does not run the other way, from "example.com"
// to "a.example.com". Entries are not trimmed: the leading blank in " example.com" makes it match
// nothing here.
TEST(HttpTool, DomainEntriesMatchTheDomainAndItsSubdomains) {
  struct Case {
    const char* host;
    const char* entry;
    bool matches;
  };
  const Case cases[] = {
      {"localhost", "localhost", true},
      {"LOCALHOST", "localhost", true},
      {"localhost", "LocalHost", true},
      {"api.localhost", "localhost", true},
      {"notlocalhost", "localhost", false},
      {"127.0.0.2", "127.0.0.1", false},
      {"[::1]", "127.0.0.1", false},
      {"example.com", " example.com", false},
      {"a.b.example.com", "example.com", true},
      {"example.com", "a.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_matches_domain(c.host, c.entry), c.matches) << c.host << " vs " << c.entry;
  }
}

// A lowercase method is sent in capitals. GET and DELETE drop their body, PUT and PATCH send it,
// and the POST arrives empty because its body is an object and not a string.
TEST(HttpTool, SendsMethodHeadersAndBodyAsTheRulesSay) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "text/plain", "ok"}; });
  HttpTool tool = tool_reaching(server);
  std::string url = server.base_url() + "/p?q=1";
  call(tool, {{"method", "get"}, {"url", url}, {"body", "ignored"}});
  call(tool, {{"method", "POST"}, {"url", url}, {"body", Json{{"a", 1}}}});
  call(tool, {{"method", "PUT"}, {"url", url}, {"body", "{\"raw\": true}"}});
  call(tool, {{"method", "DELETE"}, {"url", url}, {"body", "ignored"}});
  auto sent = call(
      tool, {{"method", "PATCH"},
             {"url", url},
             {"headers", {{"X-One", "1"}, {"X-Num", 5}, {"X-Broken", "a\r\nInjected: yes"}, {"X-Two", "2"}}},
             {"body", "patch"}});
  EXPECT_FALSE(sent.is_error) << sent.output;
  call(tool, {{"method", "GET"}, {"url", url}, {"headers", "not an object"}});

  auto got = server.requests();
  // An assertion, because the loop indexes the six-entry table below by position and the later
  // lines use got[4], the PATCH request.
  ASSERT_EQ(got.size(), 6u);
  struct Expect {
    const char* method;
    const char* body;
  };
  const Expect expect[] = {{"GET", ""},    {"POST", ""},       {"PUT", "{\"raw\": true}"},
                           {"DELETE", ""}, {"PATCH", "patch"}, {"GET", ""}};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, expect[i].method) << i;
    EXPECT_EQ(got[i].target, "/p?q=1") << i;
    EXPECT_EQ(got[i].body, expect[i].body) << i;
    // The tool adds no content type of its own, even when it sends a body.
    EXPECT_FALSE(got[i].headers.contains("content-type")) << i;
  }
  EXPECT_EQ(got[4].headers["x-one"], "1");
  EXPECT_EQ(got[4].headers["x-two"], "2");
  EXPECT_FALSE(got[4].headers.contains("x-num"));
  EXPECT_FALSE(got[4].headers.contains("x-broken"));
  EXPECT_FALSE(got[4].headers.contains("injected"));
}

// Unlike a bad value, which costs only its own header, a bad name fails the whole request, and
// nothing reaches the server.
TEST(HttpTool, AnInvalidHeaderNameSpoilsTheRequest) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "text/plain", "ok"}; });
  HttpTool tool = tool_reaching(server);
  auto r =
      call(tool, {{"method", "GET"}, {"url", server.base_url() + "/"}, {"headers", {{"bad name", "v"}}}});
  EXPECT_TRUE(r.is_error);
  EXPECT_TRUE(r.output.starts_with("Request failed: ")) << r.output;
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTool, ComposesStatusHeadersAndBody) {
  const std::string mib(1024 * 1024, 'a');
  // A two-byte character straddling the 1 MiB boundary.
  const std::string straddling = std::string(1024 * 1024 - 1, 'b') + "\xC3\xA9" + "tail";
  // The handler refers to the two strings above, so they are declared before the server and
  // outlive it.
  FakeHttpServer server([&](const FakeRequest& r) {
    if (r.target == "/404") return FakeResponse{404, "text/plain", "missing"};
    if (r.target == "/204") return raw("HTTP/1.1 204 No Content\r\n\r\n");
    if (r.target == "/599")
      return raw("HTTP/1.1 599 Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (r.target == "/302")
      return raw("HTTP/1.1 302 Found\r\nLocation: /204\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (r.target == "/headers") {
      return raw(
          "HTTP/1.1 200 OK\r\nX-Multi: a\r\nX-Multi: b\r\nX-Bin: caf\xC3\xA9\r\nX-Tab: a\tb\r\n"
          "Content-Length: 5\r\nConnection: close\r\n\r\nh\xFFi\xC3\xA9");
    }
    if (r.target == "/exact") return FakeResponse{200, "text/plain", mib};
    if (r.target == "/over") return FakeResponse{200, "text/plain", mib + "z"};
    return FakeResponse{200, "text/plain", straddling};
  });
  HttpTool tool = tool_reaching(server);
  auto get = [&](const std::string& path) {
    return call(tool, {{"method", "GET"}, {"url", server.base_url() + path}});
  };

  auto not_found = get("/404");
  EXPECT_TRUE(not_found.is_error);
  EXPECT_TRUE(not_found.output.starts_with("404 Not Found\n")) << not_found.output;
  EXPECT_TRUE(not_found.output.ends_with("\n\nmissing")) << not_found.output;

  EXPECT_EQ(get("/204"), (ToolResult{"", "204 No Content\n\n", false}));
  // The reason text comes from the tool's own knowledge of the code and not from the server:
  // "Whatever" is not repeated, and an unknown code leaves only the blank after the number.
  EXPECT_EQ(get("/599"), (ToolResult{"", "599 \ncontent-length: 0\nconnection: close\n\n", true}));
  auto followed = get("/302");
  // Only the final response is reported; nothing of the 302 appears in the output.
  EXPECT_EQ(followed, (ToolResult{"", "204 No Content\n\n", false}));

  // Header names are lowercased, and repeated ones stay separate and in order. A value with bytes
  // outside ASCII is shown as "(binary)", though a tab is kept. In the body the stray FF becomes
  // the replacement character while the valid C3 A9 stays; Content-Length counts the five raw
  // bytes.
  EXPECT_EQ(
      get("/headers").output,
      "200 OK\nx-multi: a\nx-multi: b\nx-bin: (binary)\nx-tab: a\tb\ncontent-length: 5\nconnection: close\n\n"
      "h\xEF\xBF\xBDi\xC3\xA9");

  auto exact = get("/exact");
  EXPECT_FALSE(exact.is_error);
  EXPECT_TRUE(exact.output.ends_with("\n\n" + mib));
  // One byte over 1 MiB is enough for the cut and its marker, but a shortened body is still a
  // success.
  auto over = get("/over");
  EXPECT_FALSE(over.is_error);
  EXPECT_TRUE(over.output.ends_with("\n\n" + mib + "\n...[truncated, max 1MB]"));
  auto cut = get("/straddling");
  // The half character left by the cut is replaced, so the output stays valid UTF-8. Only the tail
  // is printed on failure, as the whole text is over 1 MiB.
  EXPECT_TRUE(cut.output.ends_with("bbb\xEF\xBF\xBD\n...[truncated, max 1MB]"))
      << cut.output.substr(cut.output.size() - 40);
}

// A name this machine's resolver maps to a loopback address, when it has one besides "localhost".
std::optional<std::string> loopback_name() {
  // The buffer starts out zeroed and one byte is held back, so the name is terminated even if the
  // system cut it.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  bool loopback =
      found && (ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr) >> 24) == 127;
  ::freeaddrinfo(found);
  return loopback ? std::optional<std::string>(name) : std::nullopt;
}

TEST(HttpTool, TheAddressGuardRefusesEveryWayToThisMachine) {
  FakeHttpServer server([](const FakeRequest&) { return FakeResponse{200, "text/plain", "reached"}; });
  HttpTool tool({});  // no host rule at all: only the address guard stands in the way
  std::string port = std::to_string(server.port());
  std::vector<std::string> hosts = {"[::1]",
                                    "127.0.0.2",
                                    "127.0.0.1",
                                    "0.0.0.0",
                                    "169.254.169.254",
                                    "[::ffff:127.0.0.1]",
                                    "[::ffff:7f00:1]",
                                    "2130706433",
                                    "0177.0.0.1",
                                    "0x7f.1",
                                    "localhost",
                                    "LocalHost",
                                    "[fe80::1]",
                                    "10.0.0.1",
                                    "192.168.1.1",
                                    "[64:ff9b:1::7f00:1]",
                                    "[::ffff:0:7f00:1]",
                                    "[100::1]",
                                    "[2001:2::1]",
                                    "[2001:10::1]",
                                    "[2001:20::1]",
                                    "[3fff::1]",
                                    "[5f00::1]"};
  if (auto name = loopback_name()) hosts.push_back(*name);
  for (const auto& host : hosts) {
    // The server's real port is used, so a loopback address that slipped through would reach it
    // and be counted below.
    auto r = call(tool, {{"method", "GET"}, {"url", "http://" + host + ":" + port + "/"}});
    EXPECT_TRUE(r.is_error) << host;
    EXPECT_TRUE(r.output.starts_with("Request failed: ")) << host << ": " << r.output;
    EXPECT_NE(r.output.find("is not allowed"), std::string::npos) << host << ": " << r.output;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTool, EveryRedirectHopIsCheckedAgain) {
  // Listens on loopback like the outer server, but on a port that is not excepted, so only the
  // outer one may be reached.
  FakeHttpServer inner([](const FakeRequest&) { return FakeResponse{200, "text/plain", "inner secret"}; });
  const std::string to_inner = inner.base_url() + "/admin";
  FakeHttpServer server([&](const FakeRequest& r) {
    auto hop = [](const std::string& location) {
      return raw("HTTP/1.1 302 Found\r\nLocation: " + location +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
    if (r.target == "/to-inner") return hop(to_inner);
    if (r.target == "/to-metadata") return hop("http://169.254.169.254/latest/meta-data/");
    if (r.target == "/to-denied") return hop("http://Internal.Corp.test/");
    if (r.target == "/to-self") return hop("/landing");
    return FakeResponse{200, "text/plain", "landed"};
  });
  // The denied domain also covers its subdomains, so the redirect to "Internal.Corp.test" is
  // refused by name, reported in lowercase. The other two refusals come from the address guard.
  // The relative "/landing" stays on the excepted server and is followed.
  HttpTool tool = tool_reaching(server, {std::nullopt, {"corp.test"}, {}});
  struct Case {
    const char* path;
    const char* contains;
    bool is_error;
  };
  const Case cases[] = {
      {"/to-inner", "connecting to the address 127.0.0.1 is not allowed", true},
      {"/to-metadata", "connecting to the address 169.254.169.254 is not allowed", true},
      {"/to-denied", "Request failed: redirect refused: Domain not allowed: internal.corp.test", true},
      {"/to-self", "landed", false},
  };
  for (const auto& c : cases) {
    auto r = call(tool, {{"method", "GET"}, {"url", server.base_url() + c.path}});
    EXPECT_EQ(r.is_error, c.is_error) << c.path;
    EXPECT_NE(r.output.find(c.contains), std::string::npos) << c.path << ": " << r.output;
  }
  // The error text alone would not prove that no connection carried a request, so the inner
  // server's own record is checked.
  EXPECT_TRUE(inner.requests().empty());
}

}  // namespace
}  // namespace qv::tools
