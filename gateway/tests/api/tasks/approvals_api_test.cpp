// The approval routes in-process over a world with stores on an in-memory database: listing as the
// caller may see it, creation checks (entity, task ownership, the recorded creator), decisions
// reaching the linked task and its row, decisions refused to the gateway's token, the entity's
// memory of approvals, and the retention limit of each workspace in the list and its table.

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/api/tasks/approvals_api.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/approval_queue.hpp"
#include "gateway/src/world/entity_memory.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "memory/database.hpp"
#include "memory/memory_store.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace approvals_api_test {

using qv::test::run_coro;
using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// An active, shared entity. Tests that need a deleted or personal one change the result.
Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// The approval flag starts out set, so a test can see whether a decision cleared it.
Task task(std::string id, std::string entity_id, TaskStatus status,
          std::optional<Json> metadata = std::nullopt) {
  Task t;
  t.id = std::move(id);
  t.title = t.id;
  t.entity_id = std::move(entity_id);
  t.status = status;
  t.requires_human_approval = true;
  t.metadata = std::move(metadata);
  t.created_at = "2025-03-01T00:00:00+00:00";
  return t;
}

// Both times are the same fixed moment in the past, so a decision that stamps updatedAt is visible
// as a difference. The fixed action text returns in the memory test.
ApprovalRequest request(std::string id, std::string entity_id,
                        ApprovalStatus status = ApprovalStatus::Pending,
                        std::optional<std::string> task_id = std::nullopt) {
  ApprovalRequest r;
  r.id = std::move(id);
  r.createdAt = "2025-03-01T00:00:00+00:00";
  r.updatedAt = r.createdAt;
  r.entityId = std::move(entity_id);
  r.taskId = std::move(task_id);
  r.action = "send the newsletter";
  r.status = status;
  return r;
}

// Keeps the order of the answer, so comparing the result also checks the sorting.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item["id"].get<std::string>());
  return out;
}

// The lists in world_ and the rows behind approvals_ and tasks_ are separate copies. Writing to
// world_ directly puts nothing in the tables, so a row found there came from a route, from
// hydration or from an explicit upsert. That is what lets the tests check the write-through.
class ApprovalsApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    approvals_ = std::make_shared<ApprovalStore>(db_);
    tasks_ = std::make_shared<TaskStore>(db_);
    // The tables must exist before the first request, because creating and deciding write rows.
    ASSERT_TRUE(run_coro(approvals_->init_schema()));
    ASSERT_TRUE(run_coro(tasks_->init_schema()));
    auto mem = run_coro(memory::SqlMemoryStore::open(db_));
    ASSERT_TRUE(mem) << mem.error().joined();
    memory_ = *mem;

    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& es) {
      Entity gone = entity("e-gone", "default");
      // Written in capitals on purpose of the check: the routes must treat the entity as deleted
      // whatever the case of its status.
      gone.status = "DELETED";
      Entity mine = entity("e-u1", "default");
      mine.is_personal = true;
      // Only the account u1 may see or use this entity. Other members of default, and the
      // operator, may not.
      mine.personal_user_id = "u1";
      es = {entity("e1", "default"), entity("e2", "default"), entity("e-acme", "acme"), gone, mine};
    });
    auto services = std::make_shared<WorldServices>();
    services->approvals = approvals_;
    services->tasks = tasks_;
    // Kept beside the state because the retention tests call the hydration directly and need the
    // same stores the routes write to.
    services_ = services;
    state_.control_state = world_;
    state_.world_services = services;
    state_.memory = memory_;
    api::ApiRouter api(router_);
    api::register_approvals_routes(api, state_);
  }

  Response create(const std::string& body, const AuthContext& caller = operator_caller()) {
    return call(router_, caller, "POST", "/api/approvals", body);
  }
  // The default caller is an account and not the operator, because the operator's decisions are
  // refused with 403. The status goes into the JSON unescaped, so it must be a plain word.
  Response decide(const std::string& id, const std::string& status,
                  const AuthContext& caller = account_in("default")) {
    return call(router_, caller, "PATCH", "/api/approvals/" + id, R"({"status":")" + status + "\"}");
  }
  // Returns a copy taken at the time of the call. After another request it must be fetched again
  // to show the change.
  std::optional<Task> task_in_world(const std::string& id) {
    for (const auto& t : world_->tasks.copy()) {
      if (t.id == id) return t;
    }
    return std::nullopt;
  }
  // Reads the raw row past the TaskStore, so it shows what was really written. A failed query and
  // a missing row both give nullopt.
  std::optional<std::string> stored_task(const std::string& id) {
    auto rows = run_coro(db_->query("SELECT data FROM control_tasks WHERE id = $1", {id}));
    if (!rows || rows->empty()) return std::nullopt;
    return memory::content_text(rows->front(), 0);
  }
  // A failed read is recorded as a test failure and gives an empty list, so the caller can go on
  // without dereferencing an error.
  std::vector<ApprovalRequest> stored_approvals() {
    auto rows = run_coro(approvals_->list_all());
    EXPECT_TRUE(rows) << rows.error().joined();
    return rows ? *rows : std::vector<ApprovalRequest>{};
  }

  // Declared first and so destroyed last, after the database opened on its io pool and the stores
  // that share that database.
  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<ApprovalStore> approvals_;
  std::shared_ptr<TaskStore> tasks_;
  std::shared_ptr<memory::SqlMemoryStore> memory_;
  std::shared_ptr<ControlState> world_;
  std::shared_ptr<const WorldServices> services_;
  ServerState state_;
  Router router_;
};

