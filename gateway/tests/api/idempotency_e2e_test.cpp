// Creates sent again with their Idempotency-Key, through the real binary on each database engine:
// a retry after kill -9 (the gateway killed the moment the first answer came) answers the first
// answer and makes nothing more; so does one after the gateway was killed between the record's commit
// and its answer's (the test variable that cuts it there), for tasks, entities, missions and records
// the world's journal keeps (connections, connection sessions); sends of one key at once make one
// record; the key is the caller's own, and a key sent with another request is refused.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/api/idempotency.hpp"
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
  // `cut_at`: the key whose create kills the gateway between its record and its answer.
  void start(const std::string& cut_at = "") {
    // No planning model is asked for a new mission's tasks: nothing leaves the machine.
    const std::string config =
        dir_.write("quorvessan_world.toml", "[missions]\nstarter_task_auto_queueing_enabled = false\n");
    GatewayOptions options{
        .args = {"--config", config},
        .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
        .home = home_.path()};
    if (!cut_at.empty()) options.env.emplace_back(api::kCutAfterCreateTestVariable, cut_at);
    process_.emplace(GatewayProcess::start(std::move(options)));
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
  // How many records of the list at `target` have `field` equal to `value`.
  size_t listed(const std::string& target, const std::string& field, const std::string& value) {
    HttpReply r = call("GET", target + "?limit=200");
    EXPECT_EQ(r.status, 200) << r.body;
    size_t n = 0;
    const Json page = Json::parse(r.body, nullptr, false);
    const Json& items = page.is_array() ? page : page["items"];
    for (const auto& item : items) n += item.value(field, "") == value;
    return n;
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
  qv::test::TempDir dir_;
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

// The gateway dies right after a create made its record and before its answer is kept (where a
// kill -9 between the two commits lands): the retry answers the record the first send made, and
// makes no other, whatever the record's kind.
TEST_P(IdempotentCreates, ARetryAfterAKillBetweenTheRecordAndItsAnswerMakesOneRecord) {
  HttpReply entity = call("POST", "/api/entities", R"({"name":"Landlord"})");
  ASSERT_EQ(entity.status, 200) << entity.body;
  const std::string entity_id = Json::parse(entity.body)["id"];
  const std::string connections = "/api/entities/" + entity_id + "/connections";
  struct Kind {
    std::string path;
    std::string body;
    std::string field;
    std::string value;
    // How many records of the kind have `field` equal to `value`; by default, as its list shows them.
    std::function<size_t()> count{};
  };
  const std::vector<Kind> kinds{
      {"/api/tasks", R"({"title":"Cut task"})", "title", "Cut task"},
      {"/api/entities", R"({"name":"Cut entity"})", "name", "Cut entity"},
      {"/api/missions", Json{{"entity_id", entity_id}, {"title", "Cut mission"}}.dump(), "title",
       "Cut mission"},
      // Kept in the world's journal, whose create commits the record itself before it answers.
      {connections, R"({"kind":"email","provider":"cutmail"})", "provider", "cutmail"},
      // A session has no list: its rows are counted.
      {connections + "/sessions", R"({"provider":"cutchat"})", "provider", "cutchat",
       [&] {
         return test::db_rows(home_.path(),
                              "SELECT id FROM world_entity_connection_sessions WHERE data LIKE "
                              "'%\"cutchat\"%'")
             .size();
       }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.path);
    const auto count = [&] { return kind.count ? kind.count() : listed(kind.path, kind.field, kind.value); };
    const std::string key = "cut" + kind.path.substr(kind.path.rfind('/') + 1);
    gateway().stop();
    start(key);
    bool answered = false;
    try {
      answered = call("POST", kind.path, kind.body, key).status != 0;
    } catch (const std::exception&) {
      // The connection is cut with the gateway: no answer, as after a kill -9.
    }
    EXPECT_FALSE(answered) << "the gateway answered instead of dying between the record and its answer";
    EXPECT_EQ(gateway().wait_exit(), 128 + SIGKILL) << gateway().output();
    start();
    HttpReply retry = call("POST", kind.path, kind.body, key);
    ASSERT_EQ(retry.status, 200) << retry.body;
    const Json made = Json::parse(retry.body);
    EXPECT_EQ(made.value(kind.field, ""), kind.value);
    EXPECT_FALSE(retry.header("ETag").empty());
    EXPECT_EQ(count(), 1u);
    // Sent once more: the same record again, and still only one.
    HttpReply third = call("POST", kind.path, kind.body, key);
    ASSERT_EQ(third.status, 200) << third.body;
    EXPECT_EQ(Json::parse(third.body)["id"], made["id"]);
    EXPECT_EQ(count(), 1u);
    // And after a kill -9 of its own.
    gateway().stop(SIGKILL);
    start();
    HttpReply later = call("POST", kind.path, kind.body, key);
    ASSERT_EQ(later.status, 200) << later.body;
    EXPECT_EQ(Json::parse(later.body)["id"], made["id"]);
    EXPECT_EQ(count(), 1u);
  }
  // A record made by a first send and deleted since is not made again by a retry: it says so.
  const std::string made_entity =
      Json::parse(call("POST", "/api/entities", kinds[1].body, "cutentities").body)["id"];
  ASSERT_EQ(call("DELETE", "/api/entities/" + made_entity).status / 100, 2);
  HttpReply gone = call("POST", "/api/entities", kinds[1].body, "cutentities");
  EXPECT_EQ(gone.status, 409) << gone.body;
  EXPECT_NE(gone.body.find(made_entity), std::string::npos) << gone.body;
  EXPECT_EQ(listed("/api/entities", "name", "Cut entity"), 0u);
  // So is a connection, kept in the journal.
  const std::string made_connection =
      Json::parse(call("POST", connections, kinds[3].body, "cutconnections").body)["id"];
  ASSERT_EQ(call("DELETE", connections + "/" + made_connection).status / 100, 2);
  HttpReply gone_connection = call("POST", connections, kinds[3].body, "cutconnections");
  EXPECT_EQ(gone_connection.status, 409) << gone_connection.body;
  EXPECT_NE(gone_connection.body.find(made_connection), std::string::npos) << gone_connection.body;
  EXPECT_EQ(listed(connections, "provider", "cutmail"), 0u);
}

// A task made with a key commits its row and the key's "made" row in one transaction of its own; its
// first answer goes by the journal, after. When the journal's commit of that answer is refused (a
// trigger of the test's own), the task and its key are on disk all the same: the create is answered
// as made, not 503 "Nothing was changed", and a retry with the key answers the task it made.
TEST_P(IdempotentCreates, ATaskKeptWhoseAnswerIsRefusedIsAnsweredAsMade) {
  for (const char* event : {"INSERT", "UPDATE"}) {
    for (const auto& sql : qv::test::refusing_trigger(
             GetParam(), std::string("refuse_answer_") + event, event, "world_idempotent_answers",
             "NEW.data LIKE '%status%'", "the test refuses the answer")) {
      test::db_execute(home_.path(), sql, {});
    }
  }
  const std::string body = R"({"title":"Kept anyway"})";
  HttpReply first = call("POST", "/api/tasks", body, "kept-press");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = Json::parse(first.body).value("id", "");
  EXPECT_EQ(tasks_titled("Kept anyway"), 1u);
  HttpReply again = call("POST", "/api/tasks", body, "kept-press");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Json::parse(again.body).value("id", ""), id);
  EXPECT_EQ(tasks_titled("Kept anyway"), 1u);
  // As the tables hold it: the same after a kill -9.
  gateway().stop(SIGKILL);
  start();
  EXPECT_EQ(tasks_titled("Kept anyway"), 1u);
  HttpReply later = call("POST", "/api/tasks", body, "kept-press");
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_EQ(Json::parse(later.body).value("id", ""), id);
}

// A connection whose rows are refused (a trigger of the test's own) takes its key's "made" row back
// with it: the refusal made nothing, so the same key sent again once the table takes rows makes the
// connection, once.
TEST_P(IdempotentCreates, ARefusedJournalCreateKeepsNoKeyAndItsRetryMakesIt) {
  HttpReply entity = call("POST", "/api/entities", R"({"name":"Mail owner"})");
  ASSERT_EQ(entity.status, 200) << entity.body;
  const std::string connections =
      "/api/entities/" + Json::parse(entity.body).value("id", "") + "/connections";
  const std::string body = R"({"kind":"email","provider":"refusedmail"})";
  for (const char* event : {"INSERT", "UPDATE"}) {
    for (const auto& sql : qv::test::refusing_trigger(
             GetParam(), std::string("refuse_connection_") + event, event, "world_entity_connections",
             "NEW.data LIKE '%refusedmail%'", "the test refuses the connection")) {
      test::db_execute(home_.path(), sql, {});
    }
  }
  HttpReply refused = call("POST", connections, body, "refused-press");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(listed(connections, "provider", "refusedmail"), 0u);
  EXPECT_TRUE(test::db_rows(home_.path(), "SELECT id FROM world_idempotent_answers").empty());
  for (const char* event : {"INSERT", "UPDATE"}) {
    test::db_execute(home_.path(),
                     qv::test::drop_trigger(GetParam(), std::string("refuse_connection_") + event,
                                            "world_entity_connections"),
                     {});
  }
  HttpReply made = call("POST", connections, body, "refused-press");
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(call("POST", connections, body, "refused-press").body, made.body);
  EXPECT_EQ(listed(connections, "provider", "refusedmail"), 1u);
}

// Answers are kept a day: a start deletes the older ones, and keeps the younger.
TEST_P(IdempotentCreates, AStartDeletesTheAnswersOlderThanADay) {
  ASSERT_EQ(call("POST", "/api/tasks", R"({"title":"Young"})", "young-press").status, 200);
  gateway().stop();
  const int64_t long_ago = 1'000'000;
  const std::string stale = Json(Json{{"at", long_ago},
                                      {"request", "r"},
                                      {"status", 200},
                                      {"type", "application/json"},
                                      {"body", "{}"}}
                                     .dump())
                                .dump();
  test::db_execute(home_.path(), "INSERT INTO world_idempotent_answers (id, seq, data) VALUES ($1, $2, $3)",
                   memory::DbParams{std::string("stale-answer"), long_ago, stale});
  start();
  ASSERT_TRUE(gateway().wait_for_output("deleted the answers of Idempotency-Keys older than a day count=1"))
      << gateway().output();
  const auto left = test::db_rows(home_.path(), "SELECT id FROM world_idempotent_answers ORDER BY id");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left.front().text(0) ? *left.front().text(0) : std::string(), "stale-answer");
  // The young one still answers its key.
  HttpReply again = call("POST", "/api/tasks", R"({"title":"Young"})", "young-press");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(tasks_titled("Young"), 1u);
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
