/*
 * Sends requests for the device routes straight to a Router and checks the status and JSON that
 * come back. The fixture opens a database, creates the store's schema and registers the routes
 * with a callback that supplies the store. Each request carries an account, and that account's
 * workspace decides which devices it can list, update or delete. The tests therefore often repeat
 * a request as a second workspace to show that records stay apart.
 */
#include "gateway/src/api/auth/devices_api.hpp"

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/identity/push_devices.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using test::account_in;
using test::body_json;
using test::call;

// GoogleTest builds a new fixture for each test, so one test's devices don't reach the next.
// `pools_` is declared first and so destroyed last, after the store whose database was opened on
// it.
class DevicesApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = *memory::open_database("memory", pools_.io());
    store_ = std::make_shared<identity::DeviceStore>(db);
    ASSERT_TRUE(qv::test::run_coro(store_->init_schema()).has_value());
    api::ApiRouter api(router_);
    // The lambda reads `attached_` when it is called, not at registration, so a test can still
    // withdraw the store after SetUp by clearing the flag.
    api::register_devices_routes(api, [this] { return attached_ ? store_ : nullptr; });
  }
  BlockingPools pools_;
  std::shared_ptr<identity::DeviceStore> store_;
  bool attached_ = true;
  Router router_;
};

TEST_F(DevicesApiTest, RegistrationIsRepeatablePerWorkspaceAndInstall) {
  auto acme = account_in("acme");
  auto first = call(router_, acme, "POST", "/api/devices",
                    R"({"platform":" iOS ","installId":"inst-1","label":"Phone","pushToken":" tok "})");
  ASSERT_EQ(first.status, 200) << first.body;
  Json d = body_json(first);
  EXPECT_TRUE(d["id"].get<std::string>().starts_with("dev_"));
  // The prefix "dev_" takes 4 of the 40 characters, which leaves 36 for the rest of the id.
  EXPECT_EQ(d["id"].get<std::string>().size(), 40u);
  EXPECT_EQ(d["workspaceId"], "acme");
  EXPECT_EQ(d["platform"], "ios");
  EXPECT_EQ(d["label"], "Phone");
  EXPECT_EQ(d["pushToken"], "tok");
  EXPECT_EQ(d["enabled"], true);
  // The key must be absent altogether: `contains` would also be true for a null value.
  EXPECT_FALSE(d.contains("lastSeenFeedEventId"));
  EXPECT_EQ(d["createdAt"], d["lastSeenAt"]);

  // Again, through the other path, with spaces around the install id and without label or token.
  auto again = body_json(
      call(router_, acme, "POST", "/api/devices/register", R"({"platform":"ios","installId":" inst-1 "})"));
  EXPECT_EQ(again["id"], d["id"]);
  EXPECT_EQ(again["createdAt"], d["createdAt"]);
  // Omitted fields are treated differently: the label keeps its earlier value, while the push
  // token is gone from the answer. A client that wants to keep its token has to send it each time.
  EXPECT_EQ(again["label"], "Phone");
  EXPECT_FALSE(again.contains("pushToken"));

  // Another workspace gets its own record of the same installation.
  auto beta = account_in("beta");
  auto other = body_json(
      call(router_, beta, "POST", "/api/devices", R"({"platform":"android","installId":"inst-1"})"));
  EXPECT_NE(other["id"], d["id"]);
  EXPECT_EQ(body_json(call(router_, acme, "GET", "/api/devices")).size(), 1u);
  // Compares whole records, so listing must return exactly the JSON that registration answered
  // with.
  EXPECT_EQ(body_json(call(router_, beta, "GET", "/api/devices")), Json::array({other}));
  EXPECT_EQ(body_json(call(router_, account_in("empty"), "GET", "/api/devices")), Json::array());
}

TEST_F(DevicesApiTest, RefusalsSayWhatWasWrong) {
  auto acme = account_in("acme");
  const std::string theirs = body_json(call(router_, account_in("beta"), "POST", "/api/devices",
                                            R"({"platform":"ios","installId":"i"})"))["id"];
  struct Case {
    const char* method;
    std::string target;
    const char* body;
    int status;
    const char* says;  // a piece of the refusal's reason
  };
  // A field that is present but blank gives 400, while a missing one gives 422.
  const Case cases[] = {
      {"POST", "/api/devices", R"({"platform":"  ","installId":"i"})", 400, "platform must not be blank"},
      {"POST", "/api/devices", R"({"platform":"ios","installId":" "})", 400, "installId must not be blank"},
      {"POST", "/api/devices", R"({"platform":"ios"})", 422, "installId"},
      {"DELETE", "/api/devices/dev_unknown", "", 404, "No device with this id in your workspace"},
      // Another workspace's device reads as an unknown one.
      {"DELETE", "/api/devices/" + theirs, "", 404, "No device with this id in your workspace"},
  };
  for (const auto& c : cases) {
    auto r = call(router_, acme, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.method << " " << c.target << ": " << r.body;
  }
  auto spaced = body_json(
      call(router_, acme, "POST", "/api/devices", R"({"platform":"ios","installId":"i","label":"  "})"));
  // Unlike platform and installId, a label may be blank and is not trimmed: two spaces come back
  // as two.
  EXPECT_EQ(spaced["label"], "  ");
}

TEST_F(DevicesApiTest, DeleteOnlyInTheDevicesWorkspace) {
  auto acme = account_in("acme");
  auto id =
      body_json(call(router_, acme, "POST", "/api/devices", R"({"platform":"ios","installId":"i"})"))["id"]
          .get<std::string>();
  EXPECT_EQ(call(router_, account_in("beta"), "DELETE", "/api/devices/" + id).status, 404);
  // The refused delete must also have left the record in place.
  EXPECT_EQ(body_json(call(router_, acme, "GET", "/api/devices")).size(), 1u);
  EXPECT_EQ(call(router_, acme, "DELETE", "/api/devices/" + id).status, 204);
  EXPECT_EQ(call(router_, acme, "DELETE", "/api/devices/" + id).status, 404);
}

TEST_F(DevicesApiTest, WithoutStore503AfterInputs) {
  attached_ = false;
  auto acme = account_in("acme");
  auto listed = call(router_, acme, "GET", "/api/devices");
  EXPECT_EQ(listed.status, 503);
  EXPECT_NE(listed.body.find("The device store is not set up"), std::string::npos) << listed.body;
  EXPECT_EQ(call(router_, acme, "POST", "/api/devices", R"({"platform":"ios","installId":"i"})").status, 503);
  // Input is checked before the store is asked for, so a missing installId still gives 422, while
  // the complete body above gets 503.
  EXPECT_EQ(call(router_, acme, "POST", "/api/devices", R"({"platform":"ios"})").status, 422);
  EXPECT_EQ(call(router_, acme, "DELETE", "/api/devices/x").status, 503);
}

}  // namespace
}  // namespace qv::gateway
