// The operator feed appender end to end: SQLite rows, mirror notes under a temporary
// HOME, and a sender that keeps its signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/ids.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/tests/world/state_feed_support.hpp"

namespace qv::gateway::feed_test {
namespace {

using FeedAppenderTest = FeedWorldTest;

std::vector<std::string> ids_of(const std::vector<OperatorFeedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.id);
  return out;
}

// Gives each index its own timestamp, i milliseconds after noon. The table is cut by timestamp, so
// tests that expect the lowest numbers to go first need these to rise with i.
std::string ts(int i) {
  return format_rfc3339(noon() + std::chrono::milliseconds(i));
}

// Appends "<name>-0" … "<name>-<n-1>" one after the other.
boost::asio::awaitable<void> produce(ControlState& world, const WorldServices& services, const Clock& clock,
                                     std::string name, int n) {
  // Each append is awaited before the next one starts, so one producer never has two events in
  // flight. The concurrency test relies on this when it checks that a producer's numbers come out
  // in order.
  for (int i = 0; i < n; ++i) {
    co_await append_operator_feed_event(
        world, services, feed_event(name + "-" + std::to_string(i), OperatorFeedKind::TaskBlocked, ts(i)),
        clock);
  }
}

TEST_F(FeedAppenderTest, AfterManyAppendsTheTableKeepsTheNewest2000AndMemory500) {
  attach_all();
  // The table is cut in batches: it may grow to 2100 rows, and the row after that brings it down
  // to 2000. With ids 0 to 2100, the last append makes 2101 rows, ev-0 to ev-100 go and ev-101 is
  // the oldest left. Memory is held to 500, which leaves ev-1601 to ev-2100.
  for (int i = 0; i < 2101; ++i) {
    run(append_operator_feed_event(
        world_, services_, feed_event("ev-" + std::to_string(i), OperatorFeedKind::TaskCreated, ts(i)),
        *clock_));
    if (i == 2099) {
      // Checked just before the final append, to show that 2100 rows are still allowed and that
      // the cut belongs to the 2101st.
      ASSERT_EQ(count("operator_feed"), 2100u);
    }
  }
  EXPECT_EQ(count("operator_feed"), 2000u);
  auto r = rows("operator_feed");
  EXPECT_EQ(r.front()["id"], "ev-101");
  EXPECT_EQ(r.back()["id"], "ev-2100");

  auto feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 500u);
  EXPECT_EQ(feed.front().id, "ev-1601");
  EXPECT_EQ(feed.back().id, "ev-2100");
  EXPECT_TRUE(sender_->signals().empty()) << "task_created never notifies";
  // Notes are not subject to either limit: every append leaves its file, including those whose row
  // and memory entry are gone.
  EXPECT_EQ(notes_in(ws() / "audit").size(), 2101u);
}

TEST_F(FeedAppenderTest, ARestoredOversizedFeedIsCutByTheNextAppend) {
  // The old events are pushed straight into the list, past the appender, so that the list starts
  // above its limit. The next append must then drop many at once: 600 + 1 - 500 = 101, so old-0 to
  // old-100 go, old-599 moves to index 498 and the new event sits at 499.
  for (int i = 0; i < 600; ++i) {
    world_.operator_feed.unlocked().push_back(
        feed_event("old-" + std::to_string(i), OperatorFeedKind::TaskCreated, ts(0)));
  }
  // Equal timestamps: memory order is append order.
  run(append_operator_feed_event(world_, services_, feed_event("new", OperatorFeedKind::TaskCreated, ts(0)),
                                 *clock_));
  const auto& feed = world_.operator_feed.unlocked();
  ASSERT_EQ(feed.size(), 500u);
  EXPECT_EQ(feed.front().id, "old-101");
  EXPECT_EQ(feed[498].id, "old-599");
  EXPECT_EQ(feed.back().id, "new");
}