TEST_F(ApprovalsApiTest, CreationRecordsTheSignedCallerAndWritesTheRowBeforeAnswering) {
  world_->tasks.write([](std::vector<Task>& ts) { ts = {task("t1", "e1", TaskStatus::Backlog)}; });
  // The body claims another creator and carries an unknown field. The claim must lose to the
  // signed-in user, and the field must be ignored without an error.
  Response r = create(R"({"entityId":"e1","taskId":"t1","action":"post","createdBy":"someone-else","x":1})",
                      account_in("default", "u1"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json made = body_json(r);
  EXPECT_EQ(made["status"], "pending");
  EXPECT_EQ(made["createdBy"], "u1");
  EXPECT_EQ(made["createdAt"], made["updatedAt"]);
  EXPECT_EQ(made["taskId"], "t1");
  // An optional field that was not given is left out of the answer, not sent as null.
  EXPECT_FALSE(made.contains("connectionId"));
  const auto stored = stored_approvals();
  ASSERT_EQ(stored.size(), 1u);
  // The row, turned back into JSON, must equal the answer character for character, so table and
  // caller hold the same request.
  EXPECT_EQ(json::to_json(stored[0]), r.body);
  // Announced in the feed.
  const auto feed = world_->operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0].kind, OperatorFeedKind::ApprovalRequestCreated);
  EXPECT_EQ(feed[0].approvalId, made["id"].get<std::string>());
}

