// The collections kept row by row: what a writer changes reaches its table through the journal, in
// order, and a start reads the tables back (or moves an older snapshot's records into them once).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/blocking_pools.hpp"
#include "common/json/record.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/world_text.hpp"
#include "gateway/src/store/world_table_store.hpp"
#include "gateway/src/world/world_tables.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;
using test_support::TempHome;

EntityConnection connection(std::string id, std::string label) {
  EntityConnection c;
  c.id = std::move(id);
  c.entity_id = "e1";
  c.provider = "github";
  c.label = std::move(label);
  return c;
}

// A sink that refuses while told to, to see what a failed commit leaves.
class FlakySink final : public RowSink {
 public:
  explicit FlakySink(std::shared_ptr<WorldTableStore> store) : store_(std::move(store)) {}
  boost::asio::awaitable<Status> write(const std::vector<RowChange>& changes) override {
    if (refuse) co_return fail("disk full");
    co_return co_await store_->write(changes);
  }
  bool refuse = false;

 private:
  std::shared_ptr<WorldTableStore> store_;
};

AgentMessage message(std::string id) {
  AgentMessage m;
  m.id = std::move(id);
  return m;
}

struct WorldTablesTest : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    std::string why;
    const auto url = qv::test::test_database_url(GetParam(), home.data(), &why);
    if (!url) GTEST_SKIP() << why;
    auto opened = memory::open_database(*url, pools.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db = *opened;
    store = std::make_shared<WorldTableStore>(db, world_table_names());
    ASSERT_TRUE(run_coro(store->init_schema()));
  }

  // The rows of the connections' table as id -> label, read back through the start-up path.
  std::map<std::string, std::string> stored_labels() {
    ControlState fresh;
    EXPECT_TRUE(run_coro(hydrate_world_tables(fresh, *store)));
    std::map<std::string, std::string> out;
    for (const auto& c : fresh.entity_connections.copy()) out[c.id] = c.label;
    return out;
  }

  TempHome home;
  BlockingPools pools;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<WorldTableStore> store;
};

TEST_P(WorldTablesTest, EditsReachTheTableInTheOrderTheyWereMade) {
  ControlState world;
  ASSERT_TRUE(run_coro(hydrate_world_tables(world, *store)));
  world.journal.attach(store, {});
  world.entity_connections.write([](RowEditor<EntityConnection>& list) {
    list.push_back(connection("a", "first"));
    list.push_back(connection("b", "second"));
    list.push_front(connection("z", "before all"));
  });
  // Changed and then removed within one write: no row. Removed and added again: the new row.
  world.entity_connections.write([](RowEditor<EntityConnection>& list) {
    list.find("b")->label = "changed";
    list.erase("b");
    list.erase("a");
    list.push_back(connection("a", "again"));
  });
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  EXPECT_EQ(stored_labels(), (std::map<std::string, std::string>{{"a", "again"}, {"z", "before all"}}));

  ControlState restarted;
  ASSERT_TRUE(run_coro(hydrate_world_tables(restarted, *store)));
  const auto order = restarted.entity_connections.copy();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].id, "z");  // pushed at the front, read back first
  EXPECT_EQ(order[1].id, "a");
}

TEST_P(WorldTablesTest, AWholeListWriterDeletesWhatItDropped) {
  ControlState world;
  ASSERT_TRUE(run_coro(hydrate_world_tables(world, *store)));
  world.journal.attach(store, {});
  world.entity_connections.rewrite_all([](std::vector<EntityConnection>& list) {
    list = {connection("a", "one"), connection("b", "two"), connection("c", "three")};
  });
  world.entity_connections.rewrite_all([](std::vector<EntityConnection>& list) {
    std::erase_if(list, [](const auto& c) { return c.id == "b"; });
  });
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  EXPECT_EQ(stored_labels(), (std::map<std::string, std::string>{{"a", "one"}, {"c", "three"}}));
}

