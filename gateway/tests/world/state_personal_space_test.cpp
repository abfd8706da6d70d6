// Personal spaces: the id rule, creation on first need, the id-collision guard and concurrent first
// calls, with real entity and heartbeat stores on SQLite.
#include <gtest/gtest.h>

#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/tests/world/hydration_test_support.hpp"

namespace qv::gateway {
namespace {

using namespace test_support;
using qv::test::run_coro;

// Drives ensure_personal_space and compares what it leaves in two places: the entity list of a
// ControlState and the rows behind WorldServices. A call trims both ids, looks for a space that
// already belongs to that user and workspace, and otherwise adds one together with its heartbeats.
// The fixture gives each test a world and stores of its own, so the counts are exact. Later tests
// repeat the call after a change, after an id clash, from many coroutines at once and without
// stores, since callers may ask for the space again and again.
TEST(PersonalSpace, IdRule) {
  struct Case {
    std::string workspace, principal, want;
  };
  // Each character outside the plain set becomes one underscore, and the separators stay even
  // around an empty part. So "a.b+c-d" gives "a_b_c_d", and the two-byte character before "1"
  // gives a single "_" after the separator, hence "__1". The mapping loses information, which is
  // why two different pairs can end up with one id.
  std::vector<Case> cases = {
      {"default", "alice", "personal_default_alice"},
      {"default", "a.b+c-d", "personal_default_a_b_c_d"},
      {"default",
       "\xC3\xA9"
       "1",
       "personal_default__1"},  // one "_" per character, not per byte
      {"w", "", "personal_w_"},
      {"", "bob", "personal__bob"},
  };
  for (const auto& c : cases) EXPECT_EQ(personal_space_id(c.workspace, c.principal), c.want);
}

struct PersonalSpaceTest : ::testing::Test {
  void SetUp() override {
    db = memory_db(pools);
    entities = std::make_shared<EntityStore>(db);
    beats = std::make_shared<DbHeartbeatStore>(db);
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works against a
    // store without its tables.
    ASSERT_TRUE(run_coro(entities->init_schema()));
    ASSERT_TRUE(run_coro(beats->init_schema()));
    services.entities = entities;
    services.heartbeats = beats;
  }
  // ASSERT macros need a void function, so a failed listing is recorded with EXPECT and answered
  // with an empty list. The caller's own size check then fails too, and nothing dereferences a
  // failed result.
  std::vector<Heartbeat> all_beats() {
    auto listed = run_coro(beats->list_all());
    EXPECT_TRUE(listed);
    return listed ? *listed : std::vector<Heartbeat>{};
  }
  // Members are destroyed in reverse order. The pools come first so that they outlive the database
  // opened on them and the stores that share it.
  BlockingPools pools;
  std::shared_ptr<memory::Database> db;
  std::shared_ptr<EntityStore> entities;
  std::shared_ptr<DbHeartbeatStore> beats;
  ControlState world;
  WorldServices services;
};

TEST_F(PersonalSpaceTest, FirstCallCreatesTheSpaceAndItsTwoBeats) {
  // This entity is put in the world's list only, not in the store. The two stored rows expected
  // further down therefore show that the call saves the list, not just the space it added.
  world.entities.write([](auto& l) { l.push_back(entity("other")); });
  // The padding is deliberate: every id and owner expected below is the trimmed form.
  run_void(ensure_personal_space(world, services, "  alice ", " default "));
  auto list = world.entities.copy();
  ASSERT_EQ(list.size(), 2u);
  const Entity& space = list.back();
  EXPECT_EQ(space.id, "personal_default_alice");
  EXPECT_EQ(space.name, "Personal");
  EXPECT_EQ(space.owner, "default");
  EXPECT_EQ(space.workspace_id, "default");
  EXPECT_EQ(space.personal_user_id, "alice");
  EXPECT_TRUE(space.is_personal);
  EXPECT_EQ(space.visibility, EntityVisibility::Private);
  EXPECT_EQ(space.type, "personal");
  EXPECT_EQ(space.status, "Active");
  EXPECT_EQ(space.colour, "#8b5cf6");
  EXPECT_EQ(
      space.description,
      "Your private space \u2014 loose thoughts, questions, and anything not yet filed under an entity.");
  EXPECT_EQ(find_personal_space(world, "alice", "default"), "personal_default_alice");

  auto stored = run_coro(entities->list_all());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->size(), 2u) << "the entities were written through";

