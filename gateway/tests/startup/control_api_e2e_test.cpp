// The control API of the real binary: with the gateway's own token every system endpoint answers
// the JSON it promises; without a valid token each is refused with 401 while /health still answers.
// Created workspaces get the folders their answers name.

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayProcess;

// The member `key` of `j`, null when `j` is no object or lacks it (const operator[] would not check).
Json at(const Json& j, const std::string& key) {
  // The null stands in for a missing member, so a type check or comparison on it fails as an
  // expectation instead of throwing. Calls can also be chained: asking a null for a key just
  // answers false.
  return j.is_object() && j.contains(key) ? j.at(key) : Json();
}

// The keys of a paging object, in order.
void expect_page(const Json& j) {
  // The key comparison below depends on order. Keys sorted by name would begin with "hasMore" and
  // fail.
  ASSERT_TRUE(j.is_object()) << j.dump();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "limit", "offset", "hasMore"})) << j.dump();
  EXPECT_TRUE(at(j, "items").is_array());
  // The requests carry no query, so 50 and 0 are the defaults the gateway fills in.
  EXPECT_EQ(at(j, "limit"), 50);
  EXPECT_EQ(at(j, "offset"), 0);
}

// An empty array passes, since there is no item to look at. That is why the test adds a device and
// a schedule before it asks for those lists.
void expect_array_of_objects_with(const Json& j, const std::vector<std::string>& keys) {
  ASSERT_TRUE(j.is_array()) << j.dump();
  for (const auto& item : j) {
    for (const auto& key : keys) EXPECT_TRUE(item.contains(key)) << key << " missing in " << item.dump();
  }
}

// A row without `seeded` has only its shape checked; a row with it must also hold exactly one
// item.
struct Endpoint {
  std::string path;
  std::function<void(const Json&)> shape;
  // For the lists the test adds to first: the one item's key and the value it must hold.
  std::optional<std::pair<std::string, std::string>> seeded{};
};

// The test walks this list twice, once with the token and once without a valid one, so a new row
// gets both checks.
const std::vector<Endpoint>& endpoints() {
  static const std::vector<Endpoint> list = {
      {"/api/metrics",
       [](const Json& j) {
         // Still 0 although the test has already sent two POST requests by then, so calls to the
         // control API must not be counted here.
         EXPECT_EQ(at(j, "total_requests"), 0);
         // The parser keeps integers and floats apart, so a zero cost must be written as 0.0; a
         // plain 0 fails.
         EXPECT_TRUE(at(j, "total_cost_usd").is_number_float());
         EXPECT_TRUE(at(j, "per_model").is_object());
       }},
      {"/api/runtime/status",
       [](const Json& j) {
         EXPECT_TRUE(at(j, "messagingEnabled").is_boolean());
         EXPECT_TRUE(at(j, "agentIds").is_array());
         // A whole number without a sign passes, 0 included; -1 or 1.0 would not.
         EXPECT_TRUE(at(j, "pluginCount").is_number_unsigned());
       }},
      {"/api/departments",
       [](const Json& j) {
         expect_array_of_objects_with(j, {"id", "name", "status"});
       }},
      {"/api/operator-feed", expect_page},
      {"/api/activity",
       [](const Json& j) {
         expect_array_of_objects_with(j, {"id", "timestamp", "source", "kind", "title"});
       }},
      {"/api/daily-review",
       [](const Json& j) {
         EXPECT_TRUE(at(j, "generatedAt").is_string()) << j.dump();
         EXPECT_TRUE(at(j, "overdue").is_array());
         EXPECT_TRUE(at(j, "streak").contains("currentStreakDays"));
         EXPECT_TRUE(at(j, "suggestedFocus").is_array());
       }},
      {"/api/local-vault",
       [](const Json& j) {
         EXPECT_EQ(at(j, "exists"), true) << j.dump();
         EXPECT_TRUE(at(j, "workspace").is_string() &&
                     at(j, "workspace").get<std::string>().ends_with("default"))
             << j.dump();
       }},
      {"/api/devices",
       [](const Json& j) {
         expect_array_of_objects_with(j, {"id", "workspaceId", "installId"});
       },
       std::pair<std::string, std::string>{"installId", "install-1"}},
      {"/api/schedule",
       [](const Json& j) {
         expect_array_of_objects_with(j, {"id", "cronExpression", "nextRun", "agentId"});
       },
       std::pair<std::string, std::string>{"taskDescription", "New year review"}},
      {"/api/remote/status",
       [](const Json& j) {
         ASSERT_TRUE(j.is_object()) << j.dump();
         std::vector<std::string> keys;
         for (const auto& [k, v] : j.items()) keys.push_back(k);
         // All seven keys must be there, in this order, whatever the machine has installed. Apart
         // from the type of one flag the values are not checked, since they depend on the host.
         EXPECT_EQ(keys,
                   (std::vector<std::string>{"relayUrl", "tailscaleInstalled", "tailscaleRunning",
                                             "tailscaleDnsName", "serveUrl", "lanUrl", "recommendedUrl"}));
         EXPECT_TRUE(at(j, "tailscaleInstalled").is_boolean());
       }},
      {"/api/sessions", expect_page},
  };
  return list;
}

