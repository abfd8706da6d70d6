// list_heartbeats and manage_heartbeat over a real SQLite heartbeat store: what a turn sees, what it
// may change, and the answers for each action.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "gateway/tests/chat/chat_knowledge_support.hpp"

namespace qv::gateway::chat {
namespace {

using namespace test_support;
using qv::test::run_coro;

// Calls the two heartbeat tools with JSON arguments and then reads the store directly, so that the
// answer and the stored beat are both checked. The HeartbeatTools fixture seeds beats that differ
// in workspace, target and schedule, and the tests tell by id which of them a turn can reach. The
// tools are built from the fixture's current state at each call, so a test can swap the services
// between calls. RacedStore uses this to slip another session's write in between a tool's read and
// its own write.
constexpr const char* kOldFire = "2020-01-01T00:00:00+00:00";

// Builds an enabled-by-default beat with fixed times. Without a target the kind is "global",
// whatever target_kind says.
Heartbeat beat(std::string id, std::optional<std::string> ws, std::optional<std::string> target,
               std::string target_kind = "entity") {
  Heartbeat b;
  b.id = std::move(id);
  // Reads b.id because the parameter has already been moved from.
  b.name = "Beat " + b.id;
  b.workspace_id = std::move(ws);
  b.target_kind = target ? std::move(target_kind) : "global";
  b.target_id = std::move(target);
  b.director_id = "operations";
  b.cadence_secs = 600;
  // A fixed time in the past, so a recomputed schedule shows up as a difference from it.
  b.next_fire_at = kOldFire;
  // The old update time lets a later test see that a write has refreshed it.
  b.created_at = b.updated_at = "2025-01-01T00:00:00+00:00";
  return b;
}

struct HeartbeatTools : KnowledgeWorld {
  void SetUp() override {
    // Runs first, since the world and the heartbeat store used below belong to the base fixture.
    KnowledgeWorld::SetUp();
    world->missions.write([](std::vector<Mission>& list) {
      Mission here;
      here.id = "m1";
      here.entity_id = "e1";
      Mission there;
      there.id = "m3";
      there.entity_id = "e3";
      // Replaces the whole list, so these two missions are the only ones: m1 of this workspace's
      // entity e1, and m3 of e3, which ws1 cannot reach.
      list = {here, there};
    });
    Heartbeat cron_beat = beat("cron", "ws1", "e1");
    cron_beat.cron = "0 0 9 * * *";
    // Leaves cron as the beat's only schedule, so a cadence found on it later must come from a
    // reschedule.
    cron_beat.cadence_secs.reset();
    // "foreign" and "foreign-mission" have no workspace of their own, so only their targets can
    // show that they belong elsewhere. "deleted-target" is the opposite case: its workspace is
    // right, but no entity "gone" exists.
    for (const auto& b : {beat("hb1", "ws1", "e1"), beat("hb2", "ws1", std::nullopt),
                          beat("anywhere", std::nullopt, std::nullopt), beat("ws2beat", "ws2", std::nullopt),
                          beat("foreign", std::nullopt, "e3"), beat("deleted-target", "ws1", "gone"),
                          beat("mission", "ws1", "m1", "mission"),
                          beat("foreign-mission", std::nullopt, "m3", "mission"), cron_beat}) {
      EXPECT_TRUE(run_coro(heartbeats->upsert(b)));
    }
    Heartbeat twin = beat("ws2-twin", "ws2", std::nullopt);
    // The same name is given to a ws1 beat in a later test, where a lookup by name must not cross
    // workspaces.
    twin.name = "Morning check";
    EXPECT_TRUE(run_coro(heartbeats->upsert(twin)));
  }
  // Goes to the store without passing through a tool, and gives nullopt when no beat has that id.
  std::optional<Heartbeat> stored(const std::string& id) { return *run_coro(heartbeats->get(id)); }
  // Builds a new tool for each call, so it picks up whatever state the test has set by then.
  Answer manage(Json args, const std::string& ws = "ws1") {
    return call(make_manage_heartbeat_tool(scope(ws)), args);
  }
};

TEST_F(HeartbeatTools, ListShowsOnlyWhatThisTurnMaySee) {
  // Null arguments are accepted here, whereas manage_heartbeat refuses them.
  auto a = call(make_list_heartbeats_tool(scope("ws1")), nullptr);
  ASSERT_FALSE(a.is_error) << a.text;
  std::vector<std::string> ids;
  for (const auto& b : a.json["heartbeats"]) ids.push_back(b["id"].get<std::string>());
  // Sorted because the order of the listing is not what this test checks.
  std::sort(ids.begin(), ids.end());
  // Five of the ten seeded beats remain. ws2beat and ws2-twin belong to the other workspace, the
  // two foreign ones aim at e3 or its mission, and deleted-target aims at nothing that exists.
  EXPECT_EQ(ids, (std::vector<std::string>{"anywhere", "cron", "hb1", "hb2", "mission"}));
  for (const auto& b : a.json["heartbeats"]) {
    if (b["id"] == "hb2") {
      // Comparing the whole text fixes the order of the fields, and shows that unset ones appear
      // as null and that the workspace is not disclosed.
      EXPECT_EQ(b.dump(),
                R"({"id":"hb2","name":"Beat hb2","enabled":true,"target_kind":"global","target_id":null,)"
                R"("cron":null,"cadence_secs":600,"next_fire_at":"2020-01-01T00:00:00+00:00",)"
                R"("condition":null})");
    }
  }
  auto no_store = scope("ws1");
  // Fresh services hold no heartbeat store, which the tool reports as an error of its own.
  no_store.state = no_store.state.with_world_services(std::make_shared<WorldServices>());
  EXPECT_EQ(call(make_list_heartbeats_tool(no_store), Json::object()).text,
            R"({"ok":false,"error":"heartbeat store unavailable"})");
  ASSERT_TRUE(run_coro(db->execute("DROP TABLE heartbeats")));
  reopen_heartbeats();  // a table changed around the store: a store that never read it
  // With the table gone, a newly opened store gives an empty list and not an error.
  EXPECT_EQ(call(make_list_heartbeats_tool(scope("ws1")), Json::object()).text,
            R"({"ok":true,"heartbeats":[]})");
}

TEST_F(HeartbeatTools, ToolErrors) {
  struct Case {
    // A cadence of -1 or 1.5 fails while the arguments are parsed. 18446744073709551615 is the
    // largest 64-bit unsigned value, so it parses and is refused by a later check.
    Json args;
    // Compared in full, so rewording a message in the tool means changing it here too.
    std::string error;
  };
  // Some cases fix the order of the checks: with a bad cron and a zero cadence, create complains
  // of the cadence and reschedule of the cron. "0 9 * * *" has five fields and is refused, since
  // the expressions accepted here have six, starting with seconds. A target_id without a kind is
  // looked up as an entity. An id and a name that point to different beats count as two matches.
  // The action is trimmed and put in lower case before it is quoted, so " Explode " comes back as
  // 'explode'.
  const Case cases[] = {
      {Json::object(), "invalid args: missing field `action`"},
      {nullptr, "invalid args: invalid type: null, expected struct ManageHeartbeatArgs"},
      {Json{{"action", "pause"}, {"cadence_secs", -1}},
       "invalid args: invalid value: integer `-1`, expected u64"},
      {Json{{"action", "pause"}, {"cadence_secs", 1.5}},
       "invalid args: invalid type: floating point `1.5`, expected u64"},
      {Json{{"action", "create"}, {"name", "x"}}, "provide cron or cadence_secs"},
      {Json{{"action", "create"}, {"name", "x"}, {"cadence_secs", 0}},
       "cadence_secs must be greater than zero"},
      {Json{{"action", "create"}, {"name", "x"}, {"cron", "0 9 * * *"}}, "invalid cron expression"},
      {Json{{"action", "create"}, {"name", "x"}, {"cron", "bad"}, {"cadence_secs", 0}},
       "cadence_secs must be greater than zero"},
      {Json{{"action", "create"}, {"name", "x"}, {"cadence_secs", 18446744073709551615ull}},
       "cadence_secs is too large"},
      // A target of another workspace, a deleted one, or a mission of another workspace's entity.
      {Json{{"action", "create"},
            {"name", "x"},
            {"cadence_secs", 60},
            {"target_kind", "entity"},
            {"target_id", "e3"}},
       "heartbeat target was not found in this workspace"},
      {Json{{"action", "create"}, {"name", "x"}, {"cadence_secs", 60}, {"target_id", "gone"}},
       "heartbeat target was not found in this workspace"},
      {Json{{"action", "create"},
            {"name", "x"},
            {"cadence_secs", 60},
            {"target_kind", "mission"},
            {"target_id", "m3"}},
       "heartbeat target was not found in this workspace"},
      {Json{{"action", "pause"}, {"id", "nope"}}, "heartbeat was not found in this workspace"},
      {Json{{"action", "pause"}, {"id", "ws2beat"}}, "heartbeat was not found in this workspace"},
      {Json{{"action", "pause"}, {"id", "foreign"}}, "heartbeat was not found in this workspace"},
      {Json{{"action", "delete"}, {"id", "foreign-mission"}}, "heartbeat was not found in this workspace"},
      {Json{{"action", "delete"}, {"id", "deleted-target"}}, "heartbeat was not found in this workspace"},
      {Json{{"action", "pause"}, {"id", "hb1"}, {"name", "Beat hb2"}}, "multiple heartbeats matched; use id"},
      {Json{{"action", "reschedule"}, {"id", "hb1"}}, "reschedule requires cron or cadence_secs"},
      {Json{{"action", "reschedule"}, {"id", "hb1"}, {"cron", "nope"}, {"cadence_secs", 0}},
       "invalid cron expression"},
      {Json{{"action", "reschedule"}, {"id", "hb1"}, {"cadence_secs", 0}},
       "cadence_secs must be greater than zero"},
      {Json{{"action", " Explode "}, {"id", "hb1"}}, "unsupported heartbeat action 'explode'"},
      {Json{{"action", ""}, {"id", "hb1"}}, "unsupported heartbeat action ''"},
  };
  // Taken before the loop, so a case that answers with an error and still writes something is
  // caught by the comparison after it.
  const auto before = *run_coro(heartbeats->list_all());
  for (const auto& c : cases) {
    auto a = manage(c.args);
    EXPECT_TRUE(a.is_error) << c.args.dump();
    EXPECT_EQ(a.json["error"], c.error) << c.args.dump();
  }
  EXPECT_EQ(*run_coro(heartbeats->list_all()), before);  // a failure leaves the store unchanged
  // No store at all.
  auto no_store = scope("ws1");
  no_store.state = no_store.state.with_world_services(std::make_shared<WorldServices>());
  // The call names no beat, yet the answer is about the store: that check comes before the search
  // for a beat.
  EXPECT_EQ(call(make_manage_heartbeat_tool(no_store), Json{{"action", "pause"}}).text,
            R"({"ok":false,"error":"heartbeat store unavailable"})");
  // A blank name fails the call itself rather than answering the model.
  auto nameless =
      run_coro(make_manage_heartbeat_tool(scope("ws1"))->execute(Json{{"action", "CREATE"}, {"name", " "}}));
  // Here the Result itself holds the error, unlike the cases above, where the call succeeds and
  // its answer says "ok": false.
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().joined(), "name is required");
}

TEST_F(HeartbeatTools, CreateStoresANewBeatOfThisWorkspace) {
  // Cron and cadence may be given together, and both are stored. The action is accepted in
  // capitals, and the name loses its outer blanks.
  auto a = manage(Json{{"action", "CREATE"},
                       {"name", "  Weekly review "},
                       {"cron", "0 0 9 * * MON"},
                       {"cadence_secs", 3600},
                       {"target_kind", "mission"},
                       {"target_id", "m1"},
                       {"condition", "c"}});
  ASSERT_FALSE(a.is_error) << a.text;
  const std::string id = a.json["id"].get<std::string>();
  // rfind with position 0 tests for a prefix. The three characters "hb_" are then skipped, and the
  // rest must be a UUID.
  EXPECT_EQ(id.rfind("hb_", 0), 0u);
  EXPECT_TRUE(is_uuid(id.substr(3)));
  auto b = stored(id);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->workspace_id, "ws1");
  EXPECT_EQ(b->name, "Weekly review");
  EXPECT_TRUE(b->enabled);
  EXPECT_EQ(b->target_kind, "mission");
  EXPECT_EQ(b->target_id, "m1");
  EXPECT_EQ(b->director_id, "operations");
  EXPECT_EQ(b->cron, "0 0 9 * * MON");
  EXPECT_EQ(b->cadence_secs, 3600u);
  EXPECT_EQ(b->condition, "c");
  // A new beat is not claimed by anyone, so it carries no lease.
  EXPECT_FALSE(b->lease_token);
  EXPECT_TRUE(parse_rfc3339(b->created_at));
  // The next fire time depends on when the test runs, so the expected text is put together from
  // the stored beat.
  EXPECT_EQ(a.text, R"({"ok":true,"id":")" + id +
                        R"(","kind":"heartbeat_update","name":"Weekly review","enabled":true,)"
                        R"("next_fire_at":)" +
                        (b->next_fire_at ? "\"" + *b->next_fire_at + "\"" : "null") + "}");

  // With neither a target kind nor an id the beat becomes global. The last call below gives an id
  // alone, and e2 is found as an entity.
  auto plain = manage(Json{{"action", "create"}, {"name", "Ping"}, {"cadence_secs", 60}});
  auto p = stored(plain.json["id"].get<std::string>());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target_kind, "global");
  EXPECT_EQ(p->target_id, std::nullopt);
  // The entity target of this workspace is accepted.
  EXPECT_FALSE(
      manage(Json{{"action", "create"}, {"name", "E"}, {"cadence_secs", 60}, {"target_id", "e2"}}).is_error);
}

