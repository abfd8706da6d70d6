// Which loop owns a task, whether a director may run it, which tasks a director may pick and which wins.

#include <gtest/gtest.h>

#include "gateway/src/engine/task_selection.hpp"
#include "gateway/tests/engine/orchestrator_test_support.hpp"

namespace qv::gateway::orchestrator {
namespace {

using orch_test::at;
using orch_test::make_task;

// The task is taken by value, so marking `to_do` or `note` here yields a marked copy and leaves
// the unmarked one usable in its own row. The metadata is replaced whole, not merged with what the
// task already had.
Task with_meta(Task t, Json meta) {
  t.metadata = std::move(meta);
  return t;
}

// Without a heartbeat mode the entity gets no runtime config at all, which is a different case
// from one whose mode is Off. When there is a config, automation stays at AutoRun for every
// entity, so the heartbeat is the one setting that varies between cases.
Entity entity(std::string id, std::optional<EntityHeartbeatMode> heartbeat) {
  Entity e;
  e.id = std::move(id);
  e.name = "Acme";
  e.status = "active";
  if (heartbeat) {
    EntityRuntimeConfig rc;
    rc.heartbeat_mode = *heartbeat;
    rc.automation_mode = AutomationMode::AutoRun;
    e.entity_runtime = rc;
  }
  return e;
}

TEST(TaskSelectionTest, OwnerOfATask) {
  struct Case {
    const char* name;
    Task task;
    std::optional<std::string_view> owner;
  };
  Task beat = make_task("b");
  beat.task_kind = "agent-session-beat";
  // Differs from the task above in letter case alone. It must end up with no owner, because the
  // kind is compared exactly, while the string value of `executable` is accepted in any case, as
  // the "TRUE" row shows.
  Task beat_caps = make_task("B");
  beat_caps.task_kind = "Agent-Session-Beat";
  Task personal = make_task("m");
  personal.task_kind = "personal";
  // The person's own to-do stays theirs even when something marked it for the executor.
  Task personal_marked = with_meta(personal, {{"executable", true}});
  // The chat files reminders and notes under the operations director; they are still no work.
  Task reminder = make_task("r");
  reminder.task_kind = "reminder";
  reminder.assigned_director_id = "operations";
  Task note = make_task("n");
  note.task_kind = "note";
  Task note_marked = with_meta(note, {{"executable", true}});
  // The to-do the chat, a capture or an import makes for the person, filed under a director or not.
  Task to_do = make_task("t");
  to_do.task_kind = "task";
  to_do.assigned_director_id = "operations";
  Task to_do_marked = with_meta(to_do, {{"executable", true}});
  // Kind outranks metadata: the marked to-do, personal task and note keep the owner their kind
  // gives them. Among the `executable` values, boolean true and the word true count. The number 1,
  // "yes" and "true " with a trailing space do not, so the string is not trimmed before it is
  // compared.
  const std::vector<Case> cases = {
      {"the person's to-do", to_do, kPersonOwned},
      {"the person's to-do marked executable", to_do_marked, kPersonOwned},
      {"plain", make_task("p"), std::nullopt},
      {"engine beat", beat, kMissionEngineOwned},
      {"beat in capitals", beat_caps, std::nullopt},
      {"personal to-do", personal, kPersonOwned},
      {"personal to-do marked executable", personal_marked, kPersonOwned},
      {"reminder", reminder, kReminderOwned},
      {"note", note, kNoteKept},
      {"note marked executable", note_marked, kNoteKept},
      {"executable true", with_meta(make_task("x"), {{"executable", true}}), kTaskExecutorOwned},
      {"executable TRUE string", with_meta(make_task("x"), {{"executable", "TRUE"}}), kTaskExecutorOwned},
      {"executable yes", with_meta(make_task("x"), {{"executable", "yes"}}), std::nullopt},
      {"executable 1", with_meta(make_task("x"), {{"executable", 1}}), std::nullopt},
      {"executable false", with_meta(make_task("x"), {{"executable", false}}), std::nullopt},
      {"executable longer string", with_meta(make_task("x"), {{"executable", "true "}}), std::nullopt},
      {"metadata not an object", with_meta(make_task("x"), Json::array({"executable"})), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(specialized_loop_owner(c.task), c.owner) << c.name;
}

// A task can be barred for several reasons at once and the function reports one of them, so the
// order of its checks is part of the contract. Rows that break more than one rule pin that order;
// the others show each reason alone.
TEST(TaskSelectionTest, DirectorMayRunTaskReasonsInOrder) {
  config::AppConfig cfg;
  cfg.task_kinds["research"].director_id = "d2";
  cfg.task_kinds["writing"] = {};  // an entry without a director routes nowhere
  const DirectorState on{"d1", true, {}};
  const DirectorState off{"d1", false, {}};
  const std::vector<Agent> agents = {orch_test::make_agent("a1", "d1")};
  // The list is not empty, but its agent belongs to another director. The check therefore has to
  // count the agents of this director rather than look at the size of the list.
  const std::vector<Agent> no_agents = {orch_test::make_agent("a9", "other")};
  // Breaks two rules by itself, approval and executor ownership. With the switched-off director
  // and the quiet entity it breaks more, and the heartbeat reason must still come first.
  Task approval_and_exec = with_meta(make_task("t"), {{"executable", true}});
  approval_and_exec.requires_human_approval = true;
  Task routed = make_task("r");
  routed.task_kind = "research";
  Task unrouted = make_task("u");
  unrouted.task_kind = "writing";
  // The cases hold pointers to these three entities, so they have to stay in scope until the loop
  // below has run.
  const Entity quiet = entity("e1", EntityHeartbeatMode::Off);
  const Entity loud = entity("e1", EntityHeartbeatMode::Execute);
  const Entity plain = entity("e1", std::nullopt);

  struct Case {
    const char* name;
    DirectorState director;
    std::vector<Agent> agents;
    Task task;
    // Null means that no entity is given, which must not block the task: the "may run" row passes
    // null and expects no reason.
    const Entity* entity;
    std::optional<std::string_view> reason;
  };
  const std::vector<Case> cases = {
      {"heartbeat off first", off, no_agents, approval_and_exec, &quiet, "director_heartbeat_disabled"},
      {"approval before owner", on, agents, approval_and_exec, nullptr, "task_requires_human_approval"},
      {"owner", on, agents, with_meta(make_task("x"), {{"executable", "true"}}), nullptr,
       "task_executor_owned"},
      {"entity heartbeat off", on, agents, make_task("x"), &quiet, "entity_heartbeat_off"},
      {"routed elsewhere", on, agents, routed, &loud, "task_routed_to_other_director"},
      {"entry without director", on, agents, unrouted, &plain, std::nullopt},
      {"no agents last", on, no_agents, make_task("x"), &plain, "director_has_no_agents"},
      {"may run", on, agents, make_task("x"), nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(director_can_run_task(c.director, c.agents, c.task, c.entity, cfg), c.reason) << c.name;
  }
}

// The director asking is d1 throughout. The config sends research to d1 and ops to d2, so one
// table covers tasks routed to the asker, routed away and not routed at all.
TEST(TaskSelectionTest, CandidateTest) {
  config::AppConfig cfg;
  cfg.task_kinds["research"].director_id = "d1";
  cfg.task_kinds["ops"].director_id = "d2";
  // A fixed clock makes the retry rows exact to the fraction of a second, whatever the time of the
  // test run.
  const Timestamp now = at("2026-03-01T12:00:00Z");
  EntityMap entities = {{"quiet", entity("quiet", EntityHeartbeatMode::Off)},
                        {"loud", entity("loud", EntityHeartbeatMode::Suggest)}};
  // Builds a fresh queued task for each row and applies one edit to it, so a row differs from the
  // plain accepted task just by what its lambda sets.
  auto t = [](auto edit) {
    Task x = make_task("x");
    edit(x);
    return x;
  };
  struct Case {
    const char* name;
    Task task;
    bool candidate;
  };
  // Retry times are compared as instants, and a time equal to now is already due. 13:59:59+02:00
  // is 11:59:59 UTC, one second before now, so that task may run. 12:00:00.5Z is half a second
  // ahead and waits, so fractions count. A retry time that is not a string holds nothing back. An
  // explicit assignment beats the routing by kind, and an entity missing from the map does not
  // block its task.
  const std::vector<Case> cases = {
      {"queued", make_task("x"), true},
      {"backlog", make_task("x", TaskStatus::Backlog), true},
      {"in progress", make_task("x", TaskStatus::InProgress), false},
      {"failed", make_task("x", TaskStatus::Failed), false},
      {"executor owned", with_meta(make_task("x"), {{"executable", true}}), false},
      {"personal to-do", t([](Task& x) { x.task_kind = "personal"; }), false},
      {"reminder", t([](Task& x) { x.task_kind = "reminder"; }), false},
      {"note", t([](Task& x) { x.task_kind = "note"; }), false},
      {"needs approval", t([](Task& x) { x.requires_human_approval = true; }), false},
      {"retry at now", with_meta(make_task("x"), {{"nextRetryAt", "2026-03-01T12:00:00+00:00"}}), true},
      {"retry a second later", with_meta(make_task("x"), {{"nextRetryAt", "2026-03-01T12:00:01+00:00"}}),
       false},
      // The same instant in another offset: a byte comparison would hold this task back for two hours.
      {"retry passed, other offset",
       with_meta(make_task("x"), {{"nextRetryAt", "2026-03-01T13:59:59+02:00"}}), true},
      {"retry with fraction just past",
       with_meta(make_task("x"), {{"nextRetryAt", "2026-03-01T12:00:00.5Z"}}), false},
      {"retry not a string", with_meta(make_task("x"), {{"nextRetryAt", 99999999999}}), true},
      {"assigned to me", t([](Task& x) { x.assigned_director_id = "d1"; }), true},
      {"assigned elsewhere though routed to me", t([](Task& x) {
         x.assigned_director_id = "d2";
         x.task_kind = "research";
       }),
       false},
      {"entity heartbeat off", t([](Task& x) { x.entity_id = "quiet"; }), false},
      {"entity heartbeat on", t([](Task& x) { x.entity_id = "loud"; }), true},
      {"unknown entity", t([](Task& x) { x.entity_id = "ghost"; }), true},
      {"routed to me", t([](Task& x) { x.task_kind = "research"; }), true},
      {"routed elsewhere", t([](Task& x) { x.task_kind = "ops"; }), false},
  };
  for (const auto& c : cases) {
    // The index 5 plays no part here; the table asks just whether a candidate comes back. What the
    // candidate carries is checked below with another index.
    EXPECT_EQ(pick_candidate(5, c.task, "d1", now, entities, cfg).has_value(), c.candidate) << c.name;
  }
  // Uses an entity with its heartbeat on and a kind routed to d1, so the task passes the filters
  // with its optional fields filled. The candidate must carry the caller's index unchanged, since
  // the choice between equal scores depends on it.
  Task full = make_task("full");
  full.entity_id = "loud";
  full.task_kind = "research";
  auto cand = pick_candidate(7, full, "d1", now, entities, cfg);
  ASSERT_TRUE(cand);
  EXPECT_EQ(cand->index, 7u);
  EXPECT_EQ(cand->task_id, "full");
  EXPECT_EQ(cand->entity_id, "loud");
  EXPECT_EQ(cand->title, "task full");
  EXPECT_EQ(cand->task_kind, "research");
}

// The words come from the memory lines and are looked up inside the task's title or kind, not the
// other way round. That is why the remembered word "deploy" matches the title "Deploying the
// site", though no line holds "deploying".
TEST(TaskSelectionTest, MemoryScore) {
  // Lines are split at spaces with punctuation left on, so "deploy" and "deploy," are separate
  // words. Three-letter words such as "the" and "api" are skipped, while the four-letter "then"
  // counts.
  const ShortMemory memory = {{"e1",
                               {"the api server restarted", "deploy went fine", "deploy, then notes",
                                "Déploiement ÉTAPE twice twice"}}};
  struct Case {
    const char* name;
    std::optional<std::string> entity;
    std::string title;
    std::optional<std::string> kind;
    uint32_t score;
  };
  // For "étape: twice" the last memory line gives étape once and twice two times, so repeated
  // words score again: 1 + 2 = 3. For "Fix API server" the word api is too short and server scores
  // 1.
  const std::vector<Case> cases = {
      {"short tokens skipped", "e1", "Fix API server", std::nullopt, 1},
      {"substring after lower-casing", "e1", "Deploying the site", std::nullopt, 1},
      {"punctuation kept", "e1", "deploy, then ship", std::nullopt,
       3},  // deploy (line 2), "deploy," and then
      {"kind when title misses", "e1", "Something", std::string("SERVER-maintenance"), 1},
      {"unicode lower and every occurrence", "e1", "étape: twice", std::nullopt, 3},
      {"no entity", std::nullopt, "Fix API server", std::nullopt, 0},
      {"entity without memory", "e2", "Fix API server", std::nullopt, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(memory_pick_score(c.entity, c.title, c.kind, memory), c.score) << c.name;
  EXPECT_EQ(memory_pick_score("e1", "Fix API server", std::nullopt, {}), 0u);
}

// The scores are t9 0, t7 2, t3 2 and t5 1. The tie between t7 and t3 goes to the lower index, 3,
// although t7 stands earlier in the vector.
TEST(TaskSelectionTest, WinnerIsBestScoreThenEarliest) {
  const ShortMemory memory = {{"e1", {"alpha beta"}}};
  // Deliberately not sorted by index, so that picking the first element of the vector, or the
  // first one with the best score, would give the wrong winner.
  std::vector<Candidate> cands = {{9, "t9", "e1", "nothing", std::nullopt},
                                  {7, "t7", "e1", "alpha beta", std::nullopt},
                                  {3, "t3", "e1", "beta alpha", std::nullopt},
                                  {5, "t5", "e1", "alpha", std::nullopt}};
  auto pick = choose_pick(cands, memory);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->candidate.index, 3u);
  EXPECT_EQ(pick->score, 2u);
  auto first = choose_pick(cands, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->candidate.index, 3u);  // no memory: the earliest task in the list
  EXPECT_EQ(first->score, 0u);
  // With no candidates there is no pick, rather than a pick with score 0.
  EXPECT_FALSE(choose_pick({}, memory));
}

TEST(TaskSelectionTest, RecurringPlanChildTitle) {
  struct Case {
    const char* name;
    std::optional<std::string> result;
    std::string title;
  };
  // The prefix is dropped when "Capture:" is directly followed by a line feed, and the rest is
  // trimmed: "Capture:\n  Water the plants \n" becomes "Water the plants". If nothing is left
  // after trimming, or there is no result, the parent's own title is used.
  const std::vector<Case> cases = {
      {"capture line dropped", std::string("Capture:\n  Water the plants \n"), "Water the plants"},
      {"only the capture line", std::string("Capture:\n   "), "Parent"},
      {"no result", std::nullopt, "Parent"},
      {"capture without line feed kept", std::string("Capture: x"), "Capture: x"},
      {"plain result", std::string(" Review inbox "), "Review inbox"},
  };
  for (const auto& c : cases) {
    Task parent = make_task("p");
    parent.title = "Parent";
    parent.result = c.result;
    EXPECT_EQ(recurring_plan_prompt(parent), c.title) << c.name;
  }
}

}  // namespace
}  // namespace qv::gateway::orchestrator
