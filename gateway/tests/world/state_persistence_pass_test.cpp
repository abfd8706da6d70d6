// The persistence pass writes only what changed, on each database engine: a pass after no change
// writes nothing, a change made through any of the world's paths is written by the next pass (or,
// for a collection kept by a table of its own, reaches that table), and a write-through racing
// passes is never lost. The snapshot text read straight from the world is the snapshot document byte
// for byte.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway/src/startup/persistence.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/state/world_text.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/store/world_table_store.hpp"
#include "gateway/src/world/world_loading.hpp"
#include "gateway/src/world/world_tables.hpp"
#include "gateway/src/world/write_through.hpp"
#include "gateway/tests/state/state_world_support.hpp"
#include "gateway/tests/support/counting_database.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"
#include "testing/database_engines.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;
using namespace test_support;
using qv::test::run_coro;

using test::CountingDatabase;

const char* const kTables[] = {"control_tasks", "entities", "missions", "control_snapshots"};

// The file's identity: a save renames a new file over it, so any write changes it.
std::pair<ino_t, int64_t> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_ino, static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The statements that count every row `table` changes in row_writes.
std::vector<std::string> counting_triggers(const std::string& engine, const std::string& table) {
  const std::string count = "UPDATE row_writes SET n = n + 1 WHERE name = '" + table + "';";
  if (engine == qv::test::kSqliteEngine) {
    std::vector<std::string> out;
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      out.push_back("CREATE TRIGGER count_" + table + "_" + event + " AFTER " + event + " ON " + table +
                    " BEGIN " + count + " END");
    }
    return out;
  }
  return {"CREATE FUNCTION count_" + table + "_fn() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN " + count +
              " RETURN NULL; END$$",
          "CREATE TRIGGER count_" + table + " AFTER INSERT OR UPDATE OR DELETE ON " + table +
              " FOR EACH ROW EXECUTE FUNCTION count_" + table + "_fn()"};
}

struct PersistencePassTest : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    std::string why;
    const auto url = qv::test::test_database_url(GetParam(), home.data(), &why);
    if (!url) GTEST_SKIP() << why;
    auto opened = memory::open_database(*url, pools.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db = std::make_shared<CountingDatabase>(*opened);
    tasks = std::make_shared<TaskStore>(db);
    entities = std::make_shared<EntityStore>(db);
    missions = std::make_shared<MissionStore>(db);
    snapshots = std::make_shared<ControlSnapshotStore>(db);
    ASSERT_TRUE(run_coro(tasks->init_schema()));
    ASSERT_TRUE(run_coro(entities->init_schema()));
    ASSERT_TRUE(run_coro(missions->init_schema()));
    ASSERT_TRUE(run_coro(snapshots->init_schema()));
    // Every row written to a table counts once, whatever statement wrote it.
    ASSERT_TRUE(run_coro(db->execute("CREATE TABLE row_writes (name TEXT PRIMARY KEY, n BIGINT NOT NULL)")));
    for (const char* table : kTables) {
      const std::string t = table;
      ASSERT_TRUE(run_coro(db->execute("INSERT INTO row_writes VALUES ('" + t + "', 0)")));
      for (const auto& sql : counting_triggers(GetParam(), t)) {
        auto made = run_coro(db->execute(sql));
        ASSERT_TRUE(made) << made.error().joined();
      }
    }

    world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->file_pool = &pools.io();
    world->tasks.write([](auto& l) {
      for (int i = 0; i < 40; ++i) l.push_back(task("t" + std::to_string(i)));
    });
    world->entities.write([](auto& l) { l = {entity("e1"), entity("e2"), entity("e3")}; });
    world->missions.write([](auto& l) { l = {mission("m1"), mission("m2"), mission("m3")}; });
    world->raw_captures.write([](auto& l) {
      for (int i = 0; i < 5; ++i) {
        RawCapture c;
        c.id = "c" + std::to_string(i);
        c.workspace_id = "default";
        c.entity_id = "e1";
        c.raw_text = "note " + std::to_string(i);
        c.created_at = "2026-01-01T00:00:00+00:00";
        c.updated_at = c.created_at;
        l.push_back(std::move(c));
      }
    });

    // As start-up leaves them: the collections kept row by row are in their tables, and the world's
    // changes to them are committed there (by the pass, or by a case's own commit).
    world_tables = std::make_shared<WorldTableStore>(db, world_table_names());
    ASSERT_TRUE(run_coro(world_tables->init_schema()));
    ASSERT_TRUE(run_coro(hydrate_world_tables(*world, *world_tables)));
    world->journal.attach(world_tables, [] {});

    path = (home.data() / "control_state.json").string();
    WorldServices s;
    s.tasks = tasks;
    s.entities = entities;
    s.missions = missions;
    s.snapshots = snapshots;
    s.snapshot_path = path;
    services = std::make_shared<const WorldServices>(s);
    targets = PersistenceTargets{path, world, snapshots, services};

    // As start-up leaves them: each store has read its table.
    ASSERT_TRUE(run_coro(tasks->list_all()));
    ASSERT_TRUE(run_coro(entities->list_all()));
    ASSERT_TRUE(run_coro(missions->list_all()));
    pass();
    ASSERT_TRUE(run_coro(sync_missions_to_store(*world, *services)));
    expect_disk_holds_world();
  }

  void pass() { run_void(persistence_pass(targets)); }
  void flush() { run_void(flush_on_shutdown(targets)); }

  std::map<std::string, int64_t> row_writes() {
    std::map<std::string, int64_t> out;
    auto rows = run_coro(db->query("SELECT name, n FROM row_writes"));
    EXPECT_TRUE(rows) << rows.error().joined();
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): both columns are NOT NULL.
    for (const auto& r : *rows) out[*r.text(0)] = *r.integer(1);
    return out;
  }

  // The tables, the snapshot file and the snapshot record all hold what the world holds (the
  // snapshot without the collections tables of their own keep).
  void expect_disk_holds_world() {
    const ControlStateSnapshot now = run_coro(world->snapshot());
    EXPECT_EQ(world_test::read_file(path), snapshot_to_json(world_test::as_saved(now), true));
    auto record = run_coro(snapshots->load_text());
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(**record, snapshot_to_json(world_test::as_saved(now), false));

    expect_table_holds(run_coro(tasks->list_all()), now.tasks);
    expect_table_holds(run_coro(entities->list_all()), now.entities);
    expect_table_holds(run_coro(missions->list_all()), now.missions);
  }

  // The records a store read back are the world's, each as the world has it.
  template <class T>
  static void expect_table_holds(const Result<std::vector<T>>& stored, const std::vector<T>& world_records) {
    ASSERT_TRUE(stored) << stored.error().joined();
    std::map<std::string, std::string> table, memory;
    for (const auto& r : *stored) table[r.id] = json::to_json(r);
    for (const auto& r : world_records) memory[r.id] = json::to_json(r);
    EXPECT_EQ(table, memory);
  }

  TempHome home;
  BlockingPools pools;
  std::shared_ptr<CountingDatabase> db;
  std::shared_ptr<TaskStore> tasks;
  std::shared_ptr<EntityStore> entities;
  std::shared_ptr<MissionStore> missions;
  std::shared_ptr<ControlSnapshotStore> snapshots;
  std::shared_ptr<WorldTableStore> world_tables;
  std::shared_ptr<ControlState> world;
  std::shared_ptr<const WorldServices> services;
  PersistenceTargets targets;
  std::string path;
};

TEST_P(PersistencePassTest, APassAfterNoChangeWritesNothing) {
  const int jobs = db->write_jobs;
  const auto rows = row_writes();
  const auto file = file_identity(path);

  pass();
  EXPECT_EQ(db->write_jobs, jobs);
  EXPECT_EQ(file_identity(path), file);

  // Writers that took the locks and changed nothing leave the copies alone too.
  world->tasks.write([](auto&) {});
  world->entities.write([](auto&) {});
  world->raw_captures.write([](auto&) {});
  world->llm_mode.write([](std::string& mode) { mode = std::string(mode); });
  run_void(
      [](ControlState& w) -> asio::awaitable<void> { auto feed = co_await w.operator_feed.write(); }(*world));
  pass();
  ASSERT_TRUE(run_coro(sync_missions_to_store(*world, *services)));
  flush();
  EXPECT_EQ(db->write_jobs, jobs);
  EXPECT_EQ(row_writes(), rows);
  EXPECT_EQ(file_identity(path), file);
  EXPECT_EQ(run_coro(targets.notes->mirror_changed(*world)), 0u);
}

