// The accountability ticker over a world with its feed in SQLite: overdue notices and escalations,
// quiet hours, and one daily digest per workspace counted over that workspace's own tasks and
// approvals, remembered by a stored date across ticker restarts.

#include <gtest/gtest.h>

#include "gateway/src/heartbeat/accountability_ticker.hpp"
#include "gateway/src/store/digest_marks_store.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway {
namespace {

using namespace std::chrono_literals;
using feed_test::entity;
using feed_test::run_coro;

// Builds a queued task. Without a due time, due_at stays unset, and such a task is neither overdue
// nor due today: in the digest test it leaves its workspace with nothing to report.
Task task(std::string id, std::string title, std::optional<std::string> entity_id,
          std::optional<Timestamp> due) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.status = TaskStatus::Queued;
  t.entity_id = std::move(entity_id);
  if (due) t.due_at = format_rfc3339(*due);
  return t;
}

// Puts the entity in a workspace and names that same workspace as its owner. A test that needs the
// two to disagree overwrites workspace_id afterwards.
Entity owned(std::string id, std::string workspace) {
  Entity e = entity(id, "Entity " + id, workspace);
  e.owner = workspace;
  return e;
}

class DirectorsAccountability : public feed_test::FeedWorldTest {
 protected:
  // The base set-up has to come first, since db_, world_ and services_ are used from here on. The
  // marks table is created in db_ too, before a tick can look for a stored date.
  void SetUp() override {
    FeedWorldTest::SetUp();
    attach_all();
    marks_ = std::make_shared<DigestMarksStore>(db_);
    ASSERT_TRUE(run_coro(marks_->init_schema()));
  }
  // Each call builds a fresh ticker over the same world, marks and clock. Calling it again
  // therefore stands for a restart: whatever still holds afterwards was kept outside the ticker
  // object.
  std::shared_ptr<AccountabilityTicker> ticker() {
    // world_ and services_ are members of the fixture, so the shared pointers get deleters that do
    // nothing; a real delete would free memory they do not own. The ticker must not outlive the
    // fixture.
    std::shared_ptr<ControlState> world(&world_, [](ControlState*) {});
    std::shared_ptr<const WorldServices> services(&services_, [](const WorldServices*) {});
    return std::make_shared<AccountabilityTicker>(world, services, marks_, clock_);
  }
  AccountabilityTickOutcome tick(AccountabilityTicker& t, Timestamp now) {
    return run_coro(t.run_one_tick(now));
  }
  // Keeps the order in which rows() returns the feed. The tests index into the result, so they
  // rely on older entries coming first.
  std::vector<Json> feed_of(const std::string& kind) {
    std::vector<Json> out;
    for (auto& e : rows("operator_feed")) {
      if (e["kind"] == kind) out.push_back(e);
    }
    return out;
  }
  std::shared_ptr<DigestMarksStore> marks_;
};