TEST_F(ApprovalsApiTest, CreationRefusesEntitiesAndTasksTheCallerMayNotUse) {
  world_->tasks.write([](std::vector<Task>& ts) {
    ts = {task("t-e1", "e1", TaskStatus::Backlog), task("t-acme", "e-acme", TaskStatus::Backlog),
          task("t-e2", "e2", TaskStatus::Backlog)};
  });
  struct Case {
    std::string body;
    AuthContext caller;
    int status;
  };
  // An id that matches no entity is a 400, and one that exists but is closed to the caller is a
  // 403. " e1 " is not trimmed, so it counts as unknown. A missing or repeated `action` is a 422.
  // In the last case u1 may use both e-u1 and e1, but the task belongs to e1 and not to the entity
  // named, so it is refused.
  const Case cases[] = {
      {R"({"entityId":"nope","action":"a"})", operator_caller(), 400},
      {R"({"entityId":" e1 ","action":"a"})", operator_caller(), 400},
      {R"({"entityId":"e-acme","action":"a"})", operator_caller(), 403},
      {R"({"entityId":"e-gone","action":"a"})", operator_caller(), 403},
      {R"({"entityId":"e-u1","action":"a"})", account_in("default", "u2"), 403},
      // A task of another workspace, of another entity of the caller's, or none at all.
      {R"({"entityId":"e1","taskId":"t-acme","action":"a"})", operator_caller(), 400},
      {R"({"entityId":"e1","taskId":"t-e2","action":"a"})", operator_caller(), 400},
      {R"({"entityId":"e1","taskId":"t-missing","action":"a"})", operator_caller(), 400},
      {R"({"entityId":"e1"})", operator_caller(), 422},
      {R"({"entityId":"e1","action":"a","action":"b"})", operator_caller(), 422},
      {R"({"entityId":"e-u1","taskId":"t-e1","action":"a"})", account_in("default", "u1"), 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.body, c.caller).status, c.status) << c.body;
  }
  // A refusal must leave nothing in the list or in the table.
  EXPECT_TRUE(world_->approvals.copy().empty());
  EXPECT_TRUE(stored_approvals().empty());
  // The counterpart to the refusals: u1 may use the personal entity, and an empty action passes
  // where a missing one does not.
  EXPECT_EQ(create(R"({"entityId":"e-u1","action":""})", account_in("default", "u1")).status, 200);
}

TEST_F(ApprovalsApiTest, ListingIsNewestFirstAndLimitedToVisibleEntities) {
  // The list is held oldest first, so the answers must come out reversed. a3 belongs to a deleted
  // entity and a6 to one that does not exist, and neither appears in any expected answer.
  world_->approvals.write([](std::vector<ApprovalRequest>& v) {
    v = {request("a1", "e1"),     request("a2", "e-acme"),
         request("a3", "e-gone"), request("a4", "e2", ApprovalStatus::Approved),
         request("a5", "e-u1"),   request("a6", "vanished"),
         request("a7", "e1")};
  });
  struct Case {
    std::string target;
    AuthContext caller;
    std::vector<std::string> ids;
  };
  // The status filter ignores case but does not trim, so "%20pending" matches nothing, and an
  // unknown status gives an empty list instead of an error. Filtering by entity cannot widen the
  // view: the operator asking for e-acme gets an empty list, not a2. Unknown parameters are
  // ignored.
  const Case cases[] = {
      {"/api/approvals", operator_caller(), {"a7", "a4", "a1"}},
      {"/api/approvals", account_in("default", "u1"), {"a7", "a5", "a4", "a1"}},
      {"/api/approvals", account_in("acme"), {"a2"}},
      {"/api/approvals?status=PENDING", operator_caller(), {"a7", "a1"}},
      {"/api/approvals?status=approved", operator_caller(), {"a4"}},
      {"/api/approvals?status=%20pending", operator_caller(), {}},
      {"/api/approvals?status=done", operator_caller(), {}},
      {"/api/approvals?entity_id=e-acme", operator_caller(), {}},
      {"/api/approvals?entity_id=e1&other=1", operator_caller(), {"a7", "a1"}},
  };
  for (const auto& c : cases) {
    Response r = call(router_, c.caller, "GET", c.target);
    ASSERT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(ids_of(body_json(r)), c.ids) << c.target;
  }
}