TEST_P(PersistencePassTest, EveryKindOfChangeIsWrittenByTheNextPass) {
  struct Case {
    std::string name;
    std::function<void(PersistencePassTest&)> change;
    // Rows the next pass (and the orchestrator's mission pass) writes, per table.
    int64_t task_rows, entity_rows, mission_rows;
    bool snapshot;  // the file and the record are written
    size_t notes;   // capture and run notes written
    // A record of a collection kept by a table of its own that must now be in that table.
    const char* kept_table = nullptr;
    std::string kept_id = {};
  };
  const auto edit_task = [](PersistencePassTest& t, const std::string& id, const std::string& title) {
    return t.world->tasks.write([&](std::vector<Task>& l) {
      for (auto& x : l) {
        if (x.id == id) x.title = title;
      }
      for (auto& x : l) {
        if (x.id == id) return x;
      }
      return Task{};
    });
  };
  // As the routes change a task: in place, saying which.
  const auto edit_task_noted = [](PersistencePassTest& t, const std::string& id, const std::string& title) {
    return t.world->tasks.write_noted_at(id, [&](std::vector<Task>& l, ListEdits& edits, size_t at) {
      l.at(at).title = title;
      edits.changed(at);
      return l[at];
    });
  };
  const std::vector<Case> cases = {
      {"a task changed in memory only", [&](auto& t) { edit_task(t, "t3", "changed"); }, 1, 0, 0, true, 0},
      {"a task changed in memory only by a noted write", [&](auto& t) { edit_task_noted(t, "t6", "noted"); },
       1, 0, 0, true, 0},
      {"tasks changed by noted writes, one twice, and one added",
       [&](auto& t) {
         edit_task_noted(t, "t7", "noted once");
         edit_task_noted(t, "t8", "noted once");
         edit_task_noted(t, "t7", "noted twice");
         t.world->tasks.write_noted([](auto& l, ListEdits&) { l.push_back(task("noted-new")); });
       },
       3, 0, 0, true, 0},
      {"a noted change written through",
       [&](auto& t) {
         Task changed = edit_task_noted(t, "t9", "through");
         ASSERT_TRUE(run_coro(persist_current_task_row(*t.world, *t.services, changed)));
       },
       0, 0, 0, true, 0},
      // Nothing in the list says that the row of t10 changed: only the row's own write does.
      {"an older copy written after a pass that followed noted writes",
       [&](auto& t) {
         Task older = edit_task_noted(t, "t10", "first");
         Task newer = edit_task_noted(t, "t10", "second");
         ASSERT_TRUE(run_coro(persist_current_task_row(*t.world, *t.services, newer)));
         t.pass();
         ASSERT_TRUE(run_coro(t.services->tasks->upsert(older)));
       },
       1, 0, 0, false, 0},
      {"a mission changed by a noted write",
       [](auto& t) {
         t.world->missions.write_noted([](auto& l, ListEdits& edits) {
           l[1].title = "Noted";
           edits.changed(1);
         });
       },
       0, 0, 1, true, 0},
      {"a task added in memory only",
       [](auto& t) { t.world->tasks.write([](auto& l) { l.push_back(task("new")); }); }, 1, 0, 0, true, 0},
      {"a task changed and written through",
       [&](auto& t) {
         Task changed = edit_task(t, "t4", "through");
         ASSERT_TRUE(run_coro(persist_current_task_row(*t.world, *t.services, changed)));
       },
       0, 0, 0, true, 0},
      {"an older copy written through after a pass",
       [&](auto& t) {
         Task older = edit_task(t, "t5", "first");
         Task newer = edit_task(t, "t5", "second");
         ASSERT_TRUE(run_coro(persist_current_task_row(*t.world, *t.services, newer)));
         t.pass();
         // Out of band: no write-through writes an older copy than the world's.
         ASSERT_TRUE(run_coro(t.services->tasks->upsert(older)));
       },
       1, 0, 0, false, 0},
      // Every capture is filed under the first entity: their notes are made again.
      {"an entity renamed", [](auto& t) { t.world->entities.write([](auto& l) { l[0].name = "Renamed"; }); },
       0, 1, 0, true, 5},
      {"an entity removed", [](auto& t) { t.world->entities.write([](auto& l) { l.pop_back(); }); }, 0, 1, 0,
       true, 0},
      {"a mission changed", [](auto& t) { t.world->missions.write([](auto& l) { l[0].title = "Other"; }); },
       0, 0, 1, true, 0},
      {"a mission removed", [](auto& t) { t.world->missions.write([](auto& l) { l.erase(l.begin()); }); }, 0,
       0, 1, true, 0},
      {"a feed event appended",
       [](auto& t) {
         run_void([](ControlState& w) -> asio::awaitable<void> {
           auto feed = co_await w.operator_feed.write();
           OperatorFeedEvent event;
           event.id = "f1";
           event.title = "done";
           feed->push_back(std::move(event));
         }(*t.world));
       },
       0, 0, 0, false, 0},
      {"a capture changed",
       [](auto& t) { t.world->raw_captures.write([](auto& l) { l[2].raw_text = "edited"; }); }, 0, 0, 0,
       false, 1},
      {"a capture changed by a noted write",
       [](auto& t) {
         t.world->raw_captures.write_noted([](auto& l, ListEdits& edits) {
           l[3].raw_text = "edited, noted";
           edits.changed(3);
         });
       },
       0, 0, 0, false, 1},
      {"two captures filed, one of them edited after",
       [](auto& t) {
         for (int i = 5; i < 7; ++i) {
           t.world->raw_captures.write_noted([&](auto& l, ListEdits&) {
             RawCapture c = l[0];
             c.id = "c" + std::to_string(i);
             c.raw_text = "note " + std::to_string(i);
             l.push_back(std::move(c));
           });
         }
         t.world->raw_captures.write_noted([](auto& l, ListEdits& edits) {
           l[5].raw_text = "note 5, edited";
           edits.changed(5);
         });
       },
       0, 0, 0, false, 2},
      {"an agent run added",
       [](auto& t) {
         t.world->external_agent_runs.rewrite_all([](auto& l) {
           ExternalAgentRun r;
           r.id = "run1";
           r.workspaceId = "default";
           r.entityId = "e1";
           r.provider = "claude";
           r.startedAt = "2026-01-01T00:00:00+00:00";
           l.push_back(std::move(r));
         });
       },
       0, 0, 0, false, 1, "world_external_agent_runs", "run1"},
      {"the model mode changed", [](auto& t) { t.world->llm_mode.write([](auto& m) { m = "quality"; }); }, 0,
       0, 0, true, 0},
      {"a metric counted",
       [](auto& t) { t.world->mission_metrics.rewrite_all([](auto& m) { m["missions_created"] += 1; }); }, 0,
       0, 0, false, 0},
      {"an approval added",
       [](auto& t) {
         ApprovalRequest request;
         request.id = "a1";
         request.entityId = "e1";
         t.world->approvals.write([&](auto& l) { l.push_back(request); });
       },
       0, 0, 0, false, 0},
      {"a write that changed nothing", [](auto& t) { t.world->tasks.write([](auto&) {}); }, 0, 0, 0, false,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    const auto before = row_writes();
    const auto file = file_identity(path);
    run_void([](PersistencePassTest& t, size_t expected_notes) -> asio::awaitable<void> {
      // The pass's own steps, with the notes counted, and the orchestrator's mission pass.
      const Status committed = co_await t.world->journal.commit_all();
      EXPECT_TRUE(committed);
      const Status saved = co_await persist_world_snapshot(*t.world, t.snapshots.get(), t.path);
      EXPECT_TRUE(saved);
      const size_t notes = co_await t.targets.notes->mirror_changed(*t.world);
      EXPECT_EQ(notes, expected_notes);
      const Status entities = co_await sync_entities_to_store(*t.world, *t.services);
      const Status tasks = co_await sync_tasks_to_store(*t.world, *t.services);
      const Status missions = co_await sync_missions_to_store(*t.world, *t.services);
      EXPECT_TRUE(entities && tasks && missions);
    }(*this, c.notes));
    auto after = row_writes();
    EXPECT_EQ(after["control_tasks"] - before.at("control_tasks"), c.task_rows);
    EXPECT_EQ(after["entities"] - before.at("entities"), c.entity_rows);
    EXPECT_EQ(after["missions"] - before.at("missions"), c.mission_rows);
    EXPECT_EQ(after["control_snapshots"] - before.at("control_snapshots"), c.snapshot ? 1 : 0);
    EXPECT_EQ(file_identity(path) != file, c.snapshot);
    if (c.kept_table) {
      auto rows = run_coro(world_tables->list(c.kept_table));
      ASSERT_TRUE(rows) << rows.error().joined();
      bool kept = false;
      for (const auto& row : *rows) kept = kept || row.id == c.kept_id;
      EXPECT_TRUE(kept) << c.kept_table << " lacks " << c.kept_id;
    }
    expect_disk_holds_world();
  }
}

TEST_P(PersistencePassTest, TheFileIsWrittenAgainWhenItWasRemovedBehindTheProcess) {
  std::filesystem::remove(path);
  pass();
  EXPECT_EQ(world_test::read_file(path),
            snapshot_to_json(world_test::as_saved(run_coro(world->snapshot())), true));
}

TEST_P(PersistencePassTest, WriteThroughsRacingPassesAreNeverLost) {
  // Writers change their own tasks and write each change through while passes run beside them, each
  // pass with a task of its own changed in memory only; once every write-through has answered, each
  // row holds the task as the world does, with no pass after them. Once with writes that do not say
  // what they changed (each pass looks at the whole list), once with writes that do (each pass looks
  // at what changed since the last one that found nothing to write).
  world->tasks.write([](auto& l) { l.push_back(task("pass-own")); });
  for (const bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "noted writes" : "unnoted writes");
    const auto change = [this, noted](const std::string& id, const std::function<void(Task&)>& edit) {
      if (!noted) {
        return world->tasks.write([&](std::vector<Task>& l) {
          for (auto& x : l) {
            if (x.id != id) continue;
            edit(x);
            return x;
          }
          return Task{};
        });
      }
      return world->tasks.write_noted_at(id, [&](std::vector<Task>& l, ListEdits& edits, size_t at) {
        edit(l.at(at));
        edits.changed(at);
        return l[at];
      });
    };
    std::vector<asio::awaitable<void>> work;
    std::atomic<int> writers_left{8};
    for (int w = 0; w < 8; ++w) {
      work.push_back([](const auto& change, PersistencePassTest& t, int w, bool noted,
                        std::atomic<int>& left) -> asio::awaitable<void> {
        for (int i = 0; i < 30; ++i) {
          const std::string id = "t" + std::to_string(w * 5 + i % 5);
          Task changed = change(id, [&](Task& x) {
            x.title = fmt::format("writer {} change {}{}", w, i, noted ? " noted" : "");
          });
          const Status written = co_await persist_current_task_row(*t.world, *t.services, changed);
          EXPECT_TRUE(written);
        }
        --left;
      }(change, *this, w, noted, writers_left));
    }
    work.push_back(
        [](const auto& change, PersistencePassTest& t, std::atomic<int>& left) -> asio::awaitable<void> {
          while (left.load() > 0) {
            change("pass-own", [](Task& x) { x.progress = static_cast<uint8_t>((x.progress + 1) % 100); });
            const Status synced = co_await sync_tasks_to_store(*t.world, *t.services);
            EXPECT_TRUE(synced);
          }
        }(change, *this, writers_left));
    run_concurrently(std::move(work), 4);

    expect_table_holds(run_coro(tasks->list_all()), world->tasks.copy());
  }
}

