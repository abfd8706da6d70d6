// The reviewer's bookkeeping: verdicts read from replies, and what a finished review marks.

#include <gtest/gtest.h>

#include "gateway/src/engine/agent_review.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway::agent_review {
namespace {

// The flag in a ReviewVerdict is true when the work needs a human, and the text beside it is the
// reason, empty for a pass. Each reply is compared as a whole pair, so a right flag with a wrong
// reason still fails.
TEST(ReviewVerdictTest, ByReply) {
  struct Case {
    const char* name;
    std::string reply;
    ReviewVerdict verdict;
  };
  // A NEEDS_REVIEW line beats a PASS that follows it. The reason loses its leading spaces, colon
  // and hyphen, stops at the end of its line and is cut at 200 bytes: 150 a's and 100 b's come
  // back as 150 a's and 50 b's. A reply without a verdict line counts as needing review, so an
  // unclear answer does not pass.
  const std::vector<Case> cases = {
      {"pass_last_line", "Looks fine overall.\nVERDICT: PASS", {false, ""}},
      {"pass_without_space", "All checked and correct here.\nverdict:pass", {false, ""}},
      {"needs_review_wins",
       "VERDICT: NEEDS_REVIEW: broken build\nthen\nVERDICT: PASS",
       {true, "broken build"}},
      {"reason_after_colon_and_hyphen",
       "Checked.\nVERDICT: NEEDS_REVIEW : - missing tests\r\nmore",
       {true, "missing tests"}},
      {"no_reason", "Checked it all.\nVERDICT: NEEDS_REVIEW", {true, "reviewer flagged issues"}},
      {"reason_cut",
       "VERDICT: NEEDS_REVIEW " + std::string(150, 'a') + std::string(100, 'b'),
       {true, std::string(150, 'a') + std::string(50, 'b')}},
      {"reason_as_written", "verdict:needs_review Missing Docs", {true, "Missing Docs"}},
      {"no_verdict",
       "I looked at the work and it seems reasonable to me.",
       {true, "reviewer did not return a clear PASS verdict"}},
      {"blank", "  ", {true, "the output is empty or too short to be a real result"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_review_verdict(c.reply), c.verdict) << c.name;
}

// The word is matched whole, after trimming and without regard to case: " AUTO \n" gives Auto,
// while "automatic" gives None. An absent value and an empty one also end as None.
TEST(ReviewPolicyTest, Words) {
  EXPECT_EQ(parse_review_policy(std::string(" AUTO \n")), ReviewPolicy::Auto);
  EXPECT_EQ(parse_review_policy(std::string("Manual")), ReviewPolicy::Manual);
  EXPECT_EQ(parse_review_policy(std::string("automatic")), ReviewPolicy::None);
  EXPECT_EQ(parse_review_policy(std::string("")), ReviewPolicy::None);
  EXPECT_EQ(parse_review_policy(std::nullopt), ReviewPolicy::None);
}

class ReviewTest : public feed_test::FeedWorldTest {
 protected:
  // Stores one finished run, r1, tied through its taskId to the completed task t1. Neither carries
  // a review mark yet, so whatever the tests find there was put there by the review calls.
  void SetUp() override {
    FeedWorldTest::SetUp();
    ExternalAgentRun run;
    run.id = "r1";
    run.workspaceId = "default";
    run.entityId = "e1";
    run.provider = "claude";
    run.prompt = "Build it";
    run.cwd = "/work";
    run.status = "completed";
    run.taskId = "t1";
    run.output = "Built it.";
    world_.external_agent_runs.rewrite_all([&](auto& runs) { runs.push_back(run); });
    Task t;
    t.id = "t1";
    t.status = TaskStatus::Completed;
    t.outcome = TaskOutcome::Completed;
    world_.tasks.write([&](auto& tasks) { tasks.push_back(t); });
    world_.entities.write([&](auto& es) { es.push_back(feed_test::entity("e1", "Acme")); });
  }
  // Hands back a copy, so call it again after each step to see the new state. The id must be
  // stored, because the search result is dereferenced directly.
  ExternalAgentRun run(const std::string& id) {
    return world_.external_agent_runs.read([&](const auto& runs) {
      return *std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.id == id; });
    });
  }
  Task only_task() {
    return world_.tasks.read([](const auto& t) { return t.front(); });
  }
};

TEST_F(ReviewTest, StartRegistersOnceAndPassingReviewLeavesTheTask) {
  auto review = start_review(world_, "r1", "claude", *clock_);
  ASSERT_TRUE(review);
  // With r1 already under review a second start yields nothing, and so does an id that no run has.
  EXPECT_FALSE(start_review(world_, "r1", "claude", *clock_));
  EXPECT_FALSE(start_review(world_, "nope", "claude", *clock_));
  EXPECT_EQ(
      review->prompt,
      "You are a senior reviewer. Another AI agent was given a task and produced the output below. Review it "
      "for "
      "correctness, completeness, and obvious problems. Do NOT redo the work.\n\nEnd your reply with exactly "
      "one "
      "line, either:\n`VERDICT: PASS` \u2014 if the output looks correct and complete, or\n`VERDICT: "
      "NEEDS_REVIEW <short reason>` \u2014 if it has issues a human should check.\n\n## Original task\nBuild "
      "it\n\n## Agent output\nBuilt it.\n");
  // The review names the run it judges, and r1 names the review in reviewRunId, so either can be
  // found from the other.
  EXPECT_EQ(review->metadata.dump(), R"({"kind":"review","reviewedRunId":"r1"})");
  EXPECT_EQ(review->cwd, "/work");
  EXPECT_EQ(review->taskId, "t1");
  EXPECT_EQ(run("r1").reviewStatus, "review_running");
  EXPECT_EQ(run("r1").reviewRunId, review->id);

  // The review's own id is passed, not r1. The verdict lands on r1, while the final status and
  // time land on the review run.
  finish_review(world_, review->id, "All correct.\nVERDICT: PASS", "completed", *clock_);
  EXPECT_EQ(run("r1").reviewStatus, "reviewed");
  EXPECT_EQ(run("r1").reviewVerdict, "pass");
  EXPECT_EQ(run(review->id).status, "completed");
  EXPECT_EQ(run(review->id).completedAt, "2026-03-01T12:00:00+00:00");
  EXPECT_EQ(only_task().outcome, TaskOutcome::Completed);
  const auto captures = world_.raw_captures.read([](const auto& c) { return c; });
  // A wrong count ends the test here, so captures[0] is not read from an empty list.
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].source, "agent_review");
  EXPECT_EQ(captures[0].source_ref, review->id);
  EXPECT_EQ(captures[0].metadata.dump(),
            R"({"kind":"review","reviewedRunId":"r1","reviewerRunId":")" + review->id + R"("})");
}

