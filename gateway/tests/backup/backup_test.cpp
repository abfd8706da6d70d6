// Object-store requests and backup runs against a loopback S3 fake, with a real SQLite database.

#include "gateway/src/backup/backup.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "common/ids.hpp"
#include "common/process.hpp"
#include "gateway/src/backup/s3_client.hpp"
#include "gateway/tests/backup/backup_archive_support.hpp"
#include "memory/database.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/fake_s3.hpp"
#include "testing/log_capture.hpp"
#include "testing/postgres_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::backup::backup_test {
namespace {

namespace fs = std::filesystem;

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// ---- Signature Version 4: the worked examples of the S3 documentation ----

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
    in.canonical_uri = "/test%24file.text";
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
    in.canonical_query = "max-keys=2&prefix=J";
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
    EXPECT_EQ(sign_v4(c.input, "AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"),
              c.expected);
  }
}

// ---- settings ----

TEST(BackupConfigTest, FromEnvironment) {
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::optional<BackupConfig> expected;
  };
  auto with = [](std::map<std::string, std::optional<std::string>> changes) {
    std::map<std::string, std::optional<std::string>> env = {{"BACKUP_S3_ENDPOINT", "127.0.0.1:9000/"},
                                                             {"BACKUP_S3_BUCKET", "backups"},
                                                             {"BACKUP_S3_REGION", std::nullopt},
                                                             {"BACKUP_S3_ACCESS_KEY_ID", "AKID"},
                                                             {"BACKUP_S3_SECRET_ACCESS_KEY", "secret"}};
    for (auto& [name, value] : changes) env[name] = value;
    return env;
  };
  const BackupConfig base{"https", "127.0.0.1:9000", "backups", "auto", "AKID", "secret"};
  auto changed = [&base](auto edit) {
    BackupConfig c = base;
    edit(c);
    return std::optional<BackupConfig>(c);
  };
  const std::vector<Case> cases = {
      {"no scheme", with({}), base},
      {"scheme and slashes", with({{"BACKUP_S3_ENDPOINT", "http://127.0.0.1:9000//"}}),
       changed([](BackupConfig& c) { c.scheme = "http"; })},
      {"a path stays", with({{"BACKUP_S3_ENDPOINT", "https://s3.example.com/store/"}}),
       changed([](BackupConfig& c) { c.host = "s3.example.com/store"; })},
      {"blank region", with({{"BACKUP_S3_REGION", "   "}}), base},
      {"region", with({{"BACKUP_S3_REGION", "eu-west-1"}}),
       changed([](BackupConfig& c) { c.region = "eu-west-1"; })},
      {"values are not trimmed", with({{"BACKUP_S3_BUCKET", "  backups"}}),
       changed([](BackupConfig& c) { c.bucket = "  backups"; })},
      {"blank bucket", with({{"BACKUP_S3_BUCKET", "  "}}), std::nullopt},
      {"no endpoint", with({{"BACKUP_S3_ENDPOINT", std::nullopt}}), std::nullopt},
      {"no bucket", with({{"BACKUP_S3_BUCKET", std::nullopt}}), std::nullopt},
      {"no key id", with({{"BACKUP_S3_ACCESS_KEY_ID", ""}}), std::nullopt},
      {"no secret", with({{"BACKUP_S3_SECRET_ACCESS_KEY", std::nullopt}}), std::nullopt},
      {"secret not UTF-8", with({{"BACKUP_S3_SECRET_ACCESS_KEY", "\xff\xfe"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::test::ScopedEnv env(c.env);
    auto got = BackupConfig::from_env();
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got || !c.expected) continue;
    EXPECT_EQ(got->scheme, c.expected->scheme);
    EXPECT_EQ(got->host, c.expected->host);
    EXPECT_EQ(got->bucket, c.expected->bucket);
    EXPECT_EQ(got->region, c.expected->region);
    EXPECT_EQ(got->access_key_id, c.expected->access_key_id);
    EXPECT_EQ(got->secret_access_key, c.expected->secret_access_key);
  }
}

TEST(S3AddressingTest, PathStyleOnlyForAddressesAndLocalhost) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:9000", true},  {"10.1.2.3", true},           {"[::1]:9000", true},
      {"localhost:9000", true},  {"LocalHost", true},          {"s3.amazonaws.com", false},
      {"minio.lan:9000", false}, {"s3.localhost:9000", false}, {"127.0.0.1:9000/prefix", true},
  };
  for (const auto& [host, path_style] : cases) EXPECT_EQ(uses_path_style(host), path_style) << host;
}

