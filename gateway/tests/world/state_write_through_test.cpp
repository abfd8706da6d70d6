// Write-through of tasks and missions and the whole-collection passes, on a real SQLite database.
#include <gtest/gtest.h>

#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/held_in_rows.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/write_through.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway {
namespace {

using namespace test_support;
using qv::test::run_coro;

std::vector<std::string> row_ids(memory::Database& db, const std::string& table) {
  auto rows = run_coro(db.query("SELECT id FROM " + table + " ORDER BY id"));
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(*r.text(0));
  return out;
}

// Makes the database refuse any write of the row `id`, as a full disk or a constraint would.
void refuse_row(memory::Database& db, const std::string& table, const std::string& id) {
  auto r = run_coro(db.execute("CREATE TRIGGER refuse_" + id + " BEFORE INSERT ON " + table +
                               " WHEN NEW.id = '" + id + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  ASSERT_TRUE(r) << r.error().joined();
}

// A change of the world's first task, made under the list's write lock with its hold, as the handlers
// make them: the hold, and the task before and after.
template <class Edit>
std::pair<PendingHold<Task>, std::pair<Task, Task>> held_change(ControlState& world, Edit&& edit) {
  return world.tasks.write([&](auto& l) {
    const Task before = l.front();
    edit(l.front());
    return std::pair{PendingHold<Task>::take(world.pending_tasks, before, l.front()),
                     std::pair{before, l.front()}};
  });
}

struct WriteThroughTest : ::testing::Test {
  void SetUp() override {
    db = memory_db(pools);
    tasks = std::make_shared<TaskStore>(db);
    entities = std::make_shared<EntityStore>(db);
    missions = std::make_shared<MissionStore>(db);
    ASSERT_TRUE(run_coro(tasks->init_schema()));
    ASSERT_TRUE(run_coro(entities->init_schema()));
    ASSERT_TRUE(run_coro(missions->init_schema()));
  }
  BlockingPools pools;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<EntityStore> entities;
  std::shared_ptr<MissionStore> missions;
};

TEST_F(WriteThroughTest, EmptyServicesLeaveTheStepOut) {
  ControlState world;
  WorldServices services;
  world.tasks.write([](auto& l) { l = {task("a")}; });
  run_void(persist_task_row(world, services, task("a")));
  run_void(persist_mission(services, mission("m")));
  EXPECT_TRUE(run_coro(sync_tasks_to_store(world, services)));
  EXPECT_TRUE(run_coro(sync_entities_to_store(world, services)));
  EXPECT_TRUE(run_coro(sync_missions_to_store(world, services)));
  EXPECT_TRUE(row_ids(*db, "control_tasks").empty());
}

TEST_F(WriteThroughTest, SingleRecordWritesReachTheirTables) {
  ControlState world;
  WorldServices services;
  services.tasks = tasks;
  services.missions = missions;
  Task t = task("t1");
  t.title = "first";
  world.tasks.write([&](auto& l) { l = {t}; });
  run_void(persist_task_row(world, services, t));
  world.tasks.write([](auto& l) { l[0].title = "second"; });
  run_void(persist_task_row(world, services, t));  // the world's copy, not the caller's
  run_void(persist_mission(services, mission("m1")));
  auto listed = run_coro(tasks->list_all());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().title, "second");
  EXPECT_EQ(row_ids(*db, "missions"), std::vector<std::string>{"m1"});
}

TEST_F(WriteThroughTest, ACurrentRowIsTheTaskAsItStandsAndNoneOnceItIsGone) {
  ControlState world;
  WorldServices services;
  services.tasks = tasks;
  Task kept = task("kept");
  kept.title = "as it stands";
  world.tasks.write([&](auto& l) { l = {kept}; });
  Task stale = kept;
  stale.title = "the caller's older copy";
  EXPECT_TRUE(run_coro(persist_current_task_row(world, services, stale)));
  // A task taken out of the world (its entity deleted) while a run still held a copy.
  EXPECT_TRUE(run_coro(persist_current_task_row(world, services, task("gone"))));
  auto listed = run_coro(tasks->list_all());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, "kept");
  EXPECT_EQ(listed->front().title, "as it stands");
}

TEST_F(WriteThroughTest, AFailingWriteThroughIsAbsorbed) {
  refuse_row(*db, "control_tasks", "bad");
  ControlState world;
  world.tasks.write([](auto& l) { l = {task("bad")}; });
  WorldServices services;
  services.tasks = tasks;
  run_void(persist_task_row(world, services, task("bad")));  // logs, does not throw or fail
  EXPECT_TRUE(row_ids(*db, "control_tasks").empty());
}

TEST_F(WriteThroughTest, TaskPassGoesPastAFailingRowAndCountsFailures) {
  refuse_row(*db, "control_tasks", "b");
  ControlState world;
  WorldServices services;
  services.tasks = tasks;
  world.tasks.write([](auto& l) { l = {task("a"), task("b"), task("c")}; });
  auto s = run_coro(sync_tasks_to_store(world, services));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().joined().find("1 of 3 task rows failed to write"), std::string::npos)
      << s.error().joined();
  EXPECT_NE(s.error().joined().find("upsert task b"), std::string::npos) << s.error().joined();
  EXPECT_EQ(row_ids(*db, "control_tasks"), (std::vector<std::string>{"a", "c"}));
}

TEST_F(WriteThroughTest, TaskPassNeverDeletesEntityPassPrunes) {
  ControlState world;
  WorldServices services;
  services.tasks = tasks;
  services.entities = entities;
  world.tasks.write([](auto& l) { l = {task("a"), task("b")}; });
  world.entities.write([](auto& l) { l = {entity("e1"), entity("e2")}; });
  ASSERT_TRUE(run_coro(tasks->list_all()));  // start-up reads the tables before any pass
  ASSERT_TRUE(run_coro(entities->list_all()));
  ASSERT_TRUE(run_coro(sync_tasks_to_store(world, services)));
  ASSERT_TRUE(run_coro(sync_entities_to_store(world, services)));
  world.tasks.write([](auto& l) { l.clear(); });
  world.entities.write([](auto& l) { l = {entity("e2")}; });
  ASSERT_TRUE(run_coro(sync_tasks_to_store(world, services)));
  ASSERT_TRUE(run_coro(sync_entities_to_store(world, services)));
  EXPECT_EQ(row_ids(*db, "control_tasks"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(row_ids(*db, "entities"), std::vector<std::string>{"e2"});
}

TEST_F(WriteThroughTest, MissionPassPrunesRemovedMissions) {
  ControlState world;
  WorldServices services;
  services.missions = missions;
  world.missions.write([](auto& l) { l = {mission("m1"), mission("m2")}; });
  ASSERT_TRUE(run_coro(missions->list_all()));
  ASSERT_TRUE(run_coro(sync_missions_to_store(world, services)));
  world.missions.write([](auto& l) { l = {mission("m2")}; });
  ASSERT_TRUE(run_coro(sync_missions_to_store(world, services)));
  EXPECT_EQ(row_ids(*db, "missions"), std::vector<std::string>{"m2"});
}

}  // namespace
}  // namespace qv::gateway

namespace qv::gateway {
namespace {

using test_support::task;

// Two changes of one task, each of its own field, made one after the other and then refused: taken
// back in either order, or only one of them, each undoes exactly what it did.
TEST(TakeBack, EachRefusedChangeUndoesOnlyItsOwnFieldsWhateverOverlappedIt) {
  const Task start = task("t");
  Task titled = start;
  titled.title = "title by the first";
  Task prioritised = titled;
  prioritised.priority = "high";
  Task retitled = prioritised;
  retitled.title = "title by the third";

  struct Case {
    const char* name;
    std::vector<int> refused;  // which of the first two changes are taken back, in that order
    std::string title;
    std::optional<std::string> priority;
  };
  const std::vector<Case> cases{
      {"both, newest first", {1, 0}, start.title, std::nullopt},
      {"both, oldest first", {0, 1}, start.title, std::nullopt},
      {"only the first", {0}, start.title, "high"},
      {"only the second", {1}, "title by the first", std::nullopt},
  };
  const std::pair<Task, Task> changes[] = {{start, titled}, {titled, prioritised}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ControlState world;
    world.tasks.write([&](auto& l) { l = {prioritised}; });
    for (int i : c.refused) EXPECT_TRUE(take_back_task_change(world, changes[i].first, changes[i].second));
    const Task now = world.tasks.read([](const auto& l) { return l.front(); });
    EXPECT_EQ(now.title, c.title);
    EXPECT_EQ(now.priority, c.priority);
  }

  // A field set again by a later change keeps that change's value; a task that is gone stays gone.
  ControlState world;
  world.tasks.write([&](auto& l) { l = {retitled}; });
  EXPECT_FALSE(take_back_task_change(world, start, titled));
  EXPECT_EQ(world.tasks.read([](const auto& l) { return l.front().title; }), "title by the third");
  world.tasks.write([](auto& l) { l.clear(); });
  EXPECT_FALSE(take_back_task_change(world, titled, prioritised));
  EXPECT_TRUE(world.tasks.read([](const auto& l) { return l.empty(); }));
}

// Two changes of one task held at once, each of its own field: others are shown neither until each
// is decided, then the kept one's field, never the refused one's; a task whose making is held is not
// shown at all.
TEST(CommittedView, OthersAreShownOnlyWhatEachHeldChangeLeftOnceItIsDecided) {
  ControlState world;
  const Task start = task("t");
  world.tasks.write([&](auto& l) { l = {start}; });
  const auto shown = [&] {
    return world.tasks.read([&](const auto& l) { return committed_task(world, l.front()); });
  };
  const auto change = [&](auto&& edit) { return held_change(world, edit); };
  auto [title_hold, titled] = change([](Task& t) { t.title = "new title"; });
  auto [priority_hold, prioritised] = change([](Task& t) { t.priority = "high"; });
  ASSERT_TRUE(shown());
  EXPECT_EQ(shown()->title, start.title);
  EXPECT_EQ(shown()->priority, start.priority);

  // The title is kept, the priority still on its way.
  title_hold.release();
  EXPECT_EQ(shown()->title, "new title");
  EXPECT_EQ(shown()->priority, start.priority);
  // The priority is refused: taken back and released in one write; nothing of it is ever shown.
  EXPECT_TRUE(take_back_task_change(world, prioritised.first, prioritised.second, priority_hold));
  EXPECT_FALSE(priority_hold.held());
  EXPECT_TRUE(world.pending_tasks.empty());
  EXPECT_EQ(shown()->title, "new title");
  EXPECT_EQ(shown()->priority, start.priority);

  // A task made and not yet committed is not shown to others; once kept, it is.
  const Task made = task("u");
  PendingHold<Task> made_hold = world.tasks.write([&](auto& l) {
    l.push_back(made);
    return PendingHold<Task>::take(world.pending_tasks, std::nullopt, made);
  });
  const auto made_shown = [&] {
    return world.tasks.read([&](const auto& l) { return committed_task(world, l.back()); });
  };
  EXPECT_FALSE(made_shown());
  made_hold.release();
  EXPECT_TRUE(made_shown());
}

// One task changed by two requests at once, each its own field: the second's row, written from the
// task as it stood, took the first's change with it. The first is then refused: the row leaves that
// row before the refusal is answered, and says so when it cannot. A refused making a pass wrote loses
// its row too (a task pass never deletes one).
TEST_F(WriteThroughTest, ARefusedChangeAnotherRowTookWithItLeavesThatRow) {
  ControlState world;
  WorldServices services;
  services.tasks = tasks;
  const Task start = task("t");
  world.tasks.write([&](auto& l) { l = {start}; });
  ASSERT_TRUE(run_coro(persist_current_task_row(world, services, start)));
  const auto change = [&](auto&& edit) { return held_change(world, edit); };
  const auto row = [&] {
    auto rows = run_coro(tasks->read_rows({"t"}));
    return rows && rows->size() == 1 ? rows->front() : Task{};
  };

  for (const bool restore_fails : {false, true}) {
    SCOPED_TRACE(restore_fails ? "the row cannot be written again" : "the row is written again");
    auto [refused_hold, refused] = change([](Task& t) { t.title = "refused title"; });
    auto [kept_hold, kept] = change([](Task& t) { t.priority = t.priority == "high" ? "low" : "high"; });
    ASSERT_TRUE(run_coro(persist_current_task_row(world, services, kept.second)));
    kept_hold.release();
    ASSERT_EQ(row().title, "refused title");  // on disk, though not yet decided

    if (restore_fails) refuse_row(*db, "control_tasks", "t");
    EXPECT_TRUE(take_back_task_change(world, refused.first, refused.second, refused_hold));
    const Status restored = run_coro(restore_refused_rows(world, services));
    if (!restore_fails) {
      EXPECT_TRUE(restored);
      EXPECT_EQ(row().title, start.title);
      EXPECT_EQ(row().priority, kept.second.priority);
      continue;
    }
    EXPECT_FALSE(restored);
    EXPECT_EQ(row().title, "refused title");
    // Asked again until it holds: the next answer in the same scope tries once more.
    ASSERT_TRUE(run_coro(db->execute("DROP TRIGGER refuse_t")));
    EXPECT_TRUE(run_coro(restore_refused_rows(world, services)));
    EXPECT_EQ(row().title, start.title);
  }

  // A change no other row took: a refusal of its own write asks for nothing.
  auto [own_hold, own] = change([](Task& t) { t.title = "refused alone"; });
  refuse_row(*db, "control_tasks", "t");
  EXPECT_FALSE(run_coro(persist_current_task_row(world, services, own.second)));
  EXPECT_TRUE(take_back_task_change(world, own.first, own.second, own_hold));
  EXPECT_TRUE(run_coro(restore_refused_rows(world, services)));
  ASSERT_TRUE(run_coro(db->execute("DROP TRIGGER refuse_t")));

  // A making held while a pass wrote every task the table did not hold, then refused.
  Task made = task("u");
  PendingHold<Task> made_hold = world.tasks.write([&](auto& l) {
    l.push_back(made);
    return PendingHold<Task>::take(world.pending_tasks, std::nullopt, made);
  });
  ASSERT_TRUE(run_coro(sync_tasks_to_store(world, services)));
  ASSERT_EQ(row_ids(*db, "control_tasks"), (std::vector<std::string>{"t", "u"}));
  run_void(take_back_unsaved_task(world, services, "u"));
  made_hold.release();
  EXPECT_EQ(row_ids(*db, "control_tasks"), std::vector<std::string>{"t"});
}

}  // namespace
}  // namespace qv::gateway
