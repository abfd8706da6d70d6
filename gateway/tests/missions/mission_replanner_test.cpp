// The goal-loop drive beat over a real world written through to a real SQLite file, with a scripted
// operations model: the gate's decisions, the replan prompt, follow-up tasks queued and announced,
// stops and completions, and the goal-loop pass's selections.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking_pools.hpp"
#include "gateway/src/missions/mission_replanner.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/task_reads.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "memory/database.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/scripted_provider.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using Gate = LoopGate::Kind;
using Advance = LoopAdvance::Kind;

Task task(std::string id, TaskStatus status, std::optional<TaskOutcome> outcome = std::nullopt,
          bool approval = false) {
  Task t;
  t.id = std::move(id);
  // The title is built from t.id because the parameter has already been moved from.
  t.title = "Task " + t.id;
  t.status = status;
  t.outcome = outcome;
  t.requires_human_approval = approval;
  // The same id as in loop_mission, so tasks made here belong to that mission unless a test
  // changes them.
  t.mission_id = "m-1";
  t.created_at = "2026-03-01T10:00:00+00:00";
  return t;
}

Mission loop_mission(uint32_t max_iterations = 5, std::optional<double> budget = std::nullopt,
                     std::optional<MissionLoopState> state = std::nullopt) {
  Mission m;
  m.id = "m-1";
  m.entity_id = "e-1";
  // The padding here and in the definition of done lets the tests tell where text is trimmed: the
  // prompt and the approval detail trim the title, while the feed's iteration event shows it as
  // stored.
  m.title = " Ship the API ";
  m.goal = "A public API";
  m.priority = "HIGH";
  m.assigned_director_id = "dir-ops";
  m.created_at = "2026-03-01T10:00:00+00:00";
  m.updated_at = m.created_at;
  m.loop_config = MissionLoopConfig{" The API answers on /v1 ", max_iterations, budget, std::nullopt};
  m.loop_state = state;
  return m;
}

// The iteration is the number of rounds already advanced, so a mission with state_at(2) is about
// to plan its third.
MissionLoopState state_at(uint32_t iteration, double cost = 0) {
  MissionLoopState s;
  s.iteration = iteration;
  s.costUsd = cost;
  return s;
}