TEST_F(FeedAppenderTest, NotifyingKindsAreSignalledWithTheirWorkspaceAndMirroredBesideTheirEntity) {
  attach_all();
  const Entity team = entity("ent-team", "Team Site", "team-a");
  const Entity plain = entity("ent-plain", "Plain");
  world_.entities.write([&](auto& list) { list = {team, plain}; });

  struct Case {
    OperatorFeedKind kind;
    std::optional<std::string> entity_id;
    bool signalled;
    std::string workspace;
    fs::path note_dir;
  };
  // Whether an event is signalled depends on its kind: the same entity gets a signal for
  // TaskBlocked and none for MissionCancelled. The workspace and the note folder depend on the
  // entity: an entity without an owner belongs to "default", and an unknown id is treated like no
  // entity, with its note in the shared audit folder.
  const std::vector<Case> cases = {
      {OperatorFeedKind::TaskCreated, std::nullopt, false, "default", ws() / "audit"},
      {OperatorFeedKind::TaskBlocked, std::nullopt, true, "default", ws() / "audit"},
      {OperatorFeedKind::TaskBlocked, "ent-team", true, "team-a",
       mirror::entity_dir("team-a", team) / "audit"},
      {OperatorFeedKind::ApprovalRequestCreated, "ent-plain", true, "default",
       mirror::entity_dir("default", plain) / "audit"},
      {OperatorFeedKind::MissionCancelled, "ent-team", false, "team-a",
       mirror::entity_dir("team-a", team) / "audit"},
      {OperatorFeedKind::DailyDigest, "ent-unknown", true, "default", ws() / "audit"},
  };
  size_t expected_signals = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const std::string id = "case-" + std::to_string(i);
    run(append_operator_feed_event(
        world_, services_, feed_event(id, c.kind, "2026-03-01T12:00:00+00:00", c.entity_id), *clock_));
    EXPECT_EQ(count("operator_feed"), i + 1);
    // The file is searched for instead of comparing the whole folder, because several cases write
    // into the same audit folder.
    auto notes = notes_in(c.note_dir);
    EXPECT_NE(std::find(notes.begin(), notes.end(), "2026-03-01-" + id + ".md"), notes.end())
        << c.note_dir << " holds " << ::testing::PrintToString(notes);
    auto signals = sender_->signals();
    if (c.signalled) ++expected_signals;
    // The running total also catches a signal sent for a kind that should stay quiet. It is an
    // ASSERT because back() on an empty list is undefined.
    ASSERT_EQ(signals.size(), expected_signals);
    if (c.signalled) {
      EXPECT_EQ(signals.back().event.id, id);
      EXPECT_EQ(signals.back().workspace_id, c.workspace);
    }
  }
  EXPECT_EQ(world_.operator_feed.unlocked().size(), cases.size());
  // The row never carries the workspace.
  for (const auto& row : rows("operator_feed")) EXPECT_TRUE(row["workspace_id"].is_null());
}