TEST_F(ApprovalsApiTest, DecisionReachesTheLinkedTaskAndItsRow) {
  // One decision on a linked task: the task's state and metadata before, the decision sent, and
  // what the task must look like afterwards. `approved_at` tells whether the metadata must hold an
  // approvedAt stamp.
  struct Case {
    std::string name;
    TaskStatus before;
    std::optional<Json> metadata;
    std::string decision;
    TaskStatus after;
    bool approved_at;
    bool still_needs_approval;
    std::optional<std::string> result;
  };
  const std::string declined = "Cancelled: the operator declined the approval.";
  // Approval clears the flag and stamps approvedAt in each approved case, even where the metadata
  // was absent or a plain string and has to become an object. It moves the task from Backlog to
  // Queued only if `executable` is true, as a boolean or as text in any case; a running task keeps
  // its state. Rejected and expired both cancel the task with the same result text, except that a
  // completed task stays as it was.
  const Case cases[] = {
      {"executable true",
       TaskStatus::Backlog,
       Json{{"executable", true}},
       "approved",
       TaskStatus::Queued,
       true,
       false,
       {}},
      {"executable text",
       TaskStatus::Backlog,
       Json{{"executable", "true"}},
       "approved",
       TaskStatus::Queued,
       true,
       false,
       {}},
      {"executable any case",
       TaskStatus::Backlog,
       Json{{"executable", "True"}},
       "approved",
       TaskStatus::Queued,
       true,
       false,
       {}},
      {"executable false",
       TaskStatus::Backlog,
       Json{{"executable", false}},
       "approved",
       TaskStatus::Backlog,
       true,
       false,
       {}},
      {"not executable", TaskStatus::Backlog, std::nullopt, "approved", TaskStatus::Backlog, true, false, {}},
      {"metadata not an object",
       TaskStatus::Backlog,
       Json("x"),
       "approved",
       TaskStatus::Backlog,
       true,
       false,
       {}},
      {"running",
       TaskStatus::InProgress,
       Json{{"executable", true}},
       "approved",
       TaskStatus::InProgress,
       true,
       false,
       {}},
      {"rejected queued", TaskStatus::Queued, std::nullopt, "rejected", TaskStatus::Cancelled, false, true,
       declined},
      {"expired running", TaskStatus::InProgress, std::nullopt, "expired", TaskStatus::Cancelled, false, true,
       declined},
      {"rejected completed",
       TaskStatus::Completed,
       std::nullopt,
       "rejected",
       TaskStatus::Completed,
       false,
       true,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case uses the ids "t" and "r" again, so both lists are replaced and the task rows
    // deleted. Otherwise a row from the case before could pass for one written by this decision.
    world_->tasks.write([&](std::vector<Task>& ts) { ts = {task("t", "e1", c.before, c.metadata)}; });
    world_->approvals.write(
        [](std::vector<ApprovalRequest>& v) { v = {request("r", "e1", ApprovalStatus::Pending, "t")}; });
    (void)run_coro(db_->execute("DELETE FROM control_tasks"));
    Response r = decide("r", c.decision);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_json(r)["status"], c.decision);
    EXPECT_NE(body_json(r)["updatedAt"], "2025-03-01T00:00:00+00:00");
    const Task t = *task_in_world("t");
    EXPECT_EQ(t.status, c.after);
    EXPECT_EQ(t.requires_human_approval, c.still_needs_approval);
    // Metadata may be absent or not an object, and both count as not stamped.
    const bool stamped = t.metadata && t.metadata->is_object() && t.metadata->contains("approvedAt");
    EXPECT_EQ(stamped, c.approved_at);
    EXPECT_EQ(t.result, c.result);
    // Every decision writes the task through, changed or not.
    const auto row = stored_task("t");
    EXPECT_TRUE(row.has_value());
    // A missing row is recorded above without ending the test, so it must not be parsed here and
    // the remaining cases still run.
    if (row) {
      EXPECT_EQ(Json::parse(*row)["status"], json::to_wire(c.after)) << *row;
    }
    const auto stored = stored_approvals();
    // Approval rows are not cleared between cases. There is still just one, because each decision
    // writes over the row with id "r".
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json::to_wire(stored[0].status), c.decision);
  }
  const auto feed = world_->operator_feed.unlocked();
  ASSERT_FALSE(feed.empty());
  // The feed has grown over all the cases, so its last entry belongs to "rejected completed". The
  // decision is announced even though the task did not move.
  EXPECT_EQ(feed.back().kind, OperatorFeedKind::ApprovalRequestResolved);
  EXPECT_EQ(feed.back().detail, "status=Rejected");
}