TEST(ControlApiEndToEnd, SystemEndpointsAnswerWithTheTokenAndRefuseWithoutIt) {
  // A fresh gateway: an empty world, its own token file, no relay link.
  auto gw = GatewayProcess::start();
  // The file is read after the start because the home is new and the gateway itself writes the
  // token there.
  const std::string token = qv::test::read_text_file(gw.home() / ".quorvessan-world" / "gateway_auth_token");
  ASSERT_FALSE(token.empty()) << gw.output();
  GatewayClient client{gw.port()};

  // Something in two of the lists, so that their items are checked too.
  const test::HeaderList json_auth{{"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"}};
  // The install id here and the task description in the next request are the values the `seeded`
  // rows look for, so they must be changed together.
  auto registered =
      client.request("POST", "/api/devices/register",
                     R"({"platform":"ios","installId":"install-1","label":"Phone"})", json_auth);
  EXPECT_EQ(registered.status, 200) << registered.body;
  auto scheduled = client.request(
      "POST", "/api/schedule",
      R"({"cronExpression":"0 0 9 1 1 *","agentId":"main","taskDescription":"New year review"})", json_auth);
  EXPECT_EQ(scheduled.status, 200) << scheduled.body;

  for (const auto& e : endpoints()) {
    SCOPED_TRACE(e.path);
    auto r = client.get(e.path, {{"Authorization", "Bearer " + token}});
    EXPECT_GE(r.status, 200);
    EXPECT_LT(r.status, 300) << r.body;
    // The failure is already recorded; skipping the rest keeps an error body from being judged by
    // the shape check and lets the other endpoints run.
    if (r.status < 200 || r.status >= 300) continue;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    Json body = Json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    EXPECT_FALSE(body.is_discarded()) << r.body;
    if (body.is_discarded()) continue;
    e.shape(body);
    if (e.seeded) {
      EXPECT_EQ(body.size(), 1u) << r.body;
      // Guards the index below: with an empty list `body[0]` would not exist, and the wrong size
      // has been reported above.
      if (body.size() == 1) {
        EXPECT_EQ(at(body[0], e.seeded->first), e.seeded->second) << r.body;
      }
    }
  }

  // Each path is asked twice, with no header at all and with a token that does not match, and both
  // must end in 401.
  for (const auto& e : endpoints()) {
    for (const test::HeaderList& headers :
         {test::HeaderList{}, test::HeaderList{{"Authorization", "Bearer wrong"}}}) {
      SCOPED_TRACE(e.path + (headers.empty() ? " without a token" : " with a wrong token"));
      auto r = client.get(e.path, headers);
      EXPECT_EQ(r.status, 401) << r.body;
    }
  }
  // No token is sent here: this endpoint stays open while the others refuse.
  auto health = client.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Json::parse(health.body)["status"], "ok");

  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(ControlApiEndToEnd, ACronStepPastItsFieldIsRefusedAndTheGatewayKeepsServing) {
  auto gw = GatewayProcess::start();
  const std::string token = qv::test::read_text_file(gw.home() / ".quorvessan-world" / "gateway_auth_token");
  GatewayClient client{gw.port()};
  const test::HeaderList json_auth{{"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"}};
  // The first field is seconds and the fourth is day of month, each with its own largest step, 60
  // and 31. The step 2147483647 is the largest signed 32-bit number, so adding it to the start
  // value 1 or 2 would overflow such an integer.
  const std::pair<std::string, std::string> cases[] = {
      {"1/2147483647 * * * * *", "seconds: step 2147483647 is out of range 1-60"},
      {"0 0 0 2/2147483647 * *", "day of month: step 2147483647 is out of range 1-31"},
  };
  for (const auto& [expression, reason] : cases) {
    SCOPED_TRACE(expression);
    auto r = client.request(
        "POST", "/api/schedule",
        R"({"cronExpression":")" + expression + R"(","agentId":"main","taskDescription":"x"})", json_auth);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(reason), std::string::npos) << r.body;
    // Asked after each refusal, so an expression that brought the gateway down is named by the
    // trace.
    EXPECT_EQ(client.get("/health").status, 200);
  }
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