TEST_F(FeedAppenderTest, QuietHoursSilenceTheSignalButNotTheRowOrTheNote) {
  attach_all();
  struct Case {
    std::string start, end, now;
    bool signalled;
  };
  // The 22:00 to 07:00 window wraps past midnight, so 23:30 and 06:59 are quiet, and its end is
  // exclusive, so 07:00 signals again. Equal start and end mean no quiet time at all, not a whole
  // day of it. A start that is no valid time, such as " 25:00", switches the window off, so the
  // event is signalled even at 23:30.
  const std::vector<Case> cases = {
      {"22:00", "07:00", "23:30:00", false}, {"22:00", "07:00", "06:59:00", false},
      {"22:00", "07:00", "07:00:00", true},  {"22:00", "07:00", "12:00:00", true},
      {"09:00", "09:00", "09:00:00", true},  {" 25:00", "07:00", "23:30:00", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    // Each case has an entity of its own, so its audit folder holds exactly one note and can be
    // compared whole.
    Entity e = entity("ent-" + std::to_string(i), "Quiet " + std::to_string(i));
    e.entity_runtime = EntityRuntimeConfig{};
    e.entity_runtime->quiet_hours_local = QuietHoursLocal{c.start, c.end};
    world_.entities.write([&](auto& list) { list.push_back(e); });
    const auto now = parse_rfc3339("2026-03-01T" + c.now + "+00:00");
    ASSERT_TRUE(now) << c.now;
    // The clock decides whether it is quiet, not the event: every event below carries the same
    // timestamp, ts(0), while the outcome changes with the time set here.
    clock_->set(*now);

    // Signals pile up across the cases, so each case is judged by the growth from this count.
    const size_t before = sender_->signals().size();
    const std::string id = "quiet-" + std::to_string(i);
    run(append_operator_feed_event(world_, services_,
                                   feed_event(id, OperatorFeedKind::TaskBlocked, ts(0), e.id), *clock_));
    EXPECT_EQ(sender_->signals().size(), before + (c.signalled ? 1 : 0));
    EXPECT_EQ(count("operator_feed"), i + 1);
    EXPECT_EQ(notes_in(mirror::entity_dir("default", e) / "audit"),
              (std::vector<std::string>{"2026-03-01-" + id + ".md"}));
  }
}

TEST_F(FeedAppenderTest, WithoutStoreOrSenderTheEventStillGoesToMemoryAndTheMirror) {
  // Nothing is attached here: the store and the sender are both optional, while memory and the
  // mirror work without them.
  run(append_operator_feed_event(world_, services_,
                                 feed_event("lonely", OperatorFeedKind::TaskBlocked, ts(0)), *clock_));
  EXPECT_EQ(ids_of(world_.operator_feed.unlocked()), (std::vector<std::string>{"lonely"}));
  EXPECT_EQ(notes_in(ws() / "audit"), (std::vector<std::string>{"2026-03-01-lonely.md"}));
  EXPECT_EQ(count("operator_feed"), 0u);

  // A sender added later sees only later events; a stopped one refuses them quietly.
  services_.notifications = sender_;
  // The sender is closed before the append, so the signal is refused, yet the append still
  // completes and the event is added to memory.
  sender_->close();
  run(append_operator_feed_event(world_, services_, feed_event("later", OperatorFeedKind::TaskBlocked, ts(1)),
                                 *clock_));
  EXPECT_TRUE(sender_->signals().empty());
  EXPECT_EQ(world_.operator_feed.unlocked().size(), 2u);
}

TEST_F(FeedAppenderTest, AMirrorFailureWarnsOncePerEventAndTheSignalStillGoes) {
  attach_all();
  // A mirror root beneath a regular file cannot be created.
  const fs::path blocker = home_ / "blocker";
  // A directory cannot be created below a regular file, so every attempt to write a note under
  // this root fails.
  std::ofstream(blocker) << "x";
  setenv("QUORVESSAN_WORLD_VAULT_ROOT", (blocker / "vault").c_str(), 1);
  LogCapture log("quorvessan_world::local_vault");
  run(append_operator_feed_event(world_, services_, feed_event("m1", OperatorFeedKind::TaskBlocked, ts(0)),
                                 *clock_));
  run(append_operator_feed_event(world_, services_, feed_event("m2", OperatorFeedKind::TaskBlocked, ts(1)),
                                 *clock_));
  // Cleared before the first ASSERT, because a failing ASSERT leaves the test at once and the
  // variable would stay set for later tests in the same process.
  unsetenv("QUORVESSAN_WORLD_VAULT_ROOT");

  auto lines = log.lines();
  // One line per failed event: mirror warnings are not held back the way the store's write
  // warnings are, although both failures come at the same clock time.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("local vault: failed to mirror operator feed event event_id=m1"),
            std::string::npos);
  EXPECT_NE(lines[1].find("event_id=m2"), std::string::npos);
  EXPECT_EQ(sender_->signals().size(), 2u);
  EXPECT_EQ(count("operator_feed"), 2u);
}