TEST_F(ApprovalsApiTest, DecisionsAreRefusedToTheTokenAndOutsideTheCallersView) {
  world_->tasks.write([](std::vector<Task>& ts) {
    ts = {task("t", "e1", TaskStatus::Backlog, Json{{"executable", true}})};
  });
  world_->approvals.write([](std::vector<ApprovalRequest>& v) {
    v = {request("r", "e1", ApprovalStatus::Pending, "t"), request("r-acme", "e-acme"),
         request("r-gone", "e-gone")};
  });
  struct Case {
    std::string id;
    std::string body;
    AuthContext caller;
    int status;
  };
  // The second case has a named user in the right workspace, so only AuthKind::Static can be what
  // refuses it. An unknown id is a 404, one outside the caller's view a 403. Here "Approved" is a
  // 422: the body's status is matched by exact case, unlike the filter of the list.
  const Case cases[] = {
      {"r", R"({"status":"approved"})", operator_caller(), 403},
      {"r", R"({"status":"approved"})", AuthContext{"bob", "default", AuthKind::Static}, 403},
      {"r-acme", R"({"status":"approved"})", account_in("default"), 403},
      {"r-gone", R"({"status":"approved"})", account_in("default"), 403},
      {"nope", R"({"status":"approved"})", account_in("default"), 404},
      {"r", R"({"status":"Approved"})", account_in("default"), 422},
      {"r", R"({})", account_in("default"), 422},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(router_, c.caller, "PATCH", "/api/approvals/" + c.id, c.body).status, c.status)
        << c.id << c.body;
  }
  // After all the refusals the approval, the task, the table and the feed must be as they were.
  // Index 0 is "r", the request the most cases aimed at.
  EXPECT_EQ(world_->approvals.copy()[0].status, ApprovalStatus::Pending);
  EXPECT_EQ(task_in_world("t")->status, TaskStatus::Backlog);
  EXPECT_TRUE(stored_approvals().empty());
  EXPECT_TRUE(world_->operator_feed.unlocked().empty());
}

// The approval was made for e1, but its task now belongs to e-acme. The decision itself succeeds
// and the task is left alone; otherwise an account of default could start work in another
// workspace through an old link.
TEST_F(ApprovalsApiTest, ATaskThatMovedToAnotherEntityIsNotTouchedByTheDecision) {
  world_->tasks.write([](std::vector<Task>& ts) {
    ts = {task("t", "e-acme", TaskStatus::Backlog, Json{{"executable", true}})};
  });
  world_->approvals.write(
      [](std::vector<ApprovalRequest>& v) { v = {request("r", "e1", ApprovalStatus::Pending, "t")}; });
  ASSERT_EQ(decide("r", "approved").status, 200);
  const Task t = *task_in_world("t");
  EXPECT_EQ(t.status, TaskStatus::Backlog);
  EXPECT_TRUE(t.requires_human_approval);
  EXPECT_FALSE(t.metadata && t.metadata->contains("approvedAt"));
  // No row is written either, whereas a task that is still linked is written through even when the
  // decision changes nothing in it.
  EXPECT_FALSE(stored_task("t").has_value());
}