// The rows pin which rule wins when several apply. A missing loop config and a spent budget stop
// the loop before pending work is looked at; pending work makes it wait even beside a cancelled
// task; a cancelled task rules out completion; finished work completes even at the cap; only then
// does the cap stop what would otherwise be a replan.
TEST(LoopGate, DecisionsInOrder) {
  struct Case {
    std::string name;
    Mission mission;
    std::vector<Task> tasks;
    LoopGate want;
  };
  Mission plain = loop_mission();
  plain.loop_config.reset();
  // Finished work with its outcome recorded. The "all done" row also has a completed task without
  // an outcome, which counts as finished too.
  const auto done = [](std::string id) {
    return task(std::move(id), TaskStatus::Completed, TaskOutcome::Completed);
  };
  const std::string cancelled_reason =
      "some work was cancelled \u2014 the goal cannot be called met without it";
  // The budget stops at equality, so 10.00 of 10.00 is spent, and a zero budget without state is
  // spent at once because a missing state costs 0. The cap is held between 1 and 25: a configured
  // 0 allows one round and stops at iteration 1, while 40 still replans at 24 and stops at 25. An
  // empty task list is not finished work; it asks for a first plan.
  std::vector<Case> cases = {
      {"no loop config", plain, {}, {Gate::Stop, "mission has no loop config"}},
      {"budget reached, even with work pending",
       loop_mission(5, 10.0, state_at(0, 10.0)),
       {task("a", TaskStatus::InProgress)},
       {Gate::Stop, "budget spent: $10.00 of $10.00"}},
      {"budget overspent",
       loop_mission(5, 10.0, state_at(0, 12.5)),
       {},
       {Gate::Stop, "budget spent: $12.50 of $10.00"}},
      {"zero budget, no state", loop_mission(5, 0.0), {}, {Gate::Stop, "budget spent: $0.00 of $0.00"}},
      {"no budget: cost never checked",
       loop_mission(5, std::nullopt, state_at(0, 1e6)),
       {},
       {Gate::Replan, ""}},
      {"in progress beside cancelled",
       loop_mission(),
       {task("a", TaskStatus::InProgress), task("b", TaskStatus::Cancelled)},
       {Gate::Wait, ""}},
      {"backlog", loop_mission(), {task("a", TaskStatus::Backlog)}, {Gate::Wait, ""}},
      {"queued", loop_mission(), {done("a"), task("b", TaskStatus::Queued)}, {Gate::Wait, ""}},
      // Done by hand before anyone decided it: nothing is left to wait for.
      {"completed, its approval flag still set",
       loop_mission(),
       {task("a", TaskStatus::Completed, TaskOutcome::Completed, true)},
       {Gate::Complete, ""}},
      {"failed, its approval flag still set",
       loop_mission(),
       {task("a", TaskStatus::Failed, std::nullopt, true)},
       {Gate::Wait, ""}},
      {"queued awaiting approval",
       loop_mission(),
       {done("a"), task("b", TaskStatus::Queued, std::nullopt, true)},
       {Gate::Wait, ""}},
      {"cancelled approval task does not wait",
       loop_mission(),
       {task("a", TaskStatus::Cancelled, std::nullopt, true)},
       {Gate::Stop, cancelled_reason}},
      {"cancelled, nothing pending",
       loop_mission(),
       {done("a"), task("b", TaskStatus::Cancelled)},
       {Gate::Stop, cancelled_reason}},
      {"all done", loop_mission(), {done("a"), task("b", TaskStatus::Completed)}, {Gate::Complete, ""}},
      {"all done even at the cap",
       loop_mission(2, std::nullopt, state_at(2)),
       {done("a")},
       {Gate::Complete, ""}},
      {"needs review replans",
       loop_mission(),
       {done("a"), task("b", TaskStatus::Completed, TaskOutcome::NeedsReview)},
       {Gate::Replan, ""}},
      {"needs review at the cap",
       loop_mission(3, std::nullopt, state_at(3)),
       {task("b", TaskStatus::Completed, TaskOutcome::NeedsReview)},
       {Gate::Stop, "reached the 3-iteration limit"}},
      {"failed replans", loop_mission(), {task("a", TaskStatus::Failed)}, {Gate::Replan, ""}},
      {"retryable outcome replans",
       loop_mission(),
       {task("a", TaskStatus::Completed, TaskOutcome::RetryableFailure)},
       {Gate::Replan, ""}},
      {"no tasks replans", loop_mission(), {}, {Gate::Replan, ""}},
      {"cap 0 acts as 1",
       loop_mission(0, std::nullopt, state_at(1)),
       {},
       {Gate::Stop, "reached the 1-iteration limit"}},
      {"cap 0 still allows one", loop_mission(0), {}, {Gate::Replan, ""}},
      {"cap 40 acts as 25",
       loop_mission(40, std::nullopt, state_at(25)),
       {},
       {Gate::Stop, "reached the 25-iteration limit"}},
      {"cap 40 below 25", loop_mission(40, std::nullopt, state_at(24)), {}, {Gate::Replan, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(loop_gate(c.mission, c.tasks), c.want) << c.name;
}

TEST(ReplannerPrompt, FirstIterationAndRules) {
  // The iteration passed in counts finished rounds, so 0 is printed as iteration 1. The cap is
  // printed from the last argument, 25, although the mission is configured with 40, so a caller
  // must pass the limited value. The padded entity name is trimmed.
  const std::string p = build_replanner_prompt(loop_mission(40), " Acme ", {}, 0, 25);
  const std::string head =
      "You are driving one mission for Acme toward a finish line, one iteration at a time.\n\n"
      "Mission: Ship the API\nGoal: A public API\nDefinition of done: The API answers on /v1\n"
      "This is iteration 1 of at most 25.\n\nWhat the last round of work produced:\n"
      "- (nothing yet \u2014 this is the first iteration)\n";
  // Finding the head at position 0 makes this a prefix check, and it must be fatal because the
  // next line cuts the prompt at the head's length.
  ASSERT_EQ(p.rfind(head, 0), 0u) << p;
  const std::string rules = p.substr(head.size());
  // The rules are pinned by length in bytes, opening and closing text instead of being repeated in
  // full. A change to their wording that alters the length has to update this number.
  EXPECT_EQ(rules.size(), 903u);
  EXPECT_EQ(rules.rfind("\nDecide what to do next.\n\nRules:\n", 0), 0u);
  EXPECT_TRUE(rules.ends_with(
      "Reply with ONLY the JSON array. No prose, no markdown fences.\n"
      "[{\"title\":\"...\",\"description\":\"...\",\"executable\":true,\"requires_approval\":false}]\n"));
}

TEST(ReplannerPrompt, TaskLines) {
  Task git = task("git", TaskStatus::Completed, TaskOutcome::Completed);
  // The report is trimmed before it is printed. Of the evidence below, the line shows 2 commits, 5
  // files and the number of dirtyDelta entries, here 1, as uncommitted; insertions and deletions
  // are left out.
  git.result = "  Added the route  ";
  git.metadata = Json::parse(R"({"evidence":{"isGit":true,"commits":2,"filesChanged":5,"insertions":9,
      "deletions":1,"dirtyDelta":["a.txt"],"dirtyContentChanged":false}})");
  // The outcome takes precedence over the status when the line is labelled: this failed task reads
  // "needs review", while the next one, failed without an outcome, reads "failed".
  Task nogit = task("nogit", TaskStatus::Failed, TaskOutcome::NeedsReview);
  nogit.result = " ";
  nogit.metadata = Json::parse(R"({"evidence":{"isGit":false,"commits":0,"filesChanged":0,"insertions":0,
      "deletions":0,"dirtyDelta":[],"dirtyContentChanged":false}})");
  // The commit count is text, so the evidence cannot be used. The line then carries no evidence
  // note at all, which differs from "[no git evidence]" for evidence that says isGit is false.
  Task broken = task("broken", TaskStatus::Failed);
  broken.metadata = Json::parse(R"({"evidence":{"isGit":true,"commits":"two"}})");
  Task long_report = task("long", TaskStatus::Cancelled);
  // Multi-byte characters: the cut counts characters, not bytes.
  std::string thousand;
  // Each of these characters takes two bytes in UTF-8. The 1000 characters are 2000 bytes, and the
  // expected cut of 300 characters is 600 bytes; a cut at 300 bytes would keep only 150 of them.
  for (int i = 0; i < 1000; ++i) thousand += "\u00e9";
  long_report.result = thousand;
  Task open = task("open", TaskStatus::InProgress);

  const std::string p =
      build_replanner_prompt(loop_mission(), "Acme", {git, nogit, broken, long_report, open}, 2, 5);
  EXPECT_NE(p.find("This is iteration 3 of at most 5."), std::string::npos);
  std::string cut;
  for (int i = 0; i < 300; ++i) cut += "\u00e9";
  // The expected text starts right under the heading and runs into the next section, so an extra,
  // missing or reordered line fails the search.
  const std::string lines =
      "- Task git \u2192 done: Added the route [evidence: 2 commits, 5 files, 1 uncommitted]\n"
      "- Task nogit \u2192 needs review: no report [no git evidence]\n"
      "- Task broken \u2192 failed: no report\n"
      "- Task long \u2192 cancelled: " +
      cut +
      "\n"
      "- Task open \u2192 unfinished: no report\n\nDecide what to do next.";
  EXPECT_NE(p.find("What the last round of work produced:\n" + lines), std::string::npos) << p;
}