TEST(S3ListingTest, KeysAsTheyStandSorted) {
  EXPECT_EQ(keys_from_listing("<ListBucketResult><Contents><Key>p/b</Key></Contents><Contents><Key>p/a&amp;"
                              "</Key></Contents></ListBucketResult>"),
            (std::vector<std::string>{"p/a&amp;", "p/b"}));
  EXPECT_TRUE(keys_from_listing("<ListBucketResult/>").empty());
  // A piece without its closing tag is taken whole.
  EXPECT_EQ(keys_from_listing("x<Key>p/a</Key><Key>tail"), (std::vector<std::string>{"p/a", "tail"}));
}

// ---- requests against the fake bucket ----

class S3RequestTest : public ::testing::Test {
 protected:
  BackupConfig config(const std::string& endpoint_host) const {
    return BackupConfig{"http", endpoint_host, "backups", "auto", "AKID", "secret"};
  }
  std::string host() const { return s3_.endpoint().substr(std::string("http://").size()); }

  Result<S3Answer> send(const BackupConfig& c, std::string_view method, std::string_view key,
                        std::string_view query, std::string body) {
    return qv::test::run_coro(s3_request(http_, c, method, key, query, std::move(body)));
  }

  qv::test::FakeS3 s3_{"backups", "AKID"};
  HttpClient http_;
};

