/*
 * Reads an address into a title and bounded plain text. A repository address is tried first
 * through two API requests, one for the record and one for the README; if neither yields anything,
 * or the address names no repository, the page itself is requested. README and page bytes are
 * decoded to UTF-8 by their declared charset before any text is cut, because stripping and cutting
 * work on characters. The requests of one fetch share one set of limits, and the fetcher keeps
 * nothing between calls beyond its client and settings.
 */
#include "gateway/src/entity/source_fetch.hpp"

#include <iconv.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "common/address_guard.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "common/url_encode.hpp"
#include "gateway/src/entity/github_device_flow.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::GithubRepo> {
  using T = qv::gateway::GithubRepo;
  static constexpr std::string_view name = "GithubRepo";
  // These are the keys of GitHub's repository record. All are optional, and fetch leaves out the
  // text line of a field that holds no value.
  static constexpr auto fields =
      std::make_tuple(optional("full_name", &T::full_name), optional("description", &T::description),
                      optional("html_url", &T::html_url), optional("homepage", &T::homepage),
                      optional("language", &T::language));
};

QV_JSON_RECORD_CODEC(qv::gateway::GithubRepo)

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The charset parameter of a Content-Type, lower-cased, without quotes; empty when none.
std::string declared_charset(std::string_view content_type) {
  // Lower-casing the whole value makes both the parameter name and the charset case-insensitive:
  // text/html; Charset="ISO-8859-1"; a=b gives iso-8859-1.
  const std::string lower = ascii_lower(content_type);
  const size_t at = lower.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(lower).substr(at + 8);
  value = value.substr(0, value.find(';'));
  value = trim_ascii(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  return std::string(trim_ascii(value));
}

std::string text_of(const HttpResponse& response) {
  return decode_body_text(response.body, response.header("Content-Type"));
}

}  // namespace

SourceFetchSettings source_fetch_settings_from_environment() {
  SourceFetchSettings settings;
  // One pair of GitHub settings serves sign-in and reading repositories.
  const GithubEndpoints github = github_endpoints_from_env();
  settings.github_api_base = github.api_base;
  // Cuts the web base down to host and port, the form github_owner_repo compares: after the
  // scheme, host:8443/path leaves host:8443. An empty result keeps the default host.
  std::string_view host = github.web_base;
  if (const size_t scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find('/'));
  if (!host.empty()) settings.github_web_host = std::string(host);
  const char* loopback = std::getenv(kSourceLoopbackTestVariable);
  settings.allow_loopback = loopback != nullptr && std::string_view(loopback) == "1";
  return settings;
}

