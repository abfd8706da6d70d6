#include "gateway/src/backup/backup.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "gateway/src/backup/s3_client.hpp"
#include "memory/database.hpp"
#include "common/process.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway::backup {
namespace {

namespace fs = std::filesystem;

// ---- Signature Version 4: the worked examples of the S3 documentation ----

const S3Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(S3SigningTest, DocumentedExamples) {
  struct Case {
    std::string name;
    SigningInput input;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    SigningInput in;
    in.method = "GET";
    in.canonical_uri = "/test.txt";
    in.payload_sha256 = kEmptySha;
    in.amz_date = "20130524T000000Z";
    in.region = "us-east-1";
    in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                  {"range", "bytes=0-9"},
                  {"x-amz-content-sha256", kEmptySha},
                  {"x-amz-date", "20130524T000000Z"}};
    cases.push_back({"get object", in,
                     "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                     "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
                     "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"});
  }
  {
    SigningInput in;
    in.method = "PUT";
    in.canonical_uri = "/" + uri_encode("test$file.text", true);
    in.payload_sha256 = sha256_hex("Welcome to Amazon S3.");
    in.amz_date = "20130524T000000Z";
    in.region = "us-east-1";
    in.headers = {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                  {"host", "examplebucket.s3.amazonaws.com"},
                  {"x-amz-content-sha256", in.payload_sha256},
                  {"x-amz-date", "20130524T000000Z"},
                  {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    cases.push_back({"put object", in,
                     "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                     "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class, "
                     "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"});
  }
  {
    SigningInput in;
    in.method = "GET";
    in.canonical_uri = "/";
    in.query = {{"prefix", "J"}, {"max-keys", "2"}};
    in.payload_sha256 = kEmptySha;
    in.amz_date = "20130524T000000Z";
    in.region = "us-east-1";
    in.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                  {"x-amz-content-sha256", kEmptySha},
                  {"x-amz-date", "20130524T000000Z"}};
    cases.push_back({"list objects", in,
                     "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
                     "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
                     "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_v4(c.input, kExampleCredentials), c.expected);
  }
}

TEST(S3SigningTest, UriEncoding) {
  EXPECT_EQ(uri_encode("a b/c~d_e.f-g", true), "a%20b/c~d_e.f-g");
  EXPECT_EQ(uri_encode("a b/c", false), "a%20b%2Fc");
  EXPECT_EQ(uri_encode("\xc3\xa9+*", false), "%C3%A9%2B%2A");
}

TEST(S3ListingTest, KeysInDocumentOrderWithEntitiesDecoded) {
  std::string xml =
      "<?xml version=\"1.0\"?><ListBucketResult><Name>b</Name><Contents><Key>p/a&amp;b.sqlite3</Key>"
      "<Size>3</Size></Contents><Contents><Key>p/&lt;c&gt;</Key></Contents><Contents><Key></Key></Contents>"
      "</ListBucketResult>";
  EXPECT_EQ(keys_from_listing(xml), (std::vector<std::string>{"p/a&b.sqlite3", "p/<c>", ""}));
  EXPECT_TRUE(keys_from_listing("<ListBucketResult/>").empty());
}

using EnvGuard = qv::test::ScopedEnv;

std::map<std::string, std::optional<std::string>> backup_env(std::optional<std::string> endpoint,
                                                             std::optional<std::string> region = std::nullopt) {
  return {{"BACKUP_S3_ENDPOINT", std::move(endpoint)},
          {"BACKUP_S3_BUCKET", "backups"},
          {"BACKUP_S3_REGION", std::move(region)},
          {"BACKUP_S3_ACCESS_KEY_ID", "AKID"},
          {"BACKUP_S3_SECRET_ACCESS_KEY", "secret"}};
}

TEST(BackupConfigTest, FromEnvironment) {
  {
    EnvGuard env(backup_env(" http://127.0.0.1:9000// "));
    auto config = BackupConfig::from_env();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->scheme, "http");
    EXPECT_EQ(config->host, "127.0.0.1:9000");
    EXPECT_EQ(config->bucket, "backups");
    EXPECT_EQ(config->region, "auto");
  }
  {
    EnvGuard env(backup_env("s3.example.com", "  "));
    auto config = BackupConfig::from_env();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->scheme, "https");
    EXPECT_EQ(config->host, "s3.example.com");
    EXPECT_EQ(config->region, "auto");
  }
  {
    EnvGuard env(backup_env("s3.example.com", "eu-west-1"));
    EXPECT_EQ(BackupConfig::from_env()->region, "eu-west-1");
  }
  for (const char* missing : {"BACKUP_S3_ENDPOINT", "BACKUP_S3_BUCKET", "BACKUP_S3_ACCESS_KEY_ID",
                              "BACKUP_S3_SECRET_ACCESS_KEY"}) {
    SCOPED_TRACE(missing);
    auto values = backup_env("s3.example.com");
    values[missing] = std::nullopt;
    EnvGuard unset(values);
    EXPECT_FALSE(BackupConfig::from_env().has_value());
    values[missing] = " ";
    EnvGuard blank(values);
    EXPECT_FALSE(BackupConfig::from_env().has_value());
  }
}

TEST(BackupSlotTest, OneRunAtATime) {
  auto first = BackupSlot::try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(BackupSlot::try_acquire().has_value());
  first.reset();
  EXPECT_TRUE(BackupSlot::try_acquire().has_value());
}

// ---- whole runs against a fake bucket on loopback ----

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

// A bucket named "backups" speaking the S3 wire format: PUT, ListObjectsV2 and DELETE on
// /backups/<key>. It refuses a PUT whose declared payload hash does not match the body.
struct FakeBucket {
  std::mutex mutex;
  std::map<std::string, std::string> objects;
  int put_status = 200;
  int list_status = 200;

