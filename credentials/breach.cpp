#include "credentials/breach.hpp"

#include <curl/curl.h>
#include <openssl/sha.h>

#include <charconv>
#include <memory>

#include "credentials/secret.hpp"

namespace qv::credentials {

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Body {
  std::string text;
  size_t limit;
  bool too_large = false;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > body->limit) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->text.append(data, n);
  return n;
}

}  // namespace

std::pair<std::string, std::string> breach_prefix_suffix(std::string_view password) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), digest);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  wipe_bytes(digest, sizeof digest);
  return {hex.substr(0, 5), hex.substr(5)};
}

uint64_t breach_count_in_range(std::string_view body, std::string_view suffix) {
  suffix = trim_ascii(suffix);
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    line = trim_ascii(line);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equal_ignoring_ascii_case(line.substr(0, colon), suffix)) continue;
    std::string_view count = trim_ascii(line.substr(colon + 1));
    if (!count.empty() && count.front() == '+') count.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    if (count.empty() || ec != std::errc() || end != count.data() + count.size()) return 0;
    return n;
  }
  return 0;
}

struct BreachRangeClient::Handle {
  // Lives as long as the handle that points to it: curl may write to it outside a transfer too.
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{curl_easy_init(), curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers{curl_slist_append(nullptr, "Add-Padding: true"),
                                                                       curl_slist_free_all};
};

BreachRangeClient::BreachRangeClient(BreachServiceOptions options)
    : options_(std::move(options)), handle_(std::make_unique<Handle>()) {}

BreachRangeClient::~BreachRangeClient() = default;

Result<std::string> BreachRangeClient::fetch(std::string_view prefix) {
  if (options_.base_url.empty()) return fail("breach check: no range service configured");
  if (!handle_->curl || !handle_->headers) return fail("breach check: could not start an HTTP client");
  const std::string url = options_.base_url + std::string(prefix);
  Body body{{}, options_.max_body_bytes};
  char* error = handle_->error;
  error[0] = '\0';
  CURL* h = handle_->curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, handle_->headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvessan-Vault");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, handle_->error);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(h);
  if (body.too_large) return fail("breach check: the range answer exceeds {} bytes", options_.max_body_bytes);
  if (rc != CURLE_OK) return fail("breach check: {}", error[0] != '\0' ? error : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return fail("breach check: the range service answered {}", status);
  return std::move(body.text);
}

Result<std::string> fetch_breach_range(const BreachServiceOptions& options, std::string_view prefix) {
  return BreachRangeClient(options).fetch(prefix);
}

Result<uint64_t> breach_count(const BreachServiceOptions& options, std::string_view password) {
  auto [prefix, suffix] = breach_prefix_suffix(password);
  auto body = fetch_breach_range(options, prefix);
  wipe_string(prefix);
  if (!body) {
    wipe_string(suffix);
    return tl::unexpected(body.error());
  }
  uint64_t n = breach_count_in_range(*body, suffix);
  wipe_string(suffix);
  return n;
}

}  // namespace qv::credentials