TEST(ReplannerPrompt, ListsOnlyTheFirstTwelveTasks) {
  std::vector<Task> tasks;
  for (int i = 1; i <= 20; ++i) tasks.push_back(task("t" + std::to_string(i), TaskStatus::Failed));
  const std::string p = build_replanner_prompt(loop_mission(), "Acme", tasks, 0, 5);
  // With twenty tasks the twelfth is the last one listed. The arrow after the id ties the search
  // to a whole task line.
  EXPECT_NE(p.find("- Task t12 \u2192"), std::string::npos);
  EXPECT_EQ(p.find("- Task t13 \u2192"), std::string::npos);
}

// The other mission test has helpers of the same names in the same outer namespace, so this one
// and the providers below must stay in the unnamed namespace to avoid clashing definitions.
llm::CompletionResponse reply(std::string content) {
  llm::CompletionResponse r;
  r.content = std::move(content);
  return r;
}

// A world with one entity, whose tasks, missions and feed are written to a SQLite file.
class DriveBeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = memory::open_database("file://" + (dir_ / "world.db").string(), pools_.io());
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on an open
    // database and on both tables being there.
    ASSERT_TRUE(db) << db.error().joined();
    db_ = *db;
    // The services are filled in through this non-const pointer first, since the member assigned
    // below only gives const access.
    auto services = std::make_shared<WorldServices>();
    services->tasks = std::make_shared<TaskStore>(db_);
    services->missions = std::make_shared<MissionStore>(db_);
    // Both schemas have to exist before the first beat, because a beat writes its tasks and
    // mission through to these stores.
    ASSERT_TRUE(test::run_coro(services->tasks->init_schema()));
    ASSERT_TRUE(test::run_coro(services->missions->init_schema()));
    services_ = services;
    world_->entities.write([](std::vector<Entity>& v) {
      Entity e;
      e.id = "e-1";
      e.name = "Acme";
      e.dept = "Engineering";
      v = {e};
    });
  }

  // This puts the mission into the in-memory world only, and the overload for tasks does the same.
  // Whatever a test later finds in the stores was therefore written by a beat, which is what the
  // checks for empty stores rely on.
  void add(Mission m) {
    world_->missions.write([&](std::vector<Mission>& v) { v.push_back(std::move(m)); });
  }
  void add(std::vector<Task> tasks) {
    world_->tasks.write([&](std::vector<Task>& v) { v.insert(v.end(), tasks.begin(), tasks.end()); });
  }

  // One beat with `script` as the model's answers (none: no model resolves).
  LoopAdvance beat(const Mission& m, std::optional<std::vector<Result<llm::CompletionResponse>>> script,
                   bool with_config = true) {
    // Each beat replaces the provider, so its requests cover the latest beat alone. After a beat
    // without a script the pointer is null and must not be used to look at requests; pass an empty
    // script when a test needs to show that the model was not asked.
    provider_ = script ? std::make_shared<test::ScriptedProvider>(std::move(*script)) : nullptr;
    PlannerModel model;
    model.timeout = kReplannerTimeout;
    // A member cannot be captured by value directly, so the pointer is copied into p. The resolver
    // then keeps this beat's provider, whatever the member is set to later.
    model.resolve = [p = provider_](const ControlState&,
                                    const config::AppConfig&) -> std::optional<PlannerClient> {
      if (!p) return std::nullopt;
      return PlannerClient{p, "ops-model"};
    };
    auto config = with_config ? std::make_shared<const config::AppConfig>() : nullptr;
    return test::run_coro(advance_mission_loop(world_, services_, config, m, model));
  }

  // Needs at least one mission in the world, since at(0) throws on an empty list.
  Mission world_mission() const {
    return world_->missions.read([](const std::vector<Mission>& v) { return v.at(0); });
  }
  // Reads the missions back from SQLite, not from the world, so comparing the two shows whether a
  // change was written through.
  std::vector<Mission> stored_missions() { return *test::run_coro(services_->missions->list_all()); }
  std::vector<Task> stored_tasks() { return *test::run_coro(services_->tasks->list_all()); }
  // Returns a copy, so clearing it would not touch the world; tests that reuse the fixture in a
  // loop clear the world's own feed.
  std::vector<OperatorFeedEvent> feed() { return world_->operator_feed.unlocked(); }

  // Members are destroyed in reverse order, so the services, the world and the database are
  // released before the pools the database was opened on and the directory holding its file. Keep
  // the directory and the pools first.
  test::TempDir dir_;
  BlockingPools pools_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  std::shared_ptr<const WorldServices> services_;
  std::shared_ptr<test::ScriptedProvider> provider_;
};

