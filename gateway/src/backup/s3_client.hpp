#pragma once
// The few S3 calls the backups need (put an object from a file, list keys under a prefix, delete an
// object), signed with AWS Signature Version 4 and addressed path-style
// (<scheme>://<host>/<bucket>/<key>), which every S3-compatible store accepts. Calls block: run them
// on a blocking pool.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::gateway::backup {

struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// What a Signature Version 4 signature covers.
struct SigningInput {
  std::string method;                         // "PUT"
  std::string canonical_uri;                  // already percent-encoded path, e.g. "/bucket/a%20b"
  std::map<std::string, std::string> query;   // raw names and values; encoded while signing
  std::map<std::string, std::string> headers; // lower-case names; "host" included; every one is signed
  std::string payload_sha256;                 // hex SHA-256 of the body
  std::string amz_date;                       // "20130524T000000Z"
  std::string region;
  std::string service = "s3";
};

// The value of the Authorization header for `input`.
std::string sign_v4(const SigningInput& input, const S3Credentials& credentials);

// `text` percent-encoded as Signature Version 4 wants it: everything but A-Z a-z 0-9 - . _ ~ is
// escaped as %XX (upper-case hex); "/" is kept only when `keep_slash`.
std::string uri_encode(std::string_view text, bool keep_slash);

// Hex SHA-256 of a file read in chunks (of bytes in memory: common/crypto.hpp).
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// "20130524T000000Z" for `t` (UTC, whole seconds).
std::string amz_date(Timestamp t);

struct S3Endpoint {
  std::string scheme;  // "https" or "http"
  std::string host;    // host, with ":port" when one was given
  std::string bucket;
  std::string region;
  S3Credentials credentials;
};

class S3Client {
 public:
  S3Client(S3Endpoint endpoint, std::shared_ptr<Clock> clock);

  // Uploads the file under `key`. Fails when the request fails or the answer is not exactly 200:
  // "s3 put HTTP <status>: <first 300 bytes of the answer>".
  Status put_file(const std::string& key, const std::filesystem::path& file) const;

  // Every key under `prefix`, as listed (ListObjectsV2, first page). Fails as put does ("s3 list …").
  Result<std::vector<std::string>> list_keys(const std::string& prefix) const;

  // Deletes `key`; fails only when the request itself fails (the answer's status is not looked at).
  Status delete_object(const std::string& key) const;

 private:
  S3Endpoint endpoint_;
  std::shared_ptr<Clock> clock_;
};

// The texts of the <Key> elements of a listing, entities decoded, in document order.
std::vector<std::string> keys_from_listing(std::string_view xml);

}  // namespace qv::gateway::backup
