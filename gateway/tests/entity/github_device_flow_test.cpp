// GitHub's device flow against a loopback fake of GitHub and an in-memory keychain: what is sent,
// how each answer is read, which status each outcome gives, and that the device code stays in the
// keychain entry of the session.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/entity/github_device_flow.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::run_coro;
using qv::test::ScopedEnv;

constexpr const char* kSession = "5f0c1d2e-0000-4000-8000-000000000001";

// Runs the flow against one fake server that plays both hosts, with the API told apart by its
// `/api` prefix. A test sets the answer members, calls start() or complete(), then looks at what
// was sent and at what the keychain holds. The answers are plain strings read by the server's
// handler, so change them between calls and not during one.
class GithubDeviceFlowTest : public ::testing::Test {
 protected:
  // The client id is set with spaces around it; the request bodies expected below contain it
  // trimmed.
  GithubDeviceFlowTest()
      : github_([this](const FakeRequest& r) { return answer(r); }),
        client_id_(std::string(kGithubClientIdVariable), "  Iv1.client  ") {
    flow_.http = std::make_shared<qv::HttpClient>();
    // The store shares its backend with keychain_, so a test can look into the keychain without
    // going through the flow.
    flow_.keyring = std::make_shared<credentials::MemoryKeyringStore>(keychain_);
    flow_.endpoints.web_base = github_.base_url();
    flow_.endpoints.api_base = github_.base_url() + "/api";
  }

  FakeResponse answer(const FakeRequest& r) {
    // A stalled GitHub answers once the flow has given up on it.
    if (stall) qv::test::eventually([&] { return gave_up.load(); });
    // These members are read for each request, so a test can change GitHub's reply between two
    // calls without a new server.
    if (r.target == "/login/device/code") return FakeResponse{200, "application/json", device_answer};
    if (r.target == "/login/oauth/access_token") return FakeResponse{200, "application/json", token_answer};
    if (r.target == "/api/user") return FakeResponse{user_status, "application/json", user_answer};
    return FakeResponse{404, "text/plain", "no"};
  }

  // The result is one of several types: the started authorization, "not configured", an HTTP
  // status, or an Error when the device code could not be stored.
  GithubDeviceStart start(std::vector<std::string> caps = {}) {
    return run_coro(start_github_device_authorization(flow_, kSession, std::move(caps)));
  }
  tl::expected<GithubDeviceGrant, int> complete() {
    return run_coro(complete_github_device_authorization(flow_, kSession));
  }
  std::optional<std::string> stored_device_code() {
    auto v = keychain_->get("quorvessan-world", "entity.connection.session." + std::string(kSession));
    if (!v) return std::nullopt;
    return v->expose_copy();
  }
  std::vector<FakeRequest> sent(const std::string& target) {
    std::vector<FakeRequest> out;
    for (auto& r : github_.requests()) {
      if (r.target == target) out.push_back(r);
    }
    return out;
  }

  // The unknown member `extra` must not upset the parser, and the `+` in the user code is a
  // character that needs escaping in a URL.
  std::string device_answer =
      R"({"device_code":"dev-code-1","user_code":"WDJB+MJHT","verification_uri":"https://github.example/login/device","expires_in":900,"interval":5,"extra":"ok"})";
  // Capitalised type, stray spaces and an empty entry between commas: the scopes must still come
  // out as `repo` and `read:user`.
  std::string token_answer =
      R"({"access_token":"gho_secret","token_type":"Bearer","scope":" repo , ,read:user "})";
  std::string user_answer = R"({"login":"octo","id":583231})";
  int user_status = 200;
  // Atomic because the server's handler waits on gave_up while the test's own thread is still
  // blocked in complete().
  std::atomic<bool> stall{false};
  std::atomic<bool> gave_up{false};

