// The record stores on each database engine.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/canvas_store.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/tests/support/engine_store_test.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;
namespace asio = boost::asio;

// Writes records through the task, mission, snapshot and canvas stores, then checks them both
// through the stores' own reads and with raw SQL on the same db_, so a row that a store skips can
// still be seen in its table. The fixture supplies db_, reopen, exec and count, and small builders
// fill records with fixed values so that equal arguments give equal records. What a sync may
// delete depends on what that store object has read before, so some tests make a second store on
// the same db_ to stand for a fresh start. Failures inside a transaction are forced with database
// triggers. The MissionRow test works on strings alone and needs no database.
class StoreTest : public test::EngineStoreTest {};

Task task(std::string id, std::string title = "t") {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.dept = "General";
  t.created_at = "2025-03-01T10:00:00+00:00";
  return t;
}

// Both times are one fixed string, so a test about creation order has to overwrite created_at
// itself.
Mission mission(std::string id, std::string entity, MissionStatus status = MissionStatus::Active) {
  Mission m;
  m.id = std::move(id);
  m.entity_id = std::move(entity);
  m.title = "m";
  m.status = status;
  m.priority = "high";
  m.created_at = m.updated_at = "2025-03-01T10:00:00+00:00";
  return m;
}

TEST_P(StoreTest, TaskUpsertTwiceLeavesOneRowWithTheSecondContentAcrossAReopen) {
  {
    // This store ends with its block, before the reopen, so nothing it held in memory can help the
    // second store answer.
    TaskStore store(db_);
    ASSERT_TRUE(run_coro(store.init_schema()));
    ASSERT_TRUE(run_coro(store.upsert(task("6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6d", "first"))));
    ASSERT_TRUE(run_coro(store.upsert(task("6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6d", "second"))));
    // An id that starts with a digit but is not a number has to stay text in the key column.
    ASSERT_TRUE(run_coro(store.upsert(task("1abc", "digit"))));
  }
  reopen();
  TaskStore store(db_);
  // The schema call runs a second time over existing tables; it has to succeed and leave their
  // rows alone.
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto tasks = run_coro(store.list_all());
  ASSERT_TRUE(tasks) << tasks.error().joined();
  ASSERT_EQ(tasks->size(), 2u);
  // count gives the number of rows the query returns, so the two upserts of one id must have ended
  // in a single row.
  EXPECT_EQ(count("SELECT id FROM control_tasks WHERE id = '6f1c0d7e-3b0a-4c52-9a0e-1d2f3a4b5c6d'"), 1u);
  for (const auto& t : *tasks) EXPECT_EQ(t.title, t.id == "1abc" ? "digit" : "second");
  // The document is read raw to check that it is stored on one line, without the line breaks of an
  // indented dump.
  auto data = run_coro(db_->query("SELECT data FROM control_tasks WHERE id = '1abc'"));
  EXPECT_EQ((*data)[0].text(0)->find('\n'), std::string::npos);
}

TEST_P(StoreTest, TaskMalformedRowIsSkippedAndSurvivesThreeSyncs) {
  TaskStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  ASSERT_TRUE(run_coro(store.upsert(task("a"))));
  // Two ways to be malformed: text that is not JSON at all, and valid JSON that has an id but none
  // of a task's other fields. Both are skipped by the listing, which still succeeds with the one
  // good task.
  exec("INSERT INTO control_tasks (id, data, updated_at) VALUES ('bad', 'not json', 'x')");
  exec("INSERT INTO control_tasks (id, data, updated_at) VALUES ('bad2', '{\"id\":\"bad2\"}', 'x')");
  auto tasks = run_coro(store.list_all());
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  // The first pass writes 'b' and removes 'a'. The repeats show that the unreadable rows are not
  // taken for removed tasks on a later pass either.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(run_coro(store.sync_all([] { return std::vector<Task>{task("b")}; })));
  }
  EXPECT_EQ(count("SELECT id FROM control_tasks WHERE id IN ('bad', 'bad2')"), 2u);
  // The readable row the world no longer holds is gone: a removed task does not come back.
  EXPECT_EQ(count("SELECT id FROM control_tasks WHERE id = 'a'"), 0u);
  EXPECT_EQ(count("SELECT id FROM control_tasks WHERE id = 'b'"), 1u);
  // A row without its document fails the listing instead of vanishing from it.
  exec("INSERT INTO control_tasks (id, data, updated_at) VALUES ('nodata', NULL, 'x')");
  // NULL data is treated differently from bad text: the listing as a whole fails, where 'not json'
  // only cost its own row.
  auto failed = run_coro(store.list_all());
  ASSERT_FALSE(failed);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().message().rfind("list tasks: ", 0), 0u);
}