TEST_F(HeartbeatTools, ActionsOnExistingBeats) {
  // By name: trimmed, any letter case; the other workspace's twin of that name is never matched.
  Heartbeat named = beat("named", "ws1", std::nullopt);
  named.name = "Morning check";
  ASSERT_TRUE(run_coro(heartbeats->upsert(named)));
  auto paused = manage(Json{{"action", "pause"}, {"name", "  MORNING check "}});
  ASSERT_FALSE(paused.is_error) << paused.text;
  EXPECT_EQ(paused.json["id"], "named");
  EXPECT_FALSE(stored("named")->enabled);
  // Both beats are called "Morning check", so this would fail if the name were looked up across
  // workspaces.
  EXPECT_TRUE(stored("ws2-twin")->enabled);
  EXPECT_EQ(stored("named")->next_fire_at, kOldFire);  // pause keeps the stored fire time
  EXPECT_EQ(manage(Json{{"action", "resume"}, {"id", "named"}}).json["enabled"], true);
  // Resuming keeps the stored fire time as well, even though it has passed; run_now below is the
  // action that replaces it.
  EXPECT_EQ(stored("named")->next_fire_at, kOldFire);

  // A beat of no workspace and no target is listed everywhere but changed only from "default".
  for (const std::string ws : {"ws1", "ws2"}) {
    EXPECT_EQ(manage(Json{{"action", "pause"}, {"id", "anywhere"}}, ws).json["error"],
              "heartbeat was not found in this workspace");
  }
  // Neither refused call above changed the beat.
  EXPECT_TRUE(stored("anywhere")->enabled);
  EXPECT_FALSE(manage(Json{{"action", "pause"}, {"id", "anywhere"}}, "default").is_error);
  EXPECT_FALSE(stored("anywhere")->enabled);
  // Beats aimed at this workspace's mission are reachable too.
  EXPECT_FALSE(manage(Json{{"action", "pause"}, {"id", "mission"}}).is_error);

  // run_now re-enables and restarts the schedule: the old fire time is gone.
  auto run = manage(Json{{"action", "run_now"}, {"id", "mission"}});
  ASSERT_FALSE(run.is_error);
  EXPECT_TRUE(stored("mission")->enabled);
  EXPECT_NE(stored("mission")->next_fire_at, kOldFire);
  // The fire time is optional, so the expected value is null when none is stored. Both branches
  // are wrapped in Json because the conditional operator needs a common type.
  EXPECT_EQ(run.json["next_fire_at"],
            stored("mission")->next_fire_at ? Json(*stored("mission")->next_fire_at) : Json(nullptr));

  // Reschedule a cron beat with a cadence: the cron stays.
  ASSERT_FALSE(manage(Json{{"action", "reschedule"}, {"id", "cron"}, {"cadence_secs", 120}}).is_error);
  EXPECT_EQ(stored("cron")->cron, "0 0 9 * * *");
  EXPECT_EQ(stored("cron")->cadence_secs, 120u);
  // The reverse of the case above: hb1 has a cadence and is given a cron, and the cadence of 600
  // stays. Reschedule replaces what it is given and keeps the other schedule.
  ASSERT_FALSE(manage(Json{{"action", "reschedule"}, {"id", "hb1"}, {"cron", "0 30 * * * *"}}).is_error);
  EXPECT_EQ(stored("hb1")->cron, "0 30 * * * *");
  EXPECT_EQ(stored("hb1")->cadence_secs, 600u);
  EXPECT_NE(stored("hb1")->next_fire_at, kOldFire);

  // " create" with an id only refreshes the existing beat.
  const auto before = *stored("hb2");
  // No name or schedule is needed here, unlike for a new beat, because the id picks one that
  // exists.
  auto refreshed = manage(Json{{"action", " create"}, {"id", "hb2"}});
  ASSERT_FALSE(refreshed.is_error) << refreshed.text;
  auto after = *stored("hb2");
  EXPECT_EQ(after.name, before.name);
  // The schedule was not touched, so the fire time stays while the update time moves.
  EXPECT_EQ(after.next_fire_at, before.next_fire_at);
  EXPECT_NE(after.updated_at, before.updated_at);

  // Delete, in capitals with a blank after it.
  auto deleted = manage(Json{{"action", "DELETE "}, {"id", "hb2"}});
  // A deletion answers with its own kind and leaves out the name, enabled flag and fire time that
  // the other changes report.
  EXPECT_EQ(deleted.text, R"({"ok":true,"id":"hb2","kind":"heartbeat_delete"})");
  EXPECT_FALSE(stored("hb2"));
}

// The beats of `inner`, with `after_read` run once right after the next `list_all` read them: what
// another session does between the tool's read and its write.
class RacedStore final : public HeartbeatStore {
 public:
  // Shares the wrapped store, so a write made directly to it is visible through this one too.
  explicit RacedStore(std::shared_ptr<HeartbeatStore> inner) : inner_(std::move(inner)) {}
  // Empty means that no race is staged, and list_all then simply forwards.
  std::function<boost::asio::awaitable<void>()> after_read;

  // This and the other overrides, apart from list_all, pass straight through to the wrapped store.
  boost::asio::awaitable<Status> upsert(Heartbeat beat) override { return inner_->upsert(std::move(beat)); }
  boost::asio::awaitable<Result<std::optional<Heartbeat>>> get(std::string id) override {
    return inner_->get(std::move(id));
  }
  boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_all() override {
    // The read is complete before the race begins, so the caller is handed a copy that is already
    // out of date.
    auto listed = co_await inner_->list_all();
    // The exchange empties the hook before running it, so a second list_all reads without a race.
    // A retry in the test depends on this.
    if (auto race = std::exchange(after_read, nullptr)) co_await race();
    co_return listed;
  }
  boost::asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_aimed_at(
      std::string kind, std::vector<std::string> ids) override {
    return inner_->targets_aimed_at(std::move(kind), std::move(ids));
  }
  boost::asio::awaitable<Result<std::vector<HeartbeatTarget>>> targets_of(
      std::vector<std::string> ids) override {
    return inner_->targets_of(std::move(ids));
  }
  boost::asio::awaitable<Result<std::vector<Heartbeat>>> list_due(Timestamp now) override {
    return inner_->list_due(now);
  }
  boost::asio::awaitable<Result<bool>> try_claim(Heartbeat listed, std::string token,
                                                 Timestamp until) override {
    return inner_->try_claim(std::move(listed), std::move(token), until);
  }
  boost::asio::awaitable<Status> remove(std::string id) override { return inner_->remove(std::move(id)); }
  boost::asio::awaitable<Result<bool>> record_fire(std::string id, std::string token, Timestamp fired,
                                                   Timestamp next) override {
    return inner_->record_fire(std::move(id), std::move(token), fired, next);
  }
  boost::asio::awaitable<Result<bool>> disable_claimed(std::string id, std::string token) override {
    return inner_->disable_claimed(std::move(id), std::move(token));
  }
  // The caller passes in `seen` the update time it read, by which a change made since can be
  // noticed.
  boost::asio::awaitable<Result<bool>> update_definition(Heartbeat beat, std::string seen,
                                                         bool schedule_changed, Timestamp now) override {
    return inner_->update_definition(std::move(beat), std::move(seen), schedule_changed, now);
  }

 private:
  std::shared_ptr<HeartbeatStore> inner_;
};

// Another session changes or deletes a beat between the tool's read and its write: the other change
// stays, a deleted beat stays deleted, and the tool says so instead of writing its copy over them.
TEST_F(HeartbeatTools, AChangeMadeSinceTheToolReadTheBeatIsNeverWrittenOver) {
  auto raced = std::make_shared<RacedStore>(heartbeats);
  // A copy of the current services, so that everything but the heartbeat store stays as the
  // fixture set it up.
  auto services = std::make_shared<WorldServices>(*state.world_services);
  services->heartbeats = raced;
  // The fixture's own heartbeats pointer still leads to the unwrapped store, so the hooks and
  // stored() work without setting off a race.
  state = state.with_world_services(services);
  // The beat as stored now (an empty one, failing, when it is gone).
  const auto hb1 = [this] {
    std::optional<Heartbeat> b = stored("hb1");
    EXPECT_TRUE(b);
    return b ? *b : Heartbeat{};
  };

  raced->after_read = [this, &hb1]() -> boost::asio::awaitable<void> {
    Heartbeat renamed = hb1();
    // Kept before the update time is overwritten below, because the store has to be given the time
    // it currently holds.
    const std::string seen = renamed.updated_at;
    renamed.name = "Renamed elsewhere";
    // Moves the update time away from the one the tool has read, which makes the tool's copy
    // stale.
    renamed.updated_at = "2025-06-01T00:00:00+00:00";
    // The false says that the schedule is unchanged, since only the name differs. The inner true
    // confirms that the rename was written before the tool goes on.
    EXPECT_TRUE(*co_await heartbeats->update_definition(renamed, seen, false, system_clock()->now()));
  };
  auto paused = manage(Json{{"action", "pause"}, {"id", "hb1"}});
  EXPECT_TRUE(paused.is_error);
  EXPECT_EQ(paused.json["error"], "the heartbeat changed or is firing right now: read it again and retry");
  EXPECT_EQ(hb1().name, "Renamed elsewhere");
  // The refused pause was not applied in part either: the new name stands and the beat is still
  // enabled.
  EXPECT_TRUE(hb1().enabled);
  // Read again, the pause is made.
  EXPECT_FALSE(manage(Json{{"action", "pause"}, {"id", "hb1"}}).is_error);
  // The hook was used up by the first attempt, so this read is current, and the pause is written
  // without undoing the rename.
  EXPECT_FALSE(hb1().enabled);
  EXPECT_EQ(hb1().name, "Renamed elsewhere");

  // The hook has to be set again for a second race, this time with a deletion.
  raced->after_read = [this]() -> boost::asio::awaitable<void> {
    EXPECT_TRUE(co_await heartbeats->remove("hb1"));
  };
  auto rescheduled = manage(Json{{"action", "reschedule"}, {"id", "hb1"}, {"cadence_secs", 300}});
  EXPECT_TRUE(rescheduled.is_error);
  // A beat that is gone is reported as not found, not as changed, so the model is not told to
  // retry.
  EXPECT_EQ(rescheduled.json["error"], "heartbeat was not found in this workspace");
  // Writing the tool's copy back as a plain upsert would have created the beat again.
  EXPECT_FALSE(stored("hb1")) << "a beat deleted meanwhile came back";
}

}  // namespace
}  // namespace qv::gateway::chat