TEST_F(DriveBeatTest, QueuesTheFirstThreeTitledProposals) {
  // The cost of 0.75 is below the budget of 5.0, so the gate lets the beat through. Cost and
  // verdict are set so that the checks below can show them carried over unchanged.
  MissionLoopState state = state_at(1, 0.75);
  state.lastVerdict = "close";
  Mission m = loop_mission(5, 5.0, state);
  add(m);
  std::vector<Task> existing;
  for (int i = 1; i <= 20; ++i) existing.push_back(task("t" + std::to_string(i), TaskStatus::Completed));
  // This is task t4. Without one result that needs review all twenty tasks would count as
  // finished, and the gate would complete the mission instead of asking the model.
  existing[3].outcome = TaskOutcome::NeedsReview;
  add(existing);
  // Five proposals for three places. The blank title is skipped without using up a place, so the
  // first, third and fourth are queued and "Fifth" is dropped.
  const std::string answer = R"([
    {"title":"Fix the route","description":"make /v1 answer","executable":true,"requires_approval":false},
    {"title":"  ","description":"blank"},
    {"title":"Announce the API","description":"post it","executable":true,"requires_approval":true},
    {"title":"Write docs","description":"","executable":false,"requires_approval":false},
    {"title":"Fifth","description":"dropped"}])";

  LoopAdvance out = beat(m, std::vector<Result<llm::CompletionResponse>>{reply(answer)});
  EXPECT_EQ(out, (LoopAdvance{Advance::Queued, 3, ""}));

  ASSERT_EQ(provider_->requests().size(), 1u);
  const llm::CompletionRequest req = provider_->requests().at(0);
  EXPECT_EQ(req.model, "ops-model");
  EXPECT_EQ(req.max_tokens, 1000u);
  ASSERT_TRUE(req.temperature);
  EXPECT_FLOAT_EQ(*req.temperature, 0.2F);
  EXPECT_FALSE(req.stream);
  ASSERT_EQ(req.messages.size(), 1u);
  EXPECT_EQ(req.messages[0].role, llm::ChatRole::User);
  // The full list of twenty tasks goes to the prompt builder, which does the shortening itself.
  // The 1 is the finished round and the 5 the mission's cap.
  EXPECT_EQ(req.messages[0].content, build_replanner_prompt(m, "Acme", existing, 1, 5));

  const std::vector<Task> all = world_->tasks.copy();
  // Twenty tasks were there before and three are new. New tasks are appended, so the slice from
  // index 20 holds just those, in proposal order.
  ASSERT_EQ(all.size(), 23u);
  const std::vector<Task> added(all.begin() + 20, all.end());
  EXPECT_EQ(added[0].title, "Fix the route");
  EXPECT_EQ(added[1].title, "Announce the API");
  EXPECT_EQ(added[2].title, "Write docs");
  for (const Task& t : added) {
    EXPECT_EQ(t.status, TaskStatus::Queued);
    EXPECT_EQ(t.dept, "Engineering");
    EXPECT_EQ(t.priority, "HIGH");
    EXPECT_EQ(t.mission_id, "m-1");
    EXPECT_EQ(t.entity_id, "e-1");
    EXPECT_EQ(t.assigned_director_id, "dir-ops");
    EXPECT_EQ(t.task_kind, "mission-loop");
    // Follow-up tasks point back to the last task the mission had before this beat.
    EXPECT_EQ(t.source_task_id, "t20");
    EXPECT_EQ(t.tries, "0");
    EXPECT_FALSE(t.outcome);
    EXPECT_FALSE(t.result);
    // The length of a UUID in its usual text form.
    EXPECT_EQ(t.id.size(), 36u);
    ASSERT_TRUE(t.due_at);
    const auto due = parse_rfc3339(*t.due_at);
    const auto created = parse_rfc3339(t.created_at);
    ASSERT_TRUE(due && created) << *t.due_at << " " << t.created_at;
    // The proposals name no due date, and each task is due exactly one day after its creation
    // stamp.
    EXPECT_EQ(*due - *created, std::chrono::hours(24));
  }
  const auto& first_meta = added[0].metadata;
  const auto& second_meta = added[1].metadata;
  ASSERT_TRUE(first_meta && second_meta);
  // The stored iteration is 2, the round now being started, and not the 1 that the mission had
  // when the beat began.
  EXPECT_EQ(
      first_meta->dump(),
      R"({"planner":"replanner","executable":true,"needsApproval":false,"description":"make /v1 answer","iteration":2})");
  // The model marked this proposal as both executable and needing approval. Approval wins: the
  // metadata says executable false, so the task is not offered for automatic execution.
  EXPECT_EQ(
      second_meta->dump(),
      R"({"planner":"replanner","executable":false,"needsApproval":true,"description":"post it","iteration":2})");
  // The outward-facing task keeps its approval requirement on the record itself.
  EXPECT_TRUE(added[1].requires_human_approval);
  // This task also gets an approval request below, but for being a model's executable task, and
  // its own approval flag stays off.
  EXPECT_FALSE(added[0].requires_human_approval);

  const Mission after = world_mission();
  EXPECT_EQ(after.status, MissionStatus::Active);
  ASSERT_TRUE(after.loop_state);
  EXPECT_EQ(after.loop_state->iteration, 2u);
  EXPECT_EQ(after.loop_state->costUsd, 0.75);
  EXPECT_EQ(after.loop_state->lastVerdict, "close");
  // The mission's advance time, its update time and the creation time of the new tasks are one and
  // the same stamp, taken once per beat.
  EXPECT_EQ(after.loop_state->lastAdvancedAt, after.updated_at);
  EXPECT_EQ(after.updated_at, added[0].created_at);
  ASSERT_EQ(stored_missions().size(), 1u);
  EXPECT_EQ(stored_missions()[0], after);
  // Only the three new tasks are stored, since the twenty earlier ones were added to memory alone.
  EXPECT_EQ(stored_tasks().size(), 3u);

  // Both proposals that wait for the user are put to them: the coding-agent task a model made up
  // (the entity has no runtime settings) and the outward-facing one.
  const std::vector<ApprovalRequest> approvals = world_->approvals.copy();
  ASSERT_EQ(approvals.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(approvals[i].taskId, added[i].id);
    EXPECT_EQ(approvals[i].action, added[i].title);
    EXPECT_EQ(approvals[i].entityId, "e-1");
    EXPECT_EQ(approvals[i].status, ApprovalStatus::Pending);
    EXPECT_EQ(approvals[i].createdBy, "mission-replanner");
    const auto& detail = approvals[i].detail;
    ASSERT_TRUE(detail);
    // The quotes directly around the title show that the approval text uses it trimmed.
    EXPECT_NE(detail->find("\"Ship the API\""), std::string::npos) << *detail;
  }
  EXPECT_NE(approvals[1].detail.value_or("").find("outward-facing"), std::string::npos);

  const auto events = feed();
  // Three creation events, two approval requests and one iteration event, in that order, so the
  // iteration is announced only after its tasks and approvals.
  ASSERT_EQ(events.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].kind, OperatorFeedKind::TaskCreated);
    EXPECT_EQ(events[i].taskId, added[i].id);
    EXPECT_EQ(events[i].detail, "source=mission_loop iteration=2");
  }
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[3 + i].kind, OperatorFeedKind::ApprovalRequestCreated);
    EXPECT_EQ(events[3 + i].approvalId, approvals[i].id);
    EXPECT_EQ(events[3 + i].taskId, added[i].id);
  }
  EXPECT_EQ(events[5].kind, OperatorFeedKind::MissionIterationAdvanced);
  EXPECT_EQ(events[5].missionId, "m-1");
  EXPECT_EQ(events[5].entityId, "e-1");
  EXPECT_FALSE(events[5].taskId);
  EXPECT_EQ(events[5].title, "Iteration 2:  Ship the API ");
  EXPECT_EQ(events[5].detail, "Queued 3 task(s) toward the definition of done.");

  // The undecided outward-facing task holds the loop; once it is done (here by hand, its flag still
  // set) it holds nothing any more, and the loop completes without asking the model.
  const std::string outward = added[1].id;
  // Everything but the outward-facing task is completed here. Task t4 still needs review, but
  // pending work is weighed first, so the gate waits and does not replan.
  world_->tasks.write([&](std::vector<Task>& v) {
    for (auto& t : v) {
      if (t.id != outward) t.status = TaskStatus::Completed;
    }
  });
  // No model resolves in this beat, so a gate that chose to replan would give ReplanFailed. Idle
  // shows that the decision fell before the model was needed; the same holds for the completion
  // below.
  EXPECT_EQ(beat(world_mission(), std::nullopt), (LoopAdvance{Advance::Idle, 0, ""}));
  world_->tasks.write([&](std::vector<Task>& v) {
    for (auto& t : v) {
      t.status = TaskStatus::Completed;
      // Setting the outcome on every task also clears the NeedsReview on t4, which would otherwise
      // lead to a replan instead of completion.
      t.outcome = TaskOutcome::Completed;
    }
  });
  EXPECT_EQ(beat(world_mission(), std::nullopt), (LoopAdvance{Advance::Completed, 0, ""}));
}