// A table larger than one read batch is streamed in batches, each decoded on several threads: the
// tasks still come in table order, each with its own row's stamp, the rows a filter refuses and the
// malformed ones (at the edges of batches too) left out.
TEST_P(StoreTest, ALargeTableReadsInTableOrderAcrossBatches) {
  TaskStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  constexpr size_t kRows = 20'000;
  std::vector<Task> tasks;
  // The id and the title carry the same number, which lets the loop below work out the title a row
  // must have from its id alone.
  for (size_t i = 0; i < kRows; ++i)
    tasks.push_back(task(fmt::format("t{:05}", i), fmt::format("title {}", i)));
  ASSERT_TRUE(run_coro(store.upsert_all(tasks)));
  // The first row, the last row and a neighbouring pair between them are spoiled, so a skipped row
  // at an edge must not shift the rows that follow it.
  for (size_t bad : {0u, 8191u, 8192u, 19'999u}) {
    exec(fmt::format("UPDATE control_tasks SET data = 'not json' WHERE id = 't{:05}'", bad));
  }
  // Each stamp is made from its row's id, so a stamp paired with the wrong task shows at once.
  exec("UPDATE control_tasks SET updated_at = 'stamp ' || id");
  // The expected order is read from the table after the updates, not taken from the insertion
  // loop: without an ORDER BY, SQL promises no order, and an update can change the one an engine
  // gives.
  auto order = run_coro(db_->query("SELECT id FROM control_tasks"));
  ASSERT_TRUE(order) << order.error().joined();
  std::vector<std::string> want_all, want_filtered;
  for (const auto& row : *order) {
    const std::string& id = *row.text(0);
    if (id == "t00000" || id == "t08191" || id == "t08192" || id == "t19999") continue;
    want_all.push_back(id);
    // None of the four spoiled ids ends in 7, so the two exclusions do not overlap: 20,000 rows
    // less 4 leave 19,996 in want_all, and 2,000 fewer, 17,996, in want_filtered.
    if (id.back() != '7') want_filtered.push_back(id);
  }

  // True keeps the row. The second argument is not needed to choose by id.
  TaskStore::RowFilter not_sevens = [](const std::string& id, const std::string&) {
    return id.back() != '7';
  };
  // A default-built RowFilter holds no function and stands for no filtering, so the first round
  // expects every readable row.
  for (const auto& [filter, want] :
       {std::pair{TaskStore::RowFilter{}, want_all}, std::pair{not_sevens, want_filtered}}) {
    TaskStore fresh(db_);
    auto listed = run_coro(fresh.list_all_stamped(filter));
    ASSERT_TRUE(listed) << listed.error().joined();
    // The two lists are parallel: updated_at[k] belongs to tasks[k]. Equal sizes are asserted
    // first, as the loop indexes both with one k.
    ASSERT_EQ(listed->tasks.size(), listed->updated_at.size());
    std::vector<std::string> ids;
    for (size_t k = 0; k < listed->tasks.size(); ++k) {
      const Task& t = listed->tasks[k];
      ids.push_back(t.id);
      // Takes the number back out of the id: "t00042" loses its "t", stoul turns "00042" into 42,
      // and the title must be "title 42".
      ASSERT_EQ(t.title, "title " + std::to_string(std::stoul(t.id.substr(1)))) << t.id;
      ASSERT_EQ(listed->updated_at[k], "stamp " + t.id);
    }
    EXPECT_EQ(ids, want);
  }
}

// A start reads every field of every row back exactly as it was written, odd values included, and
// a row that fails to read (a half-written object) changes nothing in the rows after it, which the
// same decoding thread reads next.
TEST_P(StoreTest, EveryFieldOfATaskRowReadsBackExactlyAtAStart) {
  TaskStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  // The quote, backslash, tab and newline need escaping in JSON, and the last three characters
  // take two, three and four bytes in UTF-8.
  Task full = task("full-0", "quote \" backslash \\ tab \t newline \n nul-free \u00e9\u4e2d\xf0\x9f\x98\x80");
  full.dept = "";
  // The empty role between two others must keep its place; dropping it would shift the list and
  // make the tasks unequal.
  full.roles = {"lead", "", "a role long enough to need its own allocation"};
  full.status = TaskStatus::Failed;
  // The largest unsigned 64-bit number, given as text. Passing through a double on the way would
  // round it and change its digits.
  full.tries = "18446744073709551615";
  full.progress = 255;
  full.entity_id = "e-\u00fcber";
  full.mission_id = "";
  full.priority = "urgent";
  full.requires_human_approval = true;
  full.assigned_director_id = "director with spaces";
  full.assigned_agent_id = "agent/1";
  full.connection_id = "c:1";
  full.external_source = "mail";
  full.external_id = "<id@example.invalid>";
  full.result = std::string(5000, 'r') + "\u2028end";
  full.task_kind = "reminder";
  full.metadata = json::parse_text(
      R"({"due_at":"2025-03-02T10:00:00Z","nested":{"list":[1,-2.5,true,null,"s"],"empty":{}},"unicode":"\u00e9"})");
  full.outcome = TaskOutcome::NeedsReview;
  // The times differ in form on purpose: far ends of the calendar, a fraction of a second, an
  // offset with half an hour. They must come back as written, not normalised to one form.
  full.created_at = "1970-01-01T00:00:00+00:00";
  full.due_at = "9999-12-31T23:59:59+00:00";
  full.completed_at = "2025-03-01T10:00:00.123456+00:00";
  full.status_changed_at = "2025-03-01T10:00:00-07:30";
  full.source_task_id = "full-source";
  // The opposite of the full task: an empty title and creation time, with the other fields left as
  // the builder leaves them.
  Task bare = task("bare-0", "");
  bare.created_at = "";
  std::vector<Task> tasks;
  for (size_t i = 0; i < 3000; ++i) {
    // Full rows fall at 10, 510, 1010 and so on, six in 3,000, each directly followed by a bare
    // one. A value left over from decoding the full row would then show up in the bare row.
    if (i % 500 == 10) {
      Task t = full;
      t.id = fmt::format("full-{:04}", i);
      tasks.push_back(std::move(t));
    } else if (i % 500 == 11) {
      Task t = bare;
      t.id = fmt::format("bare-{:04}", i);
      tasks.push_back(std::move(t));
    } else {
      tasks.push_back(task(fmt::format("plain-{:04}", i), fmt::format("title {}", i)));
    }
  }
  ASSERT_TRUE(run_coro(store.upsert_all(tasks)));
  // Cut off inside the metadata, right before a row with every field.
  exec(
      "UPDATE control_tasks SET data = substr(data, 1, 40) || '\"metadata\":{\"a\":[1,{\"b\":' WHERE id = "
      "'plain-1009'");

  TaskStore fresh(db_);
  // Read through a store that wrote none of these rows, so the values can come only from the
  // database.
  auto listed = run_coro(fresh.list_all_stamped());
  ASSERT_TRUE(listed) << listed.error().joined();
  std::map<std::string, Task> by_id;
  // The map's pair builds its key before its value, so the id is copied before the task that owns
  // it is moved away.
  for (auto& t : listed->tasks) by_id.emplace(t.id, std::move(t));
  // One row of the 3,000 was cut off, so 2,999 must be readable. Row 1009 was chosen because 1010
  // is a full one, where damage carried over would have the most fields to spoil.
  EXPECT_EQ(by_id.size(), tasks.size() - 1);
  EXPECT_FALSE(by_id.contains("plain-1009"));
  for (const auto& want : tasks) {
    if (want.id == "plain-1009") continue;
    auto it = by_id.find(want.id);
    ASSERT_NE(it, by_id.end()) << want.id;
    // Compares whole tasks, so a field added to Task is covered as soon as its equality includes
    // it; the two JSON texts make a difference readable.
    EXPECT_EQ(it->second, want) << want.id << "\n"
                                << json::to_json(it->second) << "\n"
                                << json::to_json(want);
  }
}

// Two guards are tested in turn: a store that has not yet listed its table deletes nothing, and a
// mission sync with an empty world deletes nothing even after a listing. The last sync passes both
// guards, and there m1 goes.
TEST_P(StoreTest, SyncBeforeHydrationDeletesNothing) {
  TaskStore tasks(db_);
  MissionStore missions(db_);
  ASSERT_TRUE(run_coro(tasks.init_schema()));
  ASSERT_TRUE(run_coro(missions.init_schema()));
  ASSERT_TRUE(run_coro(tasks.upsert(task("kept"))));
  ASSERT_TRUE(run_coro(missions.upsert(mission("m1", "e1"))));
  TaskStore fresh_tasks(db_);  // a new process: nothing read yet
  MissionStore fresh_missions(db_);
  // An empty world from a store that has read nothing looks the same as a world not loaded yet, so
  // the pass succeeds but must leave the rows in place.
  ASSERT_TRUE(run_coro(fresh_tasks.sync_all([] { return std::vector<Task>{}; })));
  ASSERT_TRUE(run_coro(fresh_missions.sync_all([] { return std::vector<Mission>{}; })));
  EXPECT_EQ(count("SELECT id FROM control_tasks"), 1u);
  EXPECT_EQ(count("SELECT id FROM missions"), 1u);
  ASSERT_TRUE(run_coro(fresh_missions.list_all()));
  // Even after the read, a world that holds no mission at all does not empty the table.
  ASSERT_TRUE(run_coro(fresh_missions.sync_all([] { return std::vector<Mission>{}; })));
  EXPECT_EQ(count("SELECT id FROM missions"), 1u);
  // The world now holds m2 and not m1, after a listing: m1 counts as removed.
  ASSERT_TRUE(run_coro(fresh_missions.sync_all([] { return std::vector<Mission>{mission("m2", "e1")}; })));
  EXPECT_EQ(count("SELECT id FROM missions WHERE id = 'm1'"), 0u)
      << "a world that holds missions is believed";
}

TEST_P(StoreTest, WriteThroughDuringASyncIsNeverPruned) {
  MissionStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  // The listing comes first because a sync deletes nothing before it; without it the test would
  // pass even if pruning were wrong.
  ASSERT_TRUE(run_coro(store.list_all()));
  // The world as the sync will see it once it holds the lock; the write-through of a new mission
  // is issued while the pass is running and must wait for it, then land.
  Guarded<std::vector<Mission>> world(std::vector<Mission>{mission("m1", "e1")});
  // One thread drives both coroutines through this context, so they interleave where they suspend,
  // and the plain bool flags need no lock.
  asio::io_context io;
  bool sync_done = false, write_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The pass gets a function rather than a list, so it can look at the world at a moment of
        // its own choosing instead of working from a copy made before it began.
        auto s = co_await store.sync_all([&] { return world.copy(); });
        EXPECT_TRUE(s);
        sync_done = true;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto m2 = mission("m2", "e1");
        // The world learns of m2 before its row is written. In the other order a pass could find a
        // row that the world does not hold yet and delete it as removed.
        world.write([&](auto& v) { v.push_back(m2); });
        auto s = co_await store.upsert(m2);
        EXPECT_TRUE(s);
        write_done = true;
      },
      asio::detached);
  io.run();
  // run returns once no work is left, so the flags confirm that both coroutines reached their
  // ends.
  ASSERT_TRUE(sync_done && write_done);
  EXPECT_EQ(count("SELECT id FROM missions"), 2u);
  // A further pass over the settled world must still keep both rows.
  ASSERT_TRUE(run_coro(store.sync_all([&] { return world.copy(); })));
  EXPECT_EQ(count("SELECT id FROM missions"), 2u);
}