TEST_F(DirectorsAccountability, EachWorkspaceGetsItsOwnDigestOncePerDay) {
  const Timestamp now = feed_test::noon();
  // "gamma" owns an entity whose events would be signalled elsewhere: it gets no digest at all
  // rather than one that reaches another workspace's devices.
  Entity stray = owned("e-gamma", "gamma");
  stray.workspace_id = "default";
  world_.entities.write([&](std::vector<Entity>& v) {
    v = {owned("e-def", "default"), owned("e-acme", "acme"), owned("e-beta", "beta"), stray};
  });
  world_.tasks.write([&](std::vector<Task>& v) {
    // Seen from noon, t1 and t2 were due yesterday at 06:00 and 10:00, while t5, t3 and t6 fall
    // due today at 15:00, 18:00 and 13:00. The loose task t5 has no entity and is counted for the
    // default workspace.
    v = {
        task("t1", "Default slipped", "e-def", now - 30h), task("t2", "Acme slipped", "e-acme", now - 26h),
        task("t3", "Acme today", "e-acme", now + 6h),      task("t4", "Beta undated", "e-beta", std::nullopt),
        task("t5", "Loose today", std::nullopt, now + 3h), task("t6", "Gamma secret", "e-gamma", now + 1h)};
  });
  world_.approvals.write([](std::vector<ApprovalRequest>& v) {
    ApprovalRequest a;
    a.id = "ap1";
    a.entityId = "e-acme";
    v = {a};
  });
  auto t = ticker();
  auto out = tick(*t, now);
  // The notices are for t1 and t2, the only tasks already past due.
  EXPECT_EQ(out.notified, 2u);
  // One digest each for default and acme. Beta has a single undated task and gets none, and gamma
  // is left out because its entity sits in another workspace.
  EXPECT_EQ(out.digests, 2u);

  auto digests = feed_of("daily_digest");
  ASSERT_EQ(digests.size(), 2u);
  std::map<std::string, Json> by_entity;
  // The default workspace's digest carries no entity id and is filed under the empty key; acme's
  // is tied to its entity.
  for (const auto& d : digests)
    by_entity[d["entity_id"].is_string() ? d["entity_id"].get<std::string>() : ""] = d;
  // Checked before the lookups, because operator[] on the map would quietly insert a null entry
  // for a missing digest.
  ASSERT_TRUE(by_entity.contains("") && by_entity.contains("e-acme"));
  // t1 slipped and t5 is due today. Nothing waits for approval, and a count of zero is left out of
  // the title.
  EXPECT_EQ(by_entity[""]["title"], "1 thing slipped, and 1 due today");
  EXPECT_EQ(by_entity[""]["detail"], "Default slipped \u00B7 Loose today");
  EXPECT_EQ(by_entity["e-acme"]["title"], "1 thing slipped, 1 due today, and 1 waiting on you");
  EXPECT_EQ(by_entity["e-acme"]["detail"], "Acme slipped \u00B7 Acme today");
  // Each digest is signalled to its own workspace only.
  std::map<std::string, std::string> digest_workspace;
  // The sender also holds the overdue notices, so only digests are picked out. Their titles differ
  // between the two workspaces, which makes the title usable as the key.
  for (const auto& s : sender_->signals()) {
    if (s.event.kind == OperatorFeedKind::DailyDigest) digest_workspace[s.event.title] = s.workspace_id;
  }
  EXPECT_EQ(digest_workspace["1 thing slipped, and 1 due today"], "default");
  EXPECT_EQ(digest_workspace["1 thing slipped, 1 due today, and 1 waiting on you"], "acme");
  for (const auto& d : digests) EXPECT_EQ(d.dump().find("Gamma secret"), std::string::npos);

  // Later the same day, and after a restart of the ticker: the stored dates hold.
  EXPECT_EQ(tick(*t, now + 5min).digests, 0u);
  EXPECT_EQ(tick(*ticker(), now + 2h).digests, 0u);
  // Before 08:00 the next day nothing; from 08:00 the two workspaces again.
  EXPECT_EQ(tick(*ticker(), now + 19h + 59min).digests, 0u);
  // Noon plus 20 hours is exactly 08:00, so the boundary itself counts as the new day; one minute
  // earlier, at 07:59, there was still nothing.
  EXPECT_EQ(tick(*ticker(), now + 20h).digests, 2u);
  EXPECT_EQ(feed_of("daily_digest").size(), 4u);
}