TEST(ControlApiEndToEnd, EachCreatedWorkspaceHasTheFolderItsAnswerNames) {
  auto gw = GatewayProcess::start();
  const std::string token = qv::test::read_text_file(gw.home() / ".quorvessan-world" / "gateway_auth_token");
  GatewayClient client{gw.port()};
  const test::HeaderList json_auth{{"Authorization", "Bearer " + token},
                                   {"Content-Type", "application/json"}};
  // 79 characters plus "1" or "2" make ids of exactly 80, the longest allowed. They differ only in
  // the last character, so a folder name cut any shorter would give both workspaces the same
  // folder.
  const std::string stem(79, 'z');
  std::vector<std::string> paths;
  for (const std::string last : {"1", "2"}) {
    auto r =
        client.request("POST", "/api/workspaces", R"({"name":"Z","id":")" + stem + last + R"("})", json_auth);
    // Stops the test here, because reading `localPath` as text from an error answer would throw.
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string local_path = at(Json::parse(r.body), "localPath").get<std::string>();
    // Looks at the disk itself, so the folder must exist by the time the answer arrives and not
    // merely be named in it.
    EXPECT_TRUE(fs::is_regular_file(fs::path(local_path) / "README.md")) << local_path;
    paths.push_back(local_path);
  }
  EXPECT_NE(paths[0], paths[1]);
  // Ids that could only share a folder past its 80-character cut are refused, and say why.
  for (const std::string last : {"-one", "-two"}) {
    // 79 + 1 + 4 gives 84 characters, and the first 80 are the same in both ids, so a cut at 80
    // would make them one folder.
    auto r = client.request("POST", "/api/workspaces", R"({"name":"Z","id":")" + stem + "z" + last + R"("})",
                            json_auth);
    EXPECT_EQ(r.status, 422);
    EXPECT_NE(r.body.find("at most 80 are allowed"), std::string::npos) << r.body;
  }
  // Token and body are in order; only the content type is wrong, so the 415 comes from that alone,
  // and the answer must name the type that is accepted.
  auto untyped = client.request("POST", "/api/workspaces", R"({"name":"Plain"})",
                                {{"Authorization", "Bearer " + token}, {"Content-Type", "text/plain"}});
  EXPECT_EQ(untyped.status, 415);
  EXPECT_NE(untyped.body.find("application/json"), std::string::npos) << untyped.body;
  EXPECT_EQ(gw.stop(), 0) << gw.output();
}

}  // namespace
}  // namespace qv::gateway