// Readers take the first active mission as the entity's current one, so the order is the missions'
// creation order whatever order the rows were written in (a fraction of a second and another offset
// included; an unreadable time last).
TEST_P(StoreTest, ActiveMissionsComeOldestFirst) {
  MissionStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  // Worked out in UTC, "early" is 23:00 on 28 February, because 01:00 at +02:00 is two hours less.
  // "whole" comes half a second before the two "mid" rows, which share one instant and fall back
  // to id order although mid-b is written first.
  const std::pair<std::string, std::string> rows[] = {
      {"late", "2025-03-02T00:00:00+00:00"},    {"unreadable", "yesterday"},
      {"early", "2025-03-01T01:00:00+02:00"},   {"mid-b", "2025-03-01T10:00:00.5+00:00"},
      {"mid-a", "2025-03-01T10:00:00.5+00:00"}, {"whole", "2025-03-01T10:00:00+00:00"},
  };
  for (const auto& [id, created] : rows) {
    auto m = mission(id, "e1");
    m.created_at = created;
    ASSERT_TRUE(run_coro(store.upsert(m)));
  }
  // Same entity but not active, so it must be missing from the list below.
  ASSERT_TRUE(run_coro(store.upsert(mission("planned", "e1", MissionStatus::Planned))));
  auto active = run_coro(store.list_active_for_entity("e1"));
  ASSERT_TRUE(active);
  std::vector<std::string> ids;
  for (const auto& m : *active) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "whole", "mid-a", "mid-b", "late", "unreadable"}));
}