TEST_F(DriveBeatTest, FirstBeatOfAPlannedMissionWithoutItsEntity) {
  Mission m = loop_mission();
  // No entity has this id. The prompt then uses the id in place of the name, and the task gets the
  // department "General".
  m.entity_id = "gone";
  m.status = MissionStatus::Planned;
  add(m);
  LoopAdvance out = beat(m, std::vector<Result<llm::CompletionResponse>>{reply(R"([{"title":"Start"}])")});
  EXPECT_EQ(out, (LoopAdvance{Advance::Queued, 1, ""}));
  EXPECT_EQ(
      provider_->requests()[0].messages[0].content.rfind("You are driving one mission for gone toward", 0),
      0u);
  const Task t = world_->tasks.copy().at(0);
  ASSERT_TRUE(t.metadata);
  EXPECT_EQ(t.dept, "General");
  // The mission had no tasks before this beat, so there is no earlier one to point to.
  EXPECT_FALSE(t.source_task_id);
  EXPECT_EQ((*t.metadata)["iteration"], 1);
  const Mission after = world_mission();
  ASSERT_TRUE(after.loop_state);
  // A planned mission becomes active with its first round. Its missing loop state is created on
  // the way, with iteration 1 and cost 0.
  EXPECT_EQ(after.status, MissionStatus::Active);
  EXPECT_EQ(after.loop_state->iteration, 1u);
  EXPECT_EQ(after.loop_state->costUsd, 0.0);
}

