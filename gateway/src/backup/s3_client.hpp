#pragma once
// Requests to an S3-compatible object store, signed with AWS Signature Version 4 and sent through
// the process's one outgoing HTTP client. Nothing is kept between calls: no cache, no retry.
//
// Addressing: virtual-hosted ("<bucket>.<host>/<key>") for named endpoints, path-style
// ("<host>/<bucket>/<key>") for an IP-literal or "localhost" endpoint, where a bucket-prefixed
// host name would resolve nowhere.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

namespace qv::gateway::backup {

// Where off-box backups go. The secret is used only to derive signing keys: never sent, never logged.
struct BackupConfig {
  std::string scheme;  // text of BACKUP_S3_ENDPOINT before its first "://"; "https" without one
  std::string host;    // the rest (the whole value without "://"), every trailing "/" removed
  std::string bucket;
  std::string region;  // "auto" when BACKUP_S3_REGION is missing
  std::string access_key_id;
  std::string secret_access_key;

  // Read from BACKUP_S3_ENDPOINT, BACKUP_S3_BUCKET, BACKUP_S3_REGION, BACKUP_S3_ACCESS_KEY_ID and
  // BACKUP_S3_SECRET_ACCESS_KEY. A variable that is unset, not UTF-8 or blank is missing; nothing
  // when any but the region is. Present values are used as written (not trimmed). Logs nothing.
  static std::optional<BackupConfig> from_env();
};

// What one Signature Version 4 signature covers.
struct SigningInput {
  std::string method;                          // "PUT"
  std::string canonical_uri;                   // the path as sent, e.g. "/bucket/a%20b"
  std::string canonical_query;                 // encoded and sorted by name, e.g. "list-type=2&prefix=a%2F"
  std::map<std::string, std::string> headers;  // lower-case names; "host" included; every one is signed
  std::string payload_sha256;                  // hex SHA-256 of the body
  std::string amz_date;                        // "20130524T000000Z"
  std::string region;
  std::string service = "s3";
};

// The value of the Authorization header for `input`.
std::string sign_v4(const SigningInput& input, std::string_view access_key_id,
                    std::string_view secret_access_key);

// "20130524T000000Z" for `t` (UTC, whole seconds).
std::string amz_date(Timestamp t);

// Whether requests to `host` ("name", "name:port", "1.2.3.4:9000", "[::1]:9000") name the bucket in
// the path rather than in the host name: true for IP literals and "localhost".
bool uses_path_style(std::string_view host);

struct S3Answer {
  int status = 0;
  std::string body;  // empty when it could not be read whole
};

// One signed request. `method` "PUT" sends `body`; "DELETE" deletes; anything else is a GET (the
// body is signed but not sent). `key` may carry leading "/" (ignored); it goes into the path as it
// stands. `query` is the canonical query, already encoded, or empty. Any status is an answer; fails
// only when no answer arrives ("s3 <method> <url>", the transport error as cause). 120 s in all.
boost::asio::awaitable<Result<S3Answer>> s3_request(HttpClient& http, const BackupConfig& config,
                                                    std::string_view method, std::string_view key,
                                                    std::string_view query, std::string body);

}  // namespace qv::gateway::backup
