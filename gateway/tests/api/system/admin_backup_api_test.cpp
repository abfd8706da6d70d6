/*
 * Exercises the admin backup routes in-process, calling a router directly while a fake HTTP server
 * plays the bucket. The fixture points the backup settings and HOME at that server and a temporary
 * folder, then registers the routes behind the access check. Tests steer the outcome through
 * shared fixture state: the reply statuses, the listing body, the environment and the server
 * state. Changes to the first three take effect on the next call, while a changed server state is
 * followed by a rebuild of the router.
 */
#include "gateway/src/api/system/admin_backup_api.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "gateway/src/server/access.hpp"

#include "common/blocking_pools.hpp"
#include "gateway/src/backup/backup.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/backup/backup_archive_support.hpp"
#include "memory/memory_store.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::account_in;
using test::call;
using test::operator_caller;

class AdminBackupApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = *memory::open_database("memory", pools_.io());
    auto memory = qv::test::run_coro(memory::SqlMemoryStore::open(db));
    ASSERT_TRUE(memory.has_value());
    state_.memory = *memory;
    state_.blocking_pools = &pools_;
    set("BACKUP_S3_ENDPOINT", server_.base_url());
    set("BACKUP_S3_BUCKET", "backups");
    set("BACKUP_S3_ACCESS_KEY_ID", "AKID");
    set("BACKUP_S3_SECRET_ACCESS_KEY", "secret");
    // The data folder the route archives is the one under the caller's HOME.
    set("HOME", home_.path().string());
    set("QUORVESSAN_WORLD_VAULT_ROOT", std::nullopt);
    std::filesystem::create_directories(home_.path() / ".quorvessan-world" / "vaults");
    // This file must show up in the archive as vaults/operator.json. No database file is placed
    // under HOME, although the archive is expected to hold one.
    home_.write(".quorvessan-world/vaults/operator.json", "{}");
    build();
  }
  void set(const std::string& name, std::optional<std::string> value) { env_.set(name, value); }
  // Starts from an empty Router, so a second call does not register the routes on top of the old
  // ones. The guard has to be added again each time, since the 403 cases depend on it.
  void build() {
    router_ = Router();
    api::ApiRouter api(router_);
    api::register_admin_backup_routes(api, state_);
    router_.guard(std::string(kAccessLayer), access_check(state_));
  }

  // Declared first and so destroyed last: state_ keeps a pointer to it and the database was opened
  // on its io pool.
  BlockingPools pools_;
  int put_status_ = 200;
  int list_status_ = 200;
  std::string listing_ = "<ListBucketResult></ListBucketResult>";
  // The handler reads the fields at request time, so a test can change the replies after the
  // server is up. They are declared above it so that they exist before it starts and outlive it.
  qv::test::FakeHttpServer server_{[this](const qv::test::FakeRequest& r) {
    if (r.method == "PUT") return qv::test::FakeResponse{put_status_, "text/plain", ""};
    return qv::test::FakeResponse{list_status_, "application/xml", listing_};
  }};
  qv::test::ScopedEnv env_;
  qv::test::TempDir home_;
  ServerState state_;
  Router router_;
};

