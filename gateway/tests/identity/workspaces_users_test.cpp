// Workspaces and the users seen in them.
#include <gtest/gtest.h>

#include "gateway/src/identity/workspaces_users.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

using test::run_together;

class TenantTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<TenantStore>(db_, clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
  }
  std::unique_ptr<TenantStore> store_;
};

TEST(WorkspaceNameTest, DerivesADisplayNameFromTheId) {
  const std::vector<std::pair<std::string, std::string>> cases{{"default", "Default"},
                                                               {"my-new_space", "My New Space"},
                                                               {"--a__b-", "A B"},
                                                               {"Default", "Default"},
                                                               {"", ""},
                                                               {"-_-", ""},
                                                               {"\u00e9t\u00e9-x", "\u00c9t\u00e9 X"}};
  for (const auto& [id, name] : cases) EXPECT_EQ(workspace_name_from_id(id), name) << id;
}

TEST_P(TenantTest, TheFirstVisitProvisionsUserAndWorkspaceTogether) {
  EXPECT_EQ(test::value_of(run(store_->ensure_tenant("u1", "my-team"))), true);
  auto ws = rows("SELECT name, status, primary_user_id, created_at FROM workspaces WHERE id = 'my-team'");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(*ws[0].text(0), "My Team");
  EXPECT_EQ(*ws[0].text(1), "active");
  EXPECT_EQ(*ws[0].text(2), "u1");
  EXPECT_EQ(*ws[0].text(3), format_rfc3339(clock_->now()));
  EXPECT_EQ(text("SELECT primary_workspace_id FROM users WHERE id = 'u1'"), "my-team");

  // Remembered for the life of the process: no statement at all, even with the row gone.
  exec("DELETE FROM users");
  EXPECT_EQ(test::value_of(run(store_->ensure_tenant("u1", "my-team"))), false);
  EXPECT_TRUE(rows("SELECT id FROM users").empty());
}

TEST_P(TenantTest, AfterARestartAKnownUserOnlyGetsItsLastVisitStamped) {
  ASSERT_TRUE(run(store_->ensure_tenant("u1", "my-team")));
  exec("UPDATE workspaces SET name = 'Renamed'");
  clock_->advance(std::chrono::hours(5));
  TenantStore restarted(db_, clock_);
  EXPECT_EQ(test::value_of(run(restarted.ensure_tenant("u1", "my-team"))), false);
  EXPECT_EQ(text("SELECT last_seen FROM users WHERE id = 'u1'"), format_rfc3339(clock_->now()));
  EXPECT_EQ(text("SELECT name FROM workspaces WHERE id = 'my-team'"), "Renamed");
}

TEST_P(TenantTest, ANewUserInAnExistingWorkspaceNeverReplacesIt) {
  auto made = run(store_->create_workspace("shared", "  Shared Space ", std::string("owner")));
  ASSERT_TRUE(made) << made.error().joined();
  EXPECT_EQ(made->name, "Shared Space");
  const std::string created = made->created_at;
  clock_->advance(std::chrono::hours(1));
  EXPECT_EQ(test::value_of(run(store_->ensure_tenant("newcomer", "shared"))), true);
  auto listed = run(store_->list_workspaces());
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front(),
            (WorkspaceRow{"shared", "Shared Space", "active", created, std::string("owner")}));
}

TEST_P(TenantTest, TwoFirstVisitsOfOneUserProvisionOnce) {
  auto [a, b] = run_together(store_->ensure_tenant("u1", "ws"), store_->ensure_tenant("u1", "ws"));
  ASSERT_TRUE(a && b) << (a ? b.error().joined() : a.error().joined());
  EXPECT_EQ(static_cast<int>(*a) + static_cast<int>(*b), 1);
  EXPECT_EQ(rows("SELECT id FROM users").size(), 1u);
}

TEST_P(TenantTest, WorkspacesListInIdOrderWithDefaultsForMissingFields) {
  exec("INSERT INTO workspaces (id) VALUES ('zeta-team')");
  ASSERT_TRUE(run(store_->create_workspace("alpha", "Alpha", std::nullopt)));
  auto listed = run(store_->list_workspaces());
  ASSERT_TRUE(listed) << listed.error().joined();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "alpha");
  EXPECT_EQ((*listed)[0].primary_user_id, std::nullopt);
  EXPECT_EQ((*listed)[1], (WorkspaceRow{"zeta-team", "Zeta Team", "active", "", std::nullopt}));
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(Engines, TenantTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
