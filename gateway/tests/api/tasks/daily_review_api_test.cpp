// GET /api/daily-review in-process, over a world built by hand and the real heartbeat stores on an
// in-memory database. The local zone is nine hours ahead of UTC, so the local day and the UTC day
// disagree for part of it.
#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <type_traits>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/api/tasks/daily_review_api.hpp"
#include "gateway/src/heartbeat/accountability.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "gateway/tests/heartbeat/local_zone.hpp"
#include "gateway/tests/world/state_feed_support.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using qv::test::run_coro;
using test::account_in;
using test::body_json;
using test::call;
using test::operator_caller;

// 2026-03-10 21:00 local.
const Timestamp kNow = *parse_rfc3339("2026-03-10T12:00:00Z");

// Writes an instant relative to kNow in UTC: at(-90min) is "2026-03-10T10:30:00+00:00". The review
// writes due times in this same form, so the result serves both as input and as the expected text.
std::string at(std::chrono::nanoseconds from_now) {
  return format_rfc3339(kNow + from_now);
}

// An entity without an owner is one the operator caller sees; one owned by "other" is seen by
// account_in("other").
Entity entity(std::string id, std::string name, std::optional<std::string> owner,
              std::string status = "active") {
  Entity e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.owner = std::move(owner);
  e.status = std::move(status);
  return e;
}

// Belongs to "e1" unless told otherwise; passing nullopt makes a task of no entity, which the
// operator still sees.
Task task(std::string id, std::optional<std::string> due_at, std::optional<std::string> entity_id = "e1") {
  Task t;
  t.id = std::move(id);
  // Built from t.id, since the parameter has been moved from by now.
  t.title = "title of " + t.id;
  t.dept = "General";
  t.due_at = std::move(due_at);
  t.entity_id = std::move(entity_id);
  return t;
}

// Takes the task by value and returns the altered copy. The kind is overwritten too: leaving out
// the last argument clears it.
Task with(Task t, TaskStatus status, std::optional<std::string> kind = std::nullopt) {
  t.status = status;
  t.task_kind = std::move(kind);
  return t;
}

// The action text is made from the id, so a title that falls back to the action can be told from
// one taken from the detail.
ApprovalRequest approval(std::string id, std::string entity_id, ApprovalStatus status,
                         std::optional<std::string> detail) {
  ApprovalRequest a;
  a.id = std::move(id);
  a.createdAt = "2026-03-10T08:00:00+00:00";
  a.updatedAt = a.createdAt;
  a.entityId = std::move(entity_id);
  a.action = "action of " + a.id;
  a.status = status;
  a.detail = std::move(detail);
  return a;
}

Mission mission(std::string id, std::string entity_id, MissionStatus status) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity_id);
  m.title = "title of " + m.id;
  m.status = status;
  return m;
}

// The summary starts with the eleven characters "summary of ", which the highlights test cuts off
// to get the id back.
HeartbeatResult beat_result(std::string id, std::optional<std::string> entity_id, std::string fired_at) {
  HeartbeatResult r;
  r.id = std::move(id);
  r.heartbeat_id = "hb";
  r.entity_id = std::move(entity_id);
  r.director_id = "ops";
  r.fired_at = std::move(fired_at);
  r.summary = "summary of " + r.id;
  r.created_at = r.fired_at;
  return r;
}

// Workspace and target are set independently, so a heartbeat can belong to "default" and still
// point at an entity that its workspace cannot see.
Heartbeat beat(std::string id, std::optional<std::string> workspace_id, std::optional<std::string> target_id,
               std::optional<std::string> next_fire_at, bool enabled = true) {
  Heartbeat b;
  b.id = std::move(id);
  b.workspace_id = std::move(workspace_id);
  b.name = "name of " + b.id;
  b.enabled = enabled;
  b.target_kind = "entity";
  b.target_id = std::move(target_id);
  b.director_id = "ops";
  b.next_fire_at = std::move(next_fire_at);
  b.created_at = "2026-03-01T00:00:00+00:00";
  b.updated_at = b.created_at;
  return b;
}

// Collects one field of each item in list order. A null becomes the text "null", so it shows up in
// a failed comparison instead of breaking the conversion to string.
std::vector<std::string> ids(const Json& list, const char* key = "id") {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item[key].is_null() ? "null" : item[key].get<std::string>());
  return out;
}

