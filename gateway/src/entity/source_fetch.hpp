#pragma once
// Reading a web address a person gives for onboarding: a GitHub repository (its record and README
// through GitHub's REST API) or any web page, reduced to plain text. Source ingestion and the remote
// import analysis share the one fetcher.
//
// Every request goes through the one outgoing client under the address guard: loopback, link-local,
// private and metadata addresses are refused by the address actually dialled, every redirect hop is
// checked again (at most five), and bodies are cut at 5 MiB before they are decoded. A GitHub token
// goes only to the configured API base (the client drops it on a hop to another origin).

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "common/http_client.hpp"
#include "common/json/record.hpp"

namespace qv::gateway {

inline constexpr std::string_view kSourceUserAgent = "quorvessan-world-entity-source-ingest/0.1";
inline constexpr size_t kSourceTextChars = 12'000;
inline constexpr size_t kSourceBodyBytes = 5u << 20;
inline constexpr int kSourceRedirects = 5;

// Settings of the fetcher. Tests point the GitHub bases at loopback fakes and allow loopback.
struct SourceFetchSettings {
  std::string github_api_base = "https://api.github.com";
  // The host (with a port when it has one) that marks a repository address: "<scheme>://<host>/o/r".
  std::string github_web_host = "github.com";
  // Lets requests reach 127.0.0.0/8 and ::1; for tests only, never from anything a user can change.
  bool allow_loopback = false;
};

inline constexpr const char* kSourceLoopbackTestVariable = "QUORVESSAN_WORLD_TEST_SOURCE_LOOPBACK";

// The settings from the environment: GitHub's bases are the device flow's settings (the web host taken
// from its web address), loopback only for "1".
SourceFetchSettings source_fetch_settings_from_environment();

// What a fetch found.
struct SourceContext {
  std::string url;   // trimmed
  std::string kind;  // "github_repo" (read through the API) or "website" (the page itself)
  std::optional<std::string> title;
  std::string text;  // at most kSourceTextChars characters
};

// The repository record as read here; any other JSON type for one of these keys makes it unreadable.
struct GithubRepo {
  std::optional<std::string> full_name;
  std::optional<std::string> description;
  std::optional<std::string> html_url;
  std::optional<std::string> homepage;
  std::optional<std::string> language;
};

// (owner, repository) of an "http(s)://<web_host>/<owner>/<repo>..." address: the first two
// non-blank path pieces, every trailing ".git" removed from the repository. None for anything else.
std::optional<std::pair<std::string, std::string>> github_owner_repo(
    std::string_view address, std::string_view web_host = "github.com");

// Readable text of HTML: tags dropped, each tag, "&" and white-space run a single space, no leading
// or trailing space. Character references are not decoded.
std::string strip_html_to_text(std::string_view html);

// The stripped text of the page's first <title> element; none when missing or blank.
std::optional<std::string> html_page_title(std::string_view html);

// A title from an address's last non-blank path piece: "-" and "_" as spaces, each word capitalised;
// "Imported entity" when there is no such piece.
std::string source_title_from_url(std::string_view address);

// The first `max_chars` characters (Unicode scalar values) of `text`; shorter texts whole.
std::string_view first_chars(std::string_view text, size_t max_chars);

// `body` as UTF-8 text in the character set `content_type` declares (UTF-8 when none). A charset
// iconv does not know is read as UTF-8; undecodable bytes become U+FFFD in both cases.
std::string decode_body_text(std::string_view body, std::string_view content_type);

class SourceFetcher {
 public:
  SourceFetcher(std::shared_ptr<HttpClient> http, SourceFetchSettings settings);

  // The source at `address`, or the status the caller answers: 400 (not http(s)), 502 (the page
  // could not be fetched). A repository whose record and README both fail is fetched as a page.
  boost::asio::awaitable<tl::expected<SourceContext, int>> fetch(std::string address,
                                                                 std::optional<std::string> token) const;

  const SourceFetchSettings& settings() const { return settings_; }

 private:
  HttpLimits limits() const;

  std::shared_ptr<HttpClient> http_;
  SourceFetchSettings settings_;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::GithubRepo);