  test::FakeResponse handle(const test::FakeRequest& r) {
    std::lock_guard lock(mutex);
    std::string target = r.target;
    std::string query;
    if (size_t q = target.find('?'); q != std::string::npos) {
      query = target.substr(q + 1);
      target.resize(q);
    }
    if (!r.headers.contains("authorization") || !r.headers.contains("x-amz-date")) return {403, "text/plain", "unsigned"};
    if (r.method == "PUT" && target.starts_with("/backups/")) {
      if (r.headers.at("x-amz-content-sha256") != sha256_hex(r.body)) return {400, "text/plain", "bad hash"};
      if (put_status != 200) return {put_status, "application/xml", "<Error><Code>AccessDenied</Code></Error>"};
      objects[percent_decode(target.substr(9))] = r.body;
      return {200, "text/plain", ""};
    }
    if (r.method == "GET" && target == "/backups") {
      if (list_status != 200) return {list_status, "text/plain", "listing refused"};
      std::string prefix;
      if (size_t p = query.find("prefix="); p != std::string::npos) prefix = percent_decode(query.substr(p + 7));
      std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
      for (const auto& [key, body] : objects) {
        if (key.starts_with(prefix)) xml += "<Contents><Key>" + key + "</Key></Contents>";
      }
      return {200, "application/xml", xml + "</ListBucketResult>"};
    }
    if (r.method == "DELETE" && target.starts_with("/backups/")) {
      objects.erase(percent_decode(target.substr(9)));
      return {204, "text/plain", ""};
    }
    return {404, "text/plain", "no such route"};
  }
};

class BackupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qv-backup-test-" + random_hex(6));
    // The export's temporary folder lands here, so a check for leftovers sees only this test's.
    fs::create_directories(folder_ / "tmp");
    ::setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);
    auto db = memory::open_database("file://" + folder_.string(), pools_.io());
    ASSERT_TRUE(db.has_value()) << db.error().joined();
    db_ = *db;
    auto created = test::run_coro(db_->execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"));
    ASSERT_TRUE(created.has_value());
    auto inserted = test::run_coro(db_->execute("INSERT INTO notes (body) VALUES ($1)", {memory::DbValue{"kept"}}));
    ASSERT_TRUE(inserted.has_value());
    config_ = BackupConfig{"http", "127.0.0.1:" + std::to_string(server_.port()), "backups", "auto", "AKID", "secret"};
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    db_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  Result<BackupOutcome> run() { return test::run_coro(run_backup(config_, *db_, clock_, pools_.net())); }

  // The rows of `notes` in a stored export.
  std::vector<std::string> notes_in(const std::string& bytes) {
    fs::path copy = folder_ / "downloaded.sqlite3";
    std::ofstream(copy, std::ios::binary) << bytes;
    sqlite3* handle = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(copy.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_exec(
          handle, "SELECT body FROM notes ORDER BY id",
          [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
            return 0;
          },
          &rows, nullptr);
    }
    sqlite3_close(handle);
    return rows;
  }

  BlockingPools pools_;
  FakeBucket bucket_;
  test::FakeHttpServer server_{[this](const test::FakeRequest& r) { return bucket_.handle(r); }};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T12:00:00Z"));
  fs::path folder_;
  std::shared_ptr<memory::Database> db_;
  BackupConfig config_;
};