  auto hb = all_beats();
  ASSERT_EQ(hb.size(), 2u);
  // Sorting by id makes the indexes below independent of the order in which the store lists its
  // rows; "setup-brief" sorts before "weekly-review".
  std::sort(hb.begin(), hb.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(hb[0].id, "hb_personal_default_alice_setup-brief");
  EXPECT_EQ(hb[0].cron, "0 0 9 * * *");
  EXPECT_EQ(hb[0].director_id, "operations");
  EXPECT_FALSE(hb[0].next_fire_at) << "the first beat is due at once";
  EXPECT_EQ(hb[1].id, "hb_personal_default_alice_weekly-review");
  EXPECT_EQ(hb[1].cron, "0 0 17 * * SUN");
  EXPECT_EQ(
      hb[1].condition,
      "beat:review:weekly-review | Look back across the week: what got done, what kept being deferred, and "
      "what to drop or reschedule.");
  // Unlike the setup beat, whose unset time means due at once, the weekly beat gets a first time
  // up front and so waits for its schedule.
  EXPECT_TRUE(hb[1].next_fire_at);
  for (const auto& b : hb) {
    EXPECT_EQ(b.workspace_id, "default");
    EXPECT_EQ(b.target_kind, "entity");
    EXPECT_EQ(b.target_id, "personal_default_alice");
  }

  // A second call changes nothing anywhere.
  ASSERT_TRUE(run_coro(beats->remove("hb_personal_default_alice_setup-brief")));
  // One beat was deleted just before, so a call that filled in missing beats would bring the count
  // back to two. It stays at one: beats are made along with the space and a deleted one is not
  // restored.
  run_void(ensure_personal_space(world, services, "alice", "default"));
  EXPECT_EQ(world.entities.copy().size(), 2u);
  EXPECT_EQ(all_beats().size(), 1u);
}

TEST_F(PersonalSpaceTest, ASpaceRemovedAfterItWasSeenIsMadeAgain) {
  EXPECT_FALSE(personal_space_settled(world, "alice", "default"));
  run_void(ensure_personal_space(world, services, "alice", "default"));
  run_void(ensure_personal_space(world, services, "alice", "default"));  // seen, nothing changed since
  ASSERT_EQ(world.entities.copy().size(), 1u);
  EXPECT_TRUE(personal_space_settled(world, " alice ", "default"));
  EXPECT_FALSE(personal_space_settled(world, "bob", "default"));
  // Clearing the list must also end the settled state. If it did not, the next call could trust
  // its earlier sighting and leave the user without a space.
  world.entities.write([](auto& l) { l.clear(); });
  EXPECT_FALSE(personal_space_settled(world, "alice", "default")) << "the entities changed since it was seen";
  run_void(ensure_personal_space(world, services, "alice", "default"));
  EXPECT_EQ(find_personal_space(world, "alice", "default"), "personal_default_alice");
  // Another world at a new version knows nothing of the first one's spaces.
  ControlState other;
  // The stores are shared but the world is new. A record of seen spaces that was not tied to its
  // world would make this call return early and leave the new list empty.
  run_void(ensure_personal_space(other, services, "alice", "default"));
  EXPECT_EQ(find_personal_space(other, "alice", "default"), "personal_default_alice");
}

TEST_F(PersonalSpaceTest, BlankIdsDoNothing) {
  // The check has to come before the id is built, because the id rule accepts an empty principal
  // and would yield "personal_x_" for the last pair.
  for (auto [p, w] : {std::pair{"", "default"}, std::pair{"alice", "  "}, std::pair{" \t", "x"}}) {
    run_void(ensure_personal_space(world, services, p, w));
  }
  EXPECT_TRUE(world.entities.copy().empty());
  EXPECT_TRUE(all_beats().empty());
}

TEST_F(PersonalSpaceTest, AnExistingSpaceIsRecognisedByItsOwnerNotItsId) {
  Entity mine = entity("some-other-id");
  mine.is_personal = true;
  mine.personal_user_id = "alice";
  mine.owner = "default";
  // A status of "deleted" does not free the place: the space still counts as the user's, so no
  // second one is made beside it.
  mine.status = "deleted";
  world.entities.write([&](auto& l) { l.push_back(mine); });
  run_void(ensure_personal_space(world, services, "alice", "default"));
  EXPECT_EQ(world.entities.copy().size(), 1u);
  EXPECT_EQ(find_personal_space(world, "alice", "default"), "some-other-id");
}

TEST_F(PersonalSpaceTest, CollidingIdsGetAStableSuffixAndNeverShadowAnotherSpace) {
  // Workspace "a" with user "b_c" and workspace "a_b" with user "c" map to the same id.
  run_void(ensure_personal_space(world, services, "b_c", "a"));
  run_void(ensure_personal_space(world, services, "c", "a_b"));
  auto list = world.entities.copy();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "personal_a_b_c");
  EXPECT_EQ(list[0].personal_user_id, "b_c");
  EXPECT_EQ(list[1].personal_user_id, "c");
  EXPECT_EQ(list[1].owner, "a_b");
  // The plain id with its trailing underscore is 15 characters, so the whole id is 23. The rfind
  // from position 0 below is a prefix test.
  ASSERT_EQ(list[1].id.size(), std::string("personal_a_b_c_").size() + 8);
  EXPECT_EQ(list[1].id.rfind("personal_a_b_c_", 0), 0u);
  EXPECT_EQ(find_personal_space(world, "c", "a_b"), list[1].id);
  // Each space has its own beats: four in all.
  EXPECT_EQ(all_beats().size(), 4u);