// Puts the route on a hand-made world, a clock that moves only when set, and real heartbeat stores
// sharing one in-memory database. Tests change the world or the stores through the helpers and
// then read the next review.
class DailyReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("memory", pools_.io());
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    results_ = std::make_shared<DbHeartbeatResultsStore>(db_);
    beats_ = std::make_shared<DbHeartbeatStore>(db_);
    // Both tables must exist before any test records a result or stores a heartbeat.
    ASSERT_TRUE(run_coro(results_->init_schema()));
    ASSERT_TRUE(run_coro(beats_->init_schema()));
    world_ = std::make_shared<ControlState>();
    world_->entities.write([](std::vector<Entity>& es) {
      // One entity for each kind of visibility: "e1" is the operator's, "e2" belongs to another
      // workspace and "e3" is deleted. The upper-case "DELETED" also checks that the status is
      // matched without regard to case.
      es = {entity("e1", "Acme Shop", std::nullopt), entity("e2", "Other Co", "other"),
            entity("e3", "Gone", std::nullopt, "DELETED")};
    });
    state_.control_state = world_;
    // The results store hangs directly on the state, while the heartbeat store is reached through
    // the world services, so each can be taken away by itself.
    state_.heartbeat_results_store = results_;
    auto services = std::make_shared<WorldServices>();
    services->heartbeats = beats_;
    state_.world_services = services;
  }

  void set_tasks(std::vector<Task> tasks) {
    world_->tasks.write([&](std::vector<Task>& ts) { ts = std::move(tasks); });
  }
  // ASSERT in a helper returns from the helper only: the test is marked as failed but its body
  // carries on.
  void record(const HeartbeatResult& r) { ASSERT_TRUE(run_coro(results_->record(r))); }
  void upsert(const Heartbeat& b) { ASSERT_TRUE(run_coro(beats_->upsert(b))); }
  void exec(const std::string& sql) { ASSERT_TRUE(run_coro(db_->execute(sql))); }

  // Registers the route on a fresh router at each call. Tests about one registration living
  // through many changes build their own router instead.
  Response get(const AuthContext& caller = operator_caller()) {
    Router router;
    api::ApiRouter api(router);
    api::register_daily_review_routes(api, state_, clock_);
    return call(router, caller, "GET", "/api/daily-review");
  }
  // On a status other than 200 the failure is recorded and an empty object returned.
  Json review(const AuthContext& caller = operator_caller()) {
    Response r = get(caller);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? body_json(r) : Json::object();
  }

  // In this notation the sign is reversed: "JST-9" is nine hours ahead of UTC. The local March 10
  // therefore runs from 15:00Z on March 9 to 15:00Z on March 10.
  test::LocalZone zone_{"JST-9"};
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
  // Declared before the database and the stores, so it is destroyed after them.
  BlockingPools pools_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<DbHeartbeatResultsStore> results_;
  std::shared_ptr<DbHeartbeatStore> beats_;
  std::shared_ptr<ControlState> world_;
  ServerState state_;
};

// All cases go into one world and one review, so the same list also proves the order within each
// section.
TEST_F(DailyReviewTest, PlacesEachTaskByItsDueInstant) {
  struct Case {
    Task task;
    std::string section;  // "overdue", "dueToday" or "" for neither
    // Json and not a string, so that null can be expected. Both values are compared only for tasks
    // that were found, so cases in neither section may leave them empty.
    Json due_at;
    Json overdue_hours;
  };
  // With no due time of its own, the task takes the one in its metadata.
  Task from_metadata = task("metadata", std::nullopt);
  from_metadata.metadata = Json{{"due_at", "2026-03-10T13:00:00Z"}};
  // An unreadable due time is not replaced by the metadata: this one would be five hours overdue
  // if it were.
  Task unreadable = task("unreadable", "soon");
  unreadable.metadata = Json{{"due_at", at(-5h)}};
  // A task due exactly now is not overdue yet. "tonight" is one second before local midnight
  // (15:00Z), "after-local-midnight" half an hour past it. Hours are rounded down: 90 minutes give
  // 1, 30 give 0. "other-offset" is 15:00Z on March 9, 21 hours back; that is the first instant of
  // the local March 10, so it is due today by date, yet it must appear as overdue only. Finished
  // tasks, notes, reminders and session beats are in neither section.
  const Case cases[] = {
      {task("due-now", at(0s)), "dueToday", at(0s), nullptr},
      {task("tonight", "2026-03-10T14:59:59Z"), "dueToday", "2026-03-10T14:59:59+00:00", nullptr},
      {task("after-local-midnight", "2026-03-10T15:30:00Z"), "", "2026-03-10T15:30:00+00:00", nullptr},
      {task("ninety-minutes", at(-90min)), "overdue", at(-90min), 1},
      {task("thirty-minutes", at(-30min)), "overdue", at(-30min), 0},
      {task("other-offset", "2026-03-09T20:00:00+05:00"), "overdue", "2026-03-09T15:00:00+00:00", 21},
      // Further back than a span of nanoseconds reaches: the hours are still counted, not wrapped.
      {task("long-ago", "1700-01-01T00:00:00Z"), "overdue", "1700-01-01T00:00:00+00:00", 2859300},
      {from_metadata, "dueToday", "2026-03-10T13:00:00+00:00", nullptr},
      {unreadable, "", nullptr, nullptr},
      {task("no-entity", at(-4h), std::nullopt), "overdue", at(-4h), 4},
      {task("tie-b", at(-3h)), "overdue", at(-3h), 3},
      {task("tie-a", at(-3h)), "overdue", at(-3h), 3},
      {with(task("completed", at(-2h)), TaskStatus::Completed), "", {}, {}},
      {with(task("failed", at(-2h)), TaskStatus::Failed), "", {}, {}},
      {with(task("cancelled", at(-2h)), TaskStatus::Cancelled), "", {}, {}},
      {with(task("queued", at(30min)), TaskStatus::Queued), "dueToday", at(30min), nullptr},
      {with(task("running", at(-1h)), TaskStatus::InProgress), "overdue", at(-1h), 1},
      {with(task("note", at(-2h)), TaskStatus::Backlog, "note"), "", {}, {}},
      {with(task("reminder", at(1h)), TaskStatus::Backlog, "reminder"), "", {}, {}},
      {with(task("beat", at(-2h)), TaskStatus::Backlog, "agent-session-beat"), "", {}, {}},
      {task("other-workspace", at(-2h), "e2"), "", {}, {}},
      {task("deleted-entity", at(-2h), "e3"), "", {}, {}},
  };
  std::vector<Task> tasks;
  for (const auto& c : cases) tasks.push_back(c.task);
  set_tasks(tasks);
  const Json r = review();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.task.id);
    // Points into r, which outlives the loop. It is still null at a first match, so a second
    // match, in either section, fails as "listed twice".
    const Json* found = nullptr;
    std::string section;
    for (const char* key : {"overdue", "dueToday"}) {
      for (const auto& item : r[key]) {
        if (item["id"] == c.task.id) {
          EXPECT_EQ(found, nullptr) << "listed twice";
          found = &item;
          section = key;
        }
      }
    }
    EXPECT_EQ(section, c.section);
    if (found) {
      EXPECT_EQ((*found)["dueAt"], c.due_at);
      EXPECT_EQ((*found)["overdueHours"], c.overdue_hours);
    }
  }
  // Earliest due first; equal due instants keep the world's order.
  EXPECT_EQ(ids(r["overdue"]),
            (std::vector<std::string>{"long-ago", "other-offset", "no-entity", "tie-b", "tie-a",
                                      "ninety-minutes", "running", "thirty-minutes"}));
  // By instant these are 12:00Z, 12:30Z, 13:00Z and 14:59:59Z.
  EXPECT_EQ(ids(r["dueToday"]), (std::vector<std::string>{"due-now", "queued", "metadata", "tonight"}));
  // Three places, and the overdue list fills them all, so nothing due today gets in.
  EXPECT_EQ(ids(r["suggestedFocus"]), (std::vector<std::string>{"long-ago", "other-offset", "no-entity"}));
  // Every key is written; absent values are null.
  EXPECT_EQ(
      r["overdue"][2].dump(),
      R"({"id":"no-entity","title":"title of no-entity","entityId":null,"entityName":null,"missionId":null,)"
      R"("priority":null,"dueAt":"2026-03-10T08:00:00+00:00","status":"backlog","overdueHours":4})");
  // Index 5 is "ninety-minutes", a task of "e1"; the name is looked up from the entity, as tasks
  // carry only its id.
  EXPECT_EQ(r["overdue"][5]["entityName"], "Acme Shop");
}

