// Creates sent again with their Idempotency-Key, through the real binary on each database engine:
// a retry after kill -9 (the gateway killed the moment the first answer came) answers the first
// answer and makes nothing more; sends of one key at once make one record; the key is the caller's
// own, and a key sent with another request is refused.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/database_engines.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

constexpr const char* kToken = "e2e-idempotency-token-51c2";

class IdempotentCreates : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    test::write_world_snapshot(home_.path(), *world);
    std::string why;
    if (!test::use_database_engine(home_.path(), GetParam(), &why)) GTEST_SKIP() << why;
    start();
  }
  void start() {
    process_.emplace(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                       .home = home_.path()}));
    // The port listens before start-up has finished; the first answer means the stores are ready.
    EXPECT_EQ(call("GET", "/api/tasks").status, 200);
  }
  GatewayProcess& gateway() {
    if (!process_) throw std::logic_error("the gateway was not started");
    return *process_;
  }
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::optional<std::string>& key = std::nullopt,
                 const std::string& workspace = "default") {
    GatewayClient client(gateway().port());
    const std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (key) headers.emplace_back("Idempotency-Key", *key);
    return client.request(method, target, body, headers);
  }
  size_t tasks_titled(const std::string& title) {
    HttpReply r = call("GET", "/api/tasks?limit=200");
    EXPECT_EQ(r.status, 200) << r.body;
    size_t n = 0;
    const Json page = Json::parse(r.body);
    for (const auto& t : page["items"]) n += t.value("title", "") == title;
    return n;
  }

  qv::test::TempDir home_;
  std::optional<GatewayProcess> process_;
};

TEST_P(IdempotentCreates, ARetryAfterKill9AnswersTheFirstAnswerAndMakesNothingMore) {
  const std::string body = R"({"title":"Pay the rent"})";
  HttpReply first = call("POST", "/api/tasks", body, "press-1");
  gateway().stop(SIGKILL);  // the moment the answer is in
  ASSERT_EQ(first.status, 200) << first.body;
  start();
  HttpReply again = call("POST", "/api/tasks", body, "press-1");
  EXPECT_EQ(again.status, first.status);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(tasks_titled("Pay the rent"), 1u);

  // Without a key, or with another one, a create is a create.
  EXPECT_EQ(call("POST", "/api/tasks", body, "press-2").status, 200);
  EXPECT_EQ(call("POST", "/api/tasks", body).status, 200);
  EXPECT_EQ(tasks_titled("Pay the rent"), 3u);

  // The key is the caller's own: another workspace's send of it makes its own record.
  HttpReply theirs = call("POST", "/api/entities", R"({"name":"Rent office"})", "press-1", "acme");
  EXPECT_EQ(theirs.status, 200) << theirs.body;
  EXPECT_NE(theirs.body, first.body);

  // The same key with another request is refused, and so is a key that is not one.
  HttpReply other = call("POST", "/api/tasks", R"({"title":"Something else"})", "press-1");
  EXPECT_EQ(other.status, 422) << other.body;
  EXPECT_EQ(call("POST", "/api/tasks", body, std::string(300, 'k')).status, 400);
  EXPECT_EQ(tasks_titled("Something else"), 0u);
}

TEST_P(IdempotentCreates, SendsOfOneKeyAtOnceMakeOneRecord) {
  constexpr int kSenders = 8;
  const std::string body = R"({"name":"Corner shop"})";
  std::vector<HttpReply> replies(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] { replies[i] = call("POST", "/api/entities", body, "one-press"); });
  }
  for (auto& s : senders) s.join();
  std::set<std::string> bodies;
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.body;
    bodies.insert(r.body);
  }
  EXPECT_EQ(bodies.size(), 1u) << "every send answers the first answer";
  HttpReply listed = call("GET", "/api/entities?limit=200");
  size_t made = 0;
  const Json list = Json::parse(listed.body);
  for (const auto& e : list.is_array() ? list : list["items"]) made += e.value("name", "") == "Corner shop";
  EXPECT_EQ(made, 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, IdempotentCreates, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
