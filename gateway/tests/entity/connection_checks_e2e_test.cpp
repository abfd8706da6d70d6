// Testing and verifying connections through the real binary, with a real keychain and loopback
// fakes of X, SendGrid and the domains' proof files: each kind gets its check, refused credentials
// need re-authorisation until a good secret passes, a domain proves ownership with the token the
// gateway issued while a catch-all page does not, nor a page holding a line the caller names, and
// listing connections does not wait for a slow domain.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/keyring_session.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-conn-checks-token-c41d";
constexpr const char* kProofPath = "/.well-known/quorvessan-world-verification.txt";

// A missing header reads as an empty string, so a request without credentials falls through to the
// fake's refusal instead of failing inside the handler. Callers pass the name in lower case, the
// spelling this lookup relies on.
std::string header(const FakeRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// What a missing proof file reads as for the user, whatever digits the fake's port holds.
std::string not_found_text(const std::string&) {
  return "Resource not found — check domain, token path, or provider configuration.";
}

// Writes the state the gateway will load, so it has to run before the process starts. The id "ent"
// is the one in the request paths, and the owner "default" is the workspace that makes a caller
// from "acme" an outsider.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity e;
    e.id = "ent";
    e.name = "Ent";
    e.status = "active";
    e.dept = "General";
    e.owner = "default";
    v = {e};
  });
  test::write_world_snapshot(home, *world);
}

// Each test gets its own fakes, home directory and gateway process. The tests change what the
// fakes answer through the shared members and then watch the effect through the gateway's HTTP API
// alone.
class ConnectionChecksEndToEnd : public ::testing::Test {
 protected:
  ConnectionChecksEndToEnd()
      : x_([](const FakeRequest& r) {
          // One exact bearer value is accepted; any other secret or path gets 401, which the
          // gateway must read as refused credentials.
          if (r.target == "/2/users/me" && header(r, "authorization") == "Bearer good-x") {
            return FakeResponse{200, "application/json", R"({"data":{"id":"1"}})"};
          }
          return FakeResponse{401, "application/json", R"({"title":"Unauthorized"})"};
        }),
        sendgrid_([](const FakeRequest& r) {
          // Anything but the good key gets a 500 rather than a 401, so replacing the secret plays
          // a provider outage and not a refusal.
          if (r.target == "/v3/scopes" && header(r, "authorization") == "Bearer SG.good") {
            return FakeResponse{200, "application/json", R"({"scopes":["mail.send"]})"};
          }
          return FakeResponse{500, "text/plain", "sendgrid is having a bad day"};
        }),
        domain_([this](const FakeRequest& r) {
          // Counted before the wait below, so a test can tell that a request has arrived while it
          // is still being held.
          proof_requests_ += 1;
          while (hold_proof_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Taken after the wait, so a held request does not keep the mutex from `serve` in the
          // meantime.
          std::lock_guard lock(mutex_);
          // With no token served the file does not exist. Otherwise the token stands alone on its
          // line, between two line feeds, which is the form that proves ownership.
          if (r.target == kProofPath && !served_.empty())
            return FakeResponse{200, "text/plain", "\n" + served_ + "\n"};
          return FakeResponse{404, "text/plain", "missing"};
        }),
        catch_all_([this](const FakeRequest& r) {
          // Any path gets a page, and the page repeats what was asked and what it knows.
          std::lock_guard lock(mutex_);
          // The token is on the page but inside a longer line, so a check that merely searched the
          // body for it would be fooled.
          return FakeResponse{200, "text/html",
                              "<html><body>Welcome! You asked for " + r.target +
                                  ". Known tokens: " + served_ + "</body></html>"};
        }),
        echo_([](const FakeRequest& r) {
          // Every line the page was sent comes back on a line of its own, the way a page that
          // reflects its visitor does.
          return FakeResponse{200, "text/plain", "Welcome!\n" + r.target + "\n" + r.body + "\n"};
        }) {}

  void SetUp() override {
    // The skip returns from here, so no process or client is created and the test body does not
    // run.
    if (!test::keyring_tools_available()) GTEST_SKIP() << "no D-Bus session tools or gnome-keyring";
    seed_world(home_.path());
    // The base URLs point the provider checks at the fakes, whose ports are known because the
    // fakes were built in the constructor. The program is a launcher that gives the gateway its
    // keychain session.
    process_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                               {"GATEWAY_AUTH_TOKEN", kToken},
                               {"QUORVESSAN_WORLD_X_API_BASE_URL", x_.base_url()},
                               {"QUORVESSAN_WORLD_SENDGRID_BASE_URL", sendgrid_.base_url()},
                               {"QUORVESSAN_WORLD_TEST_DOMAIN_LOOPBACK", "1"}},
                       .home = home_.path(),
                       .program = test::write_keyring_launcher(dir_.path())}));
    client_ = std::make_unique<GatewayClient>(process_->port());
  }

  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& as = "") {
    // With `as` the token is followed by a dot and the principal, for example "acme.bob" for the
    // actor bob in workspace acme. Without it the call is made as the operator.
    const std::string bearer = as.empty() ? std::string(kToken) : std::string(kToken) + "." + as;
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  // Uses EXPECT because a fatal assertion cannot return from a function with a result. After a
  // failure the caller gets a null value, so the body of an error reply is not parsed as if it
  // were the answer.
  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  std::string create(const Json& body) {
    return json("POST", "/api/entities/ent/connections", body.dump()).value("id", "");
  }
  Json test_of(const std::string& id) {
    return json("POST", "/api/entities/ent/connections/" + id + "/test");
  }
  // The default body is an empty object: no token named by the caller, so the gateway has to use
  // one it issued itself.
  Json verify(const std::string& id, const std::string& body = "{}") {
    return json("POST", "/api/entities/ent/connections/" + id + "/verify", body);
  }
  // The fakes answer on threads other than the test's, so the token is changed under the same
  // mutex their handlers read it with.
  void serve(const std::string& token) {
    std::lock_guard lock(mutex_);
    served_ = token;
  }
  // Includes the port, because the fake does not listen on the default one, and no scheme, because
  // the connection's config holds a domain.
  std::string host_of(const FakeHttpServer& server) { return "127.0.0.1:" + std::to_string(server.port()); }

  // Order matters in this list. The state used by the handlers comes before the servers, and the
  // servers before the process. Destruction runs backwards, so client and gateway go first, then
  // the servers, and last the state their handlers touch.
  std::mutex mutex_;
  std::string served_;
  std::atomic<bool> hold_proof_{false};
  std::atomic<int> proof_requests_{0};
  FakeHttpServer x_;
  FakeHttpServer sendgrid_;
  FakeHttpServer domain_;
  FakeHttpServer catch_all_;
  FakeHttpServer echo_;
  qv::test::TempDir dir_;
  qv::test::TempDir home_;
  std::unique_ptr<GatewayProcess> process_;
  std::unique_ptr<GatewayClient> client_;
};