TEST_F(DriveBeatTest, MissionGoneFromTheWorldStillGetsItsTasks) {
  Mission m = loop_mission();
  LoopAdvance out = beat(m, std::vector<Result<llm::CompletionResponse>>{reply(R"([{"title":"Start"}])")});
  EXPECT_EQ(out, (LoopAdvance{Advance::Queued, 1, ""}));
  EXPECT_EQ(world_->tasks.copy().size(), 1u);
  // The beat works from the mission passed in and finds nothing to update in the world. It must
  // not put the mission back, in memory or in the store.
  EXPECT_TRUE(world_->missions.copy().empty());
  EXPECT_TRUE(stored_missions().empty());
  EXPECT_EQ(feed().size(), 2u);
}

TEST_F(DriveBeatTest, NoUsableAnswerLeavesTheWorldAsItWas) {
  struct Case {
    std::string name;
    std::optional<std::vector<Result<llm::CompletionResponse>>> script;
    bool with_config;
    std::string logged;  // empty: nothing logged
  };
  using Script = std::vector<Result<llm::CompletionResponse>>;
  // All rows end in the same paused beat, but only a failed call or an empty reply is logged. The
  // fenced empty list matters most: it has no usable item, yet it is not taken as the "done"
  // answer that a bare [] at the end of a reply gives, so the mission is not completed by it.
  const std::vector<Case> cases = {
      {"no configuration", Script{reply(R"([{"title":"x"}])")}, false, ""},
      {"no model", std::nullopt, true, ""},
      {"model error", Script{fail("boom")}, true, "mission replanner LLM failed; loop pauses this beat"},
      {"blank reply", Script{reply(" \n ")}, true, "mission replanner returned empty; loop pauses this beat"},
      {"absent content", Script{llm::CompletionResponse{}}, true, "mission replanner returned empty"},
      {"fenced empty list", Script{reply("```json\n[]\n```")}, true, ""},
      {"no titled item", Script{reply(R"([{"title":""},{"description":"x"}])")}, true, ""},
      {"prose only", Script{reply("I think we are nearly there.")}, true, ""},
  };
  // One round done and one failed task make the gate choose a replan, so each case gets as far as
  // looking for a model.
  Mission m = loop_mission(5, std::nullopt, state_at(1));
  add(m);
  add({task("a", TaskStatus::Failed)});
  for (const auto& c : cases) {
    // A new capture per case keeps one row's log lines from satisfying or failing the next row's
    // check.
    test::LogCapture log("quorvessan_world::mission_replanner");
    EXPECT_EQ(beat(m, c.script, c.with_config), (LoopAdvance{Advance::ReplanFailed, 0, ""})) << c.name;
    EXPECT_EQ(world_->tasks.copy().size(), 1u) << c.name;
    // The whole mission is compared, loop state included, so a paused beat does not use up an
    // iteration and the next beat can try again.
    EXPECT_EQ(world_mission(), m) << c.name;
    EXPECT_TRUE(feed().empty()) << c.name;
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "") << c.name;
    } else {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
      EXPECT_NE(log.text().find("m-1"), std::string::npos) << c.name;
    }
  }
  // Checked once after the loop, this covers every case: none of them may have written the
  // mission.
  EXPECT_TRUE(stored_missions().empty());
}

// Answers a task, but only after a second.
class SlowProvider : public llm::LlmProvider {
 public:
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    // The wait suspends on the coroutine's own executor, so the beat's timeout can fire while this
    // call is still pending.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return reply(R"([{"title":"late"}])");
  }
  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest) override {
    co_return fail("not streamed");
  }
  std::string provider_name() const override { return "slow"; }
};

TEST_F(DriveBeatTest, ASlowModelPausesTheBeat) {
  Mission m = loop_mission();
  add(m);
  PlannerModel model;
  model.resolve = [](const ControlState&, const config::AppConfig&) -> std::optional<PlannerClient> {
    return PlannerClient{std::make_shared<SlowProvider>(), "slow-model"};
  };
  // Twenty milliseconds against the provider's one second. Unlike the planning run of a new
  // mission, which falls back to template tasks, a beat that times out queues nothing.
  model.timeout = std::chrono::milliseconds(20);
  test::LogCapture log("quorvessan_world::mission_replanner");
  const LoopAdvance out = test::run_coro(
      advance_mission_loop(world_, services_, std::make_shared<const config::AppConfig>(), m, model));
  EXPECT_EQ(out, (LoopAdvance{Advance::ReplanFailed, 0, ""}));
  EXPECT_NE(log.text().find("mission replanner timed out; loop pauses this beat mission_id=m-1"),
            std::string::npos);
  EXPECT_TRUE(world_->tasks.copy().empty());
  EXPECT_EQ(world_mission(), m);
}

// Runs `meanwhile` while "thinking", then answers `content`.
class MeanwhileProvider : public llm::LlmProvider {
 public:
  MeanwhileProvider(std::function<void()> meanwhile, std::string content)
      : meanwhile_(std::move(meanwhile)), content_(std::move(content)) {}
  boost::asio::awaitable<Result<llm::CompletionResponse>> complete(llm::CompletionRequest) override {
    // The callback runs after the gate has let the beat through and before the beat sees an
    // answer, which is the gap in which a user may close the mission.
    meanwhile_();
    co_return reply(content_);
  }
  boost::asio::awaitable<Result<std::unique_ptr<llm::EventStream>>> stream_complete(
      llm::CompletionRequest) override {
    co_return fail("not streamed");
  }
  std::string provider_name() const override { return "meanwhile"; }

