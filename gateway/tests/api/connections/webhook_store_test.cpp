// The webhook subscription table on each database engine, with an in-memory keychain for the secrets,
// and the redaction of URLs in lists.

#include <filesystem>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "credentials/keyring.hpp"
#include "gateway/src/api/connections/webhooks_api.hpp"
#include "gateway/src/store/webhook_store.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

// The parameter names the database engine; each test body runs once for each engine it is
// instantiated with.
class WebhookStoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  // An engine without a test URL skips the test and gives the reason, while one that has a URL but
  // cannot be opened fails it. Either way the test body does not run, so it can count on store_
  // and the table being there.
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir_.path(), &why);
    if (!url) GTEST_SKIP() << why;
    auto db = memory::open_database(*url, pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    store_ = std::make_shared<WebhookStore>(db_, keyring_);
    ASSERT_TRUE(run_coro(store_->init_schema()));
  }
  // Goes round the store's insert() to plant JSON of the test's choosing. The ASSERT inside
  // returns from this helper only, not from the calling test.
  void raw_row(const std::string& id, const std::string& ws, const std::string& data) {
    auto r = run_coro(
        db_->execute("INSERT INTO webhook_subscriptions (id, workspace_id, data) VALUES ($1, $2, $3)",
                     DbParams{id, ws, data}));
    ASSERT_TRUE(r) << r.error().joined();
  }
  // Members are destroyed in reverse order, so the directory and the pools declared here outlive
  // the database opened with them.
  qv::test::TempDir dir_;
  BlockingPools pools_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<credentials::KeyringStore> keyring_ = std::make_shared<credentials::MemoryKeyringStore>(
      std::make_shared<credentials::MemoryKeyringBackend>());
  std::shared_ptr<WebhookStore> store_;
};

TEST_P(WebhookStoreTest, ListsOneWorkspaceDropsUnreadableRowsAndKeepsSecretsOutOfTheTable) {
  WebhookRecord a{"a1", "default", "https://x.example/hook", {"task_blocked"}, "2026-01-01T00:00:00Z"};
  WebhookRecord b{"b1", "acme", "https://y.example/hook", {}, "2026-01-01T00:00:00Z"};
  ASSERT_TRUE(run_coro(store_->insert(a)));
  ASSERT_TRUE(run_coro(store_->insert(b)));
  // Only a1 gets a secret, which is why b1 reads back as nullopt further down.
  ASSERT_TRUE(store_->store_secret("a1", "s3cret"));
  // A row without kinds takes every kind; one without a url cannot be read and is left out.
  raw_row("c1", "default",
          R"({"workspaceId":"default","url":"https://z.example/","createdAt":"2026-01-01T00:00:00Z"})");
  raw_row("d1", "default", R"({"workspaceId":"default","createdAt":"2026-01-01T00:00:00Z"})");

  auto listed = run_coro(store_->list_by_workspace("default"));
  ASSERT_TRUE(listed) << listed.error().joined();
  // Four rows are in the table: b1 belongs to another workspace and d1 cannot be read, which
  // leaves a1 and c1, in that order.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], a);
  EXPECT_EQ((*listed)[1].id, "c1");
  EXPECT_TRUE((*listed)[1].kinds.empty());
  // An unreadable row is reported as absent, not as an error: the call succeeds with an empty
  // optional.
  EXPECT_EQ(run_coro(store_->get("d1")).value(), std::nullopt);
  // Unlike the listing, get() takes no workspace and finds b1 in acme, so keeping workspaces apart
  // is up to its caller.
  EXPECT_EQ(run_coro(store_->get("b1")).value(), b);

  EXPECT_EQ(store_->read_secret("a1"), "s3cret");
  EXPECT_EQ(store_->read_secret("b1"), std::nullopt);
  // Reads the raw column, since the store's own records would not show a secret left in the stored
  // JSON.
  auto rows = run_coro(db_->query("SELECT data FROM webhook_subscriptions WHERE id = 'a1'"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).text(0)->find("s3cret"), std::string::npos);

  ASSERT_TRUE(run_coro(store_->remove("a1")));
  // Removing an id that is already gone succeeds as well, so a repeated delete is harmless.
  ASSERT_TRUE(run_coro(store_->remove("a1")));
  EXPECT_EQ(run_coro(store_->get("a1")).value(), std::nullopt);
}

TEST(WebhookUrlRedaction, HidesUserinfoQueryAndFragment) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each secret-bearing part is replaced as a whole: "token=abc&x=1" becomes one "redacted",
  // parameter names included. Host, port and path stay. A URL that cannot be parsed is hidden
  // entirely, as there is no telling which part holds a secret.
  for (const auto& c : {Case{"https://h.example/p", "https://h.example/p"},
                        Case{"https://h.example/p?token=abc&x=1", "https://h.example/p?redacted"},
                        Case{"https://u:pw@h.example:8443/p#f", "https://redacted@h.example:8443/p#redacted"},
                        Case{"http://h.example/%zz bad", "redacted"}}) {
    EXPECT_EQ(api::redact_webhook_url(c.in), c.out) << c.in;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, WebhookStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