// Verification takes several calls. The first issues a token and fetches nothing, the next looks
// for the file and finds none, and the one after `serve` finds the token and connects.
TEST_F(ConnectionChecksEndToEnd, ADomainProvesOwnershipWithTheTokenTheGatewayIssued) {
  const std::string id =
      create({{"kind", "domain"}, {"provider", "web"}, {"config", {{"domain", host_of(domain_)}}}});

  Json issued = verify(id);
  const std::string token = issued["config"].value("verification_token", "");
  ASSERT_EQ(token.size(), 32u) << issued.dump();
  EXPECT_EQ(issued["status"], "verification_required");
  // Nothing can have been published under a token that was just issued, so the first call must not
  // contact the domain.
  EXPECT_EQ(proof_requests_, 0);

  // `served_` is still empty, so the fake answers 404. The status stays where it was and the
  // reason goes into lastError.
  Json missing = verify(id);
  EXPECT_EQ(missing["status"], "verification_required");
  EXPECT_EQ(missing["lastError"], not_found_text(host_of(domain_)));

  serve(token);
  Json verified = verify(id);
  EXPECT_EQ(verified["status"], "connected");
  // A success has to remove the error left by the failed attempt above, not just change the
  // status.
  EXPECT_FALSE(verified.contains("lastError"));
  EXPECT_EQ(verified["config"]["verification"]["status"], "verified");
  EXPECT_EQ(verified["config"]["verification"]["verification_token"], token);

  Json tested = test_of(id);
  EXPECT_EQ(tested["status"], "connected");
  EXPECT_FALSE(tested.contains("lastError"));

  Json events = json("GET", "/api/entities/ent/connection-events");
  // Fatal, because the lines below index up to events[3]. Four calls came before: issue, failed
  // verify, successful verify and test. Newest first, the issuing is therefore at index 3.
  ASSERT_TRUE(events.is_array() && events.size() >= 4) << events.dump();
  EXPECT_EQ(events[0]["kind"], "connection_validated") << "newest first";
  EXPECT_EQ(events[0]["detail"], "domain_verification_file_ok");
  EXPECT_EQ(events[1]["kind"], "verification_succeeded");
  EXPECT_EQ(events[3]["kind"], "verification_requested");
}