TEST_P(StoreTest, MissionRowsFilterAndReadBackWithTheKeyAsId) {
  MissionStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto m = mission("m1", "e1");
  m.final_report = "done";
  ASSERT_TRUE(run_coro(store.upsert(m)));
  // The second upsert has to replace the whole body. Merging it into the old one would leave the
  // earlier "done" behind.
  m.final_report.reset();
  ASSERT_TRUE(run_coro(store.upsert(m)));
  ASSERT_TRUE(run_coro(store.upsert(mission("m2", "e1", MissionStatus::Planned))));
  ASSERT_TRUE(run_coro(store.upsert(mission("m3", "e2"))));
  auto body = run_coro(db_->query("SELECT data FROM missions WHERE id = 'm1'"));
  // An unset optional is stored as no key at all, and the id is left out of the body because the
  // key column already holds it.
  EXPECT_EQ(body->at(0).text(0)->find("final_report"), std::string::npos);
  EXPECT_EQ(body->at(0).text(0)->find("\"id\""), std::string::npos);
  auto active = run_coro(store.list_active_for_entity("e1"));
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->at(0), m);
  // Unlike the active list, this one takes missions of any status, so the planned m2 counts too.
  EXPECT_EQ(run_coro(store.list_by_entity("e1"))->size(), 2u);
  // A stored id that differs from the key reads back as the key; a malformed row is skipped.
  exec(
      "UPDATE missions SET data = $1 WHERE id = 'm3'",
      {std::string(
          R"({"id":"other","entity_id":"e2","title":"m","summary":"","status":"active","priority":"p","goal":"","created_at":"x","updated_at":"x","canonical_notes":[]})")});
  exec("INSERT INTO missions (id, entity_id, status, data) VALUES ('m4', 'e2', 'active', $1)",
       {std::string(R"({"entity_id":"e2","canonical_notes":7})")});
  // Of the two e2 rows, m3 is readable in spite of the other id in its body, while m4 has a number
  // where its notes should be a list and lacks most fields.
  auto e2 = run_coro(store.list_by_entity("e2"));
  ASSERT_TRUE(e2);
  ASSERT_EQ(e2->size(), 1u);
  EXPECT_EQ(e2->at(0).id, "m3");
}

// A row's body is read with its key as the id, whatever the body's spacing, and a key that needs
// escaping in JSON is taken as it is.
TEST(MissionRow, ReadsWithTheKeyAsItsId) {
  // The id holds a quote and a backslash, so pasting it into JSON text unescaped would break the
  // document or change the id.
  Mission m = mission("m\"1\\", "e1");
  m.final_report = "done";
  const std::string body = mission_upsert_body(m).dump();
  const std::string spaced = " \n" + mission_upsert_body(m).dump(2);
  struct Case {
    std::string key, body;
    bool readable;
  };
  // The readable bodies differ in spacing or carry an id of their own. The rest fail for different
  // reasons: objects without the needed fields, an array, a cut-off object and an empty text.
  const Case cases[] = {
      {m.id, body, true},
      {m.id, "{ " + body.substr(1), true},
      {m.id, spaced, true},
      {"fresh",
       R"({"id":"other","entity_id":"e1","title":"m","summary":"","status":"active","priority":"high","goal":"","created_at":"2025-03-01T10:00:00+00:00","updated_at":"2025-03-01T10:00:00+00:00","final_report":"done"})",
       true},
      {m.id, "{}", false},
      {m.id, "{ }", false},
      {m.id, "[]", false},
      {m.id, "{", false},
      {m.id, "", false},
  };
  for (const auto& c : cases) {
    auto read = mission_from_row(c.key, c.body);
    ASSERT_EQ(read.has_value(), c.readable) << c.body;
    if (!read) continue;
    // The readable bodies all describe m apart from the id, so the expected mission is m with the
    // row's key put in, also for "fresh", whose body says "other".
    Mission expected = m;
    expected.id = c.key;
    EXPECT_EQ(*read, expected) << c.body;
  }
}

TEST_P(StoreTest, SyncFailureRollsBackTheWholePass) {
  MissionStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  ASSERT_TRUE(run_coro(store.list_all()));
  ASSERT_TRUE(run_coro(store.upsert(mission("old", "e1"))));
  // A trigger makes the second upsert fail inside the pass.
  for (const auto& sql :
       qv::test::refusing_trigger(GetParam(), "refuse", "INSERT", "missions", "NEW.id = 'm2'", "refused")) {
    exec(sql);
  }
  // The world given here lacks "old" and adds m1 and m2, so the pass has both writes and a missing
  // mission to deal with when the trigger refuses m2.
  auto s = run_coro(store.sync_all([] {
    return std::vector<Mission>{mission("m1", "e1"), mission("m2", "e1")};
  }));
  ASSERT_FALSE(s);
  // The error names the step and the record before the database's own text, which the trigger sets
  // to "refused".
  EXPECT_EQ(s.error().message(), "upsert mission m2: refused");
  // One row left means that m1 was not kept either: the pass takes effect as a whole or not at
  // all.
  EXPECT_EQ(count("SELECT id FROM missions"), 1u);
  EXPECT_EQ(count("SELECT id FROM missions WHERE id = 'old'"), 1u);
}

TEST_P(StoreTest, SnapshotSaveThenLoadGivesAnEqualDocument) {
  ControlSnapshotStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  // Nothing saved yet is a success holding an empty optional, not an error. The outer star opens
  // the result, and nullopt is compared with the optional inside.
  EXPECT_EQ(*run_coro(store.load()), std::nullopt);
  ControlStateSnapshot snap;
  snap.tasks = {task("a", "line one\nline two"), task("b")};
  snap.missions = {mission("m1", "e1")};
  // An empty snapshot is saved first so that the second save has something to replace; the count
  // below must still be one row.
  ASSERT_TRUE(run_coro(store.save(ControlStateSnapshot{})));
  ASSERT_TRUE(run_coro(store.save(snap)));
  auto loaded = run_coro(store.load());
  ASSERT_TRUE(loaded) << loaded.error().joined();
  ASSERT_TRUE(*loaded);
  EXPECT_EQ(json::to_json(**loaded), json::to_json(snap));
  EXPECT_EQ(count("SELECT id FROM control_snapshots"), 1u);
  auto text = run_coro(store.load_text());
  // The first task's title contains a line break, which JSON writes as an escape, so the stored
  // text has none.
  EXPECT_EQ((*text)->find('\n'), std::string::npos);
  exec("UPDATE control_snapshots SET data = 'nope'");
  auto bad = run_coro(store.load());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse control snapshot");
  // A row with NULL data is an error, in contrast to the missing row at the start, which loads as
  // nullopt.
  exec("UPDATE control_snapshots SET data = NULL");
  auto none = run_coro(store.load_text());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("load control snapshot: ", 0), 0u);
}

CanvasNode node(std::string id, std::string ws, std::string entity) {
  CanvasNode n;
  n.id = std::move(id);
  n.workspaceId = std::move(ws);
  n.entityId = std::move(entity);
  n.kind = "note";
  n.x = 1.5;
  n.y = 2;
  n.createdBy = "u";
  n.createdAt = "2025-03-01T10:00:00+00:00";
  n.updatedAt = "2025-03-01T10:00:00+00:00";
  return n;
}
// The workspace is fixed to "w", and the end nodes are plain ids that need not exist, as the edge
// from "x" to "y" below shows.
CanvasEdge edge(std::string id, std::string from, std::string to, std::string entity = "e1") {
  CanvasEdge e;
  e.id = std::move(id);
  e.workspaceId = "w";
  e.entityId = std::move(entity);
  e.fromNode = std::move(from);
  e.toNode = std::move(to);
  e.createdBy = "u";
  e.createdAt = "2025-03-01T10:00:00+00:00";
  return e;
}

