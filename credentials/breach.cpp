/*
 * Checks a password against a range service: breach_count hashes it, fetches the range for the
 * hash's prefix, and looks for the rest in the answer. A failed fetch comes back as an error, so
 * it can't be mistaken for a count of 0. The client holds only its options, and no state is
 * carried from one check to the next.
 */
#include "credentials/breach.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>

#include "common/address_guard.hpp"
#include "common/http_wait.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {

namespace {

// The range from tab to carriage return (9 to 13) also takes in line feed, vertical tab and form
// feed.
bool ascii_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only a to z, by subtracting 32 ('a' 97 becomes 'A' 65), so the result doesn't depend on
// the locale.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 32) : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The 20 digest bytes give 40 digits, high half first (0x5B becomes "5B"), which split into 5 and
// 35.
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

// The first line with the suffix decides, and later duplicates aren't read. Trimming each line
// removes the '\r' of a CRLF ending, and a line without a colon is passed over.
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
    // from_chars accepts no leading plus sign, so it is taken off first.
    if (!count.empty() && count.front() == '+') count.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
    // The number must fill the whole field: "12" gives 12, while "12x", an empty count or one too
    // large for 64 bits gives 0.
    if (count.empty() || ec != std::errc() || end != count.data() + count.size()) return 0;
    return n;
  }
  return 0;
}

BreachRangeClient::BreachRangeClient(BreachServiceOptions options) : options_(std::move(options)) {}

BreachRangeClient::~BreachRangeClient() = default;

Result<std::string> BreachRangeClient::fetch(std::string_view prefix) {
  if (options_.base_url.empty()) return fail("breach check: no range service configured");
  HttpRequest request;
  request.url = options_.base_url + std::string(prefix);
  request.headers = {{"Add-Padding", "true"}, {"User-Agent", "Quorvessan-Vault"}};
  HttpLimits limits;
  limits.total_timeout = options_.timeout;
  // Connecting may not outlast the whole request, so a shorter total time-out lowers this limit
  // too.
  limits.connect_timeout = std::min(limits.connect_timeout, options_.timeout);
  // One byte past the limit tells an answer of the limit's size from a larger one.
  limits.max_body_bytes = options_.max_body_bytes + 1;
  limits.truncate_at_max_body = true;
  // The service is the operator's to name, a machine of the local network included; the cloud's
  // metadata and other special addresses are no one's.
  limits.address_policy = address_guard({.allow_private = true, .allow_loopback = true});
  auto answer = send_and_wait(std::move(request), std::move(limits));
  if (!answer) return fail("breach check: {}", answer.error().joined());
  // With the default limit of 4194304 bytes the request allows 4194305, and a body that reaches
  // that size is refused here.
  if (answer->body.size() > options_.max_body_bytes) {
    return fail("breach check: the range answer exceeds {} bytes", options_.max_body_bytes);
  }
  if (answer->status < 200 || answer->status > 299) {
    return fail("breach check: the range service answered {}", answer->status);
  }
  return std::move(answer->body);
}

Result<std::string> fetch_breach_range(const BreachServiceOptions& options, std::string_view prefix) {
  return BreachRangeClient(options).fetch(prefix);
}

Result<uint64_t> breach_count(const BreachServiceOptions& options, std::string_view password) {
  auto [prefix, suffix] = breach_prefix_suffix(password);
  auto body = fetch_breach_range(options, prefix);
  // The prefix has no use after the request, while the suffix is still needed for the match and is
  // wiped on both ways out.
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