 private:
  std::function<void()> meanwhile_;
  std::string content_;
};

TEST_F(DriveBeatTest, AMissionClosedDuringTheModelCallIsLeftAlone) {
  for (const MissionStatus closed : {MissionStatus::Cancelled, MissionStatus::Completed}) {
    // One answer would queue work and the other would complete the mission. Both ways of using an
    // answer have to look at the mission's current status again first.
    for (const std::string answer : {R"([{"title":"More work"}])", "[]"}) {
      // The four combinations share one fixture, and world_mission reads index 0, so the mission
      // of the previous round must go.
      world_->missions.write([](std::vector<Mission>& v) { v.clear(); });
      // This copy stays open and is what the beat receives; only the one in the world is closed by
      // the callback.
      Mission m = loop_mission();
      add(m);
      PlannerModel model;
      auto provider = std::make_shared<MeanwhileProvider>(
          [&] { world_->missions.write([&](std::vector<Mission>& v) { v.at(0).status = closed; }); }, answer);
      model.resolve = [provider](const ControlState&,
                                 const config::AppConfig&) -> std::optional<PlannerClient> {
        return PlannerClient{provider, "ops-model"};
      };
      const LoopAdvance out = test::run_coro(
          advance_mission_loop(world_, services_, std::make_shared<const config::AppConfig>(), m, model));
      EXPECT_EQ(out, (LoopAdvance{Advance::Idle, 0, ""})) << answer;
      EXPECT_TRUE(world_->tasks.copy().empty()) << answer;
      EXPECT_EQ(world_mission().status, closed) << answer;
      EXPECT_FALSE(world_mission().final_report) << answer;
      EXPECT_TRUE(feed().empty()) << answer;
    }
  }
  // The callback changes the status in memory only, so an empty store shows that the beat wrote
  // nothing for any combination.
  EXPECT_TRUE(stored_missions().empty());
}

TEST_F(DriveBeatTest, StoppingLeavesACancelledMissionCancelled) {
  // The beat gets this earlier snapshot while the world already holds the cancelled mission, as
  // happens when a user cancels between the selection and the beat.
  Mission seen = loop_mission();
  Mission cancelled = seen;
  cancelled.status = MissionStatus::Cancelled;
  add(cancelled);
  add({task("a", TaskStatus::Cancelled)});
  const std::string reason = "some work was cancelled \u2014 the goal cannot be called met without it";
  // The result still reports the stop and its reason, because the gate judges the snapshot and its
  // cancelled task. The world's mission keeps its status and is not turned into one that needs
  // user input.
  EXPECT_EQ(beat(seen, std::nullopt), (LoopAdvance{Advance::Stopped, 0, reason}));
  EXPECT_EQ(world_mission(), cancelled);
  EXPECT_TRUE(stored_missions().empty());
  EXPECT_TRUE(feed().empty());
}

TEST_F(DriveBeatTest, DoneAnswersCompleteTheMission) {
  // The model says it is done with an empty array, alone or after some prose, and surrounding
  // blanks do not matter.
  for (const std::string answer : {"[]", "  Everything is in place.\n[]  "}) {
    world_->missions.write([](std::vector<Mission>& v) { v.clear(); });
    world_->operator_feed.unlocked().clear();
    Mission m = loop_mission(5, std::nullopt, state_at(2));
    add(m);
    // A failed task makes the gate replan, so completion here comes from the model's answer and
    // not from finished work.
    add({task("a", TaskStatus::Failed)});
    EXPECT_EQ(beat(m, std::vector<Result<llm::CompletionResponse>>{reply(answer)}),
              (LoopAdvance{Advance::Completed, 0, ""}))
        << answer;
    const Mission after = world_mission();
    EXPECT_EQ(after.status, MissionStatus::Completed);
    EXPECT_EQ(after.loop_state, m.loop_state) << "completion is not an iteration";
    ASSERT_TRUE(after.final_report);
    const auto events = feed();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, OperatorFeedKind::MissionCompleted);
    EXPECT_EQ(events[0].detail, "reason=loop_definition_of_done_met");
    EXPECT_EQ(events[1].kind, OperatorFeedKind::MissionReportReady);
    // The next round adds its task "a" again, so the old one is removed to keep the list at one
    // task.
    world_->tasks.write([](std::vector<Task>& v) { v.clear(); });
  }
  EXPECT_TRUE(world_->mission_metrics.copy().contains(std::string(kTimeToFirstCompletedMission)));
}

TEST_F(DriveBeatTest, FinishedWorkCompletesWithoutAskingTheModel) {
  Mission m = loop_mission();
  add(m);
  add({task("a", TaskStatus::Completed, TaskOutcome::Completed)});
  // The scripted answer would have queued more work. An empty request list together with the
  // completed status shows that the gate alone ended the loop.
  EXPECT_EQ(beat(m, std::vector<Result<llm::CompletionResponse>>{reply(R"([{"title":"x"}])")}),
            (LoopAdvance{Advance::Completed, 0, ""}));
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_EQ(world_mission().status, MissionStatus::Completed);
  ASSERT_EQ(stored_missions().size(), 1u);
  EXPECT_EQ(stored_missions()[0].status, MissionStatus::Completed);
}