// Once start-up has put every task in its table, the table keeps them: the snapshot's `tasks` is
// empty, a task changed in memory only is written to its row and leaves the snapshot alone, a save
// asked for a crash-proof change writes that row first, and a table that cannot be written puts the
// tasks back into the snapshot until a pass writes it again.
TEST_P(PersistencePassTest, WhileTheTableKeepsTheTasksTheSnapshotLeavesThemOut) {
  const auto saved_tasks = [&] {
    auto file = snapshot_from_json(world_test::read_file(path));
    EXPECT_TRUE(file) << file.error().joined();
    auto record = run_coro(snapshots->load_text());
    EXPECT_TRUE(record && *record);
    auto from_record = snapshot_from_json(**record);
    EXPECT_TRUE(from_record) << from_record.error().joined();
    EXPECT_EQ(file->tasks.size(), from_record->tasks.size());
    return file->tasks.size();
  };
  const size_t held = world->tasks.read([](const auto& l) { return l.size(); });
  ASSERT_EQ(saved_tasks(), held);

  tasks->keep_tasks();
  pass();
  EXPECT_EQ(saved_tasks(), 0u);
  // The rest of the document is the world's, key for key.
  ControlStateSnapshot expected = world_test::as_saved(run_coro(world->snapshot()));
  expected.tasks.clear();
  EXPECT_EQ(world_test::read_file(path), snapshot_to_json(expected, true));
  expect_table_holds(run_coro(tasks->list_all()), world->tasks.copy());

  const auto edit = [&](const std::string& id, const std::string& title) {
    world->tasks.write([&](std::vector<Task>& l) {
      for (auto& x : l) {
        if (x.id == id) x.title = title;
      }
    });
  };
  // A pass writes the row, and nothing else.
  const auto file = file_identity(path);
  const auto before = row_writes();
  edit("t3", "changed in memory");
  pass();
  EXPECT_EQ(row_writes()["control_tasks"], before.at("control_tasks") + 1);
  EXPECT_EQ(row_writes()["control_snapshots"], before.at("control_snapshots"));
  EXPECT_EQ(file_identity(path), file);
  expect_table_holds(run_coro(tasks->list_all()), world->tasks.copy());

  // A save for a change that must survive a crash writes the task's row first.
  edit("t4", "saved through");
  ASSERT_TRUE(run_coro(write_world_through(*world, *services)));
  expect_table_holds(run_coro(tasks->list_all()), world->tasks.copy());

  // The table refuses writes: the pass fails, and the snapshot carries the tasks again.
  for (const auto& sql : qv::test::refusing_trigger(GetParam(), "refuse_tasks", "UPDATE", "control_tasks",
                                                    "1 = 1", "refused")) {
    ASSERT_TRUE(run_coro(db->execute(sql)));
  }
  edit("t5", "only in memory");
  pass();
  EXPECT_FALSE(tasks->keeps_tasks());
  EXPECT_EQ(saved_tasks(), held);
  // Once a pass writes the table again, the snapshot leaves them out again.
  ASSERT_TRUE(run_coro(db->execute(qv::test::drop_trigger(GetParam(), "refuse_tasks", "control_tasks"))));
  pass();
  EXPECT_TRUE(tasks->keeps_tasks());
  EXPECT_EQ(saved_tasks(), 0u);
  expect_table_holds(run_coro(tasks->list_all()), world->tasks.copy());
}