TEST_F(FeedAppenderTest, EachWorkspaceKeepsItsOwnNewestEventsInMemory) {
  Entity acme = entity("e-acme", "Acme");
  acme.owner = " acme ";
  Entity other = entity("e-def", "Home");  // no owner: "default", like events without an entity
  world_.entities.write([&](std::vector<Entity>& v) { v = {acme, other}; });
  auto append = [&](const std::string& id, std::optional<std::string> entity_id) {
    run(append_operator_feed_event(world_, services_,
                                   feed_event(id, OperatorFeedKind::TaskCreated, ts(0), std::move(entity_id)),
                                   *clock_));
  };
  // "acme-old" and "lost" go in first, so they are the oldest entries. A single limit over the
  // whole list would drop them as soon as the "default" events fill it.
  append("acme-old", "e-acme");
  append("lost", "e-vanished");
  // The loop runs one past the cap, 501 events for a cap of 500. Odd ones belong to "e-def" and
  // even ones to no entity, and both count toward "default", so only def-0 is dropped.
  for (size_t i = 0; i <= kOperatorFeedMemoryCap; ++i) {
    append("def-" + std::to_string(i), i % 2 ? std::optional<std::string>("e-def") : std::nullopt);
  }
  auto feed = ids_of(world_.operator_feed.unlocked());
  // The 500 kept "default" events plus "acme-old" and "lost". The event of the vanished entity is
  // not charged to "default", or another event would have been cut.
  ASSERT_EQ(feed.size(), kOperatorFeedMemoryCap + 2);
  EXPECT_EQ(std::vector<std::string>(feed.begin(), feed.begin() + 3),
            (std::vector<std::string>{"acme-old", "lost", "def-1"}));
  EXPECT_EQ(feed.back(), "def-" + std::to_string(kOperatorFeedMemoryCap));

  // Another 500 for acme bring that workspace to 501, so its own oldest, "acme-old", is dropped
  // and nobody else's. That leaves 500 + 500 + "lost" = 1001.
  for (size_t i = 0; i < kOperatorFeedMemoryCap; ++i) append("acme-" + std::to_string(i), "e-acme");
  feed = ids_of(world_.operator_feed.unlocked());
  ASSERT_EQ(feed.size(), 2 * kOperatorFeedMemoryCap + 1);
  EXPECT_EQ(std::vector<std::string>(feed.begin(), feed.begin() + 2),
            (std::vector<std::string>{"lost", "def-1"}));
  EXPECT_EQ(
      std::count_if(feed.begin(), feed.end(), [](const std::string& id) { return id.starts_with("def-"); }),
      static_cast<std::ptrdiff_t>(kOperatorFeedMemoryCap));
}