  std::shared_ptr<credentials::MemoryKeyringBackend> keychain_ =
      std::make_shared<credentials::MemoryKeyringBackend>();
  // Declared after the answers and flags its handler reads, so these exist before the server
  // starts and until it has been destroyed.
  FakeHttpServer github_;
  ScopedEnv client_id_;
  GithubDeviceFlow flow_;
};

TEST_F(GithubDeviceFlowTest, StartSendsTheScopesAndKeepsTheDeviceCodeInTheKeychainOnly) {
  GithubDeviceStart started = start({"  A ", "", "B"});
  ASSERT_TRUE(std::holds_alternative<GithubDeviceStarted>(started));
  const auto& s = std::get<GithubDeviceStarted>(started);
  EXPECT_EQ(s.code.user_code, "WDJB+MJHT");
  EXPECT_EQ(s.code.verification_uri, "https://github.example/login/device");
  EXPECT_EQ(s.code.expires_in, 900u);
  EXPECT_EQ(s.code.interval, std::optional<uint64_t>(5));
  EXPECT_EQ(s.device_code_ref,
            "keyring://quorvessan-world/entity.connection.session." + std::string(kSession));
  EXPECT_EQ(stored_device_code(), std::optional<std::string>("dev-code-1"));

  auto requests = sent("/login/device/code");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // The list `"  A ", "", "B"` is trimmed, loses its empty entry and is joined with a space, which
  // is sent as `%20`.
  EXPECT_EQ(requests[0].body, "client_id=Iv1.client&scope=A%20B");
  EXPECT_EQ(requests[0].headers["accept"], "application/json");
  EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].headers["user-agent"], "quorvessan-world-gateway");
}

TEST_F(GithubDeviceFlowTest, AuthorizationUrlEncodesTheUserCode) {
  // A raw `+` would be read back as a space, `&` would start another parameter and `#` would cut
  // the rest off. The hyphen in the second case needs no escaping and stays.
  EXPECT_EQ(github_authorization_url("https://github.com/login/device", "WDJB+MJHT&x=1#y"),
            "https://github.com/login/device?user_code=WDJB%2BMJHT%26x%3D1%23y");
  EXPECT_EQ(github_authorization_url("https://github.com/login/device", "WDJB-MJHT"),
            "https://github.com/login/device?user_code=WDJB-MJHT");
}

TEST_F(GithubDeviceFlowTest, WithoutAClientIdNothingIsAsked) {
  // Overrides the fixture's value until the end of this test. A value of spaces alone counts as no
  // client id.
  ScopedEnv blank(std::string(kGithubClientIdVariable), "   ");
  EXPECT_TRUE(std::holds_alternative<GithubNotConfigured>(start()));
  // No device code is stored here either, which by itself would give 400. The 424 shows that the
  // client id is checked first.
  EXPECT_EQ(complete(), tl::unexpected(424));
  EXPECT_TRUE(github_.requests().empty());
}

TEST_F(GithubDeviceFlowTest, UnusableDeviceCodeAnswersAre502AndStoreNothing) {
  // Reading is strict: a lifetime must be a whole, non-negative number, and a repeated member or
  // text after the object spoils the whole answer, even if the needed values could be picked out.
  const std::vector<std::string> bodies = {
      R"({"device_code":"d","user_code":"u","verification_uri":"v"})",                   // no expires_in
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":-5})",   // negative
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":9.5})",  // fractional
      R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"v","expires_in":9})",  // twice
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":9} trailing)",
      "not json"};
  for (const auto& body : bodies) {
    device_answer = body;
    GithubDeviceStart started = start();
    ASSERT_TRUE(std::holds_alternative<int>(started)) << body;
    EXPECT_EQ(std::get<int>(started), 502) << body;
  }
  EXPECT_EQ(stored_device_code(), std::nullopt);

  // The interval is optional and may be null, which reads as "none given". The lifetime, by
  // contrast, is required.
  device_answer =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":9,"interval":null})";
  GithubDeviceStart started = start();
  ASSERT_TRUE(std::holds_alternative<GithubDeviceStarted>(started));
  EXPECT_EQ(std::get<GithubDeviceStarted>(started).code.interval, std::nullopt);
}

