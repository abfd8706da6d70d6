/*
 * Turns environment settings into a bucket address and sends signed requests to it through the
 * caller's HTTP client. s3_request drives the work: it picks the addressing form, builds the path,
 * hashes the body, stamps the time, has sign_v4 compute the signature and then sends. The host,
 * path, query and header values that are signed are reused for the request itself, because the
 * store recomputes the signature from what it receives. Nothing is shared between calls.
 */
#include "gateway/src/backup/s3_client.hpp"

#include <cstdlib>

#include <date/date.h>

#include "common/address_guard.hpp"
#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::backup {

namespace {

// Used for connecting and for the whole exchange alike, so a slow connect leaves less time for an
// upload.
constexpr std::chrono::seconds kRequestLimit{120};

// The variable's value when it is set, UTF-8 and not blank; the value is kept as written.
std::optional<std::string> present_env(const char* name) {
  const char* raw = std::getenv(name);
  // The null test must come first, since the other two read the text. Trimming serves the blank
  // test only: " a " comes back with its spaces.
  if (raw == nullptr || !is_valid_utf8(raw) || trim_unicode(raw).empty()) return std::nullopt;
  return std::string(raw);
}

}  // namespace

std::optional<BackupConfig> BackupConfig::from_env() {
  auto endpoint = present_env("BACKUP_S3_ENDPOINT");
  if (!endpoint) return std::nullopt;
  auto bucket = present_env("BACKUP_S3_BUCKET");
  if (!bucket) return std::nullopt;
  // Not tested like the others: a missing region ends as "auto" below instead of giving up the
  // configuration.
  auto region = present_env("BACKUP_S3_REGION");
  auto access_key_id = present_env("BACKUP_S3_ACCESS_KEY_ID");
  if (!access_key_id) return std::nullopt;
  auto secret = present_env("BACKUP_S3_SECRET_ACCESS_KEY");
  if (!secret) return std::nullopt;

  BackupConfig config;
  if (size_t sep = endpoint->find("://"); sep != std::string::npos) {
    config.scheme = endpoint->substr(0, sep);
    config.host = endpoint->substr(sep + 3);
  } else {
    config.scheme = "https";
    config.host = *endpoint;
  }
  while (!config.host.empty() && config.host.back() == '/') config.host.pop_back();
  config.bucket = std::move(*bucket);
  config.region = region.value_or("auto");
  config.access_key_id = std::move(*access_key_id);
  config.secret_access_key = std::move(*secret);
  return config;
}

std::string amz_date(Timestamp t) {
  // Without the floor to whole seconds, %S would also print the clock's fraction, which the
  // signature's time format does not allow.
  return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string sign_v4(const SigningInput& input, std::string_view access_key_id,
                    std::string_view secret_access_key) {
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : input.headers) {  // lower-case names, sorted by the map
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  // canonical_headers already ends in a newline, so the one added after it makes the blank line
  // that the format requires before the signed header names.
  const std::string canonical_request = input.method + "\n" + input.canonical_uri + "\n" +
                                        input.canonical_query + "\n" + canonical_headers + "\n" +
                                        signed_headers + "\n" + input.payload_sha256;
  // The day is cut from amz_date, not read from a clock again, so the scope cannot name another
  // day than the time stamp, even around midnight.
  const std::string day = input.amz_date.substr(0, 8);
  const std::string scope = day + "/" + input.region + "/" + input.service + "/aws4_request";
  const std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + input.amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
  // Each step's raw digest is the key of the next, so the order day, region, service, terminator
  // is fixed; only the final signature becomes hex.
  std::string key = hmac_sha256("AWS4" + std::string(secret_access_key), day);
  key = hmac_sha256(key, input.region);
  key = hmac_sha256(key, input.service);
  key = hmac_sha256(key, "aws4_request");
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key_id) + "/" + scope +
         ", SignedHeaders=" + signed_headers + ", Signature=" + hex_lower(hmac_sha256(key, string_to_sign));
}

bool uses_path_style(std::string_view host) {
  std::string_view authority = host.substr(0, host.find('/'));
  if (authority.starts_with('[')) return true;  // only IPv6 literals are bracketed
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos)
    authority = authority.substr(0, colon);
  return ascii_lower(authority) == "localhost" || classify_address(authority).has_value();
}

boost::asio::awaitable<Result<S3Answer>> s3_request(HttpClient& http, const BackupConfig& config,
                                                    std::string_view method, std::string_view key,
                                                    std::string_view query, std::string body) {
  const size_t first = key.find_first_not_of('/');
  // "//a/b" becomes "a/b". An empty or all-slash key finds no first character, and substr at npos
  // would throw; the empty object then addresses the bucket itself.
  const std::string_view object = first == std::string_view::npos ? std::string_view() : key.substr(first);
  const bool path_style = uses_path_style(config.host);
  const std::string request_host = path_style ? config.host : config.bucket + "." + config.host;
  std::string canonical_uri;
  if (path_style) {
    canonical_uri = "/" + config.bucket;
    if (!object.empty()) canonical_uri += "/" + std::string(object);
  } else {
    canonical_uri = "/" + std::string(object);
  }

  SigningInput signing;
  signing.method = std::string(method);
  signing.canonical_uri = canonical_uri;
  signing.canonical_query = std::string(query);
  signing.payload_sha256 = sha256_hex(body);  // always signed, never "UNSIGNED-PAYLOAD"
  // The clock is read once per request; the signature and the x-amz-date header share this value.
  signing.amz_date = amz_date(system_clock()->now());
  signing.region = config.region;
  signing.headers = {{"host", request_host},
                     {"x-amz-content-sha256", signing.payload_sha256},
                     {"x-amz-date", signing.amz_date}};
  const std::string authorization = sign_v4(signing, config.access_key_id, config.secret_access_key);

  HttpRequest request;
  request.method = method == "PUT" || method == "DELETE" ? std::string(method) : std::string("GET");
  request.url = config.scheme + "://" + request_host + canonical_uri;
  if (!query.empty()) request.url += "?" + std::string(query);
  request.headers = {{"host", request_host},
                     {"x-amz-content-sha256", signing.payload_sha256},
                     {"x-amz-date", signing.amz_date},
                     {"authorization", authorization}};
  // The body may be moved only here, after its hash was taken above.
  if (request.method == "PUT") request.body = std::move(body);
  HttpLimits limits;
  limits.total_timeout = kRequestLimit;
  limits.connect_timeout = kRequestLimit;
  // A listing or an error document, never an object: the answer's size is not the export's.
  limits.max_body_bytes = 16u << 20;

  // Copied because the request is moved into send, while the error text still needs the URL. It
  // holds no credentials, which travel in the headers.
  const std::string url = request.url;
  auto answer = co_await http.send(std::move(request), limits);
  if (!answer) co_return fail(std::move(answer.error()).context(fmt::format("s3 {} {}", method, url)));
  // A body that broke off midway still leaves the status to judge by.
  S3Answer out{answer->status, answer->body_error ? std::string() : std::move(answer->body)};
  co_return out;
}

}  // namespace qv::gateway::backup