TEST_F(AdminBackupApiTest, OperatorRunsABackup) {
  auto r = call(router_, operator_caller(), "POST", "/api/admin/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = test::body_json(r);
  EXPECT_TRUE(body["key"].get<std::string>().starts_with("quorvessan-world/main-"));
  EXPECT_GT(body["bytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(body["key"].get<std::string>().ends_with("Z.tar")) << r.body;
  auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // The whole archive travels as the body of the first request, so the reported size must equal
  // that body's length.
  EXPECT_EQ(requests[0].body.size(), body["bytes"].get<uint64_t>());
  // Vector equality checks order too: the end marker has to be the last member.
  EXPECT_EQ(test::archive_members(requests[0].body),
            (std::vector<std::string>{"db/", "db/quorvessan.sqlite3", "vaults/", "vaults/operator.json",
                                      "quorvessan-backup-end"}));
}

TEST_F(AdminBackupApiTest, Refusals) {
  EXPECT_EQ(call(router_, account_in("acme"), "POST", "/api/admin/backup").status, 403);
  {
    // Holds the slot outside the router, so the route finds a backup already running. The block's
    // end releases it; otherwise the next case would get 409 instead of 500.
    auto busy = backup::BackupSlot::try_acquire();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/admin/backup").status, 409);
  }
  put_status_ = 500;
  auto failed = call(router_, operator_caller(), "POST", "/api/admin/backup");
  EXPECT_EQ(failed.status, 500);
  // The operator is told what failed, not handed an empty answer.
  EXPECT_NE(test::body_json(failed).value("error", "").find("The backup failed: "), std::string::npos)
      << failed.body;
  set("BACKUP_S3_BUCKET", " ");
  // A bucket name of one space counts as not configured.
  auto unset = call(router_, operator_caller(), "POST", "/api/admin/backup");
  EXPECT_EQ(unset.status, 503);
  EXPECT_NE(unset.body.find("BACKUP_S3_"), std::string::npos) << unset.body;
  // A count of one also shows that the failed upload is not retried.
  EXPECT_TRUE(server_.requests().size() == 1u);  // only the refused upload reached the bucket
  state_.memory.reset();
  build();
  EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/admin/backup").status, 503);
}

TEST_F(AdminBackupApiTest, StatusNamesTheBucketAndItsBackupsNewestFirst) {
  // The bucket lists the older key first, so the expected answer proves a reordering.
  listing_ =
      "<ListBucketResult><Contents><Key>quorvessan-world/main-20261101T000000Z.sqlite3</Key></Contents>"
      "<Contents><Key>quorvessan-world/main-20261102T000000Z.sqlite3</Key></Contents></ListBucketResult>";
  auto r = call(router_, operator_caller(), "GET", "/api/admin/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing the whole object means an unexpected extra field, such as listingError, fails the
  // test.
  EXPECT_EQ(test::body_json(r),
            Json::parse(R"({"configured":true,"endpoint":")" + server_.base_url() +
                        R"(","bucket":"backups","backups":["quorvessan-world/main-20261102T000000Z.sqlite3",)"
                        R"("quorvessan-world/main-20261101T000000Z.sqlite3"]})"));
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  EXPECT_EQ(r.body.find("AKID"), std::string::npos);
}

TEST_F(AdminBackupApiTest, StatusSaysWhatIsMissingOrFailing) {
  list_status_ = 403;
  listing_ = "<Error><Code>AccessDenied</Code></Error>";
  auto refused = call(router_, operator_caller(), "GET", "/api/admin/backup");
  // A refusal by the bucket is still a 200 for the operator, with the 403 carried in listingError;
  // the 403 further down is the route's own refusal of a non-operator.
  ASSERT_EQ(refused.status, 200) << refused.body;
  Json body = test::body_json(refused);
  EXPECT_TRUE(body["configured"].get<bool>());
  EXPECT_EQ(body["backups"], Json::array());
  EXPECT_NE(body["listingError"].get<std::string>().find("403"), std::string::npos) << refused.body;

  EXPECT_EQ(call(router_, account_in("acme"), "GET", "/api/admin/backup").status, 403);
  set("BACKUP_S3_SECRET_ACCESS_KEY", std::nullopt);
  auto missing = call(router_, operator_caller(), "GET", "/api/admin/backup");
  ASSERT_EQ(missing.status, 200);
  // One absent setting out of four is enough for configured to be false, and the answer then
  // leaves out endpoint and bucket.
  EXPECT_EQ(test::body_json(missing), Json::parse(R"({"configured":false,"backups":[]})"));
}

}  // namespace
}  // namespace qv::gateway