TEST_F(GithubDeviceFlowTest, CompletePollsWithTheStoredCodeAndLooksTheUserUp) {
  ASSERT_TRUE(std::holds_alternative<GithubDeviceStarted>(start()));
  auto grant = complete();
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->access_token.view(), "gho_secret");
  // From ` repo , ,read:user `: split at the commas, trimmed, the blank piece dropped.
  EXPECT_EQ(grant->scopes, (std::vector<std::string>{"repo", "read:user"}));
  EXPECT_EQ(grant->login, "octo");
  // GitHub sends the id as a number; the grant carries it as text.
  EXPECT_EQ(grant->account_id, "583231");

  auto polls = sent("/login/oauth/access_token");
  // One call makes one poll. Waiting and asking again is left to the caller.
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0].body,
            "client_id=Iv1.client&device_code=dev-code-1&grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%"
            "3Adevice_code");
  auto users = sent("/api/user");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].method, "GET");
  // The lookup uses the token just received, which is how the account behind it becomes known.
  EXPECT_EQ(users[0].headers["authorization"], "Bearer gho_secret");
  EXPECT_EQ(users[0].headers["accept"], "application/vnd.github+json");
}

TEST_F(GithubDeviceFlowTest, CompleteMapsEachOutcomeToItsStatus) {
  ASSERT_TRUE(std::holds_alternative<GithubDeviceStarted>(start()));
  struct Case {
    std::string token;
    int status;
    bool slowed_down = false;
  };
  // An error outranks a token in the same answer, as the first row shows. Both "not yet" answers
  // give 409, so the caller can try again; 410 and 403 report an expired code and a refusal. An
  // answer that is neither a known error nor a usable bearer token is 502, or 400 if it names an
  // unknown error.
  const std::vector<Case> cases = {
      {R"({"error":"authorization_pending","access_token":"t"})", 409},
      {R"({"error":"slow_down"})", 409, true},
      {R"({"error":"expired_token"})", 410},
      {R"({"error":"access_denied"})", 403},
      {R"({"error":"something_else"})", 400},
      {R"({"token_type":"bearer"})", 502},
      {R"({"access_token":"t","token_type":"mac"})", 502},
      {R"({"access_token":1})", 502},
      {"<html>", 502},
  };
  for (const auto& c : cases) {
    token_answer = c.token;
    // One start() serves the whole test, so a failed completion must leave the stored code in
    // place. Were it removed, the next case would give 400.
    EXPECT_EQ(complete(), tl::unexpected(c.status)) << c.token;
    // Preset to the opposite of what is expected, so the check fails if the call leaves the flag
    // untouched.
    bool slowed_down = !c.slowed_down;
    EXPECT_EQ(run_coro(complete_github_device_authorization(flow_, kSession, nullptr, &slowed_down)),
              tl::unexpected(c.status))
        << c.token;
    // Only an answer that says slow_down tells the caller to wait longer.
    if (c.token.find("error") != std::string::npos) {
      EXPECT_EQ(slowed_down, c.slowed_down) << c.token;
    }
  }
  // None of the failed polls went on to look up a user.
  EXPECT_TRUE(sent("/api/user").empty());

  // Type and scope may both be missing: the token is accepted and the list of scopes is empty.
  // What fails next is the user lookup, first for want of an id and then for its 401, and either
  // gives 502, as no grant is made without an account.
  token_answer = R"({"access_token":"t"})";
  user_answer = R"({"login":"octo"})";
  EXPECT_EQ(complete(), tl::unexpected(502));
  user_answer = R"({"login":"octo","id":7})";
  user_status = 401;
  EXPECT_EQ(complete(), tl::unexpected(502));
  user_status = 200;
  auto grant = complete();
  ASSERT_TRUE(grant);
  EXPECT_TRUE(grant->scopes.empty());
  EXPECT_EQ(grant->account_id, "7");
}