TEST_F(ConnectionChecksEndToEnd, ACatchAllPageDoesNotProveOwnership) {
  const std::string id =
      create({{"kind", "domain"}, {"provider", "web"}, {"config", {{"domain", host_of(catch_all_)}}}});
  // The first verify issues the token and `serve` puts it on the page. The refusal below is then
  // about how the page holds the token, not about the token being absent.
  serve(verify(id)["config"].value("verification_token", ""));
  // Sets the status by hand to connected, so the next check can show that a failed verification
  // does not lower it.
  json("PATCH", "/api/entities/ent/connections/" + id, R"({"status":"connected"})");
  Json failed = verify(id);
  EXPECT_EQ(failed["status"], "connected") << "a failed verification keeps the status";
  EXPECT_EQ(failed["lastError"], not_found_text(host_of(catch_all_)));
  EXPECT_FALSE(failed["config"].contains("verification"));
  Json tested = test_of(id);
  EXPECT_EQ(tested["lastError"], not_found_text(host_of(catch_all_)));
  // Makes sure the page was really fetched and that the errors above did not arise before any
  // request.
  EXPECT_FALSE(catch_all_.requests().empty());
}

TEST_F(ConnectionChecksEndToEnd, APageEchoingAnyLineDoesNotProveOwnershipWithTheCallersToken) {
  // The caller names a line the page is known to hold: in the request, and in the connection's config.
  const std::string id =
      create({{"kind", "domain"},
              {"provider", "web"},
              {"status", "reauth_required"},
              {"config", {{"domain", host_of(echo_)}, {"verification_token", "Welcome!"}}}});
  // The page does hold the line "Welcome!" on its own, so accepting this token would prove
  // ownership of any site whose text the caller can read. The request itself is refused with 400.
  HttpReply brought =
      call("POST", "/api/entities/ent/connections/" + id + "/verify", R"({"token":"Welcome!"})");
  EXPECT_EQ(brought.status, 400) << brought.body;
  EXPECT_NE(brought.body.find("issued by the gateway"), std::string::npos) << brought.body;

  // Here the caller's token sits in the connection's config instead of the request. The test
  // endpoint must not trust it either, so the status stays and an error is recorded.
  Json tested = test_of(id);
  EXPECT_EQ(tested["status"], "reauth_required") << "a test never takes the caller's token either";
  EXPECT_TRUE(tested.contains("lastError")) << tested.dump();

  // The gateway does not adopt the planted value but issues its own token and overwrites the one
  // in the config. Up to this point the echo server must have seen no request.
  Json issued = verify(id);
  const std::string token = issued.value("verificationToken", "");
  ASSERT_EQ(token.size(), 32u) << issued.dump();
  EXPECT_EQ(issued["config"]["verification_token"], token);
  EXPECT_EQ(issued["status"], "verification_required");
  EXPECT_TRUE(echo_.requests().empty()) << "nothing was fetched for a token the gateway did not issue";

  // Now the page is fetched. It repeats the path and body it was sent, but the token is in
  // neither, so no line matches.
  Json failed = verify(id);
  EXPECT_EQ(failed["status"], "verification_required");
  EXPECT_EQ(failed["lastError"], not_found_text(host_of(echo_)));
  EXPECT_FALSE(failed["config"].contains("verification"));
  ASSERT_FALSE(echo_.requests().empty());
  // If the token were part of the path, a page that repeats its request would prove ownership by
  // itself.
  for (const auto& r : echo_.requests())
    EXPECT_EQ(r.target.find(token), std::string::npos) << "the token is never sent";
}