TEST_F(DriveBeatTest, LimitsStopTheLoopAndHandTheMissionToTheUser) {
  struct Case {
    std::string name;
    Mission mission;
    std::vector<Task> tasks;
    std::string reason;
  };
  // The budget row has a queued task, so it also shows that a spent budget stops the loop without
  // waiting for pending work.
  const std::vector<Case> cases = {
      {"budget",
       loop_mission(5, 1.0, state_at(0, 1.5)),
       {task("a", TaskStatus::Queued)},
       "budget spent: $1.50 of $1.00"},
      {"cap",
       loop_mission(2, std::nullopt, state_at(2)),
       {task("a", TaskStatus::Failed)},
       "reached the 2-iteration limit"},
      {"cancelled",
       loop_mission(),
       {task("a", TaskStatus::Cancelled)},
       "some work was cancelled \u2014 the goal cannot be called met without it"},
  };
  for (const auto& c : cases) {
    world_->missions.write([](std::vector<Mission>& v) { v.clear(); });
    world_->tasks.write([](std::vector<Task>& v) { v.clear(); });
    world_->operator_feed.unlocked().clear();
    add(c.mission);
    add(c.tasks);
    // The script is empty, not absent, so a provider exists and the next check can show that it
    // was never asked.
    EXPECT_EQ(beat(c.mission, std::vector<Result<llm::CompletionResponse>>{}),
              (LoopAdvance{Advance::Stopped, 0, c.reason}))
        << c.name;
    EXPECT_TRUE(provider_->requests().empty()) << c.name;
    const Mission after = world_mission();
    EXPECT_EQ(after.status, MissionStatus::UserInputNeeded) << c.name;
    // Stopping is not a round: iteration and cost stay as they were, so the user sees where the
    // loop ended.
    EXPECT_EQ(after.loop_state, c.mission.loop_state) << c.name;
    // All cases use the id m-1, so the stored mission has to match this case and not one left by
    // an earlier case.
    EXPECT_EQ(stored_missions().at(0), after) << c.name;
    const auto events = feed();
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].kind, OperatorFeedKind::MissionUserInputNeeded);
    EXPECT_EQ(events[0].detail, "reason=loop_stopped " + c.reason);
  }
}

TEST_F(DriveBeatTest, IdleWithoutLoopOrWhileWorkIsPending) {
  Mission plain = loop_mission();
  plain.loop_config.reset();
  add(plain);
  // The gate answers Stop for a mission without a loop config, but the beat turns that into Idle:
  // an ordinary mission must not be handed to the user with a stop reason.
  EXPECT_EQ(beat(plain, std::nullopt), (LoopAdvance{Advance::Idle, 0, ""}));
  Mission m = loop_mission();
  add({task("a", TaskStatus::InProgress), task("b", TaskStatus::Cancelled)});
  EXPECT_EQ(beat(m, std::nullopt), (LoopAdvance{Advance::Idle, 0, ""}));
  // The second mission was never added but has the same id as the plain one, so a stray update
  // from either beat would show up here.
  EXPECT_EQ(world_mission(), plain);
  EXPECT_TRUE(feed().empty());
}

TEST(GoalLoopSelections, ConsideredMissionsAndMemoryPruning) {
  ControlState world;
  const std::vector<std::pair<std::string, MissionStatus>> rows = {
      {"a", MissionStatus::Active},    {"p", MissionStatus::Planned},   {"u", MissionStatus::UserInputNeeded},
      {"c", MissionStatus::Completed}, {"x", MissionStatus::Cancelled}, {"b", MissionStatus::Blocked},
      {"a2", MissionStatus::Active}};
  world.missions.write([&](std::vector<Mission>& v) {
    for (const auto& [id, status] : rows) {
      Mission m;
      m.id = id;
      m.status = status;
      v.push_back(m);
    }
  });
  const std::vector<Mission> considered = goal_loop_missions(world);
  std::vector<std::string> ids;
  for (const auto& m : considered) ids.push_back(m.id);
  // Active missions and those waiting for user input are selected, in the order of the world's
  // list. A planned mission is left out here, although a beat called directly accepts one.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "u", "a2"}));

  std::map<std::string, std::string> memory = {{"a", "1"}, {"c", "2"}, {"u", "3"}, {"gone", "4"}};
  prune_goal_loop_memory(memory, considered);
  // Entries stay only for considered missions: "c" is completed and "gone" is unknown, so both go.
  // The considered "a2" had no entry and does not get one.
  EXPECT_EQ(memory, (std::map<std::string, std::string>{{"a", "1"}, {"u", "3"}}));

  Task other = task("o", TaskStatus::Queued);
  other.mission_id = "m-2";
  Task none = task("n", TaskStatus::Queued);
  // The helper sets m-1 on every task, so the id must be cleared to get a task that belongs to no
  // mission.
  none.mission_id.reset();
  ControlState tasks_world;
  tasks_world.tasks.write([&](std::vector<Task>& l) {
    l = {task("t1", TaskStatus::Queued), other, none, task("t2", TaskStatus::Failed)};
  });
  // Selection goes by mission id alone, so queued and failed tasks both come back, in list order,
  // while the task of m-2 and the one without a mission are skipped.
  const std::vector<Task> mine = tasks_of_mission(tasks_world, "m-1");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].id, "t1");
  EXPECT_EQ(mine[1].id, "t2");
}

}  // namespace
}  // namespace qv::gateway
