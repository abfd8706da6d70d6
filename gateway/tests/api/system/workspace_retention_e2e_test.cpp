// Retention through the real binary with two self-registered accounts: one account's flood of
// approval requests and verification runs stays within its own workspace's limit and leaves the
// other account's pending request, decided request, verification history and feed in place, also
// after a restart.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/store/verification_store.hpp"
#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::AuthGateway;
using test::GatewayOptions;
using test::HttpReply;

constexpr const char* kPassword = "correct horse battery";

struct Account {
  std::string token;
  std::string entity;  // the account's personal space
};

class WorkspaceRetentionEndToEnd : public ::testing::Test {
 protected:
  GatewayOptions options() {
    return GatewayOptions{.env = {{"QUORVESSAN_WORLD_TEST_VERIFY_LOOPBACK", "1"}}, .home = home_.path()};
  }

  static Account registered(AuthGateway& gw, const std::string& name) {
    const Json made = gw.register_user(name, kPassword);
    if (!made.contains("token")) return {};
    return {made["token"],
            personal_space_id(made["workspaceId"].get<std::string>(), made["userId"].get<std::string>())};
  }

  static std::string create_approval(AuthGateway& gw, const Account& a, const std::string& action) {
    const Json body{{"entityId", a.entity}, {"action", action}};
    HttpReply r = gw.call("POST", "/api/approvals", body.dump(), a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body)["id"].get<std::string>() : std::string();
  }

  static void decide(AuthGateway& gw, const Account& a, const std::string& id) {
    EXPECT_EQ(gw.call("PATCH", "/api/approvals/" + id, R"({"status":"approved"})", a.token).status, 200);
  }

  static std::string verify(AuthGateway& gw, const Account& a, const std::string& url) {
    const Json body{{"kind", "url"}, {"url", url}};
    HttpReply r = gw.call("POST", "/api/verifications", body.dump(), a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    EXPECT_EQ(Json::parse(r.body)["status"], "passed") << r.body;
    return Json::parse(r.body)["id"].get<std::string>();
  }

  static std::vector<std::string> ids(AuthGateway& gw, const Account& a, const std::string& target) {
    HttpReply r = gw.call("GET", target, "", a.token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    if (r.status != 200) return out;
    for (const auto& item : Json::parse(r.body)) out.push_back(item["id"].get<std::string>());
    return out;
  }

  qv::test::TempDir home_;
};

TEST_F(WorkspaceRetentionEndToEnd, OneAccountsFloodLeavesAnothersApprovalsAndRunsAlone) {
  qv::test::FakeHttpServer site([](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{200, "text/plain", "ok"};
  });
  const std::string url = site.base_url() + "/health";

  std::string quiet_pending, quiet_decided, quiet_run, own_decided;
  Account quiet, busy;
  {
    AuthGateway gw(options());
    quiet = registered(gw, "quiet");
    busy = registered(gw, "busy");
    ASSERT_FALSE(quiet.token.empty());
    ASSERT_FALSE(busy.token.empty());

    // The quiet account's requests and run are older than everything the busy one makes.
    quiet_decided = create_approval(gw, quiet, "publish the post");
    decide(gw, quiet, quiet_decided);
    quiet_pending = create_approval(gw, quiet, "send the invoice");
    quiet_run = verify(gw, quiet, url);

    // The busy account's first request is decided, so its own limit has something to drop; the rest
    // stay pending.
    own_decided = create_approval(gw, busy, "busy 0");
    decide(gw, busy, own_decided);
    for (size_t i = 1; i <= kApprovalRetention; ++i)
      ASSERT_FALSE(create_approval(gw, busy, "busy " + std::to_string(i)).empty());
    for (size_t i = 0; i <= kVerificationRetention; ++i) ASSERT_FALSE(verify(gw, busy, url).empty());
    ASSERT_EQ(gw.process().stop(), 0) << gw.process().output();
  }

  // Listed after a restart, so what start-up restores is checked along with what the requests left.
  AuthGateway gw(options());
  EXPECT_EQ(ids(gw, quiet, "/api/approvals"), (std::vector<std::string>{quiet_pending, quiet_decided}));
  EXPECT_EQ(ids(gw, quiet, "/api/verifications"), std::vector<std::string>{quiet_run});

  // The quiet account's feed still tells of its requests, though the busy one's filled its own.
  HttpReply feed = gw.call("GET", "/api/operator-feed?limit=200", "", quiet.token);
  ASSERT_EQ(feed.status, 200) << feed.body;
  const Json page = Json::parse(feed.body);
  size_t told = 0;
  for (const auto& event : page["items"]) {
    const std::string about = event.value("approvalId", std::string());
    if (about == quiet_pending || about == quiet_decided) ++told;
  }
  EXPECT_EQ(told, 3u) << feed.body;  // two created, one decided

  const std::vector<std::string> busy_approvals = ids(gw, busy, "/api/approvals");
  EXPECT_EQ(busy_approvals.size(), kApprovalRetention);
  EXPECT_EQ(std::find(busy_approvals.begin(), busy_approvals.end(), own_decided), busy_approvals.end());
  EXPECT_EQ(ids(gw, busy, "/api/approvals?status=pending").size(), kApprovalRetention);
  EXPECT_EQ(ids(gw, busy, "/api/verifications?limit=5000").size(), kVerificationRetention);

  // A pending request is never dropped, even past the limit; the quiet account is still untouched.
  ASSERT_FALSE(create_approval(gw, busy, "one more").empty());
  EXPECT_EQ(ids(gw, busy, "/api/approvals").size(), kApprovalRetention + 1);
  EXPECT_EQ(ids(gw, quiet, "/api/approvals").size(), 2u);
}

}  // namespace
}  // namespace qv::gateway
