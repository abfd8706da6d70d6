// recall_recent and review_today: what they list, in which order, and that nothing of another
// workspace (or of an entity this turn may not see) shows up.

#include <gtest/gtest.h>

#include "gateway/tests/chat/chat_knowledge_support.hpp"

namespace qv::gateway::chat {
namespace {

using namespace test_support;
using qv::test::run_coro;

// Fills the fixture's world with tasks, missions and heartbeats, some visible to the scope and
// some not, then calls a listing tool and compares the ids it returns. The comparison is by whole
// vector, so one check covers what is listed, what is left out and the order; heartbeats are
// sorted first, which leaves their order open. Most entries hang on an entity, and "ws1" sees
// those of e1 and e2 only. Data has to be added before the call, and a scope taken after any
// change to the fixture's state, since it copies that state.
std::vector<std::string> ids(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"].get<std::string>());
  return out;
}

struct RecallTools : KnowledgeWorld {};

TEST_F(RecallTools, RecallLimits) {
  // Sixty tasks are more than the highest count expected below, so each result is set by the limit
  // and not by a lack of tasks.
  for (int i = 0; i < 60; ++i) add_task(task("t" + std::to_string(i), "e1"));
  struct Case {
    Json args;
    size_t count;
  };
  // Whole numbers from zero up are brought into the range 1 to 50: 0 becomes 1 and 500 becomes 50.
  // A negative number is not raised to 1 but, like a fraction, a string or null, gives the default
  // of 10. In the array form the limit is the first element.
  const Case cases[] = {
      {Json::object(), 10},
      {Json{{"limit", 0}}, 1},
      {Json{{"limit", 3}}, 3},
      {Json{{"limit", 500}}, 50},
      {Json{{"limit", -3}}, 10},
      {Json{{"limit", 2.5}}, 10},
      {Json{{"limit", "5"}}, 10},
      {Json{{"limit", nullptr}}, 10},
      {Json::array(), 10},
      {Json::array({4}), 4},
      {nullptr, 10},
  };
  auto tool = make_recall_recent_tool(scope());
  for (const auto& c : cases) {
    auto a = call(tool, c.args);
    EXPECT_FALSE(a.is_error);
    EXPECT_EQ(a.json["items"].size(), c.count) << c.args.dump();
  }
}

TEST_F(RecallTools, RecallListsByOrderOfAdditionWithinScope) {
  // Carries the oldest creation date but is added last. Sorting by created_at would put it at the
  // end; the expected list has it first.
  Task old_but_last = task("late-added", "e1", TaskStatus::InProgress);
  old_but_last.created_at = "2020-01-01T00:00:00+00:00";
  Task note = task("note", "e2");
  note.task_kind = "note";
  // The order of these calls is what is tested, newest addition first. The four tasks between the
  // note and the last one must not appear: another workspace's, one without an entity, a deleted
  // entity's and one in someone else's personal space.
  add_task(task("first", "e1", TaskStatus::Completed));
  add_task(note);
  add_task(task("other-ws", "e3"));
  add_task(task("no-entity", std::nullopt));
  add_task(task("deleted-entity", "gone"));
  add_task(task("personal", "personal"));
  add_task(old_but_last);

  auto a = call(make_recall_recent_tool(scope("ws1")), Json::object());
  EXPECT_EQ(ids(a.json["items"]), (std::vector<std::string>{"late-added", "note", "first"}));
  // This task has no task_kind, so the "task" shown is the tool's fallback. The status is spelled
  // "InProgress" here, whereas review_today writes lower-case names such as "queued".
  EXPECT_EQ(a.json["items"][0].dump(),
            R"({"id":"late-added","title":"Task late-added","kind":"task","status":"InProgress",)"
            R"("created_at":"2020-01-01T00:00:00+00:00"})");
  EXPECT_EQ(a.json["items"][1]["kind"], "note");
  EXPECT_EQ(a.json["items"][2]["status"], "Completed");

  // Bound to an entity: only its tasks; bound to one this turn may not see: nothing.
  EXPECT_EQ(ids(call(make_recall_recent_tool(scope("ws1", "e2")), Json::object()).json["items"]),
            (std::vector<std::string>{"note"}));
  // An entity that is out of reach gives an empty list; the tool does not widen the search to the
  // whole workspace.
  EXPECT_TRUE(call(make_recall_recent_tool(scope("ws1", "e3")), Json::object()).json["items"].empty());
  EXPECT_TRUE(call(make_recall_recent_tool(scope("ws1", "gone")), Json::object()).json["items"].empty());
  // Tasks without an entity never appear, not even in "default".
  EXPECT_TRUE(call(make_recall_recent_tool(scope("default")), Json::object()).json["items"].empty());
}

TEST_F(RecallTools, ReviewSortsOpenFromOverdueWithinScope) {
  // Both times are taken relative to the current clock, with an hour and a day of margin, so the
  // run time of the test cannot move a task from one side to the other.
  const std::string past = format_rfc3339(system_clock()->now() - std::chrono::hours(1));
  const std::string future = format_rfc3339(system_clock()->now() + std::chrono::hours(24));
  // Works on its own copy of the task and sets both fields, so leaving out the kind clears
  // task_kind.
  auto with = [](Task t, std::optional<std::string> due, std::optional<std::string> kind = std::nullopt) {
    t.due_at = std::move(due);
    t.task_kind = std::move(kind);
    return t;
  };
  // Its due date stands only in the metadata and due_at stays unset. That is enough to make it
  // overdue.
  Task meta_due = task("meta-due", "e1");
  meta_due.metadata = Json{{"due_at", past}};
  Task prioritised = with(task("open", "e1"), future);
  prioritised.priority = "high";
  // Unlike recall_recent, this tool lists in the order of addition, so moving these lines changes
  // the expected vectors.
  add_task(prioritised);
  add_task(with(task("overdue", "e1"), past));
  add_task(meta_due);
  // Being late is not enough to be overdue: this failed task and the late reminder and note below
  // all stay among the open ones, as does the task whose due date cannot be parsed.
  add_task(with(task("failed-late", "e1", TaskStatus::Failed), past));
  add_task(with(task("reminder-late", "e2"), past, "reminder"));
  add_task(with(task("note-late", "e2"), past, "note"));
  add_task(with(task("bad-due", "e2"), "yesterday"));
  // Finished and cancelled tasks must appear in neither list.
  add_task(task("done", "e1", TaskStatus::Completed));
  add_task(task("cancelled", "e1", TaskStatus::Cancelled));
  add_task(with(task("other-ws", "e3"), past));
  add_task(task("no-entity", std::nullopt));

  // The tool takes no notice of its arguments: even a bare string in place of an object gives a
  // normal answer.
  auto a = call(make_review_today_tool(scope("ws1")), Json("ignored"));
  ASSERT_FALSE(a.is_error);
  std::vector<std::string> keys;
  // Gathers the keys in the order the answer holds them, so the comparison pins the layout as well
  // as the names.
  for (const auto& [k, v] : a.json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "generated_at", "open_tasks", "overdue_tasks",
                                            "active_missions", "upcoming_heartbeats"}));
  EXPECT_TRUE(parse_rfc3339(a.json["generated_at"].get<std::string>()));
  EXPECT_EQ(ids(a.json["open_tasks"]),
            (std::vector<std::string>{"open", "failed-late", "reminder-late", "note-late", "bad-due"}));
  // The two lists exclude each other: these ids are missing from the open list above.
  EXPECT_EQ(ids(a.json["overdue_tasks"]), (std::vector<std::string>{"overdue", "meta-due"}));
  EXPECT_EQ(a.json["open_tasks"][0].dump(),
            R"({"id":"open","title":"Task open","status":"queued","priority":"high","due_at":")" + future +
                R"(","entity_id":"e1"})");
  EXPECT_EQ(a.json["open_tasks"][1]["status"], "failed");
  // The date found in the metadata decides the sorting but is not reported; the field shows the
  // task's own unset due_at.
  EXPECT_EQ(a.json["overdue_tasks"][1]["due_at"], nullptr);

  // Bound to e2 only e2's work; bound to another workspace's entity, nothing.
  EXPECT_EQ(ids(call(make_review_today_tool(scope("ws1", "e2")), Json::object()).json["open_tasks"]),
            (std::vector<std::string>{"reminder-late", "note-late", "bad-due"}));
  auto foreign = call(make_review_today_tool(scope("ws1", "e3")), Json::object());
  EXPECT_TRUE(foreign.json["open_tasks"].empty());
  EXPECT_TRUE(foreign.json["overdue_tasks"].empty());
}

TEST_F(RecallTools, ReviewListsOpenMissionsAndEnabledBeatsInScope) {
  world->missions.write([](std::vector<Mission>& list) {
    auto mission = [](std::string id, std::string entity, MissionStatus status) {
      Mission m;
      m.id = std::move(id);
      m.entity_id = std::move(entity);
      // Reads m.id and not the parameter, which has been moved from by now.
      m.title = "Mission " + m.id;
      m.goal = "goal";
      m.status = status;
      return m;
    };
    list.push_back(mission("active", "e1", MissionStatus::Active));
    // A mission waiting for the user still counts as active; the completed one and the one of e3,
    // an entity of "ws2", do not.
    list.push_back(mission("waiting", "e2", MissionStatus::UserInputNeeded));
    list.push_back(mission("completed", "e1", MissionStatus::Completed));
    list.push_back(mission("foreign", "e3", MissionStatus::Active));
  });
  // A beat without a target is marked "global" and can still belong to one workspace, as
  // "other-ws" does below.
  auto beat = [](std::string id, std::optional<std::string> ws, std::optional<std::string> target,
                 bool enabled) {
    Heartbeat b;
    b.id = std::move(id);
    b.name = "Beat " + b.id;
    b.workspace_id = std::move(ws);
    b.target_kind = target ? "entity" : "global";
    b.target_id = std::move(target);
    b.enabled = enabled;
    b.director_id = "operations";
    b.created_at = b.updated_at = "2025-01-01T00:00:00+00:00";
    return b;
  };
  // Each beat left out of the "ws1" answer fails for one reason: "paused" is disabled, "other-ws"
  // belongs to "ws2", and "foreign-target" has no workspace but aims at e3, which "ws1" may not
  // see.
  for (auto b :
       {beat("mine", "ws1", "e1", true), beat("paused", "ws1", "e1", false),
        beat("global", std::nullopt, std::nullopt, true), beat("other-ws", "ws2", std::nullopt, true),
        beat("sibling", "ws1", "e2", true), beat("foreign-target", std::nullopt, "e3", true)}) {
    ASSERT_TRUE(run_coro(heartbeats->upsert(b)));
  }
  auto a = call(make_review_today_tool(scope("ws1")), Json::object());
  EXPECT_EQ(ids(a.json["active_missions"]), (std::vector<std::string>{"active", "waiting"}));
  EXPECT_EQ(
      a.json["active_missions"][1].dump(),
      R"({"id":"waiting","title":"Mission waiting","status":"user-input-needed","goal":"goal","entity_id":"e2"})");
  auto beats = ids(a.json["upcoming_heartbeats"]);
  // Sorted because the test makes no demand on the order of beats, unlike that of missions.
  std::sort(beats.begin(), beats.end());
  EXPECT_EQ(beats, (std::vector<std::string>{"global", "mine", "sibling"}));

  // Binding to e1 removes "sibling", which targets e2, but keeps the untargeted "global".
  auto bound = call(make_review_today_tool(scope("ws1", "e1")), Json::object());
  beats = ids(bound.json["upcoming_heartbeats"]);
  std::sort(beats.begin(), beats.end());
  EXPECT_EQ(beats, (std::vector<std::string>{"global", "mine"}));
  // A workspace with no visible entity still sees its untargeted beats.
  auto empty = call(make_review_today_tool(scope("ws9")), Json::object());
  EXPECT_EQ(ids(empty.json["upcoming_heartbeats"]), (std::vector<std::string>{"global"}));
  EXPECT_TRUE(empty.json["active_missions"].empty());
  // A failing store gives an empty list, not an error.
  ASSERT_TRUE(run_coro(db->execute("DROP TABLE heartbeats")));
  reopen_heartbeats();  // a table changed around the store: a store that never read it
  // The scope has to be taken after the reopening: one made earlier would still hold the former
  // heartbeat store.
  auto failed = call(make_review_today_tool(scope("ws1")), Json::object());
  EXPECT_FALSE(failed.is_error);
  EXPECT_TRUE(failed.json["upcoming_heartbeats"].empty());
}

}  // namespace
}  // namespace qv::gateway::chat