// A refused commit is taken back whole: the memory holds what the table holds, no later commit
// writes it, and its ticket stays refused; writes go on as soon as the sink takes them.
TEST_P(WorldTablesTest, ARefusedCommitIsTakenBackAndNeverWrittenLater) {
  ControlState world;
  ASSERT_TRUE(run_coro(hydrate_world_tables(world, *store)));
  auto sink = std::make_shared<FlakySink>(store);
  world.journal.attach(sink, {});
  world.entity_connections.write([](RowEditor<EntityConnection>& list) {
    list.push_back(connection("a", "first"));
    list.push_back(connection("b", "second"));
  });
  world.agent_messages.write(
      [](MapEditor<std::vector<AgentMessage>>& map) { map["kept"].push_back(message("m1")); });
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  const auto committed = world.entity_connections.copy();

  sink->refuse = true;
  world.entity_connections.write([](RowEditor<EntityConnection>& list) {
    list.find("a")->label = "changed";
    list.find("a")->label = "changed twice";
    list.push_front(connection("z", "new at the front"));
    list.erase("b");
  });
  // The whole-list writer renumbers everything; taken back, the order and the numbers return.
  world.entity_connections.rewrite_all(
      [](std::vector<EntityConnection>& list) { std::reverse(list.begin(), list.end()); });
  world.agent_messages.write([](MapEditor<std::vector<AgentMessage>>& map) {
    map["kept"].clear();
    map["new"].push_back(message("m2"));
  });
  const uint64_t refused = world.journal.last_ticket();
  EXPECT_FALSE(run_coro(world.journal.commit(refused)));
  // Until settled, every commit answers the refusal at once.
  world.entity_connections.write(
      [](RowEditor<EntityConnection>& list) { list.push_back(connection("c", "on top")); });
  EXPECT_FALSE(run_coro(world.journal.commit_all()));
  run_coro(world.journal.settle());
  const uint64_t settled = world.journal.last_ticket();  // "c" was refused with the rest

  EXPECT_EQ(world.journal.pending(), 0u);
  const auto now = world.entity_connections.copy();
  ASSERT_EQ(now.size(), committed.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(now[i].id, committed[i].id);
    EXPECT_EQ(now[i].label, committed[i].label);
  }
  const auto messages = world.agent_messages.copy();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.at("kept").size(), 1u);
  EXPECT_FALSE(run_coro(world.journal.commit(refused)));
  EXPECT_TRUE(world.journal.refused_between(0, refused));

  sink->refuse = false;
  world.entity_connections.write(
      [](RowEditor<EntityConnection>& list) { list.push_back(connection("d", "after")); });
  const uint64_t later = world.journal.last_ticket();
  ASSERT_TRUE(run_coro(world.journal.commit(later)));
  EXPECT_TRUE(world.journal.refused_between(refused, settled));
  EXPECT_FALSE(world.journal.refused_between(settled, later));
  EXPECT_EQ(stored_labels(),
            (std::map<std::string, std::string>{{"a", "first"}, {"b", "second"}, {"d", "after"}}));
  // A row pushed after the taking back goes after the rows that came back.
  const auto order = world.entity_connections.copy();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order.back().id, "d");
  // Looking up by id knows what came back and what did not.
  for (const char* id : {"a", "b", "d"}) EXPECT_TRUE(world.entity_connections.contains(id)) << id;
  for (const char* id : {"z", "c"}) EXPECT_FALSE(world.entity_connections.contains(id)) << id;
}

// Finding a record by id answers what a look through the list would, whatever the writers did:
// pushes at both ends, removals before it, an id changed in place, a whole-list rewrite.
TEST(DurableListIds, ALookUpByIdAgreesWithTheList) {
  ControlState world;
  auto& list = world.entity_connections;
  auto agrees = [&](const std::vector<std::string>& ids) {
    const auto rows = list.copy();
    for (const auto& id : ids) {
      const bool there =
          std::any_of(rows.begin(), rows.end(), [&](const EntityConnection& c) { return c.id == id; });
      EXPECT_EQ(list.contains(id), there) << id;
      list.write([&](RowEditor<EntityConnection>& edit) {
        EntityConnection* found = edit.find(id);
        EXPECT_EQ(found != nullptr, there) << id;
        if (found) {
          EXPECT_EQ(found->id, id);
        }
      });
    }
  };
  const std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f", "renamed", "front"};
  list.write([](RowEditor<EntityConnection>& edit) {
    for (const char* id : {"a", "b", "c", "d"}) edit.push_back(connection(id, id));
  });
  agrees(ids);
  list.write([](RowEditor<EntityConnection>& edit) {
    edit.push_front(connection("front", "front"));
    edit.erase("a");
    edit.push_back(connection("e", "e"));
    edit.find("c")->id = "renamed";
    edit.push_back(connection("f", "f")).id = "f";
  });
  agrees(ids);
  EXPECT_FALSE(list.contains("c"));
  list.rewrite_all([](std::vector<EntityConnection>& rows) {
    std::reverse(rows.begin(), rows.end());
    rows.erase(rows.begin());
  });
  agrees(ids);
  list.write([](RowEditor<EntityConnection>& edit) {
    edit.erase_if([](const EntityConnection& c) { return c.id == "b" || c.id == "front"; });
    edit.push_back(connection("b", "again"));
  });
  agrees(ids);
}