TEST_F(DirectorsAccountability, ANoticeThenOneEscalationAndQuietHoursHoldTheTaskBack) {
  const Timestamp now = feed_test::noon();  // a Sunday
  Entity quiet = owned("e-quiet", "default");
  quiet.entity_runtime = EntityRuntimeConfig{};
  // The window covers the first tick at 12:00 and is over by the tick at 13:00.
  quiet.entity_runtime->quiet_hours_local = QuietHoursLocal{"11:00", "12:30"};
  world_.entities.write([&](std::vector<Entity>& v) { v = {owned("e-def", "default"), quiet}; });
  world_.tasks.write([&](std::vector<Task>& v) {
    // The note and the completed task are both five hours past due, yet get no notice and are not
    // counted. That leaves t1 and t-quiet as the two slipped things in the digest.
    Task note = task("t-note", "A note", "e-def", now - 5h);
    note.task_kind = "note";
    Task done = task("t-done", "Done", "e-def", now - 5h);
    done.status = TaskStatus::Completed;
    // t1 must stay first: the metadata check at the end reads element 0.
    v = {task("t1", "Ship it", "e-def", now - 1s), task("t-quiet", "Quiet one", "e-quiet", now - 2h), note,
         done};
  });
  auto t = ticker();
  auto out = tick(*t, now);
  EXPECT_EQ(out.notified, 1u);
  auto notices = feed_of("task_overdue");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["task_id"], "t1");
  EXPECT_EQ(notices[0]["title"], "Ship it");
  // One second late is zero full hours, which reads as "under an hour".
  EXPECT_EQ(notices[0]["detail"], "You wanted this done Sunday. That was under an hour ago.");
  // Held back by quiet hours, but counted as slipped.
  auto digest = feed_of("daily_digest");
  ASSERT_EQ(digest.size(), 1u);
  EXPECT_EQ(digest[0]["title"], "2 things slipped");

  // Once the window closes the held task gets its notice; t1 waits a full day for its escalation.
  auto after_quiet = tick(*t, now + 1h);
  // At 13:00 the window has closed and t-quiet gets its first notice, so its own day of waiting
  // starts an hour after t1's.
  EXPECT_EQ(after_quiet.notified, 1u);
  EXPECT_EQ(after_quiet.escalated, 0u);
  EXPECT_EQ(tick(*t, now + 23h).escalated, 0u);
  // t1 was notified exactly 24 hours ago, t-quiet only 23.
  EXPECT_EQ(tick(*t, now + 24h).escalated, 1u);  // t1; the quiet one is in its window again
  auto all = feed_of("task_overdue");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["task_id"], "t-quiet");
  EXPECT_EQ(all[2]["task_id"], "t1");
  EXPECT_EQ(all[2]["detail"],
            "I flagged this yesterday and it's still open \u2014 a day past when you wanted it.");
  // 13:00 on the next day is outside the window and 24 hours after t-quiet's notice.
  EXPECT_EQ(tick(*t, now + 25h).escalated, 1u);  // the quiet one's own escalation
  const auto last = tick(*t, now + 96h);
  EXPECT_EQ(last.notified + last.escalated, 0u);
  // Two tasks with one notice and one escalation each. Escalations are stored under the same
  // task_overdue kind, so they count here too.
  EXPECT_EQ(feed_of("task_overdue").size(), 4u);
  // The lambda returns the metadata by value, so the copy stays usable after read() has ended.
  auto meta = world_.tasks.read([](const auto& v) { return *v[0].metadata; });
  EXPECT_TRUE(meta.contains("overdueNotifiedAt"));
  EXPECT_TRUE(meta.contains("overdueEscalatedAt"));
}

TEST(DirectorsAccountabilityText, TitlesAndElapsedWords) {
  struct Title {
    uint64_t slipped, today, waiting;
    uint32_t streak;
    const char* text;
  };
  // Parts with a zero count disappear, and "and" goes before the last part even when there are
  // only two. The day prefix shows for streaks of 3 and 5 but not for 0 or 1. With nothing to
  // count the title still says so.
  for (const auto& c : std::vector<Title>{{1, 0, 0, 0, "1 thing slipped"},
                                          {2, 1, 0, 3, "Day 3 \u2014 2 things slipped, and 1 due today"},
                                          {0, 0, 0, 5, "Day 5 \u2014 Nothing outstanding"},
                                          {3, 1, 2, 1, "3 things slipped, 1 due today, and 2 waiting on you"},
                                          {0, 2, 1, 0, "2 due today, and 1 waiting on you"}}) {
    EXPECT_EQ(accountability::digest_title(c.slipped, c.today, c.waiting, c.streak), c.text);
  }
  // Hours round down to whole units: 47 is still "a day", 335 is 13 days and 23 hours, and 336 is
  // the first value given in weeks. A negative value, a due time still ahead, reads like zero.
  const std::vector<std::pair<int64_t, const char*>> words{
      {-3, "under an hour"}, {0, "under an hour"}, {1, "an hour"},   {23, "23 hours"}, {24, "a day"},
      {47, "a day"},         {48, "2 days"},       {335, "13 days"}, {336, "2 weeks"}};
  for (const auto& [hours, text] : words) EXPECT_EQ(accountability::humanize_elapsed(hours), text) << hours;
}

}  // namespace
}  // namespace qv::gateway
