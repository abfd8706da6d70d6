// Directors and their lessons in each database engine: rows read back as written, malformed rows
// dropped, the prompt block, the seed (built-in copy, configured file, deleted directors), and
// lesson recall limited to one director and one workspace before ranking.

#include <fstream>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "gateway/src/heartbeat/director_seed.hpp"
#include "gateway/src/store/director_lessons_store.hpp"
#include "gateway/src/store/director_store.hpp"
#include "memory/database.hpp"
#include "testing/database_engines.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace directors_store_test {

using qv::test::run_coro;

// Builds the smallest director these tests need. Fields not set here keep their defaults, so a
// test assigns only what it checks.
Director director(std::string id, std::string slug) {
  Director d;
  d.id = std::move(id);
  d.slug = std::move(slug);
  // Reads d.id because the parameter id has already been moved from. "d1" gives "Name d1".
  d.name = "Name " + d.id;
  d.created_at = d.updated_at = "2025-01-01T00:00:00+00:00";
  return d;
}

// With no workspace argument the lesson's workspace_id stays empty, and the recall test finds such
// a lesson under the "default" workspace. The embedding is left unset, so tests that rank by
// vector assign one themselves.
DirectorLesson lesson(std::string id, std::string director, std::string text, std::string created_at,
                      std::optional<std::string> workspace = std::nullopt) {
  DirectorLesson l;
  l.id = std::move(id);
  l.director_id = std::move(director);
  l.scope = "global";
  l.lesson = std::move(text);
  l.source = "chat";
  l.created_at = std::move(created_at);
  l.workspace_id = std::move(workspace);
  return l;
}

// A 1536-long vector pointing along component i, which must be below 1536. The tilt leans it
// towards component 0, so closeness can be graded: axis(1, 0.03f) holds 0.03 and 1 in its first
// two places and lies slightly further from axis(1) than axis(1, 0.02f) does.
std::vector<float> axis(size_t i, float tilt = 0) {
  std::vector<float> v(1536, 0.0f);
  v[i] = 1.0f;
  v[0] += tilt;
  return v;
}

std::vector<std::string> ids(const std::vector<DirectorLesson>& lessons) {
  std::vector<std::string> out;
  for (const auto& l : lessons) out.push_back(l.id);
  return out;
}

// Gives each test a database on the engine named by its parameter, with both stores sharing one
// connection object and both schemas created before the body runs.
struct DirectorsStoreTest : ::testing::TestWithParam<std::string> {
  void SetUp() override {
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), dir.path(), &why);
    // An engine without a usable URL skips the test with the reason in why, and the body does not
    // run.
    if (!url) GTEST_SKIP() << why;
    auto opened = memory::open_database(*url, pools.io());
    ASSERT_TRUE(opened) << opened.error().joined();
    db = *opened;
    store = std::make_shared<DirectorStore>(db);
    lessons = std::make_shared<DirectorLessonsStore>(db);
    ASSERT_TRUE(run_coro(store->init_schema()));
    ASSERT_TRUE(run_coro(lessons->init_schema()));
  }
  // Declaration order matters: members are destroyed in reverse, so the stores and db are released
  // before the pools that db was opened with, and the directory goes last.
  qv::test::TempDir dir;
  BlockingPools pools;
  std::shared_ptr<Database> db;
  std::shared_ptr<DirectorStore> store;
  std::shared_ptr<DirectorLessonsStore> lessons;
};

TEST_P(DirectorsStoreTest, RowsReadBackAsWrittenAndMalformedOnesAreDropped) {
  Director d = director("d1", "slug-1");
  d.temperature = 0.7f;
  d.rules_per_entity = {{"e1", "be brief"}};
  ASSERT_TRUE(run_coro(store->upsert(d)));
  // Reads the raw column, since the store's own getters would hide how the JSON is laid out.
  auto rows = run_coro(db->query("SELECT data FROM directors WHERE id = 'd1'"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const Json stored = Json::parse(*rows->front().text(0));
  EXPECT_FALSE(stored.contains("id"));
  EXPECT_FALSE(stored.contains("model_provider"));  // absent stays absent, never null
  EXPECT_EQ(run_coro(store->get("d1"))->value(), d);
  EXPECT_EQ(run_coro(store->get_by_slug("slug-1"))->value(), d);
  EXPECT_FALSE(run_coro(store->get_by_slug("SLUG-1"))->has_value());

  // A stored `id` never wins over the row's key; a row without `name` is dropped with one warning.
  ASSERT_TRUE(
      run_coro(db->execute("INSERT INTO directors (id, slug, workspace_id, is_active, data) VALUES "
                           "('d2', 's2', NULL, 1, '{\"id\":\"other\",\"slug\":\"s2\",\"name\":\"Two\"}'), "
                           "('d3', 's3', NULL, 1, '{\"slug\":\"s3\"}')")));
  // Created before list_all, because that read is what logs the warning checked below.
  qv::test::LogCapture logs("quorvessan_world::store");
  auto all = run_coro(store->list_all());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].id, "d2");
  // The JSON of d2 carries no version, which reads back as 0 instead of making the row malformed.
  EXPECT_EQ((*all)[1].version, 0u);
  EXPECT_TRUE((*all)[1].is_active);
  EXPECT_GE(logs.find("DirectorStore: dropping malformed row director_id=d3"), 0);
  // The single-row lookups drop d3 as well: the result is an empty optional, the same as for a row
  // that does not exist.
  EXPECT_FALSE(run_coro(store->get("d3"))->has_value());
  EXPECT_FALSE(run_coro(store->get_by_slug("s3"))->has_value());
}