// Changes of one row waiting for a commit are one row: an outage does not grow the queue past the
// rows it touched.
TEST_P(WorldTablesTest, ChangesOfOneRowWaitAsOne) {
  ControlState world;
  ASSERT_TRUE(run_coro(hydrate_world_tables(world, *store)));
  world.journal.attach(store, {});
  world.entity_connections.write(
      [](RowEditor<EntityConnection>& list) { list.push_back(connection("a", "0")); });
  for (int i = 1; i <= 100; ++i) {
    world.entity_connections.write(
        [&](RowEditor<EntityConnection>& list) { list.find("a")->label = std::to_string(i); });
  }
  EXPECT_EQ(world.journal.pending(), 1u);
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  EXPECT_EQ(stored_labels(), (std::map<std::string, std::string>{{"a", "100"}}));
}

TEST_P(WorldTablesTest, AnOlderSnapshotMovesInOnceAndTheTableWinsAfterwards) {
  // An earlier version's world: the records only its snapshot held.
  ControlState old;
  old.entity_connections.assign_unwritten({connection("a", "from the snapshot")});
  old.agent_messages.assign_unwritten(
      {{"thread", {AgentMessage{.id = "m1", .text = "hello", .time = "09:00", .isAgent = false}}}});
  ASSERT_TRUE(run_coro(hydrate_world_tables(old, *store)));
  EXPECT_EQ(stored_labels(), (std::map<std::string, std::string>{{"a", "from the snapshot"}}));

  // The user then removes it; an older snapshot copy that still names it must not bring it back.
  old.journal.attach(store, {});
  old.entity_connections.write([](RowEditor<EntityConnection>& list) { list.erase("a"); });
  ASSERT_TRUE(run_coro(old.journal.commit_all()));
  ControlState stale;
  stale.entity_connections.assign_unwritten({connection("a", "from the snapshot")});
  ASSERT_TRUE(run_coro(hydrate_world_tables(stale, *store)));
  EXPECT_TRUE(stale.entity_connections.copy().empty());
  const auto messages = stale.agent_messages.copy();
  ASSERT_EQ(messages.count("thread"), 1u);
  EXPECT_EQ(messages.at("thread").front().id, "m1");
}

TEST_P(WorldTablesTest, ARowThatDoesNotReadIsSkippedAndKept) {
  ControlState world;
  ASSERT_TRUE(run_coro(hydrate_world_tables(world, *store)));
  world.journal.attach(store, {});
  world.entity_connections.write(
      [](RowEditor<EntityConnection>& list) { list.push_back(connection("a", "fine")); });
  ASSERT_TRUE(run_coro(world.journal.commit_all()));
  ASSERT_TRUE(run_coro(
      db->execute("INSERT INTO world_entity_connections (id, seq, data) VALUES ('bad', 9, '{\"id\":1}')")));
  EXPECT_EQ(stored_labels(), (std::map<std::string, std::string>{{"a", "fine"}}));
  auto rows = run_coro(store->list("world_entity_connections"));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

// Collections kept by tables are in the snapshot as [] whatever they hold, so a change to one of them
// never makes the snapshot worth writing again; the missions join them once their table holds them.
TEST(WorldSnapshotText, CollectionsKeptByTablesAreEmptyAndTheirChangesLeaveThePrintAlone) {
  ControlState world;
  Mission mission;
  mission.id = "m1";
  mission.title = "Ship";
  world.missions.write([&](std::vector<Mission>& list) { list.push_back(mission); });
  world.entity_connections.write(
      [](RowEditor<EntityConnection>& list) { list.push_back(connection("a", "one")); });
  const FeedCopy feed = run_coro(copy_feed(world));

  const WorldText carried = world_text(world, feed, false, true);
  EXPECT_NE(carried.compact.find("\"title\":\"Ship\""), std::string::npos);
  EXPECT_NE(carried.compact.find("\"entity_connections\":[]"), std::string::npos);

  world.missions_in_table.store(true);
  const WorldText left = world_text(world, feed, false, true);
  EXPECT_NE(left.compact.find("\"missions\":[]"), std::string::npos);
  world.missions.write([](std::vector<Mission>& list) { list.front().title = "Ship it"; });
  world.entity_connections.write([](RowEditor<EntityConnection>& list) { list.find("a")->label = "two"; });
  EXPECT_EQ(world_text(world, feed, false, true).print, left.print);
}

INSTANTIATE_TEST_SUITE_P(Engines, WorldTablesTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