// One overdue task leaves two of the three places to today's tasks, and there priority goes before
// the due time.
TEST_F(DailyReviewTest, FocusAfterOverdueRanksTodayByPriority) {
  auto prioritised = [](std::string id, std::string due, std::optional<std::string> priority) {
    Task t = task(std::move(id), std::move(due));
    t.priority = std::move(priority);
    return t;
  };
  // "late" comes first although its priority is low. "critical" and "high", due in one and two
  // hours, then beat "low" and "none", due in 10 and 20 minutes. "High " has a capital and a
  // trailing space and must still rank as high.
  set_tasks({prioritised("low", at(10min), "low"), prioritised("none", at(20min), std::nullopt),
             prioritised("high", at(2h), "High "), prioritised("late", at(-1min), "low"),
             prioritised("critical", at(1h), "critical")});
  const Json r = review();
  EXPECT_EQ(ids(r["suggestedFocus"]), (std::vector<std::string>{"late", "critical", "high"}));
  // Normalising is for ranking only; the reply carries the priority as it was stored.
  EXPECT_EQ(r["suggestedFocus"][2]["priority"], "High ");
}

TEST_F(DailyReviewTest, StreakCountsVisibleCommitmentsOnly) {
  // Makes a completed task with no due time, so that only the completion instant counts.
  auto done = [](std::string id, std::string when, std::optional<std::string> entity_id = "e1",
                 std::optional<std::string> kind = std::nullopt) {
    Task t =
        with(task(std::move(id), std::nullopt, std::move(entity_id)), TaskStatus::Completed, std::move(kind));
    t.completed_at = std::move(when);
    return t;
  };
  // March 10 and 9 make a run of two. The March 8 completion belongs to another workspace, so the
  // run stops there, and March 6 counts only towards the totals. The note is no commitment, which
  // keeps completedToday at 1.
  set_tasks({done("today", "2026-03-10T09:00:00+09:00"), done("yesterday", "2026-03-09T22:00:00+09:00"),
             done("note-today", "2026-03-10T10:00:00+09:00", "e1", "note"),
             done("other-workspace", "2026-03-08T10:00:00+09:00", "e2"),
             done("four-days-ago", "2026-03-06T10:00:00+09:00", std::nullopt)});
  EXPECT_EQ(review()["streak"].dump(),
            R"({"currentStreakDays":2,"completedToday":1,"completedLast7":3,"completedLast30":3})");
}

// A streak is a run of days on which any visible entity (or no entity) had a completion: the days of
// several entities join into one run, and the days of an entity the caller cannot see never do,
// whether or not every entity with a completion is visible to the caller.
TEST_F(DailyReviewTest, StreakJoinsTheDaysOfEveryVisibleEntity) {
  auto done = [](std::string id, std::string when, std::optional<std::string> entity_id) {
    Task t = with(task(std::move(id), std::nullopt, std::move(entity_id)), TaskStatus::Completed);
    t.completed_at = std::move(when);
    return t;
  };
  // March 10, 9, 8 and 7 make a run of four, with a task of no entity filling March 8. February 20
  // is 18 days back: inside the 30 days, outside the 7.
  std::vector<Task> visible_only = {
      done("a", "2026-03-10T09:00:00+09:00", "e1"), done("b", "2026-03-09T09:00:00+09:00", "e1"),
      done("c", "2026-03-08T09:00:00+09:00", std::nullopt), done("d", "2026-03-07T09:00:00+09:00", "e1"),
      done("e", "2026-02-20T09:00:00+09:00", std::nullopt)};
  const std::string operator_streak =
      R"({"currentStreakDays":4,"completedToday":1,"completedLast7":4,"completedLast30":5})";
  set_tasks(visible_only);
  EXPECT_EQ(review()["streak"].dump(), operator_streak);
  // Both additions fall on March 6 and would stretch the run to five days if the other workspace's
  // task or the deleted entity's were counted.
  std::vector<Task> with_other = visible_only;
  with_other.push_back(done("f", "2026-03-06T09:00:00+09:00", "e2"));
  with_other.push_back(done("g", "2026-03-06T10:00:00+09:00", "e3"));
  set_tasks(with_other);
  EXPECT_EQ(review()["streak"].dump(), operator_streak);
  // This caller sees only "f", four days back: no current run, but one completion in each of the
  // longer windows. Tasks without an entity are not counted for it.
  EXPECT_EQ(review(account_in("other"))["streak"].dump(),
            R"({"currentStreakDays":0,"completedToday":0,"completedLast7":1,"completedLast30":1})");
}