TEST_F(S3RequestTest, SignedRequestsInBothAddressingStyles) {
  const std::string port = host().substr(host().find(':') + 1);
  struct Case {
    std::string name;
    std::string endpoint_host;
    std::string expect_host;
    std::string expect_put_target;
    std::string expect_list_target;
  };
  const Case cases[] = {
      {"address: path-style", host(), host(), "/backups/dir/a.bin", "/backups?list-type=2&prefix=dir%2F"},
      // curl answers *.localhost names with the loopback address itself, so the bucket-prefixed host
      // of the virtual-hosted style reaches the fake too.
      {"name: virtual-hosted", "s3.localhost:" + port, "backups.s3.localhost:" + port, "/dir/a.bin",
       "/?list-type=2&prefix=dir%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = s3_.requests().size();
    auto put = send(config(c.endpoint_host), "PUT", "///dir/a.bin", "", "payload");
    ASSERT_TRUE(put) << put.error().joined();
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(s3_.object("dir/a.bin"), "payload");
    auto list = send(config(c.endpoint_host), "GET", "/", "list-type=2&prefix=dir%2F", "");
    ASSERT_TRUE(list) << list.error().joined();
    EXPECT_EQ(list->status, 200);
    EXPECT_NE(list->body.find("<Key>dir/a.bin</Key>"), std::string::npos) << list->body;

    auto requests = s3_.requests();
    ASSERT_EQ(requests.size(), before + 2);
    const auto& put_request = requests[before];
    const auto& list_request = requests[before + 1];
    EXPECT_EQ(put_request.target, c.expect_put_target);
    EXPECT_EQ(put_request.headers.at("host"), c.expect_host);
    EXPECT_EQ(put_request.headers.at("x-amz-content-sha256"), sha256_hex("payload"));
    const std::string day = put_request.headers.at("x-amz-date").substr(0, 8);
    const std::string& authorization = put_request.headers.at("authorization");
    EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKID/" + day +
                                          "/auto/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                                          "x-amz-date, Signature="))
        << authorization;
    EXPECT_EQ(list_request.method, "GET");
    EXPECT_EQ(list_request.target, c.expect_list_target);
    EXPECT_EQ(list_request.headers.at("x-amz-content-sha256"), kEmptySha);
    EXPECT_TRUE(list_request.body.empty());
  }
}

TEST_F(S3RequestTest, EveryStatusIsAnAnswerAndOnlyTransportFails) {
  s3_.refuse_puts(403);
  auto refused = send(config(host()), "PUT", "k", "", "x");
  ASSERT_TRUE(refused) << refused.error().joined();
  EXPECT_EQ(refused->status, 403);
  EXPECT_NE(refused->body.find("<Code>AccessDenied</Code>"), std::string::npos);

  // A port nobody listens on: the fake's own, once it is gone.
  std::string dead_host;
  {
    qv::test::FakeHttpServer gone([](const qv::test::FakeRequest&) { return qv::test::FakeResponse{}; });
    dead_host = "127.0.0.1:" + std::to_string(gone.port());
  }
  auto failed = send(config(dead_host), "PUT", "/k", "", "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "s3 PUT http://" + dead_host + "/backups/k");
  EXPECT_EQ(failed.error().joined().find("secret"), std::string::npos);
}

// ---- whole runs against the fake bucket, a real SQLite database and a data folder ----

class BackupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qv-backup-test-" + random_hex(6));
    // The export's temporary folder lands here, so a check for leftovers sees only this test's.
    fs::create_directories(folder_ / "tmp");
    env_.set("TMPDIR", (folder_ / "tmp").string());
    auto db = memory::open_database("file://" + folder_.string(), pools_.io());
    ASSERT_TRUE(db.has_value()) << db.error().joined();
    db_ = *db;
    ASSERT_TRUE(qv::test::run_coro(db_->execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)")));
    ASSERT_TRUE(
        qv::test::run_coro(db_->execute("INSERT INTO notes (body) VALUES ($1)", {memory::DbValue{"kept"}})));
    config_ = BackupConfig{"http", s3_.endpoint().substr(7), "backups", "auto", "AKID", "secret"};
    fs::create_directories(folder_ / "home" / "vaults");
    std::ofstream(folder_ / "home" / "vaults" / "u1.json") << "vault of u1";
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  Result<BackupOutcome> run() {
    BackupRun inputs{db_.get(), &http_, &pools_.io(), clock_};
    inputs.sources.vaults = folder_ / "home" / "vaults";
    return qv::test::run_coro(run_backup(config_, inputs));
  }

  // The rows of `notes` in the database copy of a stored archive.
  std::vector<std::string> notes_in(const std::string& archive) {
    const fs::path out = folder_ / "downloaded";
    fs::remove_all(out);
    fs::create_directories(out);
    if (!test::extract_archive(archive, out)) return {};
    const fs::path copy = out / "db" / "quorvessan.sqlite3";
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

  static std::string old_key(int day) {
    return fmt::format("quorvessan-world/main-202401{:02}T000000Z.sqlite3", day);
  }

  qv::test::ScopedEnv env_;
  BlockingPools pools_;
  HttpClient http_;
  qv::test::FakeS3 s3_{"backups", "AKID"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T12:00:00Z"));
  fs::path folder_;
  std::shared_ptr<memory::Database> db_;
  BackupConfig config_;
};

TEST_F(BackupRunTest, UploadsTheArchiveWithAConsistentCopyUnderTheTimedKey) {
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().joined();
  EXPECT_EQ(outcome->key, "quorvessan-world/main-20250301T120000Z.tar");
  auto stored = s3_.object(outcome->key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(outcome->bytes, stored->size());
  EXPECT_EQ(test::archive_members(*stored),
            (std::vector<std::string>{"db/", "db/quorvessan.sqlite3", "vaults/", "vaults/u1.json",
                                      "quorvessan-backup-end"}));
  EXPECT_EQ(notes_in(*stored), std::vector<std::string>{"kept"});
  EXPECT_EQ(qv::test::read_text_file(folder_ / "downloaded" / "vaults" / "u1.json"), "vault of u1");
  EXPECT_TRUE(fs::is_empty(folder_ / "tmp"));  // the export's copy is gone

  auto requests = s3_.requests();
  ASSERT_EQ(requests.size(), 2u);  // the upload and the listing; nothing to prune
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[1].target, "/backups?list-type=2&prefix=quorvessan-world%2F");
}

// The bucket's older objects are the bare databases older gateways uploaded ("….sqlite3"): they and
// the archives age out together, by the time in their keys.
TEST_F(BackupRunTest, PrunesToTheNewestFourteen) {
  struct Case {
    int before;
    size_t deletes;
  };
  for (const auto& c : {Case{13, 0}, Case{14, 1}, Case{20, 7}}) {
    SCOPED_TRACE(c.before);
    for (const auto& key : s3_.keys())
      ASSERT_TRUE(qv::test::run_coro(s3_request(http_, config_, "DELETE", key, "", "")));
    s3_.preload("elsewhere/main-20000101T000000Z.sqlite3", "not ours");
    for (int day = 1; day <= c.before; ++day) s3_.preload(old_key(day), "old");
    const size_t sent_before = s3_.requests().size();

    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().joined();
    std::vector<std::string> expected;
    for (int day = std::max(1, c.before + 1 - 13); day <= c.before; ++day) expected.push_back(old_key(day));
    expected.push_back(outcome->key);
    expected.insert(expected.begin(), "elsewhere/main-20000101T000000Z.sqlite3");
    EXPECT_EQ(s3_.keys(), expected);
    size_t deletes = 0;
    for (size_t i = sent_before; i < s3_.requests().size(); ++i)
      deletes += s3_.requests()[i].method == "DELETE";
    EXPECT_EQ(deletes, c.deletes);
  }
}

TEST_F(BackupRunTest, ARefusedUploadFailsWithTheStoresAnswer) {
  for (int day = 1; day <= 20; ++day) s3_.preload(old_key(day), "old");
  s3_.refuse_puts(403);
  auto outcome = run();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "s3 put HTTP 403: <?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
            "<Message>AccessDenied</Message></Error>");
  EXPECT_EQ(s3_.keys().size(), 20u);  // nothing pruned after a failed upload
  EXPECT_EQ(s3_.requests().size(), 1u);
}

TEST_F(BackupRunTest, PruneTroubleIsLoggedAndTheRunSucceeds) {
  for (int day = 1; day <= 15; ++day) s3_.preload(old_key(day), "old");
  s3_.refuse_deletes(403);
  qv::test::LogCapture log("quorvessan_world::backup");
  auto outcome = run();
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(s3_.keys().size(), 16u);
  const std::string text = log.text();
  EXPECT_NE(text.find("backup prune failed key=" + old_key(1) + " error=s3 delete HTTP 403"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("backup prune failed key=" + old_key(2) + " error=s3 delete HTTP 403"),
            std::string::npos);
}

// Stores answer a stored object with 200, 201 or 204; any of them is a good upload.
TEST(BackupUploadStatusTest, Any2xxIsAStoredObject) {
  BlockingPools pools;
  HttpClient http;
  auto db = *memory::open_database("memory", pools.io());
  for (int status : {200, 201, 204, 301, 500}) {
    SCOPED_TRACE(status);
    qv::test::FakeHttpServer store([status](const qv::test::FakeRequest& r) {
      if (r.method == "PUT") return qv::test::FakeResponse{status, "text/plain", ""};
      return qv::test::FakeResponse{503, "text/plain", "listing down"};
    });
    const BackupConfig config{"http", store.base_url().substr(7), "b", "auto", "AKID", "secret"};
    const BackupRun inputs{db.get(), &http, &pools.io(), system_clock()};
    qv::test::LogCapture log("quorvessan_world::backup");
    auto outcome = qv::test::run_coro(run_backup(config, inputs));
    EXPECT_EQ(outcome.has_value(), status / 100 == 2);
    if (outcome) {
      EXPECT_NE(log.text().find("backup listing for prune failed error=s3 list HTTP 503: listing down"),
                std::string::npos)
          << log.text();
    } else {
      EXPECT_EQ(outcome.error().message(), fmt::format("s3 put HTTP {}: ", status));
    }
  }
}

// A gateway on a PostgreSQL server archives pg_dump's custom-format export, and pg_restore reads
// the rows back out of what the bucket holds.
TEST(BackupServerExport, APostgresDatabaseIsUploadedAsACustomFormatDump) {
  std::string why;
  auto* server = qv::test::PostgresServer::shared(&why);
  if (!server) GTEST_SKIP() << "PostgreSQL half skipped: " << why;
  BlockingPools pools;
  auto db = memory::open_database(server->fresh_schema_url(), pools.io());
  ASSERT_TRUE(db) << db.error().joined();
  ASSERT_TRUE(qv::test::run_coro((*db)->execute("CREATE TABLE notes (id BIGINT PRIMARY KEY, body TEXT)")));
  ASSERT_TRUE(qv::test::run_coro((*db)->execute("INSERT INTO notes (id, body) VALUES (1, $1)",
                                                {memory::DbValue{"kept on the server"}})));

  qv::test::FakeS3 s3{"backups", "AKID"};
  HttpClient http;
  const BackupConfig config{"http", s3.endpoint().substr(7), "backups", "auto", "AKID", "secret"};
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): a constant that parses.
  auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T12:00:00Z"));
  const BackupRun inputs{db->get(), &http, &pools.io(), clock};
  auto outcome = qv::test::run_coro(run_backup(config, inputs));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  EXPECT_EQ(outcome->key, "quorvessan-world/main-20250301T120000Z.tar");

  auto stored = s3.object(outcome->key);
  ASSERT_TRUE(stored);
  EXPECT_EQ(outcome->bytes, stored->size());
  EXPECT_EQ(test::archive_members(*stored),
            (std::vector<std::string>{"db/", "db/quorvessan.pgdump", "quorvessan-backup-end"}));
  const fs::path out = fs::temp_directory_path() / ("qv-backup-pgdump-" + random_hex(6));
  fs::create_directories(out);
  ASSERT_TRUE(test::extract_archive(*stored, out));
  const fs::path dump = out / "db" / "quorvessan.pgdump";
  EXPECT_TRUE(qv::test::read_text_file(dump).starts_with("PGDMP")) << "not pg_dump's custom format";
  // The dump holds every schema the run's other tests made on the shared server, more than a
  // process's captured output keeps: the rows are read back into a file.
  const fs::path rows = out / "rows.sql";
  ProcessOptions restore;
  restore.program = "pg_restore";
  restore.args = {"--data-only", "-f", rows.string(), dump.string()};
  auto script = run_process_blocking(std::move(restore));
  const std::string restored = qv::test::read_text_file(rows);
  fs::remove_all(out);
  ASSERT_TRUE(script && script->success()) << (script ? script->err : script.error().joined());
  EXPECT_NE(restored.find("kept on the server"), std::string::npos) << restored.substr(0, 4096);
}

}  // namespace
}  // namespace qv::gateway::backup::backup_test