TEST_P(StoreTest, CanvasNodeDeleteTakesItsEdgesInOneTransaction) {
  CanvasStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto a = node("cnode_a", "w", "e1");
  a.label = "A";
  ASSERT_TRUE(run_coro(store.upsert_node(a)));
  // Writing the node again without its label must clear the stored one; the later comparison with
  // a would fail on a leftover "A".
  a.label.reset();
  ASSERT_TRUE(run_coro(store.upsert_node(a)));
  ASSERT_TRUE(run_coro(store.upsert_node(node("cnode_b", "w", "e1"))));
  ASSERT_TRUE(run_coro(store.upsert_node(node("cnode_c", "w", "e1"))));
  ASSERT_TRUE(run_coro(store.upsert_node(node("cnode_other_ws", "w2", "e1"))));
  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_ab", "cnode_a", "cnode_b"))));
  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_ca", "cnode_c", "cnode_a"))));
  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_bc", "cnode_b", "cnode_c"))));
  auto canvas = run_coro(store.page_for_entity("w", "e1", 200, 0));
  ASSERT_TRUE(canvas);
  // cnode_other_ws has the same entity but another workspace, so the page holds three nodes and
  // not four.
  EXPECT_EQ(canvas->nodes.size(), 3u);
  EXPECT_EQ(canvas->edges.size(), 3u);
  EXPECT_EQ(**run_coro(store.get_node("cnode_a")), a);
  EXPECT_EQ(*run_coro(store.get_node("missing")), std::nullopt);

  // The edge cascade fails: the node must still be there afterwards.
  for (const auto& sql : qv::test::refusing_trigger(GetParam(), "refuse", "DELETE", "canvas_edges",
                                                    "OLD.id = 'cedge_ca'", "no")) {
    exec(sql);
  }
  // Deleting cnode_a has to remove cedge_ab and cedge_ca. The trigger refuses the second, so the
  // call fails, and the node is still there only if everything shares one transaction.
  ASSERT_FALSE(run_coro(store.delete_node("cnode_a")));
  EXPECT_TRUE(*run_coro(store.get_node("cnode_a")));
  exec(qv::test::drop_trigger(GetParam(), "refuse", "canvas_edges"));
  ASSERT_TRUE(run_coro(store.delete_node("cnode_a")));
  canvas = run_coro(store.page_for_entity("w", "e1", 200, 0));
  EXPECT_EQ(canvas->nodes.size(), 2u);
  ASSERT_EQ(canvas->edges.size(), 1u);
  // cedge_ab starts at the deleted node and cedge_ca ends there, so an edge goes whichever end it
  // touches; cedge_bc touches it at neither.
  EXPECT_EQ(canvas->edges[0].id, "cedge_bc");
  // Deleting an id that does not exist succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(run_coro(store.delete_node("never-was")));

  // A malformed node row is dropped from the list; a single read of it is an error.
  exec("INSERT INTO canvas_nodes (id, workspace_id, entity_id, data) VALUES ('cnode_bad', 'w', 'e1', $1)",
       {std::string(
           R"({"workspaceId":"w","entityId":"e1","kind":"k","x":1,"y":2,"createdBy":"u","createdAt":"x"})")});
  EXPECT_EQ(run_coro(store.page_for_entity("w", "e1", 200, 0))->nodes.size(), 2u);
  EXPECT_FALSE(run_coro(store.get_node("cnode_bad")));

  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_e2", "x", "y", "e2"))));
  // No workspace is passed, so e1 is cleared in w and w2 alike, the malformed row included, while
  // the edge of e2 stays.
  ASSERT_TRUE(run_coro(store.delete_for_entity("e1")));
  EXPECT_EQ(count("SELECT id FROM canvas_nodes"), 0u);
  EXPECT_EQ(count("SELECT id FROM canvas_edges"), 1u);
}

std::vector<std::string> ids_of(const std::vector<CanvasNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}
std::vector<std::string> ids_of(const std::vector<CanvasEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.id);
  return out;
}

