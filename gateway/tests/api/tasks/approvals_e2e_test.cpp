// Approvals through the real binary: a signed-in user approving a backlog executable task queues it
// with its approval time, the gateway's own token may not decide, a request naming another
// workspace's task is refused, and an acknowledged decision survives kill -9.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::run_coro;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Runs the gateway as a child process on a temporary home and checks approvals over HTTP and in
// its database. The home directory is the only link between the two sides: a control_state.json is
// written there and a user signed in before the process starts, and the token file is read back
// from it. Requests go through the fixture's call helper, and stored_text opens the database
// itself once the process has been killed. The world file therefore has to be complete before
// start is called.
fs::path data_dir(const fs::path& home) {
  return home / ".quorvessan-world";
}

// Entities of "default" and "acme", each with a backlog task waiting for approval; the default
// one is marked executable.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    for (const auto& [id, owner] : {std::pair{"e-def", "default"}, std::pair{"e-acme", "acme"}}) {
      Entity e;
      e.id = id;
      e.name = id;
      e.status = "active";
      e.owner = owner;
      v.push_back(e);
    }
  });
  world->tasks.write([](std::vector<Task>& v) {
    // The flag is the text "TRUE" here and a JSON true in the other test; both tests expect
    // approval to queue the task, so either form has to count as executable.
    for (const auto& [id, entity, meta] : {std::tuple{"t-exec", "e-def", Json{{"executable", "TRUE"}}},
                                           std::tuple{"t-acme", "e-acme", Json::object()}}) {
      Task t;
      t.id = id;
      t.title = id;
      t.entity_id = entity;
      t.requires_human_approval = true;
      t.metadata = meta;
      t.created_at = "2025-03-01T00:00:00+00:00";
      v.push_back(t);
    }
  });
  auto snapshot = run_coro(world->snapshot());
  // The directory must exist first, since an output stream does not create missing directories and
  // would fail without a message.
  fs::create_directories(data_dir(home));
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the function returns.
  std::ofstream(data_dir(home) / "control_state.json", std::ios::binary) << json::to_json_pretty(snapshot);
}

// Failure to open is recorded with EXPECT and handed on as null, because ASSERT cannot be used in
// a function that returns a value.
std::shared_ptr<memory::Database> open_db(const fs::path& home, BlockingPools& pools) {
  auto db = memory::open_database("file://" + (data_dir(home) / "db").string(), pools.io());
  EXPECT_TRUE(db) << db.error().joined();
  return db ? *db : nullptr;
}

// Gives the first column of the first matching row. An empty string stands for a database that did
// not open, a failed query or no row, so callers check for it before parsing.
std::string stored_text(const fs::path& home, const std::string& sql, const std::string& id) {
  // Declared before the database handle so that the pools are destroyed after it.
  BlockingPools pools;
  auto db = open_db(home, pools);
  if (!db) return {};
  auto rows = run_coro(db->query(sql, {id}));
  EXPECT_TRUE(rows) << rows.error().joined();
  if (!rows || rows->empty()) return {};
  return memory::content_text(rows->front(), 0);
}

// Each test gets its own fixture object, and so its own home, seeded world and session. Processes
// are locals of the test body and end before the directory goes.
class ApprovalsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_world(home_.path());
    session_ = test::signed_in_user(home_.path());
    ASSERT_FALSE(session_.empty());
  }
  GatewayProcess start() { return GatewayProcess::start(GatewayOptions{.home = home_.path()}); }
  // Builds a client of its own for each request, so two threads can call it at once without
  // sharing a connection.
  HttpReply call(GatewayProcess& gw, const std::string& bearer, const std::string& method,
                 const std::string& target, const std::string& body = "") {
    GatewayClient client(gw.port());
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client.request(method, target, body, headers);
  }
  std::string token() { return qv::test::read_text_file(data_dir(home_.path()) / "gateway_auth_token"); }

  qv::test::TempDir home_;
  std::string session_;
};

TEST_F(ApprovalsEndToEnd, ApprovalByASignedInUserQueuesTheTaskAndSurvivesKill9) {
  // Lives outside the block because it is needed after the first process is gone.
  std::string id;
  {
    GatewayProcess gw = start();
    // Another workspace's task cannot be tied to an entity of the caller's.
    EXPECT_EQ(
        call(gw, token(), "POST", "/api/approvals", R"({"entityId":"e-def","taskId":"t-acme","action":"x"})")
            .status,
        400);
    HttpReply made = call(gw, token(), "POST", "/api/approvals",
                          R"({"entityId":"e-def","taskId":"t-exec","action":"deploy"})");
    ASSERT_EQ(made.status, 200) << made.body;
    id = Json::parse(made.body)["id"].get<std::string>();
    EXPECT_EQ(Json::parse(made.body)["createdBy"], "bearer");

    // The gateway's token is no user: it may ask, not decide.
    EXPECT_EQ(call(gw, token(), "PATCH", "/api/approvals/" + id, R"({"status":"approved"})").status, 403);
    HttpReply decided = call(gw, session_, "PATCH", "/api/approvals/" + id, R"({"status":"approved"})");
    ASSERT_EQ(decided.status, 200) << decided.body << gw.output();
    EXPECT_EQ(Json::parse(decided.body)["status"], "approved");
    // 128 plus the signal number, 137 for SIGKILL, shows that the process died by the signal and
    // had no orderly shutdown in which to write anything.
    EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  // On disk at once: the decided request and the queued task with its approval time.
  const std::string request_row = stored_text(home_.path(), "SELECT data FROM approvals WHERE id = $1", id);
  ASSERT_FALSE(request_row.empty());
  EXPECT_EQ(Json::parse(request_row)["status"], "approved");
  // The task was seeded only through control_state.json, so a row in this table was written by the
  // gateway.
  const std::string task_row =
      stored_text(home_.path(), "SELECT data FROM control_tasks WHERE id = $1", "t-exec");
  ASSERT_FALSE(task_row.empty());
  const Json task = Json::parse(task_row);
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["requires_human_approval"], false);
  ASSERT_TRUE(task["metadata"].contains("approvedAt")) << task_row;
  EXPECT_TRUE(task["metadata"]["approvedAt"].is_string());

  // A second process on the same home has only what the killed one left on disk.
  GatewayProcess again = start();
  HttpReply listed = call(again, token(), "GET", "/api/approvals?status=approved");
  ASSERT_EQ(listed.status, 200);
  const Json list = Json::parse(listed.body);
  ASSERT_EQ(list.size(), 1u) << listed.body;
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["taskId"], "t-exec");
}

// Decided once: rejected then approved, the second answer is 409 with the first, and the task stays
// cancelled. Then two devices (two connections of the person) decide each of several requests at the
// same moment, one approving and one rejecting: one of them decides, the other is told that decision, and the
// task follows it.
TEST_F(ApprovalsEndToEnd, ADecisionIsMadeOnceAlsoByTwoDevicesAtOnce) {
  // The loop below makes seven tasks, t0 to t6: t0 for the decisions made in sequence and one for
  // each of the six rounds.
  constexpr int kRounds = 6;
  {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([](std::vector<Entity>& v) {
      Entity e;
      e.id = "e-def";
      e.name = "e-def";
      e.status = "active";
      e.owner = "default";
      v = {e};
    });
    world->tasks.write([](std::vector<Task>& v) {
      for (int i = 0; i <= kRounds; ++i) {
        Task t;
        t.id = "t" + std::to_string(i);
        t.title = t.id;
        t.entity_id = "e-def";
        t.requires_human_approval = true;
        t.metadata = Json{{"executable", true}};
        t.created_at = "2025-03-01T00:00:00+00:00";
        v.push_back(t);
      }
    });
    // Opening for output truncates, so this replaces the world that SetUp wrote. It has to happen
    // before the gateway starts.
    std::ofstream(data_dir(home_.path()) / "control_state.json", std::ios::binary)
        << json::to_json_pretty(run_coro(world->snapshot()));
  }
  GatewayProcess gw = start();
  // Returns an empty id when the request is refused; the failure is recorded, but the test goes
  // on.
  auto ask = [&](const std::string& task) {
    HttpReply made = call(gw, token(), "POST", "/api/approvals",
                          R"({"entityId":"e-def","taskId":")" + task + R"(","action":"deploy"})");
    EXPECT_EQ(made.status, 200) << made.body;
    return made.status == 200 ? Json::parse(made.body)["id"].get<std::string>() : std::string();
  };
  auto task_json = [&](const std::string& id) {
    HttpReply got = call(gw, token(), "GET", "/api/tasks/" + id);
    EXPECT_EQ(got.status, 200) << got.body;
    return got.status == 200 ? Json::parse(got.body) : Json();
  };

  const std::string first = ask("t0");
  ASSERT_EQ(call(gw, session_, "PATCH", "/api/approvals/" + first, R"({"status":"rejected"})").status, 200);
  HttpReply again = call(gw, session_, "PATCH", "/api/approvals/" + first, R"({"status":"approved"})");
  ASSERT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Json::parse(again.body)["approval"]["status"], "rejected") << again.body;
  EXPECT_EQ(task_json("t0")["status"], "cancelled");
  // The request is already decided, yet the answer is 422 and not 409: "pending" is refused as a
  // value, whatever state the request is in.
  EXPECT_EQ(call(gw, session_, "PATCH", "/api/approvals/" + first, R"({"status":"pending"})").status, 422);

  for (int i = 1; i <= kRounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string task = "t" + std::to_string(i);
    const std::string id = ask(task);
    // Each thread writes only its own reply, and both are read after the joins, so no lock is
    // needed.
    HttpReply approve;
    HttpReply reject;
    std::thread a(
        [&] { approve = call(gw, session_, "PATCH", "/api/approvals/" + id, R"({"status":"approved"})"); });
    std::thread r(
        [&] { reject = call(gw, session_, "PATCH", "/api/approvals/" + id, R"({"status":"rejected"})"); });
    a.join();
    r.join();
    // Either order is right, but exactly one 200 and one 409 must come back. Both threads are
    // joined by now, so leaving the test here is harmless.
    ASSERT_TRUE((approve.status == 200 && reject.status == 409) ||
                (approve.status == 409 && reject.status == 200))
        << approve.status << " " << reject.status << " " << approve.body << reject.body;
    const std::string decided = approve.status == 200 ? "approved" : "rejected";
    const HttpReply& refused = approve.status == 409 ? approve : reject;
    EXPECT_EQ(Json::parse(refused.body)["approval"]["status"], decided) << refused.body;
    const Json t = task_json(task);
    EXPECT_EQ(t["status"], decided == "approved" ? "queued" : "cancelled") << t.dump();
    // Earlier rounds stay in this list, so the test looks for the id in it instead of comparing
    // the whole.
    HttpReply listed = call(gw, token(), "GET", "/api/approvals?status=" + decided);
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(id), std::string::npos);
  }
}

}  // namespace
}  // namespace qv::gateway
