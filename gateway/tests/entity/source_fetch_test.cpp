// Reading an onboarding source: the text and title tables, charset decoding, and the fetcher against
// loopback fakes of GitHub's REST API and of web pages: the headers sent, where a token may go, the
// fall-back to the page, and the address guard with loopback allowed and refused.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "gateway/src/entity/source_fetch.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::FakeHttpServer;
using qv::test::FakeRequest;
using qv::test::FakeResponse;

// The stripping is textual, not an HTML parse: entities are not decoded, script contents stay, and
// a tag ends at the first '>' even inside quotes. In the last row the tag is therefore <a
// href="x>, the rest y" stays, the next '>' vanishes without leaving a space, and z follows.
TEST(StripHtmlToText, Table) {
  struct Case {
    std::string html;
    std::string text;
  };
  // The em space row splits its literal before "bar", because a hex escape takes in every hex
  // digit after it and \x83ba would be read as one escape.
  const std::vector<Case> cases = {
      {"a<b>c", "a c"},
      {"fish &amp; chips", "fish amp; chips"},
      {"one > two", "one two"},
      {"<p>   </p>", ""},
      {"  <h1>Title</h1>\n\n<p>Line\tone</p>  ", "Title Line one"},
      {"<script>var x = 1;</script>", "var x = 1;"},
      {"caf\xC3\xA9\xE2\x80\x83"
       "bar",
       "caf\xC3\xA9 bar"},  // an em space is white space
      {"<a href=\"x>y\">z</a>", "y\"z"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_html_to_text(c.html), c.text) << c.html;
}

// The tag name matches in any case and may have attributes; markup inside is stripped and white
// space collapsed, as in page text. A title that is never closed or has no words gives nullopt,
// not an empty string.
TEST(HtmlPageTitle, Table) {
  struct Case {
    std::string html;
    std::optional<std::string> title;
  };
  const std::vector<Case> cases = {
      {"<html><TITLE>  Big <B>bold</B>   words </TITLE></html>", "Big bold words"},
      {"<title lang=\"en\">Acme</title>", "Acme"},
      {"<title>No end", std::nullopt},
      {"<title><span></span></title>", std::nullopt},
      {"<p>no title</p>", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(html_page_title(c.html), c.title) << c.html;
}

// The last non-empty path segment is used, dashes and underscores become spaces, and each word
// gets a capital, so "my-new_project" turns into "My New Project". Without a path the host serves,
// and without any segment a fixed title. A segment of separators only still counts as one and
// leaves an empty title.
TEST(SourceTitleFromUrl, Table) {
  struct Case {
    std::string url;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"https://example.com/blog/my-new_project/", "My New Project"},
      {"///", "Imported entity"},
      {"https://example.com/-_-", ""},
      {"  https://example.com  ", "Example.com"},
      {"https://example.com/\xC3\xA9t\xC3\xA9-plan", "\xC3\x89t\xC3\xA9 Plan"},
  };
  for (const Case& c : cases) EXPECT_EQ(source_title_from_url(c.url), c.title) << c.url;
}

// The host has to match whole and in lower case, so neither a www prefix nor a longer host that
// begins with github.com passes. Empty segments are skipped, segments after the repository are
// ignored, and each trailing .git is taken off: "r.git.git" becomes "r", while ".git" alone leaves
// no name and gives nullopt.
TEST(GithubOwnerRepo, Table) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string url;
    std::optional<Pair> repo;
  };
  const std::vector<Case> cases = {
      {"https://github.com/o/r.git", Pair{"o", "r"}},
      {"  http://github.com/o/r.git.git ", Pair{"o", "r"}},
      {"https://github.com/o//r/tree/main", Pair{"o", "r"}},
      {"https://github.com/o/r?tab=readme", Pair{"o", "r?tab=readme"}},
      {"https://github.com/o", std::nullopt},
      {"https://github.com/o/.git", std::nullopt},
      {"https://GitHub.com/o/r", std::nullopt},
      {"https://www.github.com/o/r", std::nullopt},
      {"https://github.com.evil.example/o/r", std::nullopt},
      {"ftp://github.com/o/r", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(github_owner_repo(c.url), c.repo) << c.url;
  // The second argument replaces the host, port included; this is how a loopback fake can pass for
  // GitHub. The parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(github_owner_repo("http://127.0.0.1:9/o/r", "127.0.0.1:9"), (Pair{"o", "r"}));
}

// The charset label is taken with or without quotes, in any case, and with or without a space
// before it.
TEST(DecodeBodyText, DeclaredCharsetIsConverted) {
  EXPECT_EQ(decode_body_text("caf\xE9", "text/html; charset=ISO-8859-1"), "caf\xC3\xA9");
  EXPECT_EQ(decode_body_text("\x93quoted\x94", "text/html;charset=\"windows-1252\""),
            "\xE2\x80\x9Cquoted\xE2\x80\x9D");
  // Two bytes form one character here, which a byte by byte conversion would get wrong.
  EXPECT_EQ(decode_body_text("\x82\xA0", "text/plain; charset=Shift_JIS"), "\xE3\x81\x82");
  // Bytes the charset cannot hold, an unknown charset and broken UTF-8 all become U+FFFD, never raw.
  EXPECT_EQ(decode_body_text("a\x81z", "text/plain; charset=windows-1252"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(decode_body_text("a\xFFz", "text/plain; charset=no-such-charset"), "a\xEF\xBF\xBDz");
  // Without a declared charset the bytes are read as UTF-8, where FF can never occur.
  EXPECT_EQ(decode_body_text("a\xFFz", "text/html"), "a\xEF\xBF\xBDz");
}

// A fake GitHub (REST API and web host on one server) that records what it was sent.
struct FakeGithub {
  explicit FakeGithub(FakeHttpServer::Handler handler) : server(std::move(handler)) {}
  FakeHttpServer server;
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // One server plays both roles, so requests() shows API calls and page fetches in the order they
  // came.
  SourceFetchSettings settings() const {
    return SourceFetchSettings{
        .github_api_base = server.base_url(), .github_web_host = host(), .allow_loopback = true};
  }
};

// The error is an HTTP status code: in these tests 400 for an address that is not accepted and 502
// for a source that could not be read. The fetcher is a local, so the coroutine has to finish
// within the return statement, and run_coro sees to that.
tl::expected<SourceContext, int> fetch(const SourceFetchSettings& settings, const std::string& url,
                                       std::optional<std::string> token = std::nullopt) {
  SourceFetcher fetcher(std::make_shared<HttpClient>(), settings);
  return qv::test::run_coro(fetcher.fetch(url, std::move(token)));
}

// The odd values are deliberate input: an empty description, a homepage of blanks and a null
// language, each of which the reader has to deal with.
FakeResponse repo_api(const FakeRequest& r) {
  if (r.target == "/repos/o/r") {
    return {
        200, "application/json",
        R"({"full_name":"o/r","description":"","homepage":"  ","language":null,"html_url":"https://github.com/o/r","stars":3})"};
  }
  if (r.target == "/repos/o/r/readme") return {200, "text/plain", "# R\n\nA tool."};
  return {404, "text/plain", "missing"};
}

// Blanks around the address and around the token are trimmed before use.
TEST(SourceFetcher, RepositoryThroughTheApiWithTheToken) {
  FakeGithub github(repo_api);
  auto source = fetch(github.settings(), " http://" + github.host() + "/o/r.git ", "  tok-1  ");
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->url, "http://" + github.host() + "/o/r.git");
  EXPECT_EQ(source->kind, "github_repo");
  EXPECT_EQ(source->title, "o/r");
  // The empty description still gets its line, while the blank homepage and the null language are
  // left out. Blocks are separated by an empty line and the README comes last.
  EXPECT_EQ(source->text, "Description: \n\nRepository: https://github.com/o/r\n\nREADME:\n# R\n\nA tool.");
  const auto requests = github.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const FakeRequest& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer tok-1");
    EXPECT_EQ(r.headers.at("user-agent"), "quorvessan-world-entity-source-ingest/0.1");
  }
  // The README is the second request. This media type makes GitHub return the file itself instead
  // of a JSON record with encoded content.
  EXPECT_EQ(requests[1].headers.at("accept"), "application/vnd.github.raw");

  // A blank token sends no Authorization at all.
  FakeGithub plain(repo_api);
  ASSERT_TRUE(fetch(plain.settings(), "http://" + plain.host() + "/o/r", "   "));
  for (const FakeRequest& r : plain.server.requests()) EXPECT_FALSE(r.headers.contains("authorization"));
}

// A failing repository record does not end the fetch when the README can be read. The title then
// comes from the address and the text holds the README alone.
TEST(SourceFetcher, ReadmeAloneGivesTheOwnerRepoTitle) {
  FakeGithub github([](const FakeRequest& r) -> FakeResponse {
    if (r.target == "/repos/o/r/readme") return {200, "text/plain", "Only the readme"};
    return {500, "text/plain", "down"};
  });
  auto source = fetch(github.settings(), "http://" + github.host() + "/o/r");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->title, "o/r");
  EXPECT_EQ(source->text, "README:\nOnly the readme");
}

// When the API shows neither the record nor the README, the address is fetched as an ordinary
// page. The token is meant for the API only, so the third request has to go without it.
TEST(SourceFetcher, PrivateRepositoryIsReadAsThePageWithoutTheToken) {
  FakeGithub github([](const FakeRequest& r) -> FakeResponse {
    if (r.target.starts_with("/repos/")) return {404, "application/json", R"({"message":"Not Found"})"};
    return {200, "text/html; charset=ISO-8859-1", "<title>Caf\xE9</title><p>Caf\xE9 page</p>"};
  });
  auto source = fetch(github.settings(), "http://" + github.host() + "/o/r", "tok-2");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->kind, "website");
  EXPECT_EQ(source->title, "Caf\xC3\xA9");
  EXPECT_EQ(source->text, "Caf\xC3\xA9 Caf\xC3\xA9 page");
  const auto requests = github.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/o/r");
  EXPECT_FALSE(requests[2].headers.contains("authorization"));
}

TEST(SourceFetcher, TokenNeverFollowsARedirectOffTheApiHost) {
  FakeHttpServer elsewhere([](const FakeRequest&) {
    return FakeResponse{200, "application/json", R"({"full_name":"x/y"})"};
  });
  // The second server differs from the first only by its port, so a changed port alone must be
  // enough for the token to be dropped.
  const std::string target = elsewhere.base_url() + "/moved";
  FakeGithub github([target](const FakeRequest& r) -> FakeResponse {
    if (r.target.starts_with("/repos/")) {
      return {
          0, "", "",
          "HTTP/1.1 301 Moved\r\nLocation: " + target + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
    }
    // The page itself would fail, so a successful fetch can only come from the redirected API
    // answers.
    return {404, "text/plain", ""};
  });
  auto source = fetch(github.settings(), "http://" + github.host() + "/o/r", "tok-3");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->title, "x/y");
  // Without this check the loop below would pass even if the redirect had never been followed.
  ASSERT_FALSE(elsewhere.requests().empty());
  for (const FakeRequest& r : elsewhere.requests()) EXPECT_FALSE(r.headers.contains("authorization"));
}

TEST(SourceFetcher, PagesAndTheirFailures) {
  FakeHttpServer pages([](const FakeRequest& r) -> FakeResponse {
    // 6 shifted left by 20 is 6,291,456 filler bytes, more than the body limit. The title stands
    // in front of them, so it survives the cut.
    if (r.target == "/big") return {200, "text/html", "<title>Big</title>" + std::string(6u << 20, 'x')};
    if (r.target == "/gone") return {404, "text/html", "<title>Gone</title>"};
    if (r.target == "/loop")
      return {0, "", "", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"};
    return {200, "text/html", "<title>Page</title>x"};
  });
  SourceFetchSettings settings{.allow_loopback = true};
  auto big = fetch(settings, pages.base_url() + "/big");
  ASSERT_TRUE(big);  // cut at the body limit, not refused
  EXPECT_EQ(big->title, "Big");
  // After the body limit a second cut brings the stripped text down to kSourceTextChars.
  EXPECT_EQ(big->text.size(), kSourceTextChars);
  EXPECT_EQ(fetch(settings, pages.base_url() + "/gone").error(), 502);
  // The page redirects to itself, so the fetch has to give up after some number of hops instead of
  // going round forever.
  EXPECT_EQ(fetch(settings, pages.base_url() + "/loop").error(), 502);
  // The scheme is compared in lower case only. An address refused for its scheme gives 400,
  // whereas one that was tried or blocked gives 502.
  EXPECT_EQ(fetch(settings, "HTTPS://example.com/").error(), 400);
  EXPECT_EQ(fetch(settings, "file:///etc/passwd").error(), 400);

  // Without the test switch, loopback is refused by the address dialled, names included.
  const size_t before = pages.requests().size();
  // Default settings, so this also pins that loopback is refused unless a caller asks for it.
  SourceFetchSettings guarded;
  EXPECT_EQ(fetch(guarded, pages.base_url() + "/").error(), 502);
  EXPECT_EQ(fetch(guarded, "http://localhost:" + std::to_string(pages.port()) + "/").error(), 502);
  EXPECT_EQ(fetch(guarded, "http://169.254.169.254/latest/meta-data/").error(), 502);
  // An unchanged count shows that the two loopback addresses were refused before a request reached
  // the server; the status alone could also come from a failed request.
  EXPECT_EQ(pages.requests().size(), before);
}

}  // namespace
}  // namespace qv::gateway