TEST(DirectorBlock, OnlyPartsWithSomethingToSay) {
  Director d;
  EXPECT_EQ(director_store::assemble_director_block(d, std::nullopt, {}), "");
  d.rules_global = "  be kind \n";
  EXPECT_EQ(director_store::assemble_director_block(d, std::nullopt, {}), "## Rules (global)\nbe kind");
  d.prompt = " You lead. ";
  d.rules_per_entity = {{"e1", " ship weekly "}, {"e2", "  "}};
  auto hard = lesson("l1", "d", " never guess ", "t");
  hard.severity = "hard";
  auto soft = lesson("l2", "d", "prefer lists", "t");
  // The match on severity is exact: "hard" earns the "!" after the bullet, while "Hard" is
  // rendered like an ordinary lesson.
  soft.severity = "Hard";
  EXPECT_EQ(director_store::assemble_director_block(d, std::string("e1"), {hard, soft}),
            "You lead.\n\n## Rules (global)\nbe kind\n\n## Rules (this entity)\nship weekly\n\n"
            "## Lessons learned\n\u2022! never guess (chat)\n\u2022 prefer lists (chat)\n");
  // The rule for e2 is blank once trimmed, so its heading is left out too. The unknown entity e9
  // below gives the same text.
  EXPECT_EQ(director_store::assemble_director_block(d, std::string("e2"), {}),
            "You lead.\n\n## Rules (global)\nbe kind");
  EXPECT_EQ(director_store::assemble_director_block(d, std::string("e9"), {}),
            "You lead.\n\n## Rules (global)\nbe kind");
}

TEST_P(DirectorsStoreTest, TheBuiltInSeedFillsAnEmptyStoreOnceAndNeverBringsBackADeletedDirector) {
  auto inserted = run_coro(director_seed::seed_directors_if_absent(*store, std::nullopt));
  ASSERT_TRUE(inserted);
  EXPECT_EQ(*inserted, 9u);
  auto all = *run_coro(store->list_all());
  ASSERT_EQ(all.size(), 9u);
  for (const auto& d : all) {
    EXPECT_EQ(d.id, d.slug);
    EXPECT_EQ(d.version, 1u);
    EXPECT_TRUE(d.is_active);
    EXPECT_EQ(d.scope, "global");
    // One timestamp is shared by the whole seeded batch.
    EXPECT_EQ(d.created_at, all[0].created_at);
    // An empty string here is a present value, distinct from the absent provider in the row test
    // above.
    EXPECT_EQ(d.model_provider, std::optional<std::string>(""));
    EXPECT_NE(d.prompt.find("## Workflow"), std::string::npos);
  }
  auto ops = run_coro(store->get("ops-coordinator"))->value();
  EXPECT_EQ(ops.group_id, std::optional<std::string>("operations"));
  EXPECT_EQ(ops.role, "Keeps systems organized.");

  // A changed director keeps the change; a deleted one stays deleted.
  ops.prompt = "mine";
  ASSERT_TRUE(run_coro(store->upsert(ops)));
  ASSERT_TRUE(run_coro(store->remove("law-nope")));
  ASSERT_TRUE(run_coro(store->remove("legal-ops-analyst")));
  EXPECT_EQ(*run_coro(director_seed::seed_directors_if_absent(*store, std::nullopt)), 0u);
  // A count of 0 would not show an overwritten row, so the edited director is read back as well.
  EXPECT_EQ(run_coro(store->get("ops-coordinator"))->value().prompt, "mine");
  EXPECT_FALSE(run_coro(store->get("legal-ops-analyst"))->has_value());
}