INSTANTIATE_TEST_SUITE_P(Engines, PersistencePassTest, qv::test::database_engines(), qv::test::engine_name);

TEST(WorldText, IsTheSnapshotDocumentByteForByteWithItsPrint) {
  const ControlStateSnapshot snapshot = world_test::full_snapshot();
  auto world = ControlState::from_snapshot(snapshot);
  const FeedCopy feed = run_coro(copy_feed(*world));
  const WorldText text = world_text(*world, feed, true, true);
  // The collections tables of their own keep are held empty.
  EXPECT_EQ(text.pretty, snapshot_to_json(world_test::as_saved(snapshot), true));
  EXPECT_EQ(text.compact, snapshot_to_json(world_test::as_saved(snapshot), false));
  EXPECT_EQ(current_print(*world, feed, {}), text.print);

  // One collection changed: its version and digest move, the other collections' stay.
  world->tasks.write([](auto& l) { l[0].title = "other"; });
  const WorldPrint now = current_print(*world, feed, {&text.print});
  for (size_t i = 0; i < kWorldCollections; ++i) {
    EXPECT_EQ(now.versions[i] != text.print.versions[i], i == 1) << i;
    EXPECT_EQ(now.digests[i] != text.print.digests[i], i == 1) << i;
  }
  // Changed back, it reads as what was saved again.
  world->tasks.write([&](auto& l) { l[0].title = snapshot.tasks[0].title; });
  EXPECT_EQ(current_print(*world, feed, {&text.print}).digests, text.print.digests);
}

