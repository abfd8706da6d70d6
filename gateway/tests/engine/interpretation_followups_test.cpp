// The follow-up task queued after a prompt interpretation completes.

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "gateway/src/engine/interpretation_followups.hpp"
#include "gateway/tests/engine/orchestrator_test_support.hpp"

namespace qv::gateway::orchestrator {
namespace {

using orch_test::make_task;

// Builds a brief for the rule tests, which vary only entity, kind, goal and constraints. Worker
// and urgency are fixed because none of the expected values in those tests depends on them.
PromptInterpretationBrief brief(std::string entity, std::string kind, std::string goal,
                                std::string constraints = "") {
  PromptInterpretationBrief b;
  b.entity = std::move(entity);
  b.task_kind = std::move(kind);
  b.goal = std::move(goal);
  b.constraints = std::move(constraints);
  b.suggested_worker = "content";
  b.urgency = "high";
  return b;
}

TEST(FollowupRulesTest, Kind) {
  struct Case {
    std::string kind;
    std::string expected;
  };
  // A kind is trimmed, lower-cased and its inner blank becomes a hyphen, so "  Content Draft "
  // gives "content-draft". Blank text falls back to "general". "Prompt-Interpretation" also
  // becomes "general": a follow-up of that kind would itself be an interpretation and could queue
  // a further follow-up when it completes.
  const std::vector<Case> cases = {{"  Content Draft ", "content-draft"},
                                   {"", "general"},
                                   {" \t ", "general"},
                                   {"Prompt-Interpretation", "general"},
                                   {"entity-enrichment", "entity-enrichment"}};
  for (const auto& c : cases) EXPECT_EQ(followup_kind(brief("", c.kind, "")), c.expected) << c.kind;
}

TEST(FollowupRulesTest, Title) {
  const std::string c300(300, 'c');
  const std::string g300(300, 'g');
  // At 200 bytes these constraints are below the 240-byte cut on their own, so the case that uses
  // them shows a limit on the whole title.
  const std::string c200(200, 'c');
  // 239 ASCII bytes and then a two-byte character: the cut may not split it.
  const std::string split = std::string(239, 'x') + "é" + "tail";
  struct Case {
    const char* name;
    std::string goal;
    std::string constraints;
    std::string title;
  };
  // The title is the trimmed goal, then " | " and the trimmed constraints cut to 240 bytes. A
  // blank goal without constraints gives the fixed fallback text. With a 300-byte goal the suffix
  // is dropped altogether, while the goal itself stays uncut. Line breaks inside the constraints
  // are kept; just the outer blanks go.
  const std::vector<Case> cases = {
      {"empty", "  ", "", "Follow-up from interpretation"},
      {"blank constraints", "", " \n ", "Follow-up from interpretation"},
      {"goal and constraints", " Draft the post ", " - under 300 words\n- no emoji \n",
       "Draft the post | - under 300 words\n- no emoji"},
      {"long constraints cut", "Goal", c300, "Goal | " + std::string(240, 'c')},
      {"too long for a suffix", g300, c200, g300},
      {"cut keeps characters whole", "G", split, "G | " + std::string(239, 'x')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_followup_title(brief("", "", c.goal, c.constraints)), c.title) << c.name;
}

TEST(FollowupRulesTest, EntityResolution) {
  Entity a;
  a.id = "acme";
  a.name = "Other";
  Entity b;
  b.id = "e-2";
  b.name = "  Acme  ";
  Entity c;
  c.id = "e-3";
  c.name = "acme";
  // The order matters: both b and c match the name "acme" once case and blanks are ignored, and
  // the earlier one must win. Entity a carries "acme" as its id under an unrelated name, which
  // separates a match by id from a match by name.
  const std::vector<Entity> entities = {a, b, c};
  struct Case {
    std::string named;
    std::optional<std::string> own;
    std::optional<std::string> expected;
  };
  // A blank name, "unknown" in any case and a name that matches nothing all fall back to the
  // interpretation task's own entity id, which may itself be absent. " ACME " does not hit the id
  // "acme", so it goes on to the names and finds e-2.
  const std::vector<Case> cases = {
      {"UnKnown", "mine", "mine"},      {"  ", "mine", "mine"},
      {"", std::nullopt, std::nullopt}, {"acme", "mine", "acme"},  // an exact id wins over a name
      {" ACME ", "mine", "e-2"},  // first name match, case and blanks ignored
      {"nobody", "mine", "mine"},       {"nobody", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_entity_id_for_followup(entities, brief(c.named, "", ""), c.own), c.expected) << c.named;
  }
}

class FollowupTest : public orch_test::OrchestratorWorldTest {
 protected:
  // Stores the finished interpretation under the fixed id "interp", the id that enqueue() passes
  // on and followups() searches for. Call it once per world state, or clear the tasks first.
  void add_interpretation(std::string result, std::optional<std::string> entity_id = std::nullopt) {
    Task t = make_task("interp", TaskStatus::Completed);
    t.task_kind = "prompt-interpretation";
    t.dept = "Marketing";
    t.entity_id = std::move(entity_id);
    t.result = std::move(result);
    add_task(t);
  }
  void add_entity(std::string id, std::string name, std::optional<AutomationMode> mode) {
    Entity e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.status = "active";
    // Without a mode the entity keeps no runtime settings at all, which is a different case from
    // having settings with some default mode.
    if (mode) {
      EntityRuntimeConfig rc;
      rc.automation_mode = *mode;
      rc.heartbeat_mode = EntityHeartbeatMode::Execute;
      e.entity_runtime = rc;
    }
    world_->entities.write([&](std::vector<Entity>& l) { l.push_back(std::move(e)); });
  }
  // Drives the coroutine to its end, so the tasks and the feed can be checked as soon as this
  // returns.
  void enqueue() {
    orch_test::run(maybe_enqueue_followup_after_interpretation(*world_, *services_, "interp", *clock_));
  }
  // Finds follow-ups by their link back to the interpretation, so the interpretation itself and
  // unrelated tasks are not counted.
  std::vector<Task> followups() {
    std::vector<Task> out;
    for (const auto& t : tasks()) {
      if (t.source_task_id == "interp") out.push_back(t);
    }
    return out;
  }
};

TEST_F(FollowupTest, QueuesExactlyOneFollowUpWithItsFields) {
  add_entity("e1", "Acme", AutomationMode::AutoRun);
  // The JSON sits in a Markdown code fence and must still be read. The task has no entity of its
  // own, so the "e1" expected below can only come from matching "acme" to the entity's name.
  add_interpretation(
      "```json\n{\"entity\": \"acme\", \"task_kind\": \"Content Draft\", \"goal\": \"Write the launch "
      "post\", "
      "\"constraints\": \"short\", \"suggested_worker\": \"content\", \"urgency\": \"high\"}\n```");
  enqueue();
  enqueue();  // a second completion of the same interpretation adds nothing
  auto made = followups();
  // Stops the test here on a wrong count, since the next line indexes the first element.
  ASSERT_EQ(made.size(), 1u);
  const Task& f = made[0];
  EXPECT_EQ(f.title, "Write the launch post | short");
  EXPECT_EQ(f.task_kind, "content-draft");
  EXPECT_EQ(f.entity_id, "e1");
  EXPECT_EQ(f.dept, "Marketing");
  EXPECT_EQ(f.status, TaskStatus::Queued);
  EXPECT_EQ(f.tries, "0");
  EXPECT_FALSE(f.requires_human_approval);
  EXPECT_EQ(f.result, "Spawned from interpretation task interp (suggested_worker=content urgency=high)");
  EXPECT_EQ(f.created_at, "2026-03-01T12:00:00+00:00");
  EXPECT_FALSE(f.metadata);
  EXPECT_TRUE(is_uuid(f.id));
  auto created = feed_of(OperatorFeedKind::TaskCreated);
  // One feed entry after two calls: the repeated call must neither add a task nor announce one
  // again.
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].title, f.title);
  EXPECT_EQ(created[0].taskId, f.id);
  EXPECT_FALSE(created[0].detail);
}

TEST_F(FollowupTest, AutomationModeOfTheEntity) {
  struct Case {
    const char* name;
    std::optional<AutomationMode> mode;
    bool created;
    bool approval;
  };
  // Manual suppresses the follow-up, Suggest creates it but holds it for human approval, and
  // AutoRun creates it without approval. An entity without runtime settings behaves like AutoRun
  // here.
  const std::vector<Case> cases = {{"manual", AutomationMode::Manual, false, false},
                                   {"suggest", AutomationMode::Suggest, true, true},
                                   {"auto run", AutomationMode::AutoRun, true, false},
                                   {"no runtime settings", std::nullopt, true, false}};
  for (const auto& c : cases) {
    // Each case reuses the ids "interp" and "e1", so a follow-up left from the case before would
    // distort the count.
    world_->tasks.write([](auto& l) { l.clear(); });
    world_->entities.write([](auto& l) { l.clear(); });
    add_entity("e1", "Acme", c.mode);
    // The brief names "unknown", so the entity comes from the task's own id "e1". The automation
    // mode is thus read from the resolved entity, even when the brief names none.
    add_interpretation(R"({"entity":"unknown","task_kind":"general","goal":"g"})", "e1");
    enqueue();
    auto made = followups();
    ASSERT_EQ(made.size(), c.created ? 1u : 0u) << c.name;
    if (c.created) {
      EXPECT_EQ(made[0].requires_human_approval, c.approval) << c.name;
    }
  }
}

TEST_F(FollowupTest, NothingForAnUnreadableBriefOrAnotherKind) {
  add_interpretation("I could not work this out.");
  enqueue();
  EXPECT_TRUE(followups().empty());
  // The result is now readable JSON, so that the changed kind is what has to stop the second
  // attempt.
  edit_task("interp", [](Task& t) {
    t.result = R"({"goal":"g"})";
    t.task_kind = "general";
  });
  enqueue();
  EXPECT_TRUE(followups().empty());
  EXPECT_TRUE(feed().empty());
}

TEST_F(FollowupTest, EnrichmentFollowUpSkippedWhileOneIsQueuedOrWithoutEntity) {
  add_interpretation(R"({"entity":"","task_kind":"entity-enrichment","goal":"Enrich"})");
  enqueue();
  EXPECT_TRUE(followups().empty()) << "no entity resolved";

  add_entity("e1", "Acme", AutomationMode::AutoRun);
  // With the brief's entity blank, giving the interpretation its own entity id is what lets the
  // entity resolve from here on.
  edit_task("interp", [](Task& t) { t.entity_id = "e1"; });
  // An unfinished enrichment for the same entity blocks another one; here it is in progress.
  Task running = make_task("enrich-old", TaskStatus::InProgress);
  running.entity_id = "e1";
  running.task_kind = "entity-enrichment";
  add_task(running);
  enqueue();
  EXPECT_TRUE(followups().empty()) << "an enrichment is already running";

  edit_task("enrich-old", [](Task& t) { t.status = TaskStatus::Failed; });
  enqueue();
  // The two skipped attempts must leave no mark on the interpretation, otherwise this third call
  // would be taken for a repeat and queue nothing.
  ASSERT_EQ(followups().size(), 1u) << "a finished earlier enrichment does not block";
  EXPECT_EQ(followups()[0].task_kind, "entity-enrichment");
}

}  // namespace
}  // namespace qv::gateway::orchestrator
