// The remote road of an import analysis against loopback fakes of GitHub and of a web site, with a
// scripted operations model: the prompt it sends, the model's draft kept (its made-up folder never),
// the fallback draft for an unreadable reply, and each error text a job fails with.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "gateway/src/entity/remote_source_analysis.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;

// A scripted model: records each prompt and answers the next scripted reply (none: no model).
struct ScriptedModel {
  // Kept in call order, so a test can check both how often the model was asked and with what text.
  std::vector<OperationsPrompt> prompts;
  // Three outcomes in two layers: nullopt means that no model is configured, a Result holding an
  // error means that the call failed, and a Result holding a string is the reply. It is not used
  // up by a call, so the same value answers until a test sets another.
  std::optional<Result<std::string>> reply;

  // The callable keeps a pointer to this object, so the ScriptedModel has to outlive every
  // RemoteAnalysisServices made from it.
  OperationsModelCall call() {
    // The lambda is no coroutine itself; it passes what is needed to answer(), whose parameters
    // live in the coroutine frame. A coroutine lambda would reach its captures through the lambda
    // object, which may be gone by the time it resumes.
    return [this](OperationsPrompt prompt) -> boost::asio::awaitable<std::optional<Result<std::string>>> {
      return answer(this, std::move(prompt));
    };
  }
  static boost::asio::awaitable<std::optional<Result<std::string>>> answer(ScriptedModel* self,
                                                                           OperationsPrompt p) {
    self->prompts.push_back(std::move(p));
    co_return self->reply;
  }
};

class RemoteAnalysis : public ::testing::Test {
 protected:
  // API base and web host both point at the fixture's one fake server, so an address from repo()
  // counts as a GitHub repository and its API calls land there too. Loopback has to be allowed
  // because the fake listens on 127.0.0.1.
  RemoteAnalysisServices services(ScriptedModel& model, std::optional<std::string> token = std::nullopt) {
    RemoteAnalysisServices s;
    s.fetcher = std::make_shared<const SourceFetcher>(
        std::make_shared<HttpClient>(),
        SourceFetchSettings{
            .github_api_base = github_.base_url(), .github_web_host = host(), .allow_loopback = true});
    s.model = model.call();
    // Same pattern as the model call: the token is copied into the frame of give(), so it does not
    // depend on the lambda staying alive.
    s.github_token = [token](std::string) -> boost::asio::awaitable<std::optional<std::string>> {
      return give(token);
    };
    return s;
  }
  static boost::asio::awaitable<std::optional<std::string>> give(std::optional<std::string> token) {
    co_return token;
  }

  tl::expected<EntityImportDraft, std::string> analyze(const RemoteAnalysisServices& s, std::string address,
                                                       std::optional<std::string> hint = std::nullopt,
                                                       std::vector<std::string> links = {}) {
    RemoteAnalysisRequest request{std::move(address), std::move(hint), std::move(links), "default"};
    // Waits for the analysis to end. Callers may therefore pass a temporary, as in
    // analyze(services(model), ...), since it lives until the whole expression is done.
    return qv::test::run_coro(analyze_remote(s, std::move(request)));
  }
  // Host and port without a scheme, the form in which github_web_host is given.
  std::string host() const { return "127.0.0.1:" + std::to_string(github_.port()); }
  std::string repo() const { return "http://" + host() + "/o/r"; }

  // Order matters: the two exact repository targets come before the "/repos/" prefix, which would
  // otherwise answer them with 404. Whatever matches nothing is served the shop page.
  FakeHttpServer github_{[](const FakeRequest& r) -> FakeResponse {
    if (r.target == "/repos/o/r")
      return {200, "application/json", R"({"full_name":"o/r","description":"Robots"})"};
    if (r.target == "/repos/o/r/readme") return {200, "text/plain", "Robots that mow golf courses."};
    if (r.target == "/blank") return {200, "text/html", "<html>  </html>"};
    if (r.target == "/gone") return {404, "text/html", "gone"};
    if (r.target.starts_with("/repos/")) return {404, "application/json", "{}"};
    return {200, "text/html", "<title>Shop</title><p>We sell garden tools to everyone in town.</p>"};
  }};
};