// One route across changes of the entities: a renamed entity's new name, a deleted one's tasks
// gone, an entity moved into the caller's workspace with its tasks, each from the next review on.
TEST_F(DailyReviewTest, FollowsEveryChangeOfTheEntities) {
  // Registered once for the whole test, so anything the route keeps between requests has to follow
  // the changes below.
  Router router;
  api::ApiRouter api(router);
  api::register_daily_review_routes(api, state_, clock_);
  // The task of "e2" is due an hour earlier, so it moves to the front once its entity becomes
  // visible.
  set_tasks({task("of-e1", at(-2h)), task("of-e2", at(-3h), "e2")});
  // Gives each overdue task as id@entity name, so one comparison covers both visibility and the
  // name shown.
  auto overdue = [&] {
    Json out = Json::array();
    const Response r = call(router, operator_caller(), "GET", "/api/daily-review");
    EXPECT_EQ(r.status, 200) << r.body;
    const Json review = body_json(r);
    for (const auto& item : review["overdue"])
      out.push_back(item["id"].get<std::string>() + "@" + item.value("entityName", std::string("-")));
    return out.dump();
  };
  // Edits the entity in place through the world's own write. The task list is not touched, so the
  // route has to notice the entity change by itself.
  auto change = [&](const std::string& id, const std::function<void(Entity&)>& edit) {
    world_->entities.write([&](std::vector<Entity>& es) {
      for (auto& e : es) {
        if (e.id == id) edit(e);
      }
    });
  };
  EXPECT_EQ(overdue(), R"(["of-e1@Acme Shop"])");
  change("e1", [](Entity& e) { e.name = "Acme Store"; });
  EXPECT_EQ(overdue(), R"(["of-e1@Acme Store"])");
  // Clearing the owner moves the entity from the workspace "other" to the operator's.
  change("e2", [](Entity& e) { e.owner = std::nullopt; });
  EXPECT_EQ(overdue(), R"(["of-e2@Other Co","of-e1@Acme Store"])");
  change("e1", [](Entity& e) { e.status = "deleted"; });
  EXPECT_EQ(overdue(), R"(["of-e2@Other Co"])");
}