TEST_F(GithubDeviceFlowTest, CompleteWithoutAStoredCodeIs400BeforeAnyRequest) {
  EXPECT_EQ(complete(), tl::unexpected(400));
  EXPECT_TRUE(github_.requests().empty());
}

// A store that cannot be used (the vault locked, no keyring) is not "no code": starting says why the
// code was not kept, and completing gives 503 with the reason, before anything is sent.
TEST_F(GithubDeviceFlowTest, AnUnusableStoreIsRefusedWithItsReason) {
  // Fails each operation with a reason, which differs from a keychain that works but has no entry:
  // that case gives 400.
  class LockedStore final : public credentials::KeyringStore {
   public:
    LockedStore() : KeyringStore("quorvessan-world") {}
    Result<credentials::SecretString> get(std::string_view) const override {
      return fail("the vault is locked");
    }
    Status set(std::string_view, const credentials::SecretString&) override {
      return fail("the vault is locked");
    }
    Status remove(std::string_view) override { return fail("the vault is locked"); }
  };
  flow_.keyring = std::make_shared<LockedStore>();
  GithubDeviceStart started = start();
  ASSERT_TRUE(std::holds_alternative<Error>(started));
  // The cause is kept behind the context, so the caller can be told what to unlock.
  EXPECT_EQ(std::get<Error>(started).joined(), "the device code was not stored: the vault is locked");

  // Starting asks GitHub for a code before it tries to store it, so the count is taken here and
  // compared after complete().
  const size_t asked = github_.requests().size();
  Error refusal;
  auto grant = run_coro(complete_github_device_authorization(flow_, kSession, &refusal));
  EXPECT_EQ(grant, tl::unexpected(503));
  EXPECT_EQ(refusal.joined(), "the device code of this session cannot be read: the vault is locked");
  EXPECT_EQ(github_.requests().size(), asked);
}

TEST_F(GithubDeviceFlowTest, UnreachableGithubIs502) {
  ASSERT_TRUE(std::holds_alternative<GithubDeviceStarted>(start()));
  // Changed after the start, so that a device code is stored and the failure comes from the
  // connection and not from a missing code. Port 1 on loopback is expected to have no listener.
  flow_.endpoints.web_base = "http://127.0.0.1:1";
  EXPECT_EQ(complete(), tl::unexpected(502));
  GithubDeviceStart started = start();
  ASSERT_TRUE(std::holds_alternative<int>(started));
  EXPECT_EQ(std::get<int>(started), 502);
}

TEST_F(GithubDeviceFlowTest, AGithubThatDoesNotAnswerInTimeIs502) {
  ASSERT_TRUE(std::holds_alternative<GithubDeviceStarted>(start()));
  // Shortened after the start, so that getting the device code still had the normal time.
  flow_.endpoints.timeout = std::chrono::milliseconds(200);
  stall = true;
  const auto completed = complete();
  // Set before the result is checked, so the waiting handler is released whatever the outcome.
  gave_up = true;
  EXPECT_EQ(completed, tl::unexpected(502));
}

TEST_F(GithubDeviceFlowTest, EndpointsComeFromTheEnvironment) {
  // Spaces and the trailing slash are removed, as paths beginning with a slash are appended to the
  // base. The API variable is unset for this scope, so a value in the developer's environment
  // cannot hide the default.
  ScopedEnv env{{std::string(kGithubWebUrlVariable), " http://127.0.0.1:9/ "},
                {std::string(kGithubApiUrlVariable), std::nullopt}};
  GithubEndpoints endpoints = github_endpoints_from_env();
  EXPECT_EQ(endpoints.web_base, "http://127.0.0.1:9");
  EXPECT_EQ(endpoints.api_base, "https://api.github.com");
}

}  // namespace
}  // namespace qv::gateway