// Three corrections to a readable reply are checked: an empty name gives way to the hint, a local
// path as repoPath is replaced by the source address, and twelve suggested tasks are cut to eight.
TEST_F(RemoteAnalysis, ModelDraftKeptButNeverItsFolder) {
  std::string tasks;
  // Builds {"title":"t0"} up to {"title":"t11"}, with a comma before each but the first.
  for (int i = 0; i < 12; ++i)
    tasks += std::string(i ? "," : "") + R"({"title":"t)" + std::to_string(i) + R"("})";
  ScriptedModel model;
  model.reply = Result<std::string>(
      "Here it is:\n```json\n{\"name\":\"\",\"setup\":{\"repoPath\":\"/home/me/.ssh\"},"
      "\"suggestedTasks\":[" +
      tasks + "]}\n```");
  auto draft = analyze(services(model, std::string("tok")), repo(), std::string("Mower"),
                       {"https://a.example", "https://b.example"});
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->name, "Mower");
  EXPECT_EQ(draft->setup.repo_path, repo());
  EXPECT_EQ(draft->suggested_tasks.size(), 8u);
  ASSERT_EQ(model.prompts.size(), 1u);
  const OperationsPrompt& p = model.prompts[0];
  EXPECT_TRUE(
      p.system.starts_with("You are onboarding an existing project into an operations platform from its "
                           "published source material. Reply with ONLY a JSON object"));
  EXPECT_EQ(p.max_tokens, 1400u);
  // The hint comes first, then address, kind and title. The blank line before the links paragraph
  // is the two newlines with which links_block begins.
  EXPECT_TRUE(p.user.starts_with("Name hint: Mower\nSource URL: " + repo() +
                                 "\nSource kind: github_repo\nTitle: o/r\n\n"
                                 "The operator also provided"))
      << p.user;
  // links_block ends without a newline, so the prompt itself has to supply the blank line before
  // "Source text:".
  EXPECT_TRUE(
      p.user.ends_with("- https://a.example\n- https://b.example\n\nSource text:\nDescription: Robots\n\n"
                       "README:\nRobots that mow golf courses."))
      << p.user;
  // A repository takes more than one API request, and the token has to go with each. at() throws
  // when the header is absent, which fails the test as well.
  for (const FakeRequest& r : github_.requests()) EXPECT_EQ(r.headers.at("authorization"), "Bearer tok");

  // A web address the model gives is an address, not a folder: kept.
  model.reply = Result<std::string>(R"({"name":"R","setup":{"repoPath":"https://git.example/r"}})");
  EXPECT_EQ(analyze(services(model), repo())->setup.repo_path, "https://git.example/r");
}

// A reply without any JSON does not fail the job. The draft is then built from the fetched page
// alone, and its summary tells the operator so.
TEST_F(RemoteAnalysis, UnreadableReplyGivesTheFallbackDraft) {
  ScriptedModel model;
  model.reply = Result<std::string>("I could not do it, sorry.");
  auto draft = analyze(services(model), "http://" + host() + "/shop");
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(draft->name, "Shop");
  // The excerpt starts with "Shop" because stripping the tags keeps the words of the title element
  // in the text.
  EXPECT_EQ(draft->description, "Shop We sell garden tools to everyone in town.");
  EXPECT_EQ(draft->summary,
            "Automatic analysis did not return a usable result; this draft holds only an excerpt of the "
            "source. Edit "
            "it before committing.");
  EXPECT_FALSE(draft->setup.repo_path);
  EXPECT_TRUE(draft->suggested_tasks.empty());
  // With no links the links block is empty, so "Source text:" follows the title after a single
  // blank line.
  EXPECT_NE(model.prompts[0].user.find("Source kind: website\nTitle: Shop\n\nSource text:\n"),
            std::string::npos);

  // A repository GitHub will not show is read as its page: no repository address comes from it.
  FakeHttpServer private_repo([](const FakeRequest& r) -> FakeResponse {
    if (r.target.starts_with("/repos/")) return {404, "application/json", "{}"};
    return {200, "text/html", "<p>Sign in to see this repository page.</p>"};
  });
  // Starts from the fixture's services, so the model still gives the unreadable reply; only the
  // fetcher is swapped for one that takes the second server as GitHub.
  RemoteAnalysisServices s = services(model);
  const std::string private_host = "127.0.0.1:" + std::to_string(private_repo.port());
  s.fetcher = std::make_shared<const SourceFetcher>(
      std::make_shared<HttpClient>(), SourceFetchSettings{.github_api_base = private_repo.base_url(),
                                                          .github_web_host = private_host,
                                                          .allow_loopback = true});
  auto page = analyze(s, "http://" + private_host + "/o/p");
  ASSERT_TRUE(page);
  // This page has no title element, so the address itself ends up as the name.
  EXPECT_EQ(page->name, "http://" + private_host + "/o/p");
  // The address has the owner and repository form, but the source was read as a website, and that
  // decides whether an address is filled in.
  EXPECT_FALSE(page->setup.repo_path);
}

TEST_F(RemoteAnalysis, ErrorTexts) {
  ScriptedModel model;
  model.reply = Result<std::string>("{}");
  // The page answered 404, yet the text says 502: the fetcher reports a page it could not read as
  // 502, and the message is built from that.
  EXPECT_EQ(analyze(services(model), "http://" + host() + "/gone").error(),
            "Could not fetch http://" + host() + "/gone (HTTP 502 Bad Gateway).");
  // This page answers 200 but holds only white space once its tags are gone, which is a failure
  // with its own text.
  EXPECT_EQ(analyze(services(model), "http://" + host() + "/blank").error(),
            "http://" + host() + "/blank returned no readable content.");
  ScriptedModel none;
  // The reply was never set, so the model answers nullopt. That is told apart from a configured
  // model whose call fails, tested next.
  EXPECT_EQ(analyze(services(none), repo()).error(),
            "No LLM is configured for analysis. Add a provider in Settings.");
  ScriptedModel failing;
  failing.reply = Result<std::string>(fail("provider said 500"));
  // Only the start is compared, which leaves room for details after the provider's own message.
  EXPECT_EQ(analyze(services(failing), repo()).error().rfind("Analysis failed: provider said 500", 0), 0u);
}

// No host is passed, so the default github.com applies. An owner without a repository name counts
// as an ordinary web page.
TEST(RemoteSourceKind, ByTheConfiguredWebHost) {
  EXPECT_EQ(remote_source_kind("https://github.com/o/r"), "github_repo");
  EXPECT_EQ(remote_source_kind("https://github.com/o"), "website");
  EXPECT_EQ(remote_source_kind("https://example.com/o/r"), "website");
}

}  // namespace
}  // namespace qv::gateway
