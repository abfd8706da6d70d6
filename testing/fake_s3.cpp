/*
 * Keeps a bucket as an in-memory map from decoded key to bytes and answers HTTP requests against
 * it. Each request reaches handle(), which checks the signature headers, turns a virtual-hosted
 * path into a path-style one, and then lists, stores or deletes. The test's own calls read and
 * change the same map and refusal settings, so both sides take mutex_.
 */
#include "testing/fake_s3.hpp"

#include "common/crypto.hpp"

namespace qv::test {

namespace {

// A '%' without two characters after it is copied as it stands, and '+' stays a plus: "a%2Fb+c"
// gives "a/b+c".
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string header(const FakeRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? std::string() : it->second;
}

FakeResponse error_document(int status, const std::string& code) {
  return {status, "application/xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + code +
              "</Message></Error>"};
}

}  // namespace

// server_ is declared last in the class, so the map, the mutex and the refusals exist before
// handle() can be called through the captured this.
FakeS3::FakeS3(std::string bucket, std::string access_key_id)
    : bucket_(std::move(bucket)),
      access_key_id_(std::move(access_key_id)),
      server_([this](const FakeRequest& r) { return handle(r); }) {}

void FakeS3::preload(const std::string& key, std::string bytes) {
  std::lock_guard lock(mutex_);
  objects_[key] = std::move(bytes);
}

void FakeS3::refuse_puts(int status) {
  std::lock_guard lock(mutex_);
  put_refusal_ = status;
}

void FakeS3::refuse_deletes(int status) {
  std::lock_guard lock(mutex_);
  delete_refusal_ = status;
}

std::vector<std::string> FakeS3::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, bytes] : objects_) out.push_back(key);
  return out;
}

std::optional<std::string> FakeS3::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

FakeResponse FakeS3::handle(const FakeRequest& r) {
  std::string path = r.target;
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  // The closing slash ends the key id, so with "AKID" expected a credential for "AKID2" is
  // refused.
  const std::string signed_by = "AWS4-HMAC-SHA256 Credential=" + access_key_id_ + "/";
  if (!header(r, "authorization").starts_with(signed_by) ||
      header(r, "authorization").find(", Signature=") == std::string::npos ||
      header(r, "x-amz-date").size() != 16 || header(r, "x-amz-content-sha256") != sha256_hex(r.body)) {
    return error_document(403, "SignatureDoesNotMatch");
  }
  // Virtual-hosted requests name the bucket in the host: seen here as their path-style equivalent.
  if (header(r, "host").starts_with(bucket_ + ".")) path = "/" + bucket_ + (path == "/" ? "" : path);
  // For bucket "backups", a virtual-hosted "/a" has become "/backups/a", and a bare "/" has become
  // "/backups" without a trailing slash, so that it equals bucket_path and reaches the listing.
  const std::string bucket_path = "/" + bucket_;
  std::lock_guard lock(mutex_);
  if (r.method == "GET" && path == bucket_path) {
    std::string prefix;
    // Walks the '&'-separated pairs; of several prefixes the last wins. In
    // "list-type=2&prefix=a%2Fb" the first pair ends at 11, the second starts at 12 and yields
    // "a/b". An empty query makes one pass and leaves the prefix empty, which matches every key.
    for (size_t start = 0; start <= query.size();) {
      size_t end = query.find('&', start);
      std::string_view pair =
          std::string_view(query).substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (pair.starts_with("prefix=")) prefix = percent_decode(pair.substr(7));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>" + bucket_ + "</Name>";
    for (const auto& [key, bytes] : objects_) {
      if (key.starts_with(prefix)) {
        xml += "<Contents><Key>" + key + "</Key><Size>" + std::to_string(bytes.size()) + "</Size></Contents>";
      }
    }
    return {200, "application/xml", xml + "</ListBucketResult>"};
  }
  if (!path.starts_with(bucket_path + "/") || path.size() == bucket_path.size() + 1) {
    return error_document(404, "NoSuchKey");
  }
  // Decoded only after the bucket is split off, so an escaped slash in a key is stored as '/', the
  // form that preload() and the listing prefix use.
  const std::string key = percent_decode(path.substr(bucket_path.size() + 1));
  if (r.method == "PUT") {
    if (put_refusal_) return error_document(*put_refusal_, "AccessDenied");
    objects_[key] = r.body;
    return {200, "text/plain", ""};
  }
  if (r.method == "DELETE") {
    if (delete_refusal_) return error_document(*delete_refusal_, "AccessDenied");
    // Erasing an absent key does nothing, so deleting it is answered 204 as well.
    objects_.erase(key);
    return {204, "text/plain", ""};
  }
  return error_document(405, "MethodNotAllowed");
}

}  // namespace qv::test
