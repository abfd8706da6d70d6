// The outbound checks of a connection against loopback fakes of X, SendGrid and a domain's web
// server, and the texts users see for their failures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "gateway/src/entity/entity_adapters.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::entity_adapters {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::run_coro;

TEST(EntityAdapters, NormalizeHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  https://Example.COM/path?q ", "example.com"},
      {"http://shop.example.com:8080/x", "shop.example.com:8080"},
      {"HTTPS://example.com", "https:"},
      {"https://", ""},
      {"/", ""},
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_host(in), want) << in;
}

TEST(EntityAdapters, OnlyAPlainHostAndPortAreFetched) {
  // Covers names with hyphens, single labels, IPv4 and bracketed IPv6, with and without a port.
  for (const char* ok : {"example.com", "a-b.example.com:8443", "127.0.0.1:9", "[::1]:8080", "localhost"}) {
    EXPECT_TRUE(is_plain_host(ok)) << ok;
  }
  for (const char* bad : {"user@example.com", "evil.com\\@good.com", "example.com?x", "example.com#f",
                          "exa mple.com", "example.com:", "example.com:0", "example.com:70000",
                          "example.com:8a", ".example.com", "a..b", "[::1", "https:", "ex_ample.com"}) {
    EXPECT_FALSE(is_plain_host(bad)) << bad;
  }
}

TEST(EntityAdapters, DomainFromConfig) {
  EXPECT_EQ(domain_from_config(Json{{"hostname", "h.example"}}), "h.example");
  // The presence of "domain" decides, not its value: a null there gives nullopt and does not fall
  // back to "hostname".
  EXPECT_EQ(domain_from_config(Json{{"domain", nullptr}, {"hostname", "h.example"}}), std::nullopt);
  // The value comes back with its spaces; trimming is left to later steps such as normalize_host.
  EXPECT_EQ(domain_from_config(Json{{"domain", " d.example "}}), " d.example ");
  EXPECT_EQ(domain_from_config(Json{{"domain", 5}}), std::nullopt);
  EXPECT_EQ(domain_from_config(Json::array({"d.example"})), std::nullopt);
  EXPECT_EQ(domain_from_config(Json::object()), std::nullopt);
}

TEST(EntityAdapters, UserFacingErrorText) {
  const std::string auth = "Authentication failed \u2014 reconnect or rotate credentials (reauth required).";
  const std::string missing =
      "Resource not found \u2014 check domain, token path, or provider configuration.";
  const std::string network = "Network timeout \u2014 try again or check connectivity.";
  // Known failures are recognised by status number or phrase, in any letter case for the phrases,
  // and replaced by fixed advice. The number must stand alone, so "status 401" matches and "code
  // 4010" does not. The bare word "Forbidden" is not enough without its 403. Anything unrecognised
  // passes through, trimmed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"twitter api 401 Unauthorized: {}", auth},
      {"bad INVALID Credentials here", auth},
      {"sendgrid 403 Forbidden: {}", auth},
      {"status 401", auth},
      {"code 4010", "code 4010"},
      // The host's port is no status: this is a missing file, not a refused sign-in.
      {"Token not found at https://example.com:4010/.well-known/quorvessan-world-verification.txt", missing},
      {"connect to 10.0.0.4:4013 refused", "connect to 10.0.0.4:4013 refused"},
      {"http 404: gone", missing},
      {"Token not found at https://x.example/.well-known/quorvessan-world-verification.txt (and http "
       "fallback). "
       "Place the token in that file.",
       missing},
      {"the request Timed Out after 3 ms", network},
      {"Forbidden", "Forbidden"},
      {"  config.to required for email send \n", "config.to required for email send"},
      {" \t ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(user_facing_adapter_error(in), want) << in;
  const std::string long_ascii(300, 'a');
  // The limit is 280 bytes of text, with the ellipsis added on top of it.
  EXPECT_EQ(user_facing_adapter_error(long_ascii), std::string(280, 'a') + "\u2026");
  // The 281st byte falls inside a two-byte character: cut before it.
  const std::string split = std::string(279, 'b') + "\u00e9" + "tail";
  // The é takes bytes 280 and 281, so a cut at 280 would leave half a character and invalid UTF-8.
  // The cut moves back to 279 and the whole character is dropped.
  EXPECT_EQ(user_facing_adapter_error(split), std::string(279, 'b') + "\u2026");
}

// Runs the adapters against one local server that plays X, SendGrid and the domain's web server in
// turn. The handler calls answer_ at the time of each request, so a test can assign a new answer
// between calls. answer_ is declared before service_ so that it exists before the server starts
// and outlives it.
class AdapterCalls : public ::testing::Test {
 protected:
  AdapterEndpoints endpoints() const {
    AdapterEndpoints e;
    e.sendgrid_base_url = service_.base_url();
    e.x_api_base_url = service_.base_url();
    // Domain checks refuse loopback unless this is set, and the fake server is reachable only
    // there.
    e.allow_loopback_domains = true;
    return e;
  }
  // The port comes from the running server, so the text differs between runs and expected messages
  // have to be built from it.
  std::string loopback_host() const { return "127.0.0.1:" + std::to_string(service_.port()); }

  std::function<FakeResponse(const FakeRequest&)> answer_ = [](const FakeRequest&) { return FakeResponse{}; };
  FakeHttpServer service_{[this](const FakeRequest& r) { return answer_(r); }};
  HttpClient http_;
};

TEST_F(AdapterCalls, XBearerCheck) {
  answer_ = [](const FakeRequest& r) {
    // Header names are looked up in lower case, and at() throws if the header was not sent at all.
    if (r.headers.at("authorization") == "Bearer good") return FakeResponse{200, "application/json", "{}"};
    return FakeResponse{401, "application/json", R"({"title":"Unauthorized"})"};
  };
  // The token is passed with spaces around it, yet the fake accepts only "Bearer good", so it has
  // to be trimmed first.
  auto ok = run_coro(test_social_bearer(http_, endpoints(), std::string(" good "), Json{{"provider", "X"}}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "twitter_bearer_ok");
  EXPECT_EQ(service_.requests().back().target, "/2/users/me");

  // A configuration without a provider is still checked against X, as the error from its API
  // shows.
  auto refused = run_coro(test_social_bearer(http_, endpoints(), std::string("bad"), Json::object()));
  ASSERT_FALSE(refused);
  // The text joins the status code, its reason phrase and the body. This is the form that
  // user_facing_adapter_error recognises by its 401.
  EXPECT_EQ(refused.error().message(), R"(twitter api 401 Unauthorized: {"title":"Unauthorized"})");

  // The provider is not trimmed: " x" is not taken for X, and the message repeats it with its
  // space.
  auto other = run_coro(test_social_bearer(http_, endpoints(), std::string("t"), Json{{"provider", " x"}}));
  EXPECT_EQ(other.error().message(), "only twitter/x bearer test is implemented; provider= x");
  // Both the token and the provider are wrong here; the message shows that the token is checked
  // first.
  auto none = run_coro(test_social_bearer(http_, endpoints(), std::nullopt, Json{{"provider", "mastodon"}}));
  EXPECT_EQ(none.error().message(), "missing bearer token in connection secret");
  // Only the accepted and the refused token reached the server. The last two calls ended before
  // any request.
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(AdapterCalls, SendGridKeyCheck) {
  answer_ = [](const FakeRequest& r) {
    return FakeResponse{r.headers.at("authorization") == "Bearer SG.k" ? 200 : 403, "text/plain", "denied"};
  };
  auto ok = run_coro(test_sendgrid_key(http_, endpoints(), std::string("SG.k")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "sendgrid_key_ok");
  EXPECT_EQ(service_.requests().back().target, "/v3/scopes");
  // A refusal by the server comes back as an error with its status and body, not as a success with
  // another text.
  EXPECT_EQ(run_coro(test_sendgrid_key(http_, endpoints(), std::string("no"))).error().message(),
            "sendgrid 403 Forbidden: denied");
  // A key of spaces counts as missing, the same as for the e-mail send.
  EXPECT_EQ(run_coro(test_sendgrid_key(http_, endpoints(), std::string(" "))).error().message(),
            "missing SendGrid API key in connection secret");
}

TEST_F(AdapterCalls, DomainProofMustBeTheTokenItself) {
  // One body served at the proof path and whether it may count as proof of ownership.
  struct Case {
    const char* name;
    std::string body;
    bool proves;
  };
  // A line must equal the token once the whitespace around it is trimmed, letter case included.
  // Finding the token somewhere inside a line is not enough: a site that echoes the requested
  // address in its error page would otherwise prove ownership for anyone.
  const std::vector<Case> cases = {
      {"the token alone", "  tok-123\n", true},
      {"one line of several", "owner: acme\r\ntok-123\r\n", true},
      {"another letter case", "TOK-123", false},
      {"a catch-all page echoing the path", "<html>No page /.well-known/x?tok-123 here</html>", false},
      {"the token inside a longer line", "token=tok-123", false},
  };
  for (const auto& c : cases) {
    // Capturing the case by reference works because the check runs to its end within the same pass
    // of the loop.
    answer_ = [&](const FakeRequest& r) {
      // Any other path gets a 404, so a true result also shows that the "/ignored" part of the
      // given domain was dropped and the fixed path used.
      if (r.target != std::string(kProofPath)) return FakeResponse{404, "text/plain", ""};
      return FakeResponse{200, "text/plain", c.body};
    };
    Status verified = run_coro(
        verify_domain_ownership(http_, endpoints(), "http://" + loopback_host() + "/ignored", " tok-123 "));
    EXPECT_EQ(verified.has_value(), c.proves) << c.name;
    if (!c.proves) {
      // The message names the normalised host with the https address, although the domain was
      // given with http and a path.
      EXPECT_EQ(verified.error().message(), "Token not found at https://" + loopback_host() +
                                                std::string(kProofPath) +
                                                " (and http fallback). Place the token in that file.")
          << c.name;
    }
  }
}

TEST_F(AdapterCalls, DomainProofIsNotTakenFromAnotherHost) {
  // This second server would hand out the right token, so following the redirect would wrongly
  // count as proof.
  FakeHttpServer elsewhere([](const FakeRequest&) { return FakeResponse{200, "text/plain", "tok"}; });
  const std::string target = "http://localhost:" + std::to_string(elsewhere.port()) + std::string(kProofPath);
  answer_ = [&](const FakeRequest&) {
    // The fourth field carries the raw response, which is how the Location header gets in.
    return FakeResponse{0, "", "",
                        "HTTP/1.1 302 Found\r\nLocation: " + target + "\r\nContent-Length: 0\r\n\r\n"};
  };
  EXPECT_FALSE(run_coro(verify_domain_ownership(http_, endpoints(), loopback_host(), "tok")));
  // The redirect target must not even be contacted, which is stricter than ignoring its answer.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AdapterCalls, DomainInputsRefusedBeforeAnyFetch) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://", "empty hostname"},
      {"evil.test@" + loopback_host(),
       "invalid hostname evil.test@" + loopback_host() + ": expected hostname[:port]"},
      {loopback_host() + "?x", "invalid hostname " + loopback_host() + "?x: expected hostname[:port]"},
  };
  for (const auto& [domain, message] : cases) {
    Status s = run_coro(verify_domain_ownership(http_, endpoints(), domain, "tok"));
    ASSERT_FALSE(s) << domain;
    EXPECT_EQ(s.error().message(), message);
  }
  // The host is valid here, so the blank token alone causes the refusal.
  EXPECT_EQ(run_coro(verify_domain_ownership(http_, endpoints(), loopback_host(), "  ")).error().message(),
            "empty verification token");
  EXPECT_TRUE(service_.requests().empty());
  // Loopback is reached only under the test switch.
  AdapterEndpoints guarded = endpoints();
  // The same host and token shape as a normal check, with only the switch changed, so the refusal
  // comes from the loopback rule.
  guarded.allow_loopback_domains = false;
  EXPECT_FALSE(run_coro(verify_domain_ownership(http_, guarded, loopback_host(), "tok")));
  // The request log covers the whole test, so this also confirms that the guarded call never
  // reached the server.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace qv::gateway::entity_adapters
