#pragma once
// A loopback S3-compatible bucket for tests of backup uploads: PUT, ListObjectsV2
// (GET /<bucket>?list-type=2&prefix=…) and DELETE, path-style (/<bucket>/<key>) or virtual-hosted
// (a Host of "<bucket>.…" and the path /<key>). Every
// request must carry a Signature Version 4 authorization for the expected access key, an x-amz-date
// and an x-amz-content-sha256 that matches the body; otherwise it is answered 403 like a store that
// refuses the signature. The signature value itself is not recomputed.
//
//   FakeS3 s3("backups", "AKID");
//   s3.preload("quorvessan-world/main-20250101T000000Z.sqlite3", "old");
//   ... BACKUP_S3_ENDPOINT=s3.endpoint() ...
//   s3.keys();          // what the bucket holds now
//   s3.requests();      // what was sent, in order

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_server.hpp"

namespace qv::test {

class FakeS3 {
 public:
  FakeS3(std::string bucket, std::string access_key_id);

  // "http://127.0.0.1:<port>"
  std::string endpoint() const { return server_.base_url(); }
  void preload(const std::string& key, std::string bytes);
  // Every PUT is answered with this status and an AccessDenied document instead of being stored.
  void refuse_puts(int status);
  // Every DELETE is answered with this status and leaves the object in place.
  void refuse_deletes(int status);

  std::vector<std::string> keys() const;
  std::optional<std::string> object(const std::string& key) const;
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  FakeResponse handle(const FakeRequest& request);

  std::string bucket_;
  std::string access_key_id_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> objects_;
  std::optional<int> put_refusal_;
  std::optional<int> delete_refusal_;
  FakeHttpServer server_;
};

}  // namespace qv::test