std::optional<std::pair<std::string, std::string>> github_owner_repo(std::string_view address,
                                                                     std::string_view web_host) {
  std::string_view rest = trim_unicode(address);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  // The slash must follow the host directly, so a longer host that merely begins with web_host
  // does not match. The comparison is case-sensitive, and an empty web_host matches nothing.
  if (web_host.empty() || !rest.starts_with(web_host) || rest.substr(web_host.size()).substr(0, 1) != "/") {
    return std::nullopt;
  }
  rest.remove_prefix(web_host.size() + 1);
  std::vector<std::string> pieces;
  // Blank pieces are skipped and reading stops at the second real one: the path
  // //o/r.git/tree/main gives o and r.git, which is then shortened to r.
  while (pieces.size() < 2) {
    const size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!is_blank_unicode(piece)) pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string repo = std::move(pieces[1]);
  while (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  // A piece made of nothing but .git ends up empty here and names no repository.
  if (repo.empty()) return std::nullopt;
  return std::make_pair(std::move(pieces[0]), std::move(repo));
}

std::string strip_html_to_text(std::string_view html) {
  // One pass: every white-space character and every break becomes at most one space, so only a
  // leading or trailing space is left to drop. Pages can be megabytes, so ASCII is read byte by
  // byte and only other characters go through the decoder.
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  bool last_space = false;
  auto space = [&] {
    if (!last_space) out += ' ';
    last_space = true;
  };
  size_t i = 0;
  while (i < html.size()) {
    const auto byte = static_cast<unsigned char>(html[i]);
    Utf8Char c{i, 1, byte};
    // Four bytes are the longest UTF-8 sequence, so the slice holds the whole character. The
    // decoder's offset is relative to the slice and has to be set back to a position in html.
    if (byte >= 0x80) {
      c = utf8_chars(html.substr(i, 4)).front();
      c.offset = i;
    }
    i += c.length;
    // Both angle brackets are tested before in_tag, otherwise a tag could never end. Outside a tag
    // an ampersand turns into a space and the rest of the reference stays: x&amp;y becomes x
    // amp;y.
    if (c.code == '<') {
      in_tag = true;
      space();
    } else if (c.code == '>') {
      in_tag = false;
    } else if (in_tag) {
      continue;
    } else if (c.code == '&' || is_unicode_space(c.code)) {
      space();
    } else {
      out.append(html.substr(c.offset, c.length));
      last_space = false;
    }
  }
  // Input that is all white space leaves one space, which goes here; the front test must then cope
  // with an empty string.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

std::optional<std::string> html_page_title(std::string_view html) {
  // Lower-casing ASCII keeps every byte in its place, so an offset found in lower points at the
  // same byte of html, and the title is cut from html with its case intact.
  const std::string lower = ascii_lower(html);
  const size_t open = lower.find("<title");
  if (open == std::string::npos) return std::nullopt;
  const size_t gt = html.find('>', open);
  if (gt == std::string_view::npos) return std::nullopt;
  const size_t close = lower.find("</title>", gt + 1);
  if (close == std::string::npos) return std::nullopt;
  std::string title = strip_html_to_text(html.substr(gt + 1, close - gt - 1));
  if (title.empty()) return std::nullopt;
  return title;
}

std::string source_title_from_url(std::string_view address) {
  std::string_view rest = trim_unicode(address);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view piece;
  bool found = false;
  // Walks back from the end over blank pieces, shortening rest each time. An address without a
  // path yields its host, which is then the last piece.
  while (!found) {
    const size_t slash = rest.rfind('/');
    piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (!is_blank_unicode(piece)) {
      found = true;
    } else if (slash == std::string_view::npos) {
      break;
    } else {
      rest = rest.substr(0, slash);
    }
  }
  if (!found) return "Imported entity";
  std::string words(piece);
  for (char& c : words) {
    if (c == '-' || c == '_') c = ' ';
  }
  // Traced: my-cool_app became my cool app above and leaves as My Cool App. Runs of white space
  // collapse, because a space is added only before the first character of a later word.
  std::string title;
  bool word_start = true;
  for (const Utf8Char& c : utf8_chars(words)) {
    if (is_unicode_space(c.code)) {
      word_start = true;
      continue;
    }
    if (word_start) {
      if (!title.empty()) title += ' ';
      append_utf8(title, unicode_simple_upper(c.code));
      word_start = false;
    } else {
      title.append(words, c.offset, c.length);
    }
  }
  return title;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = declared_charset(content_type);
  if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii")
    return lossy_utf8(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return lossy_utf8(body);
  std::string out;
  out.reserve(body.size() * 2);
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  char buffer[4096];
  // Each round converts into the fixed buffer and keeps what was produced even when iconv stops
  // early. A full buffer (E2BIG) just starts another round, since iconv has itself advanced in and
  // in_left.
  while (in_left > 0) {
    char* to = buffer;
    size_t to_left = sizeof buffer;
    const size_t done = iconv(cd, &in, &in_left, &to, &to_left);
    out.append(buffer, static_cast<size_t>(to - buffer));
    if (done != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    out += kReplacement;
    if (errno != EILSEQ) break;  // a sequence cut off at the end of the body
    // Steps over one refused byte and resets the conversion state, so the rest of the body is
    // still decoded. Each byte refused this way costs one replacement character.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* to = buffer;
  size_t to_left = sizeof buffer;
  // Called without input, iconv writes out whatever its state still holds, so this has to come
  // before the close.
  iconv(cd, nullptr, nullptr, &to, &to_left);
  out.append(buffer, static_cast<size_t>(to - buffer));
  iconv_close(cd);
  return lossy_utf8(out);
}

// Returns a view into text, which must outlive it. The cut is the offset of the first character
// left out: for aéb and a limit of 2 the offsets are 0, 1 and 3, so the first 3 bytes, aé, remain.
std::string_view first_chars(std::string_view text, size_t max_chars) {
  const auto chars = utf8_chars(text);
  if (chars.size() <= max_chars) return text;
  return text.substr(0, chars[max_chars].offset);
}

SourceFetcher::SourceFetcher(std::shared_ptr<HttpClient> http, SourceFetchSettings settings)
    : http_(std::move(http)), settings_(std::move(settings)) {}

HttpLimits SourceFetcher::limits() const {
  HttpLimits limits;
  limits.total_timeout = kRequestTimeout;
  limits.max_body_bytes = kSourceBodyBytes;
  // An oversized body arrives cut instead of failing the request; fetch decides for each answer
  // whether a cut body is usable.
  limits.truncate_at_max_body = true;
  limits.address_policy = address_guard({.allow_loopback = settings_.allow_loopback});
  limits.max_redirects = kSourceRedirects;
  limits.redirect_check = [](std::string_view url) -> Status {
    if (url.starts_with("https://") || url.starts_with("http://")) return {};
    return fail("redirect to a scheme other than http(s) refused");
  };
  return limits;
}

awaitable<tl::expected<SourceContext, int>> SourceFetcher::fetch(std::string address,
                                                                 std::optional<std::string> token) const {
  const std::string url(trim_unicode(address));
  if (!url.starts_with("https://") && !url.starts_with("http://")) co_return tl::unexpected(400);
  const HttpHeaders base_headers{{"User-Agent", std::string(kSourceUserAgent)}};
  const HttpLimits bounds = limits();

  if (auto repo = github_owner_repo(url, settings_.github_web_host)) {
    HttpHeaders api_headers = base_headers;
    // A blank token counts as none. The header goes into api_headers and not base_headers, so the
    // page request further down does not carry the token.
    if (token && !is_blank_unicode(*token))
      api_headers.emplace_back("Authorization", "Bearer " + std::string(trim_unicode(*token)));
    // Encoded, so a "?" or "#" cut from the address stays part of the name instead of a query.
    const std::string api = settings_.github_api_base + "/repos/" + percent_encode_component(repo->first) +
                            "/" + percent_encode_component(repo->second);

    std::optional<GithubRepo> record;
    HttpRequest record_request{"GET", api, api_headers, {}};
    record_request.headers.emplace_back("Accept", "application/vnd.github+json");
    auto record_answer = co_await http_->send(std::move(record_request), bounds);
    // A cut body cannot be complete JSON, so truncation rules out the record. The README test
    // below has no such condition, as a shortened text is still useful.
    if (record_answer && record_answer->ok() && !record_answer->body_error &&
        !record_answer->body_truncated) {
      if (auto read = json::from_json<GithubRepo>(record_answer->body)) record = std::move(*read);
    }

    std::string readme;
    HttpRequest readme_request{"GET", api + "/readme", api_headers, {}};
    readme_request.headers.emplace_back("Accept", "application/vnd.github.raw");
    auto readme_answer = co_await http_->send(std::move(readme_request), bounds);
    if (readme_answer && readme_answer->ok() && !readme_answer->body_error) readme = text_of(*readme_answer);

    // One of the two is enough. With neither, control leaves this block and the address is fetched
    // as an ordinary page and reported as a website.
    if (record || !is_blank_unicode(readme)) {
      SourceContext source;
      source.url = url;
      source.kind = "github_repo";
      source.title = record && record->full_name ? *record->full_name : repo->first + "/" + repo->second;
      std::vector<std::string> parts;
      if (record) {
        if (record->description) parts.push_back("Description: " + *record->description);
        if (record->homepage && !is_blank_unicode(*record->homepage))
          parts.push_back("Homepage: " + *record->homepage);
        if (record->language) parts.push_back("Primary language: " + *record->language);
        if (record->html_url) parts.push_back("Repository: " + *record->html_url);
      }
      // The README goes last, so the cut to kSourceTextChars reaches it before the record lines
      // above it.
      if (!is_blank_unicode(readme)) parts.push_back("README:\n" + readme);
      std::string text;
      for (const std::string& part : parts) {
        if (!text.empty()) text += "\n\n";
        text += part;
      }
      source.text = std::string(first_chars(text, kSourceTextChars));
      co_return source;
    }
  }

  HttpRequest page_request{"GET", url, base_headers, {}};
  auto page = co_await http_->send(std::move(page_request), bounds);
  // A failed request, an unsuccessful status and a body error all become 502; a page cut at the
  // size limit is still used.
  if (!page || !page->ok() || page->body_error) co_return tl::unexpected(502);
  const std::string body = text_of(*page);
  SourceContext source;
  source.url = url;
  source.kind = "website";
  // Read from the decoded HTML, because stripping removes the tags that mark the title.
  source.title = html_page_title(body);
  source.text = std::string(first_chars(strip_html_to_text(body), kSourceTextChars));
  co_return source;
}

}  // namespace qv::gateway