// Producers on a multi-threaded runtime: each producer's events keep its own order, and memory,
// table and signals agree on one order because the feed lock spans all three.
TEST_F(FeedAppenderTest, ConcurrentAppendsKeepOneOrderAndTheCap) {
  attach_all();
  // 600 events in all: few enough for the table to keep every row, and more than the 500 memory
  // holds, so the memory cut also happens under contention.
  constexpr int kProducers = 6, kEach = 100;
  boost::asio::io_context io;
  // The producers are spawned before any thread starts, because run() returns at once when the
  // context has no work.
  for (int p = 0; p < kProducers; ++p) {
    boost::asio::co_spawn(io, produce(world_, services_, *clock_, "p" + std::to_string(p), kEach),
                          boost::asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();

  std::vector<std::string> table_order;
  for (const auto& row : rows("operator_feed")) table_order.push_back(row["id"]);
  // The full count is needed first: the tail taken from table_order below would start before its
  // beginning if rows were missing.
  ASSERT_EQ(table_order.size(), size_t{kProducers * kEach});
  std::vector<std::string> signal_order;
  for (const auto& s : sender_->signals()) signal_order.push_back(s.event.id);
  EXPECT_EQ(signal_order, table_order);

  const auto memory = ids_of(world_.operator_feed.unlocked());
  ASSERT_EQ(memory.size(), kOperatorFeedMemoryCap);
  // Memory must be exactly the last 500 of the table's 600 ids, in the same order, so a cut that
  // removed anything but the oldest would show.
  EXPECT_TRUE(std::equal(memory.begin(), memory.end(), table_order.end() - kOperatorFeedMemoryCap));

  // Counts the next number expected from each producer, starting at zero. "p3-17" splits into "p3"
  // and 17 and passes only if p3's numbers 0 to 16 came before it. Different producers may
  // interleave freely.
  std::map<std::string, int> next;
  for (const auto& id : table_order) {
    const auto dash = id.find('-');
    const std::string producer = id.substr(0, dash);
    EXPECT_EQ(std::stoi(id.substr(dash + 1)), next[producer]++) << id;
  }
}

TEST_F(FeedAppenderTest, BuildersSetTheLinksOfTheirOrigin) {
  attach_all();
  Task bare_task;
  bare_task.id = "t-1";
  bare_task.title = std::string(300, 'x');  // copied whole
  Task linked_task = bare_task;
  linked_task.title = "Linked";
  linked_task.entity_id = "ent-1";
  linked_task.mission_id = "m-1";
  linked_task.connection_id = "conn-1";  // a task event never links a connection
  Mission mission;
  mission.id = "m-2";
  mission.entity_id = "ent-2";
  mission.title = "Launch";
  ApprovalRequest approval;
  approval.id = "ap-1";
  approval.entityId = "ent-3";
  // An empty action is put into the title as it is, which explains the two spaces in "Approval:
  // (ap-1)" below.
  approval.action = "";

  using Make = std::function<boost::asio::awaitable<void>()>;
  struct Case {
    // A factory and not a ready coroutine, because an awaitable can be run only once and the first
    // case is run again at the end.
    Make call;
    std::string json_without_id;
  };
  const std::string at = R"("timestamp":"2026-03-01T12:00:00+00:00",)";
  // The fixed clock makes every timestamp known, so whole records can be compared, key order
  // included. Absent links are left out of the JSON, where the table would hold null, but a detail
  // that is present and empty is kept as "".
  const std::vector<Case> cases = {
      {[&] {
         return push_operator_feed(world_, services_, OperatorFeedKind::TaskCreated, bare_task, std::nullopt,
                                   *clock_);
       },
       "{" + at + R"("kind":"task_created","taskId":"t-1","title":")" + bare_task.title + "\"}"},
      {[&] {
         return push_operator_feed(world_, services_, OperatorFeedKind::TaskBlocked, linked_task, "stuck",
                                   *clock_);
       },
       "{" + at +
           R"("kind":"task_blocked","taskId":"t-1","missionId":"m-1","entityId":"ent-1","title":"Linked","detail":"stuck"})"},
      {[&] {
         return push_mission_feed(world_, services_, OperatorFeedKind::MissionCompleted, mission, "",
                                  *clock_);
       },
       "{" + at +
           R"("kind":"mission_completed","missionId":"m-2","entityId":"ent-2","title":"Launch","detail":""})"},
      {[&] {
         return push_approval_feed(world_, services_, OperatorFeedKind::ApprovalRequestResolved, approval,
                                   std::nullopt, *clock_);
       },
       "{" + at +
           R"j("kind":"approval_request_resolved","entityId":"ent-3","title":"Approval:  (ap-1)","approvalId":"ap-1"})j"},
      {[&] {
         return push_operator_feed_surface(world_, services_, OperatorFeedKind::ConnectionVerified,
                                           "Verified", std::nullopt, std::nullopt, std::nullopt, *clock_);
       },
       "{" + at + R"("kind":"connection_verified","title":"Verified"})"},
      {[&] {
         return push_scheduled_fire_feed(world_, services_, "Scheduled: digest", "ent-4", "conn-4", "done",
                                         *clock_);
       },
       "{" + at +
           R"("kind":"scheduled_task_fired","entityId":"ent-4","connectionId":"conn-4","title":"Scheduled: digest","detail":"done"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    run(cases[i].call());
    // This reference points into the list itself and is good only until the next append, which may
    // move or drop elements.
    const auto& last = world_.operator_feed.unlocked().back();
    EXPECT_TRUE(is_uuid(last.id)) << last.id;
    Json j = json::to_json_value(last);
    // The id is new on every run, so it is checked for its form and then removed before the exact
    // comparison.
    j.erase("id");
    EXPECT_EQ(j.dump(), cases[i].json_without_id);
  }
  // Same record, same tick: two distinct ids, equal timestamps.
  run(cases[0].call());
  // Only seven events were appended, far below the cap, so front() is still the first run of case
  // 0 and back() is its repeat.
  const auto& feed = world_.operator_feed.unlocked();
  EXPECT_NE(feed.front().id, feed.back().id);
  EXPECT_EQ(feed.front().timestamp, feed.back().timestamp);
  // The scheduled fire notifies (no entity of that id, so no quiet hours).
  auto signals = sender_->signals();
  ASSERT_FALSE(signals.empty());
  // The repeat of case 0 came later but is a TaskCreated event, which sends no signal, so the
  // scheduled fire is still the last one.
  EXPECT_EQ(signals.back().event.kind, OperatorFeedKind::ScheduledTaskFired);
}

}  // namespace
}  // namespace qv::gateway::feed_test