// Node rows of the first version (no creation column) are paged in creation order once the store
// is opened again, beside nodes written since; a page carries the edges of its canvas touching its
// nodes.
TEST_P(StoreTest, CanvasPagesFollowCreationOrderAlsoForRowsOfTheFirstVersion) {
  // The old tables are made by hand before any store call, so init_schema meets a database
  // recorded at version 1 and has to upgrade it rather than create it.
  exec("CREATE TABLE canvas_nodes (id TEXT PRIMARY KEY, workspace_id TEXT, entity_id TEXT, data TEXT)");
  exec(
      "CREATE TABLE schema_version (component TEXT PRIMARY KEY, version BIGINT NOT NULL, updated_at TEXT NOT "
      "NULL)");
  exec("INSERT INTO schema_version (component, version, updated_at) VALUES ('canvas', 1, 'then')");
  // Keys in the opposite order to the creation times, so an order by key alone shows.
  for (int i = 0; i < 4; ++i) {
    // The loop counts the key down while the day goes up: cnode_old_9 is from 1 March, and
    // cnode_old_6, the last, from 4 March.
    CanvasNode n = node(fmt::format("cnode_old_{}", 9 - i), "w", "e1");
    n.createdAt = fmt::format("2025-03-0{}T10:00:00+00:00", i + 1);
    Json body = json::to_json_value(n);
    body.erase("id");
    exec("INSERT INTO canvas_nodes (id, workspace_id, entity_id, data) VALUES ($1, 'w', 'e1', $2)",
         {n.id, body.dump()});
  }
  CanvasStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  CanvasNode fresh = node("cnode_fresh", "w", "e1");
  // Falls between cnode_old_8 (2 March, 10:00) and cnode_old_7 (3 March, 10:00), so old and new
  // rows must be sorted together and not one group after the other.
  fresh.createdAt = "2025-03-02T12:00:00+00:00";
  ASSERT_TRUE(run_coro(store.upsert_node(fresh)));
  ASSERT_TRUE(run_coro(store.upsert_node(node("cnode_elsewhere", "w2", "e1"))));
  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_inside", "cnode_old_9", "cnode_fresh"))));
  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_into", "cnode_old_7", "cnode_old_8"))));
  ASSERT_TRUE(run_coro(store.upsert_edge(edge("cedge_beyond", "cnode_old_7", "cnode_old_6"))));
  // A row no edge endpoint could make: it names a node of this canvas but lies on another.
  CanvasEdge stray = edge("cedge_stray", "cnode_old_9", "cnode_old_8");
  stray.workspaceId = "w2";
  ASSERT_TRUE(run_coro(store.upsert_edge(stray)));

  struct Case {
    uint64_t limit, offset;
    std::vector<std::string> nodes, edges;
  };
  // The whole order is old_9, old_8, fresh, old_7, old_6. With limit 2 and offset 2 the page is
  // fresh and old_7, and cedge_inside belongs to it through fresh although its other end is on the
  // first page. A limit of 0, an offset at or past the end, and even the largest 64-bit offset
  // give an empty page, not an error.
  const std::vector<Case> cases{
      {2, 0, {"cnode_old_9", "cnode_old_8"}, {"cedge_inside", "cedge_into"}},
      {2, 2, {"cnode_fresh", "cnode_old_7"}, {"cedge_beyond", "cedge_inside", "cedge_into"}},
      {2, 4, {"cnode_old_6"}, {"cedge_beyond"}},
      {2, 5, {}, {}},
      {0, 0, {}, {}},
      {200, UINT64_MAX, {}, {}},
  };
  for (const auto& c : cases) {
    auto page = run_coro(store.page_for_entity("w", "e1", c.limit, c.offset));
    ASSERT_TRUE(page) << page.error().joined();
    // The total counts the canvas's nodes whatever the page, so it stays 5 on the empty pages too.
    EXPECT_EQ(page->total, 5u) << c.limit << "@" << c.offset;
    EXPECT_EQ(ids_of(page->nodes), c.nodes) << c.limit << "@" << c.offset;
    auto edges = ids_of(page->edges);
    // Sorted before the comparison, as the test checks which edges a page carries and not their
    // order.
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(edges, c.edges) << c.limit << "@" << c.offset;
  }
  EXPECT_EQ(run_coro(store.page_for_entity("w2", "e1", 50, 0))->total, 1u);
}

// Runs each TEST_P above once per engine; the engine is what GetParam hands to the trigger
// helpers. Without this line googletest would have no values to run them with.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
