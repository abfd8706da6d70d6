// What one account can do to another's onboarding, through the real binary with the operator and two
// self-registered accounts: another account's analyses never push the operator's committed import
// job out, and a committed job answers 409 to a second commit, also after a restart on the same data;
// an interview session is cancelled only by its own workspace; a source is fetched only for an entity
// the caller sees; and a local analysis tells an account the host rule refuses nothing of the folder.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "gateway/tests/support/workspace_calls.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace workspaces_onboarding_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// The operator's bearer token. The gateway gets it through its environment, and call() and ok()
// use it by default, so a call without a token argument is made as the operator.
constexpr const char* kToken = "e2e-onboarding-token-5e90";
// A web source the fetch guard refuses before any byte is sent: its analysis fails at once.
constexpr const char* kRefusedSource = "http://127.0.0.1:9/";

// What a test needs to act as a self-registered user. All fields stay empty when the registration
// failed.
struct Account {
  std::string token;
  std::string workspace;
  std::string space;  // its personal space, the one entity it has
};

// Helpers around real gateway processes that share one home directory within a test. The helpers
// are static and take the process as an argument, so a test can stop one run and go on with the
// next.
class OnboardingWorkspaces : public ::testing::Test {
 protected:
  // Starts a gateway on home_, so a second start in the same test finds the data of the first.
  // Pass true only where the test serves its own page on loopback: failed_job() relies on the
  // loopback source being refused.
  GatewayProcess start(bool loopback_sources = false) {
    GatewayOptions options{.env = {{"GATEWAY_AUTH_TOKEN", kToken}}, .home = home_.path()};
    if (loopback_sources) options.env.emplace_back("QUORVESSAN_WORLD_TEST_SOURCE_LOOPBACK", "1");
    return GatewayProcess::start(std::move(options));
  }
  // Opens a new client for each request, so no connection is carried from one process or account
  // to another. The content type is sent only along with a body.
  static HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                        const std::string& body = "", const std::string& token = kToken) {
    GatewayClient client(gw.port());
    test::HeaderList headers{{"Authorization", "Bearer " + token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, headers);
  }
  // For calls that must succeed. Any other status is recorded as a failure with the body and gives
  // an empty Json, since the answer may not be JSON at all.
  static Json ok(GatewayProcess& gw, const std::string& method, const std::string& target,
                 const std::string& body = "", const std::string& token = kToken) {
    HttpReply r = call(gw, method, target, body, token);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // Registers without a bearer token, as a stranger would. The id of the personal space is
  // computed from the workspace and user ids in the answer, so no further request is needed to
  // learn it.
  static Account registered(GatewayProcess& gw, const std::string& username) {
    GatewayClient client(gw.port());
    Json body{{"username", username}, {"password", "a long passphrase for " + username}};
    HttpReply r =
        client.request("POST", "/api/auth/register", body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
    // EXPECT_EQ does not end the function, so this return keeps a refusal from being parsed as an
    // account.
    if (r.status != 200) return {};
    const Json made = Json::parse(r.body);
    const std::string workspace = made["workspaceId"].get<std::string>();
    return {made["token"].get<std::string>(), workspace,
            personal_space_id(workspace, made["userId"].get<std::string>())};
  }
  // Starts an analysis of the refused source and waits until it failed: its id.
  static std::string failed_job(GatewayProcess& gw, const std::string& token) {
    const Json started =
        ok(gw, "POST", "/api/entity-import/analyze", Json{{"source", kRefusedSource}}.dump(), token);
    const std::string id = started.value("jobId", "");
    // Kept outside the lambda so that the last polled answer is there for the failure message and
    // for the status check below.
    Json job;
    EXPECT_TRUE(test::eventually([&] {
      job = ok(gw, "GET", "/api/entity-import/jobs/" + id, "", token);
      // An answer without a status counts as still running and keeps the wait going. The check
      // after the wait uses an empty default instead, so a job that never got a status does not
      // pass as failed.
      return job.value("status", "running") != "running";
    })) << job.dump();
    EXPECT_EQ(job.value("status", ""), "failed") << job.dump();
    return id;
  }
  // Counts exact name matches in what the operator sees. It reads a single page of up to 200
  // entities, which is plenty for the few these tests create.
  static int entities_named(GatewayProcess& gw, const std::string& name) {
    const Json page = ok(gw, "GET", "/api/entities?limit=200");
    int count = 0;
    for (const Json& e : page["items"]) count += e.value("name", "") == name;
    return count;
  }
  // The draft travels with the commit, so a job whose analysis failed can still be committed. The
  // name "Ledger" is the one entities_named() is asked to count.
  static std::string commit_of(const std::string& job_id) {
    return Json{{"jobId", job_id}, {"draft", {{"name", "Ledger"}, {"description", "Bookkeeping."}}}}.dump();
  }
  // A repeated commit must point to the entity the first one made, not merely be refused. Anything
  // but a 409 returns early because its body has another form.
  static void expect_already_committed(const HttpReply& r, const std::string& entity_id, const char* when) {
    EXPECT_EQ(r.status, 409) << when << ": " << r.body;
    if (r.status != 409) return;
    const Json answer = Json::parse(r.body);
    EXPECT_EQ(answer.value("entityId", ""), entity_id) << when;
    EXPECT_EQ(answer.value("error", ""), "This import was already committed.") << when;
  }

  // The test framework builds a new fixture for each test, so the directory is shared by the runs
  // within a test but not between tests.
  qv::test::TempDir home_;
};

TEST_F(OnboardingWorkspaces, AnotherAccountsAnalysesPushNoneOfTheOperatorsJobsOut) {
  auto gw = start();
  const Account ada = registered(gw, "ada");
  // The refused source is enough here: the test needs a finished job it can commit, and the
  // analysis result plays no part.
  const std::string job_id = failed_job(gw, kToken);
  const Json committed = ok(gw, "POST", "/api/entity-import/commit", commit_of(job_id));
  const std::string entity_id = committed["entity"].value("id", "");
  ASSERT_FALSE(entity_id.empty());

  // More finished jobs than a table keeps, all of another account.
  std::string adas_last;
  for (int i = 0; i < 41; ++i) adas_last = failed_job(gw, ada.token);
  // The two accounts are checked in both directions: ada cannot read the operator's job, and the
  // operator cannot read ada's.
  EXPECT_EQ(call(gw, "GET", "/api/entity-import/jobs/" + job_id, "", ada.token).status, 404);
  EXPECT_EQ(call(gw, "GET", "/api/entity-import/jobs/" + adas_last).status, 404);
  HttpReply kept = call(gw, "GET", "/api/entity-import/jobs/" + job_id);
  ASSERT_EQ(kept.status, 200) << "the operator's committed job was pushed out";
  // The job must not only still exist but also keep its outcome, the status and the entity it led
  // to, since the 409 below has to name that entity.
  EXPECT_EQ(Json::parse(kept.body).value("status", ""), "committed");
  EXPECT_EQ(Json::parse(kept.body).value("entityId", ""), entity_id);

  expect_already_committed(call(gw, "POST", "/api/entity-import/commit", commit_of(job_id)), entity_id,
                           "a second commit");
  // Another workspace naming the id commits its own draft, apart from the operator's job.
  EXPECT_EQ(call(gw, "POST", "/api/entity-import/commit", commit_of(job_id), ada.token).status, 200);
  EXPECT_EQ(ok(gw, "GET", "/api/entity-import/jobs/" + job_id).value("status", ""), "committed");
  // Two entities called "Ledger" exist by now, one for each workspace. A count of one shows that
  // ada's commit neither reached the operator's list nor made a second entity there.
  EXPECT_EQ(entities_named(gw, "Ledger"), 1) << "the operator sees its one entity";
}

TEST_F(OnboardingWorkspaces, ACommittedJobAnswers409AfterARestartOnTheSameData) {
  std::string job_id;
  std::string entity_id;
  {
    // The braces end the first run before the second one starts on the same home directory. The
    // two ids are declared outside because the second run is asked about them.
    auto gw = start();
    job_id = failed_job(gw, kToken);
    entity_id = ok(gw, "POST", "/api/entity-import/commit", commit_of(job_id))["entity"].value("id", "");
    ASSERT_FALSE(entity_id.empty());
    // The stop must end with exit code zero, so the next run starts from the data of a run that
    // ended in an orderly way.
    EXPECT_EQ(gw.stop(), 0);
  }
  auto gw = start();
  // The job itself is gone with the run; that it was committed is not.
  EXPECT_EQ(call(gw, "GET", "/api/entity-import/jobs/" + job_id).status, 404);
  expect_already_committed(call(gw, "POST", "/api/entity-import/commit", commit_of(job_id)), entity_id,
                           "a commit after a restart");
  // Still one entity: the refused commit after the restart did not create the entity a second
  // time.
  EXPECT_EQ(entities_named(gw, "Ledger"), 1);
  // A job of this run commits once too.
  const std::string fresh = failed_job(gw, kToken);
  // Makes the second "Ledger" on purpose. The count at the end is therefore two, one from each
  // run, and a third would mean that a refused commit had created something.
  ASSERT_EQ(call(gw, "POST", "/api/entity-import/commit", commit_of(fresh)).status, 200);
  expect_already_committed(call(gw, "POST", "/api/entity-import/commit", commit_of(fresh)),
                           ok(gw, "GET", "/api/entity-import/jobs/" + fresh).value("entityId", ""),
                           "a second commit of a job of the new run");
  EXPECT_EQ(entities_named(gw, "Ledger"), 2);
}

TEST_F(OnboardingWorkspaces, AnInterviewSessionIsCancelledOnlyByItsOwnWorkspace) {
  auto gw = start();
  const Account ada = registered(gw, "ada");
  const Account bob = registered(gw, "bob");
  const std::string id =
      ok(gw, "POST", "/api/entities/conversational/start", R"({"entityName":"Orchard"})", ada.token)
          .value("sessionId", "");
  ASSERT_FALSE(id.empty());
  const auto listed = [&](const std::string& token) {
    return ok(gw, "GET", "/api/entities/conversational/sessions", "", token)["sessions"].size();
  };
  // Both another account and the operator are turned away. The operator's token gives no right
  // over a session of another workspace, and the answer is the 404 of an unknown id.
  for (const std::string& other : {bob.token, std::string(kToken)}) {
    EXPECT_EQ(call(gw, "DELETE", "/api/entities/conversational/" + id, "", other).status, 404);
  }
  // Counting ada's sessions shows that the refused deletes really had no effect, which their
  // status alone would not.
  EXPECT_EQ(listed(ada.token), 1u) << "left as it was";
  EXPECT_EQ(call(gw, "DELETE", "/api/entities/conversational/" + id, "", ada.token).status, 204);
  EXPECT_EQ(listed(ada.token), 0u);
  // The session is gone after the first delete, so its own workspace now gets the same 404 as a
  // stranger.
  EXPECT_EQ(call(gw, "DELETE", "/api/entities/conversational/" + id, "", ada.token).status, 404);
}

TEST_F(OnboardingWorkspaces, ASourceIsFetchedOnlyForAnEntityTheCallerSees) {
  // Records the requests it receives, which lets the test see whether the gateway fetched
  // anything. It is declared before the gateway and so outlives it when the test ends.
  FakeHttpServer pages([](const FakeRequest&) {
    return FakeResponse{200, "text/html",
                        "<html><title>Orchard</title><body><p>Apples for the town.</p></body></html>"};
  });
  auto gw = start(true);
  const Account ada = registered(gw, "ada");
  const Account bob = registered(gw, "bob");
  const std::string url = pages.base_url() + "/about";
  // One entity exists but belongs to ada, the other does not exist. Bob gets 404 for both and
  // cannot tell them apart.
  for (const std::string& entity : {ada.space, std::string("no-such-entity")}) {
    HttpReply r = call(gw, "POST", "/api/entity-source-ingest",
                       Json{{"url", url}, {"entityId", entity}}.dump(), bob.token);
    EXPECT_EQ(r.status, 404) << entity << ": " << r.body;
  }
  // A 404 could also be sent after the fetch. The empty request list proves that the entity was
  // checked first.
  EXPECT_TRUE(pages.requests().empty()) << "fetched for an entity the caller cannot see";

  HttpReply own = call(gw, "POST", "/api/entity-source-ingest",
                       Json{{"url", url}, {"entityId", ada.space}}.dump(), ada.token);
  EXPECT_EQ(own.status, 200) << own.body << gw.output();
  // Exactly one request in total: ada's own fetch, with none left over from bob's attempts.
  EXPECT_EQ(pages.requests().size(), 1u);
}

TEST_F(OnboardingWorkspaces, ALocalAnalysisTellsARefusedAccountNothingOfTheFolder) {
  qv::test::TempDir root;
  // Links in the path of the temporary directory are resolved first. The missing folder is formed
  // by appending a name, as canonical() fails on a path that does not exist.
  const fs::path present = fs::canonical(root.path());
  const fs::path missing = present / "not-here";
  auto gw = start();
  const Account ada = registered(gw, "ada");
  // Covers four combinations, with and without an entity, each for a folder that exists and one
  // that does not. All must give the same status and the same reason, or the difference would tell
  // the account whether the folder is there.
  for (const std::optional<std::string>& entity : {std::optional<std::string>(), std::optional(ada.space)}) {
    for (const fs::path& folder : {present, missing}) {
      Json body{{"source", folder.string()}};
      if (entity) body["entityId"] = *entity;
      HttpReply r = call(gw, "POST", "/api/entity-import/analyze", body.dump(), ada.token);
      EXPECT_EQ(r.status, 403) << folder << (entity ? " with its entity" : "") << ": " << r.body;
      EXPECT_EQ(test::refusal_reason(r.body), config::kHostUseRefused) << folder;
    }
  }
  // The operator is still told that a folder is missing.
  EXPECT_EQ(call(gw, "POST", "/api/entity-import/analyze", Json{{"source", missing.string()}}.dump()).status,
            400);
}

}  // namespace workspaces_onboarding_e2e_test
}  // namespace qv::gateway