TEST_F(BackupRunTest, UploadsAConsistentCopyUnderTheTimedKey) {
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().joined();
  EXPECT_EQ(outcome->key, "quorvessan-world/main-20250301T120000Z.sqlite3");

  std::lock_guard lock(bucket_.mutex);
  ASSERT_EQ(bucket_.objects.count(outcome->key), 1u);
  const std::string& stored = bucket_.objects[outcome->key];
  EXPECT_EQ(outcome->bytes, stored.size());
  EXPECT_EQ(notes_in(stored), std::vector<std::string>{"kept"});

  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/backups/quorvessan-world/main-20250301T120000Z.sqlite3");
  EXPECT_TRUE(requests[0].headers["authorization"].starts_with(
      "AWS4-HMAC-SHA256 Credential=AKID/20250301/auto/s3/aws4_request, "
      "SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/backups?list-type=2&prefix=quorvessan-world%2F");
}

TEST_F(BackupRunTest, FifteenthRunPrunesToTheNewestFourteen) {
  {
    std::lock_guard lock(bucket_.mutex);
    bucket_.objects["elsewhere/main-20000101T000000Z.sqlite3"] = "not ours";
  }
  std::vector<std::string> keys;
  for (int i = 0; i < 15; ++i) {
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().joined();
    keys.push_back(outcome->key);
    clock_->advance(std::chrono::hours(1));
  }
  std::lock_guard lock(bucket_.mutex);
  EXPECT_EQ(bucket_.objects.size(), 15u);  // 14 backups and the object outside the prefix
  EXPECT_EQ(bucket_.objects.count(keys.front()), 0u);
  for (size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(bucket_.objects.count(keys[i]), 1u) << keys[i];
  EXPECT_EQ(bucket_.objects.count("elsewhere/main-20000101T000000Z.sqlite3"), 1u);
}

TEST_F(BackupRunTest, RefusedListingStillKeepsTheBackup) {
  bucket_.list_status = 500;
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().joined();
  std::lock_guard lock(bucket_.mutex);
  EXPECT_EQ(bucket_.objects.count(outcome->key), 1u);
}

TEST_F(BackupRunTest, RefusedUploadFailsWithTheAnswer) {
  bucket_.put_status = 403;
  auto outcome = run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().joined(), "s3 put HTTP 403: <Error><Code>AccessDenied</Code></Error>");
  // The temporary export is gone.
  for (const auto& entry : fs::directory_iterator(folder_ / "tmp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("quorvessan-backup-") &&
                 fs::exists(entry.path() / "export.sqlite3"))
        << entry.path();
  }
}

TEST_F(BackupRunTest, UnreachableBucketFails) {
  config_.host = "127.0.0.1:1";
  auto outcome = run();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().joined().starts_with("s3 put: PUT http://127.0.0.1:1/backups/")) << outcome.error().joined();
}

// A gateway on a PostgreSQL server backs up pg_dump's custom-format export, and pg_restore reads
// the rows back out of what the bucket holds.
TEST(BackupServerExport, APostgresDatabaseIsUploadedAsACustomFormatDump) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto db = memory::open_database(server->fresh_schema_url(), pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  ASSERT_TRUE(test::run_coro((*db)->execute("CREATE TABLE notes (id BIGINT PRIMARY KEY, body TEXT)")));
  ASSERT_TRUE(test::run_coro(
      (*db)->execute("INSERT INTO notes (id, body) VALUES (1, $1)", {memory::DbValue{"kept on the server"}})));

  FakeBucket bucket;
  test::FakeHttpServer http{[&bucket](const test::FakeRequest& r) { return bucket.handle(r); }};
  BackupConfig config{"http", "127.0.0.1:" + std::to_string(http.port()), "backups", "auto", "AKID", "secret"};
  auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T12:00:00Z"));
  auto outcome = test::run_coro(run_backup(config, **db, clock, pools.net()));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->key, "quorvessan-world/main-20250301T120000Z.pgdump");

  std::string stored;
  {
    std::lock_guard lock(bucket.mutex);
    ASSERT_EQ(bucket.objects.count(outcome->key), 1u);
    stored = bucket.objects[outcome->key];
  }
  EXPECT_EQ(outcome->bytes, stored.size());
  EXPECT_TRUE(stored.starts_with("PGDMP")) << "not pg_dump's custom format";
  const fs::path copy = fs::temp_directory_path() / ("qv-backup-pgdump-" + random_hex(6));
  std::ofstream(copy, std::ios::binary) << stored;
  ProcessOptions restore;
  restore.program = "pg_restore";
  restore.args = {"--data-only", "-f", "-", copy.string()};
  auto script = run_process_blocking(std::move(restore));
  fs::remove(copy);
  ASSERT_TRUE(script && script->success()) << (script ? script->err : script.error().joined());
  EXPECT_NE(script->out.find("kept on the server"), std::string::npos) << script->out;
}

}  // namespace
}  // namespace qv::gateway::backup