TEST_F(DailyReviewTest, ApprovalsAndMissionsWaitingInTheCallersWorkspace) {
  // The title is the detail with its outer whitespace trimmed. If nothing is left, as with " \t ",
  // or there is no detail, the action is used instead. Only pending requests of visible entities
  // are listed, in the world's order.
  world_->approvals.write([](std::vector<ApprovalRequest>& as) {
    as = {approval("trimmed", "e1", ApprovalStatus::Pending, "  Ship the order \n"),
          approval("blank-detail", "e1", ApprovalStatus::Pending, " \t "),
          approval("no-detail", "e1", ApprovalStatus::Pending, std::nullopt),
          approval("approved", "e1", ApprovalStatus::Approved, "x"),
          approval("rejected", "e1", ApprovalStatus::Rejected, "x"),
          approval("expired", "e1", ApprovalStatus::Expired, "x"),
          approval("deleted-entity", "e3", ApprovalStatus::Pending, "x"),
          approval("other", "e2", ApprovalStatus::Pending, "x")};
  });
  // Only a mission that needs user input is waiting; a blocked one is not.
  world_->missions.write([](std::vector<Mission>& ms) {
    ms = {mission("waiting", "e1", MissionStatus::UserInputNeeded),
          mission("blocked", "e1", MissionStatus::Blocked), mission("active", "e1", MissionStatus::Active),
          mission("other", "e2", MissionStatus::UserInputNeeded)};
  });
  struct Case {
    AuthContext caller;
    std::vector<std::string> approvals;
    std::vector<std::string> titles;
    std::vector<std::string> missions;
  };
  // The same world asked by three callers. The last has no entities at all and must get empty
  // lists, not an error.
  const Case cases[] = {
      {operator_caller(),
       {"trimmed", "blank-detail", "no-detail"},
       {"Ship the order", "action of blank-detail", "action of no-detail"},
       {"waiting"}},
      {account_in("other"), {"other"}, {"x"}, {"other"}},
      {account_in("nobody"), {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.workspace_id);
    const Json r = review(c.caller);
    EXPECT_EQ(ids(r["pendingApprovals"]), c.approvals);
    EXPECT_EQ(ids(r["pendingApprovals"], "title"), c.titles);
    EXPECT_EQ(ids(r["missionsAwaitingInput"]), c.missions);
  }
  const Json r = review();
  EXPECT_EQ(
      r["pendingApprovals"][0].dump(),
      R"({"id":"trimmed","entityId":"e1","title":"Ship the order","createdAt":"2026-03-10T08:00:00+00:00"})");
  EXPECT_EQ(r["missionsAwaitingInput"][0].dump(),
            R"({"id":"waiting","title":"title of waiting","entityId":"e1"})");
}

TEST_F(DailyReviewTest, HeartbeatHighlightsAreTheNewestThreeOfTheLastDay) {
  struct Case {
    const char* name;
    std::vector<HeartbeatResult> results;
    std::vector<std::string> highlights;
  };
  // Fifty results of an entity the caller cannot see, one to fifty minutes old, all newer than the
  // visible one at two hours. The expected empty list records that the read is limited before
  // visibility is applied.
  std::vector<HeartbeatResult> buried;
  for (int i = 0; i < 50; ++i)
    buried.push_back(beat_result("hidden" + std::to_string(i), "e2", at(-1min * (i + 1))));
  buried.push_back(beat_result("visible", "e1", at(-2h)));
  // The first case is recorded out of order, so "r1", "r2", "r3" proves sorting by firing time and
  // the limit of three. Results of no entity are left out here, unlike tasks of no entity. The
  // 24-hour edge itself still counts.
  const Case cases[] = {
      {"five visible in the last hour",
       {beat_result("r5", "e1", at(-50min)), beat_result("r1", "e1", at(-10min)),
        beat_result("r3", "e1", at(-30min)), beat_result("r2", "e1", at(-20min)),
        beat_result("r4", "e1", at(-40min)), beat_result("no-entity", std::nullopt, at(-1min)),
        beat_result("other", "e2", at(-2min)), beat_result("deleted", "e3", at(-3min)),
        beat_result("unreadable-time", "e1", "yesterday")},
       {"r1", "r2", "r3"}},
      {"24 hours ago is in, 25 hours ago is out",
       {beat_result("edge", "e1", at(-24h)), beat_result("old", "e1", at(-25h))},
       {"edge"}},
      {"a visible result behind 50 newer ones is missed", buried, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the rows left by the case before, by SQL and not through the store. Each case then
    // records at least one result through the store before the review is asked.
    exec("DELETE FROM heartbeat_results");
    for (const auto& result : c.results) record(result);
    const Json r = review();
    std::vector<std::string> summaries;
    // Skips "summary of " and leaves the id.
    for (const auto& h : r["heartbeatHighlights"])
      summaries.push_back(h["summary"].get<std::string>().substr(11));
    EXPECT_EQ(summaries, c.highlights);
  }
  exec("DELETE FROM heartbeat_results");
  // 20:00 at +09:00 is 11:00Z, an hour before kNow. The instant decides that it is recent, while
  // the reply keeps the text as recorded, offset included.
  record(beat_result("offset", "e1", "2026-03-10T20:00:00+09:00"));
  EXPECT_EQ(review()["heartbeatHighlights"].dump(),
            R"([{"entityId":"e1","entityName":"Acme Shop","summary":"summary of offset",)"
            R"("firedAt":"2026-03-10T20:00:00+09:00"}])");
}

// The heartbeat sections are kept between reviews; each change of either store shows in the next.
TEST_F(DailyReviewTest, HeartbeatSectionsFollowEveryChangeOfTheStores) {
  // Asks for one review and takes both heartbeat sections from it, so each comparison covers both
  // stores at one moment.
  const auto sections = [&] {
    const Json r = review();
    return std::pair(ids(r["heartbeatHighlights"], "summary"), ids(r["upcomingHeartbeats"]));
  };
  using Ids = std::vector<std::string>;
  // Asking while both stores are empty matters: the route has now seen empty sections and must not
  // go on giving them after the writes below.
  EXPECT_EQ(sections(), std::pair(Ids{}, Ids{}));
  record(beat_result("r1", "e1", at(-2h)));
  upsert(beat("b1", "default", "e1", at(1h)));
  EXPECT_EQ(sections(), std::pair(Ids{"summary of r1"}, Ids{"b1"}));
  // Highlights run from the newest back, so "r2" goes in front; upcoming heartbeats run from the
  // soonest on, so "b2" goes behind.
  record(beat_result("r2", "e1", at(-1h)));
  upsert(beat("b2", "default", std::nullopt, at(2h)));
  EXPECT_EQ(sections(), std::pair(Ids{"summary of r2", "summary of r1"}, Ids{"b1", "b2"}));

  // Each store has to report more than insertions. One heartbeat is disabled by an edit, the other
  // removed, and the results are deleted by entity, after which both sections must be empty.
  Heartbeat paused = beat("b1", "default", "e1", at(1h), false);
  auto edited = run_coro(beats_->update_definition(paused, paused.updated_at, false, kNow));
  // Checks both that the call succeeded and that the value it returned is true.
  ASSERT_TRUE(edited && *edited);
  ASSERT_TRUE(run_coro(beats_->remove("b2")));
  ASSERT_TRUE(run_coro(results_->delete_for_entity("e1")));
  EXPECT_EQ(sections(), std::pair(Ids{}, Ids{}));
}

TEST_F(DailyReviewTest, FailingOrMissingHeartbeatStoresOnlyEmptyTheirSections) {
  record(beat_result("r1", "e1", at(-1h)));
  upsert(beat("b1", "default", std::nullopt, at(1h)));
  set_tasks({task("late", at(-1h))});
  {
    // The capture belongs to this block, so the lines logged here cannot appear in the second
    // capture below.
    feed_test::LogCapture log("quorvessan_world::control_api");
    // The stores stay in place while their tables disappear, so their queries fail. The review
    // must still answer 200 with its task sections filled.
    exec("DROP TABLE heartbeat_results");
    exec("DROP TABLE heartbeats");
    const Json r = review();
    EXPECT_EQ(r["heartbeatHighlights"], Json::array());
    EXPECT_EQ(r["upcomingHeartbeats"], Json::array());
    EXPECT_EQ(ids(r["overdue"]), std::vector<std::string>{"late"});
    const auto lines = log.lines();
    // Both tables are gone, but this log gets one line only, the one about the highlights.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix; the rest of the line, after the failed step, is
    // left open.
    EXPECT_EQ(lines[0].rfind(
                  "daily review: heartbeat highlights unavailable error=query recent heartbeat_results", 0),
              0u)
        << lines[0];
  }
  feed_test::LogCapture log("quorvessan_world::control_api");
  // A store that is absent is an ordinary state and not a failure: the sections are empty and
  // nothing is logged.
  state_.heartbeat_results_store.reset();
  state_.world_services.reset();
  const Json r = review();
  EXPECT_EQ(r["heartbeatHighlights"], Json::array());
  EXPECT_EQ(r["upcomingHeartbeats"], Json::array());
  EXPECT_TRUE(log.lines().empty());
}

// A heartbeat whose time passed a day ago is still listed, and seven days ahead is the last
// instant let in. Disabled ones, those without a workspace or a readable next time, and those
// aimed at an entity that is deleted, unknown or out of the caller's sight are left out.
TEST_F(DailyReviewTest, UpcomingHeartbeatsOfTheWorkspaceWithinAWeek) {
  for (const auto& b :
       {beat("yesterday", "default", std::nullopt, at(-24h)), beat("tomorrow", "default", "e1", at(24h)),
        beat("in-seven-days", "default", std::nullopt, at(7 * 24h)),
        beat("in-eight-days", "default", std::nullopt, at(8 * 24h)),
        beat("disabled", "default", std::nullopt, at(1h), false),
        beat("no-workspace", std::nullopt, std::nullopt, at(1h)),
        beat("other-workspace", "other", std::nullopt, at(1h)),
        beat("invisible-target", "default", "e2", at(1h)), beat("deleted-target", "default", "e3", at(1h)),
        beat("unknown-target", "default", "e9", at(1h)),
        beat("no-next", "default", std::nullopt, std::nullopt),
        beat("unreadable-next", "default", std::nullopt, "soon")}) {
    upsert(b);
  }
  const Json r = review();
  std::vector<std::string> listed = ids(r["upcomingHeartbeats"]);
  // Sorted by id because this check is about which heartbeats are listed, not their order.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"in-seven-days", "tomorrow", "yesterday"}));
  for (const auto& item : r["upcomingHeartbeats"]) {
    if (item["id"] == "yesterday") {
      EXPECT_EQ(item.dump(),
                R"({"id":"yesterday","name":"name of yesterday","targetId":null,"targetName":null,)"
                R"("nextFireAt":")" +
                    at(-24h) + R"("})");
    }
    if (item["id"] == "tomorrow") {
      EXPECT_EQ(item["targetName"], "Acme Shop");
    }
  }
  // The workspace of the heartbeat decides: this caller gets its own, and none of those stored for
  // "default".
  EXPECT_EQ(ids(review(account_in("other"))["upcomingHeartbeats"]),
            std::vector<std::string>{"other-workspace"});

  // Fourteen more join the three already listed, so 17 qualify and the section must stop at 12.
  for (int i = 0; i < 14; ++i) upsert(beat("many" + std::to_string(i), "default", std::nullopt, at(1h)));
  EXPECT_EQ(review()["upcomingHeartbeats"].size(), 12u);
}

TEST_F(DailyReviewTest, ShapeOfAnEmptyReview) {
  // Half a second past the full minute shows that generatedAt comes from the clock and keeps its
  // fraction, ".500". The whole text is compared, so the order of the keys counts as well.
  clock_->set(kNow + 500ms);
  EXPECT_EQ(
      review().dump(),
      R"({"generatedAt":"2026-03-10T12:00:00.500+00:00","overdue":[],"dueToday":[],"pendingApprovals":[],)"
      R"("missionsAwaitingInput":[],"heartbeatHighlights":[],"upcomingHeartbeats":[],)"
      R"("streak":{"currentStreakDays":0,"completedToday":0,"completedLast7":0,"completedLast30":0},)"
      R"("suggestedFocus":[]})");
}

// The task sections as the review's rules read them off the whole list: every visible commitment
// walked, through the accountability functions, at the request instant.
std::string expected_task_sections(const std::vector<Task>& all, const std::vector<Entity>& entities,
                                   const AuthContext& caller, Timestamp now) {
  // Visibility is worked out afresh from the entities on each call, so nothing remembered from an
  // earlier step can hide a mistake.
  const VisibleIds visible = entity_ids_for_workspace(entities, caller.workspace_id, caller.principal);
  std::vector<Task> tasks;
  for (const auto& t : all) {
    if (accountability::is_commitment(t) && task_visible_in_workspace(t, visible, caller.workspace_id)) {
      tasks.push_back(t);
    }
  }
  // Builds one item the way the reply writes it, with null for each absent value.
  auto lite = [&](const Task& t) {
    Json j = Json::object();
    j["id"] = t.id;
    j["title"] = t.title;
    j["entityId"] = t.entity_id ? Json(*t.entity_id) : Json();
    Json name;
    // The name stays null unless the entity exists and is visible to the caller.
    for (const auto& e : entities) {
      if (t.entity_id == e.id && visible.contains(e.id)) name = e.name;
    }
    j["entityName"] = name;
    j["missionId"] = t.mission_id ? Json(*t.mission_id) : Json();
    j["priority"] = t.priority ? Json(*t.priority) : Json();
    const auto due = task_due_at(t);
    j["dueAt"] = due ? Json(format_rfc3339(*due)) : Json();
    // The enum's number is the index of its wire name.
    j["status"] = json::EnumWire<TaskStatus>::wire[static_cast<size_t>(t.status)];
    // Only overdue tasks get a number. Whole seconds are divided by 3600 and rounded down: 5400
    // seconds give 1.
    j["overdueHours"] = due && task_is_overdue(t, now)
                            ? Json(std::max<int64_t>(0, whole_seconds_between(*due, now) / 3600))
                            : Json();
    return j;
  };
  // The rule passed as keep must accept only tasks with a due instant, since the sort reads it
  // without checking.
  auto section = [&](auto keep) {
    std::vector<const Task*> kept;
    for (const auto& t : tasks) {
      if (keep(t)) kept.push_back(&t);
    }
    // The sort has to be stable: tasks due at the same instant stay in the order of the world's
    // list.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Task* a, const Task* b) { return *task_due_at(*a) < *task_due_at(*b); });
    Json out = Json::array();
    for (const Task* t : kept) out.push_back(lite(*t));
    return out;
  };
  Json focus = Json::array();
  // The full list goes in, not the two sections, since select_focus does its own choosing and
  // ranking.
  for (const auto& t : accountability::select_focus(tasks, now, 3)) focus.push_back(lite(t));
  const auto streak = accountability::compute_streak(tasks, now);
  Json sections = Json::object();
  sections["overdue"] = section([&](const Task& t) { return task_is_overdue(t, now); });
  sections["dueToday"] = section([&](const Task& t) { return accountability::task_due_today(t, now); });
  sections["streak"] = Json{{"currentStreakDays", streak.current_streak_days},
                            {"completedToday", streak.completed_today},
                            {"completedLast7", streak.completed_last7},
                            {"completedLast30", streak.completed_last30}};
  sections["suggestedFocus"] = focus;
  return sections.dump();
}

