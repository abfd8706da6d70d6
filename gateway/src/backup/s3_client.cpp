#include "gateway/src/backup/s3_client.hpp"

#include <cstdio>
#include <fstream>

#include <curl/curl.h>
#include <date/date.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/text.hpp"

namespace qv::gateway::backup {

namespace {

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// An HTTP answer whose body is kept only up to a bound (enough for error texts and listings).
struct Answer {
  long status = 0;
  std::string body;
};

constexpr size_t kMaxAnswerBytes = 8 * 1024 * 1024;

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t n = size * count;
  if (body->size() + n > kMaxAnswerBytes) return 0;
  body->append(data, n);
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

std::string query_string(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [name, value] : query) {  // std::map: already in code-point order
    if (!out.empty()) out += '&';
    out += uri_encode(name, false) + "=" + uri_encode(value, false);
  }
  return out;
}

// The first 300 bytes of an answer, for error texts.
std::string answer_excerpt(const std::string& body) { return lossy_utf8(std::string_view(body).substr(0, 300)); }

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (keep_slash && c == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    }
  }
  return out;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open {} for hashing", path.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("start SHA-256");
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return fail("read {} for hashing", path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return hex_lower(digest, len);
}

std::string amz_date(Timestamp t) {
  return date::format("%Y%m%dT%H%M%SZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string sign_v4(const SigningInput& input, const S3Credentials& credentials) {
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : input.headers) {  // lower-case names, sorted by the map
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }
  std::string canonical_request = input.method + "\n" + input.canonical_uri + "\n" + query_string(input.query) +
                                  "\n" + canonical_headers + "\n" + signed_headers + "\n" + input.payload_sha256;
  std::string day = input.amz_date.substr(0, 8);
  std::string scope = day + "/" + input.region + "/" + input.service + "/aws4_request";
  std::string string_to_sign =
      "AWS4-HMAC-SHA256\n" + input.amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
  std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, day);
  key = hmac_sha256(key, input.region);
  key = hmac_sha256(key, input.service);
  key = hmac_sha256(key, "aws4_request");
  std::string signature = hmac_sha256(key, string_to_sign);
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
         ", SignedHeaders=" + signed_headers + ", Signature=" + hex_lower(signature);
}

std::vector<std::string> keys_from_listing(std::string_view xml) {
  std::vector<std::string> keys;
  size_t pos = 0;
  while ((pos = xml.find("<Key>", pos)) != std::string_view::npos) {
    pos += 5;
    size_t end = xml.find("</Key>", pos);
    if (end == std::string_view::npos) break;
    std::string_view raw = xml.substr(pos, end - pos);
    std::string key;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        key.push_back(raw[i]);
        continue;
      }
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool decoded = false;
      for (const auto& [entity, c] : kEntities) {
        if (raw.substr(i, entity.size()) == entity) {
          key.push_back(c);
          i += entity.size() - 1;
          decoded = true;
          break;
        }
      }
      if (!decoded) key.push_back('&');
    }
    keys.push_back(std::move(key));
    pos = end + 6;
  }
  return keys;
}

S3Client::S3Client(S3Endpoint endpoint, std::shared_ptr<Clock> clock)
    : endpoint_(std::move(endpoint)), clock_(std::move(clock)) {}

namespace {

struct Call {
  std::string method;
  std::string key;  // empty: the bucket itself
  std::map<std::string, std::string> query;
  std::string payload_sha256;
  std::FILE* upload = nullptr;
  uint64_t upload_size = 0;
};

Result<Answer> perform(const S3Endpoint& endpoint, const Clock& clock, const Call& call) {
  std::string canonical_uri = "/" + uri_encode(endpoint.bucket, false);
  if (!call.key.empty()) canonical_uri += "/" + uri_encode(call.key, true);
  std::string query = query_string(call.query);
  std::string url = endpoint.scheme + "://" + endpoint.host + canonical_uri + (query.empty() ? "" : "?" + query);

  SigningInput signing;
  signing.method = call.method;
  signing.canonical_uri = canonical_uri;
  signing.query = call.query;
  signing.amz_date = amz_date(clock.now());
  signing.region = endpoint.region;
  signing.payload_sha256 = call.payload_sha256;
  signing.headers = {{"host", endpoint.host},
                     {"x-amz-content-sha256", call.payload_sha256},
                     {"x-amz-date", signing.amz_date}};
  std::string authorization = sign_v4(signing, endpoint.credentials);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("could not start an HTTP client");
  curl_slist* headers = nullptr;
  for (const std::string& line :
       {"Host: " + endpoint.host, "x-amz-content-sha256: " + call.payload_sha256, "x-amz-date: " + signing.amz_date,
        "Authorization: " + authorization, std::string("Expect:")}) {
    headers = curl_slist_append(headers, line.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, curl_slist_free_all);

  Answer answer;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "quorvessan-world");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends after a minute without progress; a large upload may take as long as it
  // keeps moving.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  if (call.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, call.upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(call.upload_size));
  } else if (call.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return fail("{} {}: {}", call.method, url, error[0] != '\0' ? error : curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

Status S3Client::put_file(const std::string& key, const std::filesystem::path& file) const {
  auto hash = sha256_file_hex(file);
  if (!hash) return fail(hash.error());
  std::error_code ec;
  uint64_t size = std::filesystem::file_size(file, ec);
  if (ec) return fail("size of {}: {}", file.string(), ec.message());
  std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!in) return fail("open {} for upload", file.string());
  Call call{"PUT", key, {}, *hash, in.get(), size};
  auto answer = perform(endpoint_, *clock_, call);
  if (!answer) return fail(answer.error().context("s3 put"));
  if (answer->status != 200) return fail("s3 put HTTP {}: {}", answer->status, answer_excerpt(answer->body));
  return {};
}

Result<std::vector<std::string>> S3Client::list_keys(const std::string& prefix) const {
  Call call{"GET", "", {{"list-type", "2"}, {"prefix", prefix}}, sha256_hex(""), nullptr, 0};
  auto answer = perform(endpoint_, *clock_, call);
  if (!answer) return fail(answer.error().context("s3 list"));
  if (answer->status != 200) return fail("s3 list HTTP {}: {}", answer->status, answer_excerpt(answer->body));
  return keys_from_listing(answer->body);
}

Status S3Client::delete_object(const std::string& key) const {
  Call call{"DELETE", key, {}, sha256_hex(""), nullptr, 0};
  auto answer = perform(endpoint_, *clock_, call);
  if (!answer) return fail(answer.error().context("s3 delete"));
  return {};
}

}  // namespace qv::gateway::backup
