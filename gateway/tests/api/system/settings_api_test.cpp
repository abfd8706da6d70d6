/*
 * Exercises the cloud configuration and storage routes in memory, behind the same access check for
 * each request. The fixture seeds one ControlState that the handlers and the tests share, so a
 * test can compare an answer with the state itself. Most tests run without WorldServices; the last
 * one adds them with a snapshot path to check that a change reaches the disk before it is
 * answered, and is undone when it cannot. Other accounts are refused on every route tried, and a
 * missing world gives 503.
 */
#include "gateway/src/api/system/settings_api.hpp"

#include <gtest/gtest.h>

#include "gateway/src/server/access.hpp"

#include <fstream>
#include <sstream>
#include <tuple>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// A file that cannot be opened gives an empty string instead of an error, so a missing snapshot
// shows up as a failed search for the expected text.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SettingsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = std::make_shared<ControlState>();
    // Only the region is set, so the expected bodies can tell an untouched value (eu-1) from
    // fields that were never given, which appear as null.
    world_->cloud_config.write([](CloudConfig& c) { c.region = "eu-1"; });
    world_->storage_items.write([](std::vector<StorageItem>& items) {
      items = {{"docs", 2, {"a.md", "b.md"}}};
    });
    state_.control_state = world_;
    api::ApiRouter api(router_);
    api::register_settings_routes(api, state_);
    router_.guard(std::string(kAccessLayer), access_check(state_));
  }
  std::shared_ptr<ControlState> world_;
  ServerState state_;
  Router router_;
};

