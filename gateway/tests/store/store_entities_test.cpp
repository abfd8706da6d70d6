// The entity store's whole-list passes and the entity documents, on each database engine.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/store/entity_docs_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;
namespace fs = std::filesystem;

// Checks how EntityStore's sync_all makes the table follow a list of entities and when it may
// delete rows, and how EntityDocsStore lists and removes documents. Each test gets its own
// temporary directory and a database opened for the engine named by the test parameter. Deleting
// depends on order: a store prunes only after its own list_all has succeeded, and never for an
// empty list. The tests also insert rows by plain SQL to put content in the tables that the stores
// cannot read.
struct EntityStoreTest : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    char tmpl[] = "/tmp/qv-ent-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    dir = ::mkdtemp(tmpl);
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir, &why);
    // An engine with no database to offer skips the test and gives its reason, rather than failing
    // it.
    if (!url) GTEST_SKIP() << why;
    auto opened = memory::open_database(*url, pools.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db = *opened;
  }
  void TearDown() override {
    // The handle goes before the directory that may hold its files. TearDown also runs after a
    // skip, when db is still null and the reset does nothing.
    db.reset();
    fs::remove_all(dir);
  }
  std::vector<std::string> ids(const std::string& sql) {
    std::vector<std::string> out;
    auto rows = run_coro(db->query(sql));
    for (const auto& row : *rows) out.push_back(*row.text(0));
    // Sorted here, so the expectations do not depend on the order in which an engine returns rows.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Declared before db and therefore destroyed after it, as the database was opened on this pool.
  BlockingPools pools;
  fs::path dir;
  std::shared_ptr<Database> db;
};

// Parsed from JSON, so the other fields get whatever the reader gives absent ones. The id is
// pasted in unescaped and must not contain a quote or a backslash.
Entity entity(std::string id) {
  auto e = json::from_json<Entity>(R"({"id":")" + id + R"(","name":"N","status":"active","dept":"General"})");
  EXPECT_TRUE(e) << e.error().joined();
  return *e;
}

TEST_P(EntityStoreTest, PassesMirrorTheListButNeverDropUnreadableRows) {
  EntityStore store(db);
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto a = entity("a");
  a.workspace_id = "ws1";
  a.stage = "idea";
  ASSERT_TRUE(run_coro(store.sync_all([&] { return std::vector<Entity>{a, entity("b"), entity("gone")}; })));
  // A row the reader rejects, written by an older or newer release.
  ASSERT_TRUE(run_coro(db->execute("INSERT INTO entities (id, data) VALUES ('odd', '{\"name\":1}')")));

  // A new store on the same database acts as a restart: it has not listed anything yet, whatever
  // the first store did.
  EntityStore restarted(db);
  // Before the first successful read, a pass with an empty world deletes nothing.
  ASSERT_TRUE(run_coro(restarted.sync_all([] { return std::vector<Entity>{}; })));
  EXPECT_EQ(ids("SELECT id FROM entities"), (std::vector<std::string>{"a", "b", "gone", "odd"}));
  // The unreadable row is left out of the list without failing it, so 3 of the 4 rows come back.
  // This success is also what lets the passes below delete.
  auto listed = run_coro(restarted.list_all());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
  a.stage.reset();
  // "gone" was listed and is no longer in the world, so it is deleted. "odd" is missing from the
  // world too, but it was never readable and has to survive every repeated pass.
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(run_coro(restarted.sync_all([&] { return std::vector<Entity>{a, entity("b")}; })));
  }
  EXPECT_EQ(ids("SELECT id FROM entities"), (std::vector<std::string>{"a", "b", "odd"}));
  auto row = run_coro(db->query("SELECT workspace_id, data FROM entities WHERE id = 'a'"));
  EXPECT_EQ(*row->at(0).text(0), "ws1");
  // A cleared stage disappears from the stored document, so the update rewrites the document
  // instead of merging into it. The id is not in the document either, as it has its own column.
  EXPECT_EQ(row->at(0).text(1)->find("\"stage\""), std::string::npos);
  EXPECT_EQ(row->at(0).text(1)->find("\"id\""), std::string::npos);
  auto back = run_coro(restarted.list_all());
  ASSERT_EQ(back->size(), 2u);
}