TEST_F(ReviewTest, FailedReviewerFlagsRunAndTask) {
  auto review = start_review(world_, "r1", "claude", *clock_);
  ASSERT_TRUE(review);
  // The reply says PASS, but the reviewer's own run failed, and that outweighs the text.
  finish_review(world_, review->id, "VERDICT: PASS", "failed", *clock_);
  EXPECT_EQ(run("r1").reviewStatus, "needs_review");
  EXPECT_EQ(run("r1").reviewVerdict, "needs_review");
  const Task t = only_task();
  // Only the outcome moves. The status stays Completed, so the task is still finished but marked
  // for a human.
  EXPECT_EQ(t.outcome, TaskOutcome::NeedsReview);
  EXPECT_EQ(t.status, TaskStatus::Completed);
}

TEST_F(ReviewTest, FinishingAPlainRunOnlyStoresItsAnswer) {
  // r1 is not a review of another run, so the call stores output and status and stops there: even
  // "failed" leaves the task's outcome alone and writes no capture.
  finish_review(world_, "r1", "new output", "failed", *clock_);
  const auto r = run("r1");
  EXPECT_EQ(r.output, "new output");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.reviewStatus, std::nullopt);
  EXPECT_EQ(only_task().outcome, TaskOutcome::Completed);
  EXPECT_TRUE(world_.raw_captures.read([](const auto& c) { return c.empty(); }));
}

}  // namespace
}  // namespace qv::gateway::agent_review