TEST_F(SettingsApiTest, PatchChangesOnlyTheKeysItCarriesAsText) {
  const auto op = operator_caller();
  EXPECT_EQ(call(router_, op, "GET", "/api/cloud/config").body,
            R"({"provider":null,"region":"eu-1","compute_profile":null})");
  struct Case {
    std::string body;
    std::string expected;
  };
  // The rows run in order against one world, so each expected body includes what earlier rows
  // changed: "aws" from the third row is still there in the fourth. A null leaves the old value in
  // place, so it cannot clear a field, while an empty text is stored as such. An array fills the
  // fields by position: provider, region, compute_profile.
  const Case cases[] = {
      {"{}", R"({"provider":null,"region":"eu-1","compute_profile":null})"},
      {R"({"region":null})", R"({"provider":null,"region":"eu-1","compute_profile":null})"},
      {R"({"provider":"aws","other":1})", R"({"provider":"aws","region":"eu-1","compute_profile":null})"},
      {R"({"compute_profile":""})", R"({"provider":"aws","region":"eu-1","compute_profile":""})"},
      {R"(["gcp","us-2","large"])", R"({"provider":"gcp","region":"us-2","compute_profile":"large"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(router_, op, "PATCH", "/api/cloud/config", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.expected);
  }
  // Index 4 is the last row, whose result must be what stays stored; a row added after it needs
  // this index moved.
  EXPECT_EQ(call(router_, op, "GET", "/api/cloud/config").body, cases[4].expected);
  // A value of the wrong type is refused, unlike an unknown key, which is ignored.
  EXPECT_EQ(call(router_, op, "PATCH", "/api/cloud/config", R"({"region":5})").status, 422);
}

TEST_F(SettingsApiTest, BackendsAreAppendedWithNewIds) {
  const auto op = operator_caller();
  // Both backends use the same name, which shows that a name need not be unique and that the id
  // tells them apart. The unknown key x is ignored and the absent config comes back as null.
  auto first =
      call(router_, op, "POST", "/api/storage/backends", R"({"name":"b","backend_type":"s3","x":1})");
  auto second = call(router_, op, "POST", "/api/storage/backends",
                     R"({"name":"b","backend_type":"local","config":{"path":"/srv"}})");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  Json a = body_json(first);
  Json b = body_json(second);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_TRUE(a["config"].is_null());
  EXPECT_EQ(b["config"]["path"], "/srv");
  // The list must hold exactly the two answers, in the order they were created.
  EXPECT_EQ(body_json(call(router_, op, "GET", "/api/storage/backends")), Json::array({a, b}));
  EXPECT_EQ(call(router_, op, "POST", "/api/storage/backends", R"({"name":"b"})").status, 422);
  // The request without a backend_type was refused and must not have left a partial entry, so the
  // count stays at 2.
  EXPECT_EQ(body_json(call(router_, op, "GET", "/api/storage/backends")).size(), 2u);
}

TEST_F(SettingsApiTest, StorageItemsUnderBothPaths) {
  const auto op = operator_caller();
  auto items = call(router_, op, "GET", "/api/storage/items");
  EXPECT_EQ(items.body, R"([{"name":"docs","count":2,"files":["a.md","b.md"]}])");
  // Both paths must give the same bytes, so a change to the item format has to reach both.
  EXPECT_EQ(call(router_, op, "GET", "/api/storage").body, items.body);
}

TEST_F(SettingsApiTest, OnlyTheOperatorReachesGatewaySettings) {
  const auto other = account_in("acme");
  // The bodies are well formed, so a 403 here comes from who is asking and not from the input.
  for (auto [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"GET", "/api/cloud/config", std::nullopt},
           {"PATCH", "/api/cloud/config", R"({"provider":"evil"})"},
           {"GET", "/api/storage/backends", std::nullopt},
           {"POST", "/api/storage/backends", R"({"name":"b","backend_type":"s3"})"},
           {"GET", "/api/storage/items", std::nullopt},
           {"GET", "/api/storage", std::nullopt}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(call(router_, other, method, path, body).status, 403);
  }
  // Read straight from the world, since the status alone would not show whether a refused write
  // had still changed something.
  EXPECT_FALSE(world_->cloud_config.copy().provider.has_value());
  EXPECT_TRUE(world_->storage_backends.copy().empty());
}

TEST_F(SettingsApiTest, WithoutWorld503) {
  Router router;
  api::ApiRouter api(router);
  api::register_settings_routes(api, ServerState{});
  // The check gets an empty state too, and the operator must still end with 503 rather than 403.
  // Both temporaries are gone after their statement, so the routes and the check must hold their
  // own copy of what they use later.
  router.guard(std::string(kAccessLayer), access_check(ServerState{}));
  EXPECT_EQ(call(router, operator_caller(), "GET", "/api/cloud/config").status, 503);
  EXPECT_EQ(
      call(router, operator_caller(), "POST", "/api/storage/backends", R"({"name":"b","backend_type":"s"})")
          .status,
      503);
}

TEST_F(SettingsApiTest, AChangeIsAnsweredOnlyOnceSavedAndAFailedSaveIsTakenBack) {
  qv::test::TempDir dir;
  auto services = std::make_shared<WorldServices>();
  services->snapshot_path = (dir / "control_state.json").string();
  // The fixture's router was registered before the state had services, so a second router is built
  // from the completed state. It works on the same world.
  state_.world_services = services;
  Router router;
  api::ApiRouter api(router);
  api::register_settings_routes(api, state_);
  router.guard(std::string(kAccessLayer), access_check(state_));
  const auto op = operator_caller();

  ASSERT_EQ(call(router, op, "PATCH", "/api/cloud/config", R"({"region":"saved-region"})").status, 200);
  // Read immediately after the answer, with no wait, so a save that was merely scheduled would
  // fail here.
  EXPECT_NE(read_text(dir / "control_state.json").find("saved-region"), std::string::npos);
  ASSERT_EQ(
      call(router, op, "POST", "/api/storage/backends", R"({"name":"saved-backend","backend_type":"s3"})")
          .status,
      200);
  EXPECT_NE(read_text(dir / "control_state.json").find("saved-backend"), std::string::npos);

  // A file where the folder should be: nothing can be saved, and the caller is told so.
  dir.write("blocker", "");
  // The services are shared by pointer, so the new path applies to the router already built. Both
  // requests below carry valid changes that succeed in memory and fail only at the save.
  services->snapshot_path = (dir / "blocker" / "control_state.json").string();
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PATCH", "/api/cloud/config", R"({"region":"unsaved"})"},
           {"POST", "/api/storage/backends", R"({"name":"unsaved","backend_type":"s3"})"}}) {
    SCOPED_TRACE(path);
    auto r = call(router, op, method, path, body);
    EXPECT_EQ(r.status, 503);
    // A missing world also answers 503, so the text is what proves that the save was the cause.
    EXPECT_NE(r.body.find("was not saved"), std::string::npos) << r.body;
  }
  // Nothing of a refused change stays for a later save to write.
  EXPECT_EQ(call(router, op, "GET", "/api/cloud/config").body.find("unsaved"), std::string::npos);
  // These reads come from the live world, so finding no "unsaved" shows that the change was taken
  // back in memory and not just kept off the disk.
  EXPECT_EQ(call(router, op, "GET", "/api/storage/backends").body.find("unsaved"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway
