// Start-up reconciliation of the world with the record tables, on a real in-memory SQLite database.
#include <map>

#include <gtest/gtest.h>

#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/hydration.hpp"
#include "gateway/src/world/write_through.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway {
namespace {

using namespace test_support;
using qv::test::run_coro;

std::vector<std::string> task_ids(ControlState& world) {
  std::vector<std::string> out;
  for (const auto& t : world.tasks.copy()) out.push_back(t.id);
  return out;
}

std::vector<std::string> row_ids(memory::Database& db, const std::string& table) {
  auto rows = run_coro(db.query("SELECT id FROM " + table + " ORDER BY id"));
  std::vector<std::string> out;
  for (const auto& r : *rows) out.push_back(*r.text(0));
  return out;
}

// Writes a task row stamped with a chosen time, as a write-through at that time would have.
void put_row(memory::Database& db, const Task& t, const std::string& updated_at) {
  memory::DbParams params{t.id, json::to_json(t), updated_at};
  auto r = run_coro(
      db.execute("INSERT INTO control_tasks (id, data, updated_at) VALUES ($1, $2, $3) "
                 "ON CONFLICT (id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at",
                 std::move(params)));
  ASSERT_TRUE(r) << r.error().joined();
}

struct TaskCase {
  std::string name;
  std::vector<Task> memory;
  std::vector<std::pair<Task, std::string>> rows;  // task, updated_at
  std::optional<std::string> snapshot_saved_at;
  std::vector<std::string> want_ids;      // memory after, in order
  std::vector<std::string> want_titles;   // titles after, in order
  std::vector<std::string> want_row_ids;  // table after, sorted: every task memory holds is in it
};

Task titled(std::string id, std::string title) {
  Task t = task(std::move(id));
  t.title = std::move(title);
  return t;
}

TEST(Hydration, TaskBranches) {
  BlockingPools pools;
  const std::string before = "2026-03-01T10:00:00+00:00";
  const std::string saved = "2026-03-01T11:00:00+00:00";
  const std::string after = "2026-03-01T12:00:00+00:00";
  std::vector<TaskCase> cases = {
      {"both empty", {}, {}, saved, {}, {}, {}},
      {"migrate: empty table receives memory in order",
       {titled("b", "B"), titled("a", "A")},
       {},
       saved,
       {"b", "a"},
       {"B", "A"},
       {"a", "b"}},
      {"merge: rows unknown to memory are appended once",
       {titled("a", "A")},
       {{titled("a", "A-old"), before}, {titled("x", "X"), before}},
       saved,
       {"a", "x"},
       {"A", "X"},
       {"a", "x"}},
      {"merge: a row older than the snapshot never replaces memory",
       {titled("a", "A-snapshot")},
       {{titled("a", "A-row"), before}},
       saved,
       {"a"},
       {"A-snapshot"},
       {"a"}},
      {"merge: a row written after the snapshot replaces memory in place",
       {titled("a", "A-snapshot"), titled("b", "B")},
       {{titled("a", "A-row"), after}},
       saved,
       {"a", "b"},
       {"A-row", "B"},
       {"a", "b"}},
      {"merge: without a snapshot time memory wins",
       {titled("a", "A-snapshot")},
       {{titled("a", "A-row"), after}},
       std::nullopt,
       {"a"},
       {"A-snapshot"},
       {"a"}},
      {"merge: unknown rows follow memory in table order, known ones between them change nothing",
       {titled("b", "B"), titled("a", "A")},
       {{titled("y", "Y"), before},
        {titled("a", "A-old"), before},
        {titled("x", "X"), before},
        {titled("b", "B-old"), before}},
       saved,
       {"b", "a", "y", "x"},
       {"B", "A", "Y", "X"},
       {"a", "b", "x", "y"}},
      {"merge: an id memory holds twice refreshes only its first copy",
       {titled("a", "A-first"), titled("b", "B"), titled("a", "A-second")},
       {{titled("a", "A-row"), after}},
       saved,
       {"a", "b", "a"},
       {"A-row", "B", "A-second"},
       {"a", "b"}},
  };
  // Each case twice: the table read by hydration itself, and read whole before the world is known,
  // as start-up reads it beside the snapshot.
  for (const auto& [c, prefetch] : [&] {
         std::vector<std::pair<TaskCase, bool>> runs;
         for (const auto& c : cases) runs.insert(runs.end(), {{c, false}, {c, true}});
         return runs;
       }()) {
    SCOPED_TRACE(c.name + (prefetch ? " (read before)" : ""));
    auto db = memory_db(pools);
    auto store = std::make_shared<TaskStore>(db);
    ASSERT_TRUE(run_coro(store->init_schema()));
    for (const auto& [t, at] : c.rows) put_row(*db, t, at);
    auto world = std::make_shared<ControlState>();
    world->tasks.write([&](auto& l) { l = c.memory; });
    WorldServices services;
    services.tasks = store;
    std::optional<Timestamp> saved_at;
    if (c.snapshot_saved_at) saved_at = parse_rfc3339(*c.snapshot_saved_at);
    auto s = prefetch ? run_coro(hydrate_tasks_from_store(*world, services, saved_at,
                                                          run_coro(store->list_all_stamped())))
                      : run_coro(hydrate_tasks_from_store(*world, services, saved_at));
    ASSERT_TRUE(s) << s.error().joined();
    EXPECT_EQ(task_ids(*world), c.want_ids);
    std::vector<std::string> titles;
    for (const auto& t : world->tasks.copy()) titles.push_back(t.title);
    EXPECT_EQ(titles, c.want_titles);
    EXPECT_EQ(row_ids(*db, "control_tasks"), c.want_row_ids);
  }
}

// A table edited by hand can hold a row whose text names another row's task: the first copy in
// table order is the task, and no id is loaded twice.
TEST(Hydration, ARowNamingAnotherRowsTaskDoesNotLoadItTwice) {
  BlockingPools pools;
  auto db = memory_db(pools);
  auto store = std::make_shared<TaskStore>(db);
  ASSERT_TRUE(run_coro(store->init_schema()));
  const std::string at = "2026-03-01T10:00:00+00:00";
  for (const auto& [key, t] : std::vector<std::pair<std::string, Task>>{
           {"a", titled("a", "A-first")}, {"stray", titled("a", "A-second")}, {"b", titled("b", "B")}}) {
    auto r = run_coro(db->execute("INSERT INTO control_tasks (id, data, updated_at) VALUES ($1, $2, $3)",
                                  memory::DbParams{key, json::to_json(t), at}));
    ASSERT_TRUE(r) << r.error().joined();
  }
  auto world = std::make_shared<ControlState>();
  WorldServices services;
  services.tasks = store;
  ASSERT_TRUE(run_coro(hydrate_tasks_from_store(*world, services, std::nullopt)));
  EXPECT_EQ(task_ids(*world), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(world->tasks.copy().front().title, "A-first");
}

// A home an earlier version saved: its snapshot holds tasks, some of which the table lacks or holds
// older. Start-up writes those rows before the table becomes the tasks' copy, so a snapshot saved
// without tasks loses none of them, and the next start finds every task in the table alone.
TEST(Hydration, AnEarlierHomesTasksReachTheTableBeforeTheSnapshotLeavesThemOut) {
  BlockingPools pools;
  const std::string before = "2026-03-01T10:00:00+00:00";
  const std::string saved = "2026-03-01T11:00:00+00:00";
  auto db = memory_db(pools);
  auto store = std::make_shared<TaskStore>(db);
  ASSERT_TRUE(run_coro(store->init_schema()));
  put_row(*db, titled("a", "A-row"), before);
  put_row(*db, titled("x", "X"), before);
  auto world = std::make_shared<ControlState>();
  world->tasks.write([](auto& l) { l = {titled("a", "A-snapshot"), titled("b", "B-only-in-snapshot")}; });
  WorldServices services;
  services.tasks = store;
  ASSERT_TRUE(run_coro(hydrate_tasks_from_store(*world, services, parse_rfc3339(saved))));
  EXPECT_TRUE(store->keeps_tasks());
  EXPECT_EQ(task_ids(*world), (std::vector<std::string>{"a", "b", "x"}));
  std::map<std::string, std::string> rows;
  const auto listed = run_coro(store->list_all());
  ASSERT_TRUE(listed) << listed.error().joined();
  for (const auto& t : *listed) rows[t.id] = t.title;
  EXPECT_EQ(rows, (std::map<std::string, std::string>{
                      {"a", "A-snapshot"}, {"b", "B-only-in-snapshot"}, {"x", "X"}}));

  // The next start: the snapshot's tasks are empty, and the table gives them all back.
  auto next = std::make_shared<ControlState>();
  WorldServices next_services;
  next_services.tasks = std::make_shared<TaskStore>(db);
  ASSERT_TRUE(run_coro(hydrate_tasks_from_store(*next, next_services, parse_rfc3339(saved))));
  EXPECT_TRUE(next_services.tasks->keeps_tasks());
  std::map<std::string, std::string> loaded;
  for (const auto& t : next->tasks.copy()) loaded[t.id] = t.title;
  EXPECT_EQ(loaded, rows);

  // A table that refuses the missing rows is not the tasks' copy: the snapshot keeps them.
  auto refusing = memory_db(pools);
  auto refusing_store = std::make_shared<TaskStore>(refusing);
  ASSERT_TRUE(run_coro(refusing_store->init_schema()));
  put_row(*refusing, titled("x", "X"), before);
  ASSERT_TRUE(run_coro(refusing->execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON control_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END")));
  auto kept = std::make_shared<ControlState>();
  kept->tasks.write([](auto& l) { l = {titled("b", "B-only-in-snapshot")}; });
  WorldServices refusing_services;
  refusing_services.tasks = refusing_store;
  EXPECT_FALSE(run_coro(hydrate_tasks_from_store(*kept, refusing_services, parse_rfc3339(saved))));
  EXPECT_FALSE(refusing_store->took_tasks());
  EXPECT_EQ(task_ids(*kept), (std::vector<std::string>{"b", "x"}));
}

TEST(Hydration, TaskListingFailureLeavesMemoryAlone) {
  BlockingPools pools;
  auto db = memory_db(pools);  // no schema: the listing fails
  auto world = std::make_shared<ControlState>();
  world->tasks.write([](auto& l) { l = {task("a")}; });
  WorldServices services;
  services.tasks = std::make_shared<TaskStore>(db);
  EXPECT_FALSE(run_coro(hydrate_tasks_from_store(*world, services)));
  EXPECT_EQ(task_ids(*world), std::vector<std::string>{"a"});
}

TEST(Hydration, NoStoresAttachedIsSuccessWithoutChange) {
  auto world = std::make_shared<ControlState>();
  world->tasks.write([](auto& l) { l = {task("a")}; });
  const WorldServices none;
  EXPECT_TRUE(run_coro(hydrate_tasks_from_store(*world, none)));
  EXPECT_TRUE(run_coro(hydrate_entities_from_store(*world, none)));
  EXPECT_TRUE(run_coro(hydrate_missions_from_store(*world, none)));
  EXPECT_EQ(task_ids(*world), std::vector<std::string>{"a"});
}

// Entities and missions share the rule: table rows replace memory, an empty table is filled once.
TEST(Hydration, EntityAndMissionBranches) {
  BlockingPools pools;
  struct Case {
    std::string name;
    std::vector<std::string> memory, rows, want_memory, want_rows;
  };
  std::vector<Case> cases = {
      {"replace: rows win, memory-only records are dropped", {"a", "m"}, {"a", "r"}, {"a", "r"}, {"a", "r"}},
      {"migrate: empty table receives memory", {"b", "a"}, {}, {"b", "a"}, {"a", "b"}},
      {"both empty", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = memory_db(pools);
    auto entities = std::make_shared<EntityStore>(db);
    auto missions = std::make_shared<MissionStore>(db);
    ASSERT_TRUE(run_coro(entities->init_schema()));
    ASSERT_TRUE(run_coro(missions->init_schema()));
    {
      // Rows written through a separate world, as a previous run would have.
      auto previous = std::make_shared<ControlState>();
      for (const auto& id : c.rows) {
        previous->entities.write([&](auto& l) { l.push_back(entity(id)); });
        previous->missions.write([&](auto& l) { l.push_back(mission(id)); });
      }
      WorldServices previous_services;
      previous_services.entities = std::make_shared<EntityStore>(db);
      previous_services.missions = std::make_shared<MissionStore>(db);
      ASSERT_TRUE(run_coro(sync_entities_to_store(*previous, previous_services)));
      ASSERT_TRUE(run_coro(sync_missions_to_store(*previous, previous_services)));
    }
    auto world = std::make_shared<ControlState>();
    for (const auto& id : c.memory) {
      world->entities.write([&](auto& l) { l.push_back(entity(id, "memory")); });
      world->missions.write([&](auto& l) { l.push_back(mission(id)); });
    }
    WorldServices services;
    services.entities = entities;
    services.missions = missions;
    ASSERT_TRUE(run_coro(hydrate_entities_from_store(*world, services)));
    ASSERT_TRUE(run_coro(hydrate_missions_from_store(*world, services)));
    std::vector<std::string> ents, miss;
    for (const auto& e : world->entities.copy()) ents.push_back(e.id);
    for (const auto& m : world->missions.copy()) miss.push_back(m.id);
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // The database's order is its own; compare the sets for the replace branch.
    EXPECT_EQ(c.rows.empty() ? ents : sorted(ents), c.rows.empty() ? c.want_memory : sorted(c.want_memory));
    EXPECT_EQ(c.rows.empty() ? miss : sorted(miss), c.rows.empty() ? c.want_memory : sorted(c.want_memory));
    EXPECT_EQ(row_ids(*db, "entities"), c.want_rows);
    EXPECT_EQ(row_ids(*db, "missions"), c.want_rows);
    if (!c.rows.empty()) {
      for (const auto& e : world->entities.copy()) EXPECT_EQ(e.name, "N") << "the table's copy wins";
    }
  }
}

}  // namespace
}  // namespace qv::gateway