TEST_P(EntityStoreTest, AnEmptiedWorldNeverEmptiesTheTable) {
  EntityStore store(db);
  ASSERT_TRUE(run_coro(store.init_schema()));
  ASSERT_TRUE(run_coro(store.sync_all([&] { return std::vector<Entity>{entity("a"), entity("b")}; })));
  ASSERT_TRUE(run_coro(store.list_all()));  // the pass may prune from here on
  // Even with pruning allowed, an empty list is not taken as an order to delete everything.
  ASSERT_TRUE(run_coro(store.sync_all([] { return std::vector<Entity>{}; })));
  EXPECT_EQ(ids("SELECT id FROM entities"), (std::vector<std::string>{"a", "b"}));
  // A world that still holds one record is believed: the other row goes.
  ASSERT_TRUE(run_coro(store.sync_all([&] { return std::vector<Entity>{entity("a")}; })));
  EXPECT_EQ(ids("SELECT id FROM entities"), (std::vector<std::string>{"a"}));
}

TEST_P(EntityStoreTest, DocumentsNewestFirstPerEntity) {
  EntityDocsStore store(db);
  ASSERT_TRUE(run_coro(store.init_schema()));
  // Writes the row directly, so the id and date columns can differ from what the document says.
  auto put = [&](std::string id, std::string entity, std::string created, std::string data) {
    ASSERT_TRUE(run_coro(
        db->execute("INSERT INTO entity_docs (id, entity_id, created_at, data) VALUES ($1, $2, $3, $4)",
                    {std::move(id), std::move(entity), std::move(created), std::move(data)})));
  };
  auto doc = [](std::string entity, std::string created) {
    // Each document claims the id "stored", yet the listing is expected to return d3 and d1: the
    // column wins over the document.
    return R"({"id":"stored","entityId":")" + entity + R"(","title":"T","content":"C","createdAt":")" +
           created + R"(","updatedAt":")" + created + R"("})";
  };
  // Inserted as d1, d3, d2, so neither insertion order nor its reverse passes for newest first.
  put("d1", "e1", "2025-01-01T00:00:00+00:00", doc("e1", "2025-01-01T00:00:00+00:00"));
  put("d3", "e1", "2025-01-03T00:00:00+00:00", doc("e1", "2025-01-03T00:00:00+00:00"));
  put("d2", "e1", "2025-01-02T00:00:00+00:00", doc("e1", "2025-01-02T00:00:00+00:00"));
  // Here enabled is a string, which the reader rejects. This row is the newest of e1, so it would
  // lead the list if it were let through.
  put("bad", "e1", "2025-01-04T00:00:00+00:00",
      R"({"entityId":"e1","title":"T","content":"C","enabled":"yes"})");
  put("x", "e2", "2025-01-05T00:00:00+00:00", doc("e2", "2025-01-05T00:00:00+00:00"));
  auto docs = run_coro(store.list_for_entity("e1"));
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ(docs->at(0).id, "d3");
  EXPECT_EQ(docs->at(2).id, "d1");
  // The documents name no source, so this is the value given when it is absent.
  EXPECT_EQ(docs->at(0).source, "manual");
  EXPECT_TRUE(run_coro(store.list_for_entity("none"))->empty());
  ASSERT_TRUE(run_coro(store.remove("d3")));
  // Removing an id that does not exist succeeds and changes nothing.
  ASSERT_TRUE(run_coro(store.remove("never")));
  EXPECT_EQ(run_coro(store.list_for_entity("e1"))->size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, EntityStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway
