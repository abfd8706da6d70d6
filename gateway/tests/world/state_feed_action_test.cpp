// The action-event appender: the list, the row and the note in the "actions" folder.
#include <gtest/gtest.h>

#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/world/action_appender.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway::feed_test {
namespace {

using ActionAppenderTest = FeedWorldTest;

// The scope follows the entity: with "ent-team" the event is Entity-scoped to "ent-team", and with
// nullopt it is Principal-scoped to "user-1".
ActionEvent action(std::string id, std::optional<std::string> entity_id,
                   std::string timestamp = "2026-03-01T10:00:00+00:00") {
  ActionEvent e;
  e.id = std::move(id);
  e.timestamp = std::move(timestamp);
  e.scopeType = entity_id ? ScopeType::Entity : ScopeType::Principal;
  e.scopeId = entity_id.value_or("user-1");
  // The move comes last because the two scope lines above still read entity_id.
  e.entityId = std::move(entity_id);
  e.capability = CapabilityId::FsWrite;
  e.executionLevel = ExecutionLevel::Draft;
  e.target = "/tmp/out.txt";
  e.outcome = ActionOutcome::Denied;
  return e;
}

TEST_F(ActionAppenderTest, NotesGoBesideTheEntityInItsWorkspaceAndRowsCarryNoWorkspace) {
  services_.feed = store_;
  const Entity team = entity("ent-team", "Team", "team-a");
  const Entity plain = entity("ent-plain", "Plain");
  world_.entities.write([&](auto& list) { list = {team, plain}; });

  struct Case {
    ActionEvent event;
    fs::path note;
  };
  // A note is named by the day of its timestamp and its id, so an empty timestamp gives the
  // "undated-" prefix. "ent-gone" is not in the entity list, so its note lands in the same folder
  // as those of events without an entity.
  const std::vector<Case> cases = {
      {action("a-none", std::nullopt), ws() / "actions" / "2026-03-01-a-none.md"},
      {action("a-team", "ent-team"), mirror::entity_dir("team-a", team) / "actions" / "2026-03-01-a-team.md"},
      {action("a-plain", "ent-plain"),
       mirror::entity_dir("default", plain) / "actions" / "2026-03-01-a-plain.md"},
      {action("a-gone", "ent-gone"), ws() / "actions" / "2026-03-01-a-gone.md"},
      {action("a-undated", std::nullopt, ""), ws() / "actions" / "undated-a-undated.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.id);
    run(append_action_event(world_, services_, c.event, *clock_));
    EXPECT_TRUE(fs::exists(c.note)) << c.note;
  }
  auto r = rows("action_events");
  // An ASSERT, since r[0] and r[1] are indexed below and a short result must stop the test here.
  ASSERT_EQ(r.size(), cases.size());
  for (const auto& row : r) EXPECT_TRUE(row["workspace_id"].is_null()) << row.dump();
  EXPECT_TRUE(r[0]["entity_id"].is_null());
  EXPECT_EQ(r[1]["entity_id"], "ent-team");

  // The workspace that the row leaves null is written in the note, taken from the entity's owner.
  const std::string note = mirror_test::read_file(cases[1].note);
  EXPECT_NE(note.find("type: action-event"), std::string::npos);
  EXPECT_NE(note.find("workspace: \"team-a\""), std::string::npos) << note;
  EXPECT_EQ(world_.action_events.copy().size(), cases.size());
}

TEST_F(ActionAppenderTest, TheSameEventTwiceIsListedTwiceAndGetsASecondNote) {
  services_.feed = store_;
  const ActionEvent e = action("dup", std::nullopt);
  run(append_action_event(world_, services_, e, *clock_));
  run(append_action_event(world_, services_, e, *clock_));
  // The list does not de-duplicate by id, unlike the table.
  EXPECT_EQ(world_.action_events.copy(), (std::vector<ActionEvent>{e, e}));
  EXPECT_EQ(count("action_events"), 1u) << "a repeated id keeps its first row";
  // The second note takes a "-2" suffix instead of overwriting the first. It is expected first
  // because '-' sorts before '.'.
  EXPECT_EQ(notes_in(ws() / "actions"),
            (std::vector<std::string>{"2026-03-01-dup-2.md", "2026-03-01-dup.md"}));
}

TEST_F(ActionAppenderTest, WithoutAStoreTheListAndTheNoteAreStillWritten) {
  // services_.feed stays unset in this test. Running without a store is a normal mode, so nothing
  // may be logged under the store's name, and the table, which still exists, stays empty.
  LogCapture log("quorvessan_world::feed_store");
  run(append_action_event(world_, services_, action("solo", std::nullopt), *clock_));
  EXPECT_EQ(world_.action_events.copy().size(), 1u);
  EXPECT_EQ(notes_in(ws() / "actions"), (std::vector<std::string>{"2026-03-01-solo.md"}));
  EXPECT_EQ(count("action_events"), 0u);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qv::gateway::feed_test