// Reduces a review to the four sections that depend on tasks, set in the same order as in
// expected_task_sections, so that the two texts can be compared directly.
std::string task_sections(const Json& review) {
  Json sections = Json::object();
  for (const char* key : {"overdue", "dueToday", "streak", "suggestedFocus"}) sections[key] = review[key];
  return sections.dump();
}

// One route serving request after request while the list changes under it, through writes that
// name what they changed and writes that do not, as the clock moves and the local zone changes:
// after every step each workspace's task sections are those a walk of the whole list gives.
TEST_F(DailyReviewTest, FollowsEveryChangeOfTheTaskList) {
  world_->entities.write(
      [](std::vector<Entity>& es) { es.push_back(entity("e4", "Later Gone", std::nullopt)); });
  Router router;
  api::ApiRouter api(router);
  api::register_daily_review_routes(api, state_, clock_);
  const AuthContext callers[] = {operator_caller(), account_in("other")};

  // A fixed seed makes a failing step come back when the same build runs again.
  std::mt19937 rng(7);
  // Chooses one of its arguments. Repeating a value gives it more weight: "e1" stands twice among
  // the six entity choices below, so it is drawn about one time in three.
  auto pick = [&](auto... options) {
    const std::array<std::common_type_t<decltype(options)...>, sizeof...(options)> all{options...};
    return all[rng() % all.size()];
  };
  // A whole minute between now minus span and now plus span, both included: for 36 hours, a draw
  // from 0 to 4320 less 2160.
  auto instant = [&](std::chrono::minutes span) {
    return clock_->now() +
           std::chrono::minutes(static_cast<int64_t>(rng() % (2 * span.count() + 1)) - span.count());
  };
  // One draw in six gives no due time, one an unreadable text and one exactly the current instant,
  // the edge between due and overdue. The other half fall within 36 hours either side, so some are
  // overdue, some due today and some later.
  auto due_text = [&]() -> std::optional<std::string> {
    switch (rng() % 6) {
      case 0:
        return std::nullopt;
      case 1:
        return "soon";
      case 2:
        return format_rfc3339(clock_->now());
      default:
        return format_rfc3339(instant(std::chrono::hours(36)));
    }
  };
  // Counts up and is never reduced, so an id is not used again after its task has been deleted.
  int made = 0;
  auto fresh_task = [&] {
    Task t = task("t" + std::to_string(made++), due_text(),
                  pick(std::optional<std::string>("e1"), std::optional<std::string>("e2"),
                       std::optional<std::string>("e3"), std::optional<std::string>("e4"),
                       std::optional<std::string>(), std::optional<std::string>("e1")));
    // The numbers 0 to 5 are cast straight to the enum, so this range must stay within its values.
    t.status = static_cast<TaskStatus>(rng() % 6);
    t.task_kind = pick(std::optional<std::string>(), std::optional<std::string>("task"),
                       std::optional<std::string>("note"), std::optional<std::string>("reminder"),
                       std::optional<std::string>("agent-session-beat"), std::optional<std::string>());
    t.priority = pick(std::optional<std::string>(), std::optional<std::string>("high"),
                      std::optional<std::string>(" Urgent "), std::optional<std::string>("low"),
                      std::optional<std::string>("medium"));
    // Given regardless of the status, so an open task may carry a completion time as well. Forty
    // days either side reaches past the 30-day window and into the future.
    if (rng() % 3 == 0) t.completed_at = format_rfc3339(instant(std::chrono::hours(24 * 40)));
    // Only tasks without a due time of their own get one in the metadata, which exercises the
    // fallback.
    if (!t.due_at && rng() % 2) {
      t.metadata = Json{{"due_at", format_rfc3339(instant(std::chrono::hours(30)))}};
    }
    return t;
  };
  // A change in place, as the handlers make them: a status set (completing stamps the completion,
  // reopening keeps it), a due date moved or cleared, the kind or the entity changed.
  auto change = [&](Task& t) {
    switch (rng() % 6) {
      case 0:
        set_task_status(t, TaskStatus::Completed, *clock_);
        break;
      case 1:
        set_task_status(t, pick(TaskStatus::Backlog, TaskStatus::Queued, TaskStatus::InProgress), *clock_);
        break;
      case 2:
        set_task_status(t, pick(TaskStatus::Failed, TaskStatus::Cancelled), *clock_);
        break;
      case 3:
        t.due_at = due_text();
        break;
      case 4:
        t.task_kind = pick(std::optional<std::string>(), std::optional<std::string>("note"));
        break;
      default:
        t.entity_id = pick(std::optional<std::string>("e1"), std::optional<std::string>("e2"),
                           std::optional<std::string>());
        break;
    }
  };

  std::vector<Task> start;
  for (int i = 0; i < 40; ++i) start.push_back(fresh_task());
  set_tasks(start);
  // Declared outside the loop so that a zone set in one step stays in force for the following
  // ones.
  std::optional<test::LocalZone> other_zone;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Of ten draws, two append tasks, three change tasks in place and one writes without saying
    // what changed; the clock, the zone and the entities get one each, and one does nothing.
    switch (rng() % 10) {
      case 0:
      case 1:
        // The edits argument is left unused: tasks added at the end are not named, and the review
        // must pick them up all the same.
        world_->tasks.write_noted([&](std::vector<Task>& ts, ListEdits&) {
          for (unsigned n = rng() % 3 + 1; n > 0; --n) ts.push_back(fresh_task());
        });
        break;
      case 2:
      case 3:
      case 4:
        world_->tasks.write_noted([&](std::vector<Task>& ts, ListEdits& edits) {
          for (unsigned n = rng() % 3 + 1; n > 0 && !ts.empty(); --n) {
            const size_t at = rng() % ts.size();
            // Names the position that is about to change. The same one may be drawn twice within a
            // write, so naming it again has to be accepted.
            edits.changed(at);
            change(ts[at]);
          }
        });
        break;
      case 5:
        // A write that does not say what it did: a deletion, or the list reordered.
        world_->tasks.write([&](std::vector<Task>& ts) {
          if (ts.empty()) return;
          if (rng() % 2) {
            ts.erase(ts.begin() + static_cast<std::ptrdiff_t>(rng() % ts.size()));
          } else {
            // The draw may hit the last task itself, which leaves the list as it was.
            std::swap(ts[rng() % ts.size()], ts.back());
          }
        });
        break;
      case 6:
        // The clock only moves forward, by up to 35 hours 59 minutes. Tasks become overdue or
        // leave today without being written, and one step can pass over a whole local day.
        clock_->set(clock_->now() + std::chrono::minutes(rng() % (36 * 60)));
        break;
      case 7:
        // Steps divisible by three take another zone, those with remainder 1 return to the
        // fixture's, and the rest leave it alone.
        if (step % 3 == 0) {
          other_zone.reset();
          // Two of these have daylight saving, one for each hemisphere, so some local days last 23
          // or 25 hours and cannot be counted as 24.
          other_zone.emplace(pick("UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"));
        } else if (step % 3 == 1) {
          other_zone.reset();  // back to the fixture's zone
        }
        break;
      case 8:
        // An entity leaves the caller's sight without any task changing.
        world_->entities.write([&](std::vector<Entity>& es) {
          // Flips "e4" between active and deleted, so its tasks also come back into view later.
          for (auto& e : es) {
            if (e.id == "e4") e.status = e.status == "active" ? "deleted" : "active";
          }
        });
        break;
      default:
        break;  // the same list asked again
    }
    // Copied after the step's change and before the requests. Nothing else writes meanwhile and
    // the clock stands still, so the expectation and the reply describe the same moment.
    const std::vector<Task> all = world_->tasks.copy();
    const std::vector<Entity> entities = world_->entities.copy();
    // Both workspaces are asked after each step, so a result kept for one and given to the other
    // would show.
    for (const auto& caller : callers) {
      Response r = call(router, caller, "GET", "/api/daily-review");
      ASSERT_EQ(r.status, 200) << r.body;
      // Stops at the first difference, as the steps after it would mostly repeat the same one.
      ASSERT_EQ(task_sections(body_json(r)), expected_task_sections(all, entities, caller, clock_->now()))
          << "as " << caller.workspace_id;
    }
  }
}

TEST_F(DailyReviewTest, NoWorldAnswers503) {
  // The world goes before get registers the route, so the route must accept being registered
  // without one and refuse at the request.
  state_.control_state.reset();
  Response r = get();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"The world state is not loaded yet"})");
}

}  // namespace
}  // namespace qv::gateway
