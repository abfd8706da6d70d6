#include "gateway/src/api/heartbeats/schedule_api.hpp"

#include <gtest/gtest.h>

#include "gateway/src/server/access.hpp"

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/host_access.hpp"
#include "gateway/src/runtime/scheduler.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace schedule_api_test {

using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// A store whose every operation fails, as a database that went away would.
class BrokenStore final : public ScheduleStore {
 public:
  boost::asio::awaitable<Result<std::vector<ScheduledTask>>> load_all() override {
    co_return fail("disk gone");
  }
  boost::asio::awaitable<Status> save(ScheduledTask) override { co_return fail("disk gone"); }
  boost::asio::awaitable<Result<bool>> save_existing(ScheduledTask) override { co_return fail("disk gone"); }
  boost::asio::awaitable<Status> remove(std::string) override { co_return fail("disk gone"); }
};

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

class ScheduleApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = *memory::open_database("memory", pools_.io());
    auto store = std::make_shared<SqlScheduleStore>(db_);
    ASSERT_TRUE(qv::test::run_coro(store->init_schema()).has_value());
    store_ = store;
    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& es) {
      es = {entity("e1", "acme"), entity("e2", "beta"), entity("e3", "acme")};
    });
    world_->entity_connections.rewrite_all([](std::vector<EntityConnection>& cs) {
      EntityConnection c;
      c.id = "c1";
      c.entity_id = "e1";
      cs.push_back(c);
    });
    state_.control_state = world_;
    state_.scheduler = std::make_shared<Scheduler>(store_, clock_);
    // A schedule runs a runtime agent's tools on this machine: both workspaces are named for it.
    auto config = std::make_shared<config::AppConfig>();
    config->host.allowed_workspaces = {"acme", "beta"};
    state_.app_config = config;
    build();
  }

  void build() {
    router_ = Router();
    api::ApiRouter api(router_);
    api::register_schedule_routes(api, state_);
    router_.guard(std::string(kAccessLayer), access_check(state_));
  }

  static std::string add_body(std::string cron, std::string extra = "") {
    return R"({"cronExpression":")" + cron + R"(","agentId":"main","taskDescription":"say hi")" + extra + "}";
  }

  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<ScheduleStore> store_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(*parse_rfc3339("2025-03-01T10:00:00Z"));
  ServerState state_;
  Router router_;
};

TEST_F(ScheduleApiTest, AddAnswersTheStoredTaskAndListShowsIt) {
  auto added =
      call(router_, operator_caller(), "POST", "/api/schedule", add_body("0 0 9 * * *", R"(,"id":"mine")"));
  ASSERT_EQ(added.status, 200) << added.body;
  Json task = body_json(added);
  std::vector<std::string> keys;
  for (const auto& [k, v] : task.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cronExpression", "nextRun", "agentId", "taskDescription",
                                            "entityId", "connectionId"}));
  EXPECT_TRUE(
      is_uuid(task["id"].get<std::string>()));  // the server makes the id; "id" in the body is ignored
  EXPECT_EQ(task["nextRun"], "2025-03-02T09:00:00+00:00");
  EXPECT_EQ(task["agentId"], "main");
  EXPECT_TRUE(task["entityId"].is_null());
  EXPECT_TRUE(task["connectionId"].is_null());

  auto listed = call(router_, operator_caller(), "GET", "/api/schedule");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(body_json(listed), Json::array({task}));

  // The schedule survives a new scheduler over the same table (a restart).
  state_.scheduler = std::make_shared<Scheduler>(std::make_shared<SqlScheduleStore>(db_), clock_);
  build();
  EXPECT_EQ(body_json(call(router_, operator_caller(), "GET", "/api/schedule")), Json::array({task}));
}