TEST_F(ConnectionChecksEndToEnd, RefusedCredentialsNeedReauthUntilAGoodSecretPasses) {
  const std::string x = create(
      {{"kind", "social_account"}, {"provider", "x"}, {"status", "connected"}, {"secretValue", "bad-x"}});
  Json refused = test_of(x);
  EXPECT_EQ(refused["status"], "reauth_required");
  EXPECT_EQ(refused["lastError"],
            "Authentication failed — reconnect or rotate credentials (reauth required).");
  ASSERT_FALSE(x_.requests().empty());
  // The last recorded request shows that the secret given at creation is the one sent to the
  // provider.
  EXPECT_EQ(header(x_.requests().back(), "authorization"), "Bearer bad-x");

  // Replacing the secret does not by itself prove anything; the passing test afterwards is what
  // lifts reauth_required and clears the error.
  json("PATCH", "/api/entities/ent/connections/" + x, R"({"secretValue":"good-x"})");
  Json passed = test_of(x);
  EXPECT_EQ(passed["status"], "connected");
  EXPECT_FALSE(passed.contains("lastError"));

  const std::string mail = create({{"kind", "email_account"},
                                   {"provider", "sendgrid"},
                                   {"status", "connected"},
                                   {"secretValue", "SG.good"}});
  Json mailed = test_of(mail);
  EXPECT_EQ(mailed["status"], "connected");
  EXPECT_FALSE(mailed.contains("lastError"));
  // This key meets the fake's 500 branch. The connection keeps its status, and lastError is put
  // together from the provider, the status with its reason phrase and the body.
  json("PATCH", "/api/entities/ent/connections/" + mail, R"({"secretValue":"SG.other"})");
  Json broken = test_of(mail);
  EXPECT_EQ(broken["status"], "connected") << "a server error is no reason to re-authorise";
  EXPECT_EQ(broken["lastError"], "sendgrid 500 Internal Server Error: sendgrid is having a bad day");

  // No check exists for this provider, so testing it records no error, while asking to verify it
  // answers 200 with an error in the connection and a changed status.
  const std::string api = create({{"kind", "api_service"}, {"provider", "acme"}, {"status", "connected"}});
  EXPECT_FALSE(test_of(api).contains("lastError"));
  Json unverifiable = verify(api);
  EXPECT_EQ(unverifiable["status"], "verification_required");
  EXPECT_EQ(unverifiable["lastError"], "Verification is currently supported for domain connections only");

  // A caller from another workspace gets 404, the same answer as for a connection that does not
  // exist.
  EXPECT_EQ(call("POST", "/api/entities/ent/connections/" + api + "/test", "", "acme.bob").status, 404);
  EXPECT_EQ(call("POST", "/api/entities/ent/connections/" + api + "/verify", "{}", "acme.bob").status, 404);
}

TEST_F(ConnectionChecksEndToEnd, ListingDoesNotWaitForASlowVerification) {
  const std::string id =
      create({{"kind", "domain"}, {"provider", "web"}, {"config", {{"domain", host_of(domain_)}}}});
  // Issuing the token makes no request to the domain, so the counter is still 0 when the held
  // verification starts.
  serve(verify(id)["config"].value("verification_token", ""));
  // Set before the thread starts; otherwise the verification could finish before the list is asked
  // for.
  hold_proof_ = true;
  HttpReply verifying;
  // The thread uses a client of its own, since the shared one is needed by this thread for the
  // listing at the same time.
  std::thread verifier([&] {
    GatewayClient own(process_->port());
    verifying = own.request("POST", "/api/entities/ent/connections/" + id + "/verify", "{}",
                            test::HeaderList{{"Authorization", std::string("Bearer ") + kToken},
                                             {"Content-Type", "application/json"}});
  });
  qv::test::eventually([&] { return proof_requests_ != 0; });
  // The verification is waiting on the domain now; the list answers meanwhile.
  HttpReply listed = call("GET", "/api/entities/ent/connections");
  // Read before the hold is released: one request has arrived and is still blocked, so the list
  // was answered during the verification and not after it.
  const bool still_waiting = proof_requests_ == 1 && hold_proof_;
  // Release and join come before the expectations. The thread would otherwise wait forever on the
  // held reply, and `verifying` may be read only once the thread has ended.
  hold_proof_ = false;
  verifier.join();
  EXPECT_TRUE(still_waiting);
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find(id), std::string::npos);
  EXPECT_EQ(verifying.status, 200) << verifying.body;
  EXPECT_EQ(Json::parse(verifying.body)["status"], "connected");
}

}  // namespace
}  // namespace qv::gateway