  // The suffix is stable: a fresh world with the same collision gives the same id.
  ControlState again;
  const WorldServices none;
  // The order matters: the plain id goes to whoever asks first, so swapping the two calls would
  // give the suffix to the other user. With no stores here, the suffix cannot come from saved rows
  // either.
  run_void(ensure_personal_space(again, none, "b_c", "a"));
  run_void(ensure_personal_space(again, none, "c", "a_b"));
  EXPECT_EQ(again.entities.copy()[1].id, list[1].id);
}

TEST_F(PersonalSpaceTest, SixteenConcurrentFirstCallsMakeOneSpaceAndTwoBeats) {
  std::vector<boost::asio::awaitable<void>> calls;
  // An asio awaitable is lazy, so this loop only builds the calls; none of them starts until
  // run_concurrently.
  for (int i = 0; i < 16; ++i) calls.push_back(ensure_personal_space(world, services, "alice", "default"));
  run_concurrently(std::move(calls), 4);
  auto list = world.entities.copy();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "personal_default_alice");
  EXPECT_EQ(all_beats().size(), 2u);
}

TEST_F(PersonalSpaceTest, EveryConcurrentCallerReturnsAfterTheBeatsExist) {
  // Each caller checks, on return, that the space's beats are already stored.
  std::atomic<int> saw_both{0};
  // The captures live in this lambda object, not in the coroutine frames, so it must outlive every
  // awaitable made from it. It is declared before the vector and stays alive until the run has
  // finished.
  auto call = [&]() -> boost::asio::awaitable<void> {
    co_await ensure_personal_space(world, services, "bob", "w");
    auto listed = co_await beats->list_all();
    // A caller that found the space already listed and returned while another was still storing
    // the beats would see fewer than two here, and the total would stay below eight.
    if (listed && listed->size() == 2) ++saw_both;
  };
  std::vector<boost::asio::awaitable<void>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(call());
  run_concurrently(std::move(calls), 4);
  EXPECT_EQ(saw_both.load(), 8);
}

TEST(PersonalSpaceNoStores, WithoutHeartbeatStoreTheSpaceIsStillCreated) {
  ControlState world;
  const WorldServices none;
  run_void(ensure_personal_space(world, none, "alice", "default"));
  EXPECT_EQ(world.entities.copy().size(), 1u);
}

}  // namespace
}  // namespace qv::gateway