TEST_F(ScheduleApiTest, ExpressionsAndBodies) {
  struct Case {
    std::string body;
    int status;
    std::string reason_part;  // for 400: the expression's error; for 422: the key named
  };
  const Case cases[] = {
      {add_body("0 0 9 * * * *"), 200, ""},
      {add_body("@daily", R"(,"entityId":null)"), 200, ""},
      {add_body("0 9 * * *"), 400, "found 5"},  // five fields: refused
      {add_body("0 0 9 * * * 2020"), 400, ""},  // only past years
      {add_body("not cron"), 400, "expected 6 or 7 fields"},
      {add_body("1/2147483647 * * * * *"), 400, "seconds: step 2147483647 is out of range 1-60"},
      {add_body("0 0 0 2/2147483647 * *"), 400, "day of month: step 2147483647 is out of range 1-31"},
      {R"({"cronExpression":"0 0 9 * * *","taskDescription":"x"})", 422, "agentId"},
      {R"({"taskDescription":"x"})", 422, "cronExpression"},
      {R"({"cronExpression":1,"agentId":"a","taskDescription":"x"})", 422, "cronExpression"},
      {R"(["0 0 9 * * *","main","by position",null,null])", 200, ""},
      {R"(["0 0 9 * * *","main","by position"])", 422, "expected struct AddScheduleRequest with 5 elements"},
      {R"(["0 0 9 * * *","main","by position","e1"])", 422, "invalid length 4"},
      {R"(["0 0 9 * * *","main"])", 422, ""},
      {"{", 400, ""},
  };
  size_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(router_, operator_caller(), "POST", "/api/schedule", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) ++stored;
    if (!c.reason_part.empty()) {
      EXPECT_NE(r.body.find(c.reason_part), std::string::npos) << r.body;
    }
  }
  EXPECT_EQ(body_json(call(router_, operator_caller(), "GET", "/api/schedule")).size(), stored);

  Request plain = test::make_request("POST", "/api/schedule", add_body("0 0 9 * * *"));
  plain.auth = operator_caller();
  EXPECT_EQ(test::dispatch(router_, plain).status, 415);
}

TEST_F(ScheduleApiTest, DeleteIsIdempotent) {
  auto added = body_json(call(router_, operator_caller(), "POST", "/api/schedule", add_body("0 0 9 * * *")));
  std::string path = "/api/schedule/" + added["id"].get<std::string>();
  EXPECT_EQ(call(router_, operator_caller(), "DELETE", path).status, 204);
  EXPECT_EQ(call(router_, operator_caller(), "DELETE", path).status, 204);
  EXPECT_EQ(call(router_, operator_caller(), "DELETE", "/api/schedule/never-added").status, 204);
  EXPECT_EQ(body_json(call(router_, operator_caller(), "GET", "/api/schedule")), Json::array());
}

TEST_F(ScheduleApiTest, WorkspacesSeeAndRemoveOnlyTheirOwn) {
  auto acme = account_in("acme");
  auto beta = account_in("beta", "u2");
  auto acme_task = body_json(call(router_, acme, "POST", "/api/schedule", add_body("0 0 9 * * *")));
  auto beta_task = body_json(call(router_, beta, "POST", "/api/schedule", add_body("0 0 10 * * *")));

  EXPECT_EQ(body_json(call(router_, acme, "GET", "/api/schedule")), Json::array({acme_task}));
  EXPECT_EQ(body_json(call(router_, beta, "GET", "/api/schedule")), Json::array({beta_task}));
  EXPECT_EQ(body_json(call(router_, operator_caller(), "GET", "/api/schedule")).size(), 2u);

  // beta cannot remove acme's schedule: it answers as for an unknown id and the schedule stays.
  std::string acme_path = "/api/schedule/" + acme_task["id"].get<std::string>();
  EXPECT_EQ(call(router_, beta, "DELETE", acme_path).status, 204);
  EXPECT_EQ(body_json(call(router_, acme, "GET", "/api/schedule")), Json::array({acme_task}));
  EXPECT_EQ(call(router_, acme, "DELETE", acme_path).status, 204);
  EXPECT_EQ(body_json(call(router_, acme, "GET", "/api/schedule")), Json::array());

  // The operator removes any schedule.
  EXPECT_EQ(call(router_, operator_caller(), "DELETE", "/api/schedule/" + beta_task["id"].get<std::string>())
                .status,
            204);
  EXPECT_EQ(body_json(call(router_, beta, "GET", "/api/schedule")), Json::array());
}

TEST_F(ScheduleApiTest, AWorkspaceTheHostRuleRefusesAddsNoSchedule) {
  auto r = call(router_, account_in("gamma", "u3"), "POST", "/api/schedule", add_body("0 0 9 * * *"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(test::refusal_reason(r.body), config::kHostUseRefused);
  EXPECT_EQ(body_json(call(router_, operator_caller(), "GET", "/api/schedule")), Json::array());
}

TEST_F(ScheduleApiTest, NamingAnEntityOrConnectionNeedsToSeeIt) {
  auto acme = account_in("acme");
  auto beta = account_in("beta", "u2");
  struct Case {
    AuthContext caller;
    std::string extra;
    int status;
  };
  const Case cases[] = {
      {acme, R"(,"entityId":"e1")", 200},
      {acme, R"(,"entityId":"e1","connectionId":"c1")", 200},
      {beta, R"(,"entityId":"e1")", 403},
      {beta, R"(,"connectionId":"c1")", 403},
      {beta, R"(,"entityId":"e2","connectionId":"c1")", 403},
      {acme, R"(,"entityId":"e3","connectionId":"c1")", 403},  // both visible, but c1 is e1's
      {acme, R"(,"entityId":"nope")", 403},
      {acme, R"(,"connectionId":"nope")", 403},
      {operator_caller(), R"(,"entityId":"e1")", 403},  // the operator's own workspace is "default"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.workspace_id + c.extra);
    auto r = call(router_, c.caller, "POST", "/api/schedule", add_body("0 0 9 * * *", c.extra));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_NE(r.body.find("names nothing in the caller's workspace"), std::string::npos) << r.body;
    }
  }
  auto listed = body_json(call(router_, operator_caller(), "GET", "/api/schedule"));
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["entityId"], "e1");
}

TEST_F(ScheduleApiTest, WithoutSchedulerListIsEmptyAndChangesAre503) {
  state_.scheduler.reset();
  build();
  auto listed = call(router_, operator_caller(), "GET", "/api/schedule");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");
  for (const auto& r : {call(router_, operator_caller(), "POST", "/api/schedule", add_body("0 0 9 * * *")),
                        call(router_, operator_caller(), "DELETE", "/api/schedule/x")}) {
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "Schedules are not available: the scheduler is not running");
  }
  // The body is read first: a bad body is refused before the missing scheduler shows.
  EXPECT_EQ(call(router_, operator_caller(), "POST", "/api/schedule", R"({"agentId":"a"})").status, 422);
}

TEST_F(ScheduleApiTest, StoreFailuresAnswer503WithAReasonButNoStoreDetails) {
  state_.scheduler = std::make_shared<Scheduler>(std::make_shared<BrokenStore>(), clock_);
  build();
  struct Case {
    AuthContext caller;
    std::string method;
    std::string body;
    int status;
    std::string reason;
  };
  const Case cases[] = {
      {operator_caller(), "GET", "", 503, "The schedules could not be read: "},
      {operator_caller(), "POST", add_body("0 0 9 * * *"), 503, "The schedule was not saved: "},
      // A refused expression is still the caller's fault.
      {operator_caller(), "POST", add_body("0 9 * * *"), 400, "found 5"},
      {operator_caller(), "DELETE", "", 503, "The schedule's removal was not saved: "},
      {account_in("acme"), "DELETE", "", 503, "The schedules could not be read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " as " + c.caller.workspace_id);
    auto r = call(router_, c.caller, c.method, c.method == "DELETE" ? "/api/schedule/x" : "/api/schedule",
                  c.body.empty() ? std::nullopt : std::optional<std::string>(c.body));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_TRUE(test::refusal_reason(r.body).starts_with(c.reason)) << r.body;
      EXPECT_EQ(r.body.find("disk gone"), std::string::npos) << r.body;
    } else {
      EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body;
    }
  }
}

}  // namespace schedule_api_test
}  // namespace qv::gateway
