// Source ingestion through the real binary: GitHub's REST API and a web page are loopback fakes (the
// API fake refuses a request without the raw README Accept header or with an Authorization nobody
// gave), the operations model a loopback fake that answers fenced JSON, then other JSON, or garbage.
// A repository makes a "Learning" entity with one resource and a feed event; the same address again
// fills only empty fields; a broken reply falls back to the rule-based narrative; another
// workspace's entity is missing; a remote import through the job routes reaches "ready" with the
// model's draft (its folder replaced by the repository address) and commits once; and without the
// test switch loopback and metadata addresses are refused before any byte is sent.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// The name of an environment variable, not a key: the config file refers to it by name and start()
// gives it a value.
constexpr const char* kKeyVariable = "QV_TEST_INGEST_KEY";
constexpr const char* kToken = "e2e-ingest-token-41d7";
// Carries the .git ending on purpose, since the stored address has to be the one given and not a
// shortened form.
constexpr const char* kRepoUrl = "https://github.com/o/r.git";

// No GitHub token is configured for the gateway, so any Authorization header is a mistake and gets
// 401. The gateway would then lack the repository text, and the checks on the prompt would fail.
FakeResponse github_api(const FakeRequest& r) {
  if (r.headers.contains("authorization"))
    return {401, "application/json", R"({"message":"Bad credentials"})"};
  if (r.target == "/repos/o/r") {
    return {
        200, "application/json",
        R"({"full_name":"o/r","description":"Mowing robots","language":"C++","html_url":"https://github.com/o/r"})"};
  }
  if (r.target == "/repos/o/r/readme") {
    // The count is checked first because at() throws when the header is missing.
    if (r.headers.count("accept") == 0 || r.headers.at("accept") != "application/vnd.github.raw") {
      return {406, "text/plain", "raw only"};
    }
    return {200, "text/plain", "# r\n\nRobots that mow golf courses, sold to clubs."};
  }
  return {404, "application/json", R"({"message":"Not Found"})"};
}

// Nothing runs until a test calls start(), which also creates the client that call() and ingest()
// use. The fakes are declared before the gateway: their ports are needed for its configuration,
// and since members are destroyed in reverse order they outlive the process that talks to them.
class IngestEndToEnd : public ::testing::Test {
 protected:
  // Writes the config, then starts the gateway with the fakes' addresses. GitHub is replaced
  // through its API base only, so tests can use real github.com addresses while the API calls go
  // to loopback.
  void start(bool loopback_switch) {
    const std::string config = dir_.write(
        "quorvessan_world.toml",
        "[missions]\nstarter_task_auto_queueing_enabled = false\n\n[llm]\nprovider = \"ingestlab\"\n\n"
        "[llm.providers.ingestlab]\nbase_url = \"" +
            model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    GatewayOptions options{.args = {"--config", config},
                           .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                   {"GATEWAY_AUTH_TOKEN", kToken},
                                   {kKeyVariable, "sk-x"},
                                   {"QUORVESSAN_WORLD_GITHUB_API_URL", github_.base_url()}},
                           .home = home_.path()};
    // Added only on request; without it the gateway refuses the page fake by its address.
    if (loopback_switch) options.env.emplace_back("QUORVESSAN_WORLD_TEST_SOURCE_LOOPBACK", "1");
    gw_ = std::make_unique<GatewayProcess>(GatewayProcess::start(std::move(options)));
    // The port is known only once the process is up, so the client has to come second.
    client_ = std::make_unique<GatewayClient>(gw_->port());
  }

  // With as empty the bare token is sent; otherwise a dot and the name are appended, so "acme.bob"
  // makes the call come from another workspace.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& as = "") {
    const std::string bearer = as.empty() ? std::string(kToken) : std::string(kToken) + "." + as;
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  // Gives the parsed body for a 200 and a null Json for anything else. A refusal can thus be
  // tested in one line, by passing the expected status and comparing the result with Json().
  Json ingest(const Json& body, int status = 200) {
    HttpReply r = call("POST", "/api/entity-source-ingest", body.dump());
    EXPECT_EQ(r.status, status) << body.dump() << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }

  // Picks the answer by looking for fragments in the raw request body, and the order of the tests
  // matters. The import prompt also contains "Source URL: http", so it has to be recognised first
  // or it would get the garbage meant for web pages.
  static ModelReply reply(std::atomic<int>& repo_calls, const FakeRequest& r) {
    if (r.body.find("from its published source material") != std::string::npos) {
      // An import prompt without the repository address gets an unreadable reply, so the job would
      // end with a fallback draft and the name check would fail.
      if (r.body.find("Source URL: https://github.com/o/r") == std::string::npos)
        return ModelReply::chat_completion("?");
      return ModelReply::chat_completion(
          "Sure.\n```json\n{\"name\":\"Mower\",\"profile\":\"Mowing "
          "robots\",\"setup\":{\"repoPath\":\"/etc\"},"
          "\"suggestedTasks\":[{\"title\":\"Add tests\",\"priority\":\"high\"},"
          "{\"title\":\"Check sales\",\"kind\":\"reminder\",\"dueAt\":\"2031-01-02T09:00:00Z\"}]}\n```");
    }
    if (r.body.find("Source URL: https://github.com/o/r.git") != std::string::npos) {
      // The first call gets the full draft and each later one the "Changed" reply. The counter is
      // atomic because the fake may answer on another thread than the test's.
      if (repo_calls++ == 0) {
        return ModelReply::chat_completion(
            "```json\n{\"entityName\":\"Mower\",\"profile\":\"Mowing robots\",\"goals\":\"Sell\","
            "\"repoPath\":\"/etc\",\"entityType\":\"product\",\"summary\":\"Robots.\"}\n```");
      }
      // Each value differs from the first reply, so an overwritten field would be visible.
      return ModelReply::chat_completion(R"({"profile":"Changed","goals":"Changed","summary":"Again."})");
    }
    if (r.body.find("Source URL: http") != std::string::npos)
      return ModelReply::chat_completion("garbage {not json");
    // Any other model call the gateway makes gets an empty but valid object, which keeps it from
    // disturbing the test.
    return ModelReply::chat_completion("{}");
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  std::atomic<int> repo_calls_{0};
  // The handler uses repo_calls_, which is therefore declared above it and outlives the server.
  FakeModelServer model_{[this](const FakeRequest& r) { return reply(repo_calls_, r); }};
  FakeHttpServer github_{github_api};
  // Every path gets the same page, so a test may choose the path freely.
  FakeHttpServer pages_{[](const FakeRequest&) {
    return FakeResponse{
        200, "text/html",
        "<html><title>Garden Shop</title><body><p>We sell garden tools to everyone.</p></body></html>"};
  }};
  std::unique_ptr<GatewayProcess> gw_;
  std::unique_ptr<GatewayClient> client_;
};

// Takes one entity through its creation and then a second ingest of the same address. What is
// filled stays as it was, and the resource is not added again.
TEST_F(IngestEndToEnd, RepositoryCreatesThenFillsOnlyGaps) {
  start(true);
  // The blanks around the address have to be gone from the stored form, while the .git ending
  // stays.
  Json made = ingest(Json{{"url", std::string("  ") + kRepoUrl + " "}});
  EXPECT_EQ(made["created"], true);
  EXPECT_EQ(made["attached"], false);
  EXPECT_EQ(made["sourceUrl"], kRepoUrl);
  EXPECT_EQ(made["summary"], "Robots.");
  // A reference into made, which therefore has to stay alive and unchanged while e is used.
  const Json& e = made["entity"];
  const std::string id = e["id"];
  EXPECT_EQ(e["name"], "Mower");
  EXPECT_EQ(e["status"], "Learning");
  EXPECT_EQ(e["profile"], "Mowing robots");
  EXPECT_EQ(e["goals"], "Sell");
  // The model's folder is no folder of ours: the repository address stands in.
  EXPECT_EQ(e["setup"]["repoPath"], kRepoUrl);
  ASSERT_EQ(e["resources"].size(), 1u);
  EXPECT_EQ(e["resources"][0]["kind"], "github_repo");
  EXPECT_EQ(e["resources"][0]["root"], kRepoUrl);
  // An imported source is for reading: the resource is stored without write permission.
  EXPECT_EQ(e["resources"][0]["writeAllowed"], false);
  ASSERT_TRUE(e.contains("localPath"));
  const std::string folder = e["localPath"];
  // The gateway runs on the same machine, so the test can look at the folder itself and not only
  // at the reported path.
  EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
  // The prompt carried the repository text read through the API.
  bool saw_readme = false;
  for (const FakeRequest& r : model_.requests()) {
    // All requests are searched, since the gateway may make other model calls before or after this
    // one.
    saw_readme = saw_readme || r.body.find("Robots that mow golf courses") != std::string::npos;
  }
  EXPECT_TRUE(saw_readme);

  HttpReply feed = call("GET", "/api/operator-feed?entity_id=" + id);
  ASSERT_EQ(feed.status, 200);
  int imported = 0;
  const Json events = Json::parse(feed.body);
  // Counts by kind instead of taking a fixed position, because the feed may hold other events for
  // the entity. The import must appear exactly once.
  for (const Json& item : events["items"]) {
    if (item["kind"] == "entity_source_imported") {
      ++imported;
      EXPECT_EQ(item["title"], "Entity created from source: Mower");
    }
  }
  EXPECT_EQ(imported, 1) << feed.body;

  // This is the second model call for the address, so the "Changed" reply arrives. Neither its
  // profile and goals nor the name in the request may displace stored values; only the summary is
  // taken from the new reply.
  Json again = ingest(Json{{"url", kRepoUrl}, {"entityId", id}, {"name", "Ignored"}});
  EXPECT_EQ(again["created"], false);
  EXPECT_EQ(again["attached"], true);
  EXPECT_EQ(again["summary"], "Again.");
  EXPECT_EQ(again["entity"]["name"], "Mower");
  EXPECT_EQ(again["entity"]["profile"], "Mowing robots");
  EXPECT_EQ(again["entity"]["goals"], "Sell");
  EXPECT_EQ(again["entity"]["resources"].size(), 1u);
  EXPECT_EQ(again["entity"]["localPath"], folder);
  // Reads the entity back through its own route, so the single resource is checked in what was
  // stored and not just in the ingest reply.
  HttpReply stored = call("GET", "/api/entities/" + id);
  ASSERT_EQ(stored.status, 200);
  EXPECT_EQ(Json::parse(stored.body)["resources"].size(), 1u);

  // Another workspace's caller does not see the entity; nothing changes for it.
  HttpReply other =
      call("POST", "/api/entity-source-ingest", Json{{"url", kRepoUrl}, {"entityId", id}}.dump(), "acme.bob");
  // The answer is 404 and not a permission error, so the caller does not learn that the id exists.
  EXPECT_EQ(other.status, 404);
  // A blank entityId makes a new entity, like none.
  EXPECT_EQ(ingest(Json{{"url", kRepoUrl}, {"entityId", "   "}})["created"], true);
}

// The model's reply opens a brace and never closes it, so no field can be read from it. The entity
// is still created, with its texts made from the page.
TEST_F(IngestEndToEnd, BrokenModelReplyUsesTheFallbackNarrative) {
  start(true);
  Json made = ingest(Json{{"url", pages_.base_url() + "/garden-shop"}});
  EXPECT_EQ(made["created"], true);
  const Json& e = made["entity"];
  // Taken from the page title. The path "garden-shop" would give the same words, so this line
  // alone does not tell the two sources apart.
  EXPECT_EQ(e["name"], "Garden Shop");
  EXPECT_EQ(made["summary"], "Garden Shop We sell garden tools to everyone.");
  EXPECT_EQ(e["goals"],
            "Review the imported source and turn it into clear goals, tasks, and operating context.");
  // The creator reads the brief's sections; the rules section runs on to the source lines.
  EXPECT_TRUE(e["operatingRules"].get<std::string>().starts_with(
      "Use imported source context as a draft until confirmed by the operator."));
  // A web page is no repository, so there is no address to put in as repoPath.
  EXPECT_FALSE(e["setup"].contains("repoPath"));
  EXPECT_EQ(e["resources"][0]["kind"], "website");
  // The second argument is the expected status, and the null result confirms that no entity came
  // back.
  EXPECT_EQ(ingest(Json{{"url", "ftp://example.com/x"}}, 400), Json());
  EXPECT_EQ(ingest(Json{{"url", pages_.base_url() + "/"}, {"entityId", "no-such-entity"}}, 404), Json());
}

// Follows one job from analysis over polling to commit. The address is given without .git this
// time, which also selects the import answer in reply().
TEST_F(IngestEndToEnd, RemoteImportThroughTheJobRoutes) {
  start(true);
  HttpReply started =
      call("POST", "/api/entity-import/analyze",
           Json{{"source", "https://github.com/o/r"}, {"links", {"https://o.example/docs"}}}.dump());
  ASSERT_EQ(started.status, 200) << started.body;
  const Json begun = Json::parse(started.body);
  EXPECT_EQ(begun["sourceKind"], "github_repo");
  const std::string job_id = begun["jobId"];
  Json job;
  // Polls until the job has left "running". A failed poll returns true as well, which ends the
  // waiting at once; job then stays without a "ready" status and the check below stops the test.
  qv::test::eventually([&] {
    HttpReply polled = call("GET", "/api/entity-import/jobs/" + job_id);
    EXPECT_EQ(polled.status, 200) << polled.body;
    if (polled.status != 200) return true;
    job = Json::parse(polled.body);
    return job["status"] != "running";
  });
  // A failed job ends the polling too, so success has to be asserted separately, with the whole
  // job printed on a mismatch.
  ASSERT_EQ(job["status"], "ready") << job.dump();
  const Json& draft = job["draft"];
  EXPECT_EQ(draft["name"], "Mower");
  // The model proposed /etc; the address the job was started with takes its place.
  EXPECT_EQ(draft["setup"]["repoPath"], "https://github.com/o/r");
  EXPECT_EQ(draft["suggestedTasks"].size(), 2u);
  bool saw_link = false;
  for (const FakeRequest& r : model_.requests()) {
    saw_link = saw_link || r.body.find("- https://o.example/docs") != std::string::npos;
  }
  EXPECT_TRUE(saw_link);
  // A job can be seen only from the workspace that started it.
  EXPECT_EQ(call("GET", "/api/entity-import/jobs/" + job_id, "", "acme.bob").status, 404);

  // The draft goes back as it was received, just as when an operator commits without editing.
  const std::string commit = Json{{"jobId", job_id}, {"draft", draft}}.dump();
  HttpReply committed = call("POST", "/api/entity-import/commit", commit);
  ASSERT_EQ(committed.status, 200) << committed.body;
  const Json made = Json::parse(committed.body);
  EXPECT_EQ(made["created"], true);
  // "Add tests" has no kind and so counts as a task, while "Check sales" is a reminder with a due
  // date: one of each from two suggestions.
  EXPECT_EQ(made["createdTasks"], 1);
  EXPECT_EQ(made["createdReminders"], 1);
  EXPECT_EQ(made["entity"]["setup"]["repoPath"], "https://github.com/o/r");
  // The same body a second time: the first commit used up the job, so the repeat is a conflict and
  // creates no second entity.
  EXPECT_EQ(call("POST", "/api/entity-import/commit", commit).status, 409);
}

// The numeric address, the localhost name and the link-local metadata address must all be refused,
// so the check cannot rest on the spelling of the host.
TEST_F(IngestEndToEnd, LoopbackAndMetadataAddressesAreRefusedWithoutTheSwitch) {
  start(false);
  const std::string port = std::to_string(pages_.port());
  // The last element is wrapped in std::string because a braced list in a range for needs one
  // common type, and the first two are already strings.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                 std::string("http://169.254.169.254/latest/meta-data/")}) {
    const HttpReply refused = call("POST", "/api/entity-source-ingest", Json{{"url", url}}.dump());
    EXPECT_EQ(refused.status, 502) << url;
    // The reason is said, without telling a refused address from one that did not answer.
    EXPECT_EQ(refused.body,
              "The page could not be read: it did not answer, answered with an error, or is on a private or "
              "local network, which is never fetched.")
        << url;
  }
  const HttpReply scheme = call("POST", "/api/entity-source-ingest", R"({"url":"ftp://example.com/"})");
  // A wrong scheme is the caller's mistake and gives 400 with its own text; 502 is kept for
  // addresses that were acceptable in form but could not be read.
  EXPECT_EQ(scheme.status, 400);
  EXPECT_EQ(scheme.body, "The address must start with http:// or https://.");
  // The status alone would not prove this: a page that was fetched and then rejected could also
  // give 502.
  EXPECT_TRUE(pages_.requests().empty());
  HttpReply listed = call("GET", "/api/entities");
  ASSERT_EQ(listed.status, 200);
  // A refused ingest must not leave an entity behind. The page title would show up in this list if
  // one had been made from it.
  EXPECT_EQ(listed.body.find("Garden"), std::string::npos);
}

TEST_F(IngestEndToEnd, EveryRefusalSaysWhy) {
  start(true);
  struct Refused {
    Json body;
    std::string as;
    int status;
    std::string reason;
  };
  // Shared by the table and the last check, so a missing entity and one from another workspace are
  // held to the same words.
  const std::string none = "No entity with this id in your workspace";
  const std::vector<Refused> refusals{
      {{{"url", "ftp://example.com/x"}}, "", 400, "The address must start with http:// or https://."},
      {{{"url", pages_.base_url() + "/"}, {"entityId", "no-such-entity"}}, "", 404, none},
      // Port 1 of the loopback answers nobody.
      {{{"url", "http://127.0.0.1:1/"}}, "", 502, "The page could not be read"},
  };
  for (const Refused& r : refusals) {
    HttpReply reply = call("POST", "/api/entity-source-ingest", r.body.dump(), r.as);
    EXPECT_EQ(reply.status, r.status) << r.body.dump() << ": " << reply.body;
    // Looks for a part of the reason, because the row for the dead port gives only the beginning
    // of a longer sentence.
    EXPECT_NE(test::refusal_reason(reply.body).find(r.reason), std::string::npos)
        << r.body.dump() << ": " << reply.body;
  }
  // Another workspace's entity reads like one that does not exist.
  Json made = ingest(Json{{"url", pages_.base_url() + "/garden-shop"}});
  HttpReply theirs =
      call("POST", "/api/entity-source-ingest",
           Json{{"url", pages_.base_url() + "/"}, {"entityId", made["entity"]["id"]}}.dump(), "acme.bob");
  EXPECT_EQ(theirs.status, 404);
  // Compared as a whole, so a wording that differs from that for an unknown id, and so gives away
  // the entity, fails here.
  EXPECT_EQ(test::refusal_reason(theirs.body), none);
}

}  // namespace
}  // namespace qv::gateway