// A decision is made once. A second one, whatever it says, is answered 409 with the first and moves
// neither the approval nor its task; nor is an approval set back to pending.
TEST_F(ApprovalsApiTest, ASecondDecisionIsRefusedWithTheFirst) {
  // `task_after` is the state after the first decision, and the second must leave it there.
  struct Case {
    const char* name;
    TaskStatus task_before;
    const char* first;
    const char* second;
    TaskStatus task_after;
  };
  // Repeating the same decision is refused as well: "approved" twice is a conflict, not a silent
  // success. Expired is as final as rejected, so a later approval does not revive the task.
  const Case cases[] = {
      {"rejected, then approved", TaskStatus::Backlog, "rejected", "approved", TaskStatus::Cancelled},
      {"approved, then rejected after the work ran", TaskStatus::Backlog, "approved", "rejected",
       TaskStatus::Queued},
      {"approved, then approved again", TaskStatus::Backlog, "approved", "approved", TaskStatus::Queued},
      {"expired, then approved", TaskStatus::Queued, "expired", "approved", TaskStatus::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The task is executable so that an approval has a visible effect, moving it from Backlog to
    // Queued.
    world_->tasks.write([&](std::vector<Task>& ts) {
      ts = {task("t", "e1", c.task_before, Json{{"executable", true}})};
    });
    world_->approvals.write(
        [](std::vector<ApprovalRequest>& v) { v = {request("r", "e1", ApprovalStatus::Pending, "t")}; });
    Response first = decide("r", c.first);
    ASSERT_EQ(first.status, 200) << first.body;
    // Taken between the two decisions. The feed is not cleared from case to case, so only its
    // growth after this point says anything.
    const size_t feed_after_first = world_->operator_feed.unlocked().size();
    const Task task_after_first = *task_in_world("t");
    EXPECT_EQ(task_after_first.status, c.task_after);

    Response second = decide("r", c.second);
    ASSERT_EQ(second.status, 409) << second.body;
    const Json answer = body_json(second);
    EXPECT_EQ(answer["approval"]["status"], c.first);
    // The conflict carries the time of the first decision, which shows that the refused one did
    // not stamp the approval again.
    EXPECT_EQ(answer["approval"]["updatedAt"], body_json(first)["updatedAt"]);
    EXPECT_NE(answer["error"].get<std::string>().find(std::string("already decided: ") + c.first),
              std::string::npos)
        << answer.dump();
    EXPECT_EQ(json::to_wire(world_->approvals.copy()[0].status), c.first);
    const Task t = *task_in_world("t");
    EXPECT_EQ(t.status, task_after_first.status);
    EXPECT_EQ(t.result, task_after_first.result);
    EXPECT_EQ(t.requires_human_approval, task_after_first.requires_human_approval);
    EXPECT_EQ(world_->operator_feed.unlocked().size(), feed_after_first) << "nothing announced";
    const auto stored = stored_approvals();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(json::to_wire(stored[0].status), c.first);
  }

  // A request that is still undecided, so the refusal comes from the value "pending" itself: a
  // 422, not the 409 of a second decision.
  world_->approvals.write([](std::vector<ApprovalRequest>& v) { v = {request("p", "e1")}; });
  Response back = decide("p", "pending");
  EXPECT_EQ(back.status, 422) << back.body;
  EXPECT_NE(back.body.find("not set back to pending"), std::string::npos) << back.body;
  EXPECT_EQ(world_->approvals.copy()[0].status, ApprovalStatus::Pending);
}

TEST_F(ApprovalsApiTest, AnApprovalIsRememberedInTheEntitysShortMemory) {
  world_->approvals.write([](std::vector<ApprovalRequest>& v) { v = {request("r", "e1")}; });
  // The remembered line is built from the action and the id of the request: "approval:", then
  // "send the newsletter", then ":r".
  const std::string line = "approval:send the newsletter:r";
  ASSERT_EQ(decide("r", "approved").status, 200);
  EXPECT_EQ(run_coro(entity_memory::recall_entity_short(*memory_, "e1", 64)), std::vector<std::string>{line});
  // An approval goes into the short memory only.
  EXPECT_TRUE(run_coro(entity_memory::recall_entity_long(*memory_, "e1", 200)).empty());
  ASSERT_EQ(decide("r", "approved").status, 409);
  EXPECT_EQ(run_coro(entity_memory::recall_entity_short(*memory_, "e1", 64)).size(), 1u)
      << "a refused one adds nothing";
}

// Calls trim_approvals directly, without routes or stores, so the limits can be small and the
// expected ids written out.
TEST(ApprovalRetention, EachWorkspaceLosesOnlyItsOwnOldestDecidedRequests) {
  using S = ApprovalStatus;
  // d1 and d2 share a workspace. An entity missing from this map, such as "gone", is one whose
  // workspace is not known.
  const EntityWorkspaces workspaces{{"d1", "default"}, {"d2", "default"}, {"a1", "acme"}};
  struct Item {
    const char* entity;
    S status;
  };
  struct Case {
    const char* name;
    std::vector<Item> items;  // ids "0", "1", … in order
    size_t limit;
    std::vector<std::string> removed;
  };
  // With limit 1, the list pending, approved, pending, rejected is three over, but only "1" and
  // "3" are decided, so those go and two pending ones stay above the limit. In "both over", acme
  // holds 0, 2 and 4 and loses 0 and 2, while default holds 1 and 3 and loses 1. "gone" and "lost"
  // are counted together, so with limit 1 the older of the two goes.
  const Case cases[] = {
      {"within the limit", {{"d1", S::Pending}, {"d1", S::Approved}}, 2, {}},
      {"decided ones go, oldest first",
       {{"d1", S::Approved}, {"d1", S::Rejected}, {"d1", S::Expired}},
       1,
       {"0", "1"}},
      {"a pending request is never dropped",
       {{"d1", S::Pending}, {"d1", S::Approved}, {"d1", S::Pending}, {"d1", S::Rejected}},
       1,
       {"1", "3"}},
      {"all pending: nothing goes", {{"d1", S::Pending}, {"d1", S::Pending}, {"d1", S::Pending}}, 1, {}},
      {"the entities of one workspace count together",
       {{"d1", S::Approved}, {"d2", S::Approved}, {"d1", S::Approved}},
       2,
       {"0"}},
      {"a full workspace leaves another's older requests alone",
       {{"a1", S::Approved},
        {"a1", S::Pending},
        {"d1", S::Approved},
        {"d1", S::Approved},
        {"d1", S::Approved}},
       2,
       {"2"}},
      {"both over: each cut to its own limit",
       {{"a1", S::Approved},
        {"d1", S::Approved},
        {"a1", S::Approved},
        {"d1", S::Approved},
        {"a1", S::Pending}},
       1,
       {"0", "1", "2"}},
      {"unknown entities count as one workspace of their own",
       {{"gone", S::Approved}, {"lost", S::Approved}, {"d1", S::Approved}},
       1,
       {"0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ApprovalRequest> list;
    for (size_t i = 0; i < c.items.size(); ++i)
      list.push_back(request(std::to_string(i), c.items[i].entity, c.items[i].status));
    // Worked out before the trim, which changes the list in place.
    std::vector<std::string> expected_kept;
    for (const auto& r : list) {
      if (std::find(c.removed.begin(), c.removed.end(), r.id) == c.removed.end())
        expected_kept.push_back(r.id);
    }
    // The removed ids come back in list order across workspaces, not grouped by workspace: "0",
    // "1", "2" when both are over.
    EXPECT_EQ(trim_approvals(list, c.limit, workspaces), c.removed);
    std::vector<std::string> kept;
    for (const auto& r : list) kept.push_back(r.id);
    EXPECT_EQ(kept, expected_kept);  // in their order
  }
}

TEST_F(ApprovalsApiTest, TheListAndItsTableStayWithinTheRetentionLimit) {
  // Fills the workspace exactly to the limit with decided requests, so the next creation is one
  // too many.
  world_->approvals.write([](std::vector<ApprovalRequest>& v) {
    for (size_t i = 0; i < kApprovalRetention; ++i)
      v.push_back(request("old-" + std::to_string(i), "e1", ApprovalStatus::Approved));
  });
  ASSERT_TRUE(run_coro(hydrate_approvals_from_store(*world_, *services_)));  // the empty table takes the list
  ASSERT_EQ(stored_approvals().size(), kApprovalRetention);
  // The list would now hold one more than kApprovalRetention, so the oldest decided request,
  // "old-0", must leave both the list and the table.
  Response r = create(R"({"entityId":"e1","action":"one more"})");
  ASSERT_EQ(r.status, 200);
  const auto list = world_->approvals.copy();
  ASSERT_EQ(list.size(), kApprovalRetention);
  EXPECT_EQ(list.front().id, "old-1");
  EXPECT_EQ(list.back().id, body_json(r)["id"]);
  const auto stored = stored_approvals();
  ASSERT_EQ(stored.size(), kApprovalRetention);
  // The older requests all have the same createdAt, so that time alone cannot give back the order
  // expected here.
  EXPECT_EQ(stored.front().id, "old-1");
  EXPECT_EQ(stored.back().id, list.back().id);

  // A restart takes the table's requests, in their order, over whatever the snapshot held.
  world_->approvals.write([](std::vector<ApprovalRequest>& v) { v = {request("snapshot-only", "e1")}; });
  // The table has rows this time, so it wins over the list: "snapshot-only" disappears instead of
  // being merged in.
  ASSERT_TRUE(run_coro(hydrate_approvals_from_store(*world_, *services_)));
  EXPECT_EQ(world_->approvals.copy(), stored);
}

TEST_F(ApprovalsApiTest, RequestsRestoredAtStartUpAreTrimmedPerWorkspace) {
  // Another workspace's requests, older than all of the full one's, and a request of no known entity.
  std::vector<ApprovalRequest> held{request("acme-pending", "e-acme"),
                                    request("acme-done", "e-acme", ApprovalStatus::Rejected),
                                    request("nobody", "e-vanished", ApprovalStatus::Approved)};
  for (size_t i = 0; i < kApprovalRetention + 2; ++i) {
    // One of the full workspace's entities is personal: it counts toward its workspace all the same.
    held.push_back(request("d-" + std::to_string(i), i % 2 ? "e1" : "e-u1", ApprovalStatus::Approved));
  }
  // Brings default to kApprovalRetention + 3 requests, three over its limit. It is pending, so it
  // counts toward the limit but cannot be dropped itself.
  held.push_back(request("d-pending", "e2"));
  std::vector<ApprovalRequest> expected = held;
  // Positions 0 to 2 hold the requests that must survive, so d-0, d-1 and d-2 are at 3 to 5. The
  // end of the range is exclusive.
  expected.erase(expected.begin() + 3, expected.begin() + 6);  // the full workspace's three oldest

  // The trim must come out the same whichever side the requests are restored from.
  for (const bool from_table : {true, false}) {
    SCOPED_TRACE(from_table ? "from the table" : "from the snapshot into an empty table");
    // Both passes start from an empty table. What the first pass left would otherwise be taken as
    // the source in the second, in place of the list.
    ASSERT_TRUE(run_coro(db_->execute("DELETE FROM approvals")));
    if (from_table) {
      for (const auto& r : held) ASSERT_TRUE(run_coro(approvals_->upsert(r)));
      // Emptied so that the result can come only from the table.
      world_->approvals.write([](std::vector<ApprovalRequest>& v) { v.clear(); });
    } else {
      world_->approvals.write([&](std::vector<ApprovalRequest>& v) { v = held; });
    }
    ASSERT_TRUE(run_coro(hydrate_approvals_from_store(*world_, *services_)));
    EXPECT_EQ(world_->approvals.copy(), expected);
    // The table is trimmed along with the list. In the first pass all the requests were put there,
    // so three of its rows must have been deleted.
    EXPECT_EQ(stored_approvals(), expected);
  }
}

}  // namespace approvals_api_test
}  // namespace qv::gateway