// A list that a writer keeps reshaping while the text is made (the oldest task dropped, a newer one
// added, as a capped list does) comes out as the list stood at some moment: no task twice, none
// skipped between the first and the last.
TEST(WorldText, AListReshapedWhileReadComesOutWhole) {
  auto world = ControlState::fresh("p", "", "m");
  world->tasks.write([](auto& l) {
    for (int i = 0; i < 3000; ++i) l.push_back(task(std::to_string(i)));
  });
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int next = 3000; !stop; ++next) {
      world->tasks.write([&](auto& l) {
        l.erase(l.begin());
        l.push_back(task(std::to_string(next)));
      });
    }
  });
  const FeedCopy feed = run_coro(copy_feed(*world));
  for (int round = 0; round < 20; ++round) {
    const WorldText text = world_text(*world, feed, true, true);
    for (const std::string* form : {&text.pretty, &text.compact}) {
      auto read = snapshot_from_json(*form);
      ASSERT_TRUE(read) << read.error().joined();
      ASSERT_EQ(read->tasks.size(), 3000u);
      const int first = std::stoi(read->tasks.front().id);
      for (size_t k = 0; k < read->tasks.size(); ++k) ASSERT_EQ(read->tasks[k].id, std::to_string(first + k));
    }
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace qv::gateway