TEST_P(DirectorsStoreTest, ASeedFileIsReadWholeOrNotAtAll) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at the path
    size_t inserted;
  };
  const std::vector<Case> cases{
      {"missing file: the built-in copy", std::nullopt, 9},
      {"empty file: nothing", "", 0},
      {"not JSON: nothing", "{agents:", 0},
      {"no agents key: nothing", R"({"version":1})", 0},
      {"entry without id: nothing", R"({"agents":[{"name":"x"}]})", 0},
      {"null name: nothing", R"({"agents":[{"id":"a","name":null}]})", 0},
      {"repeated key: nothing", R"({"agents":[{"id":"a","id":"b"}]})", 0},
      {"two entries with one id: the first",
       R"({"agents":[{"id":"a","name":"A","x":1},{"id":"a","name":"B"}]})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own database: the first one inserts 9 directors, and seeding a filled
    // store returns 0, which would let the later cases pass without their file being examined.
    qv::test::TempDir here;
    std::string why;
    auto url = qv::test::test_database_url(GetParam(), here.path(), &why);
    ASSERT_TRUE(url) << why;
    auto db2 = *memory::open_database(*url, pools.io());
    DirectorStore fresh(db2);
    ASSERT_TRUE(run_coro(fresh.init_schema()));
    const auto path = here.path() / "agents_seed.json";
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before seeding reads it. Empty content still creates a file, which keeps that case apart
    // from the missing one.
    if (c.content) std::ofstream(path) << *c.content;
    auto inserted = run_coro(director_seed::seed_directors_if_absent(fresh, path));
    // A rejected file is still a successful call with a count of 0, not an error.
    ASSERT_TRUE(inserted);
    EXPECT_EQ(*inserted, c.inserted);
  }
  // The configured path wins over the home folder; without either, the built-in copy.
  EXPECT_EQ(director_seed::seed_path(std::string("/etc/seed.json"), std::string("/home/u")),
            "/etc/seed.json");
  EXPECT_EQ(director_seed::seed_path(std::nullopt, std::string("/home/u")),
            std::filesystem::path("/home/u/.quorvessan-world/agents_seed.json"));
  // The same empty value, passed as the path, selects the built-in copy in the seed test above.
  EXPECT_EQ(director_seed::seed_path(std::nullopt, std::nullopt), std::nullopt);
}

TEST_P(DirectorsStoreTest, LessonRecallFiltersByDirectorAndWorkspaceBeforeRanking) {
  // Workspace "acme" has one far lesson of director A; "beta" has many close ones of A; director B
  // has lessons closer still. Only acme's own lesson may come back to acme, whatever the ranking.
  ASSERT_TRUE(run_coro(lessons->append_lesson([] {
    auto l = lesson("acme-far", "A", "far", "2025-01-01T00:00:00+00:00", "acme");
    // At right angles to the query axis(1), so this lesson ranks behind every other embedded one.
    l.embedding = axis(5);
    return l;
  }())));
  for (int i = 0; i < 10; ++i) {
    auto l = lesson("beta-" + std::to_string(i), "A", "near",
                    "2025-01-02T00:00:0" + std::to_string(i) + "+00:00", "beta");
    // beta-0 equals the query vector and each later one leans further away, up to 0.09 for beta-9.
    // The timestamps run the other way, newest last, so ranking by age would give a different
    // order.
    l.embedding = axis(1, 0.01f * i);
    ASSERT_TRUE(run_coro(lessons->append_lesson(l)));
    // These share acme's workspace and match the query exactly, so only the director filter keeps
    // them out.
    auto b = lesson("b-" + std::to_string(i), "B", "nearest", "2025-01-03T00:00:00+00:00", "acme");
    b.embedding = axis(1);
    ASSERT_TRUE(run_coro(lessons->append_lesson(b)));
  }
  ASSERT_TRUE(run_coro(lessons->append_lesson(lesson("global", "A", "plain", "2025-01-04T00:00:00+00:00"))));

  // Taking the nearest 3 first and filtering afterwards would spend all places on exact matches
  // from elsewhere and return nothing for acme.
  EXPECT_EQ(ids(*run_coro(lessons->recall_lessons("A", "acme", 3, axis(1)))),
            std::vector<std::string>{"acme-far"});
  // Without a query vector recall still works, and the lesson stored without a workspace is the
  // one returned.
  EXPECT_EQ(ids(*run_coro(lessons->recall_lessons("A", "default", 2, std::nullopt))),
            std::vector<std::string>{"global"});
  auto beta = *run_coro(lessons->recall_lessons("A", "beta", 2, axis(1)));
  EXPECT_EQ(ids(beta), (std::vector<std::string>{"beta-0", "beta-1"}));

  // Listing and deleting: a deleted lesson is gone from recall too, and a write-back of its vector
  // does not bring it back.
  EXPECT_EQ(run_coro(lessons->list_for_director("A"))->size(), 12u);
  ASSERT_TRUE(run_coro(lessons->remove("beta-0")));
  // Removing an id that was never stored succeeds.
  ASSERT_TRUE(run_coro(lessons->remove("never-was")));
  ASSERT_TRUE(run_coro(lessons->set_embedding("beta-0", axis(1))));
  EXPECT_EQ(run_coro(lessons->list_for_director("A"))->size(), 11u);
  // The limit of 1 makes this strict: a revived beta-0 would match exactly and take the only
  // place.
  EXPECT_EQ(ids(*run_coro(lessons->recall_lessons("A", "beta", 1, axis(1)))),
            std::vector<std::string>{"beta-1"});
}

// Runs every TEST_P above once per engine. The prompt block test is a plain TEST, as it needs no
// database.
INSTANTIATE_TEST_SUITE_P(Engines, DirectorsStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace directors_store_test
}  // namespace qv::gateway
