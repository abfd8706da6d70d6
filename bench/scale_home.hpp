/*
 * Makes up a year of linked records in memory and writes them out as a ready home. `make_world`
 * fills a `World` from the counts in `Sizes`, entities first, because missions, tasks, captures
 * and feed events take ids from records made before them. `build_home` passes that world through
 * the stores into the database, then loads it into a `ControlState`, whose snapshot becomes both
 * the stored record and the JSON file. A store call that reports an error throws, which ends the
 * build. A benchmark that needs the records alone, such as the one decoding task rows, calls
 * `make_world` without `build_home`.
 */
#pragma once
// The home of a user's year of data for the benchmarks that start the real binary: entities,
// missions, tasks, captures and feed events made up in bulk and written through the gateway's own
// stores and snapshot writer, as the gateway keeps them.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "common/ids.hpp"
#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/startup/store_schemas.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/store/control_snapshot_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::scale_home {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kEntities = 20;
// Used twice in `make_world`: this many of the newest missions are active, and as many of the
// newest tasks are tied to them. The two loops pair up only while they share this count.
inline constexpr size_t kActiveMissions = 50;
inline constexpr size_t kFeedInMemory = 500;

// An unset or empty variable gives the fallback, while "0" counts as an answer.
inline size_t setting(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

inline double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// ---- the home ----

struct Sizes {
  // The environment is read each time a `Sizes` is made. A caller can still overwrite a field
  // afterwards, as the decoding benchmark does to drop captures and feed.
  size_t tasks = setting("QV_SCALE_TASKS", 100'000);
  size_t captures = setting("QV_SCALE_CAPTURES", 20'000);
  size_t missions = setting("QV_SCALE_MISSIONS", 5'000);
  size_t feed = setting("QV_SCALE_FEED", 100'000);
};

// A negative `ago` gives a time to come: -1,440 minutes is this time tomorrow.
inline std::string stamp(Timestamp now, std::chrono::minutes ago) {
  return format_rfc3339(now - ago);
}

// Words enough that records weigh what a user's do.
inline std::string sentence(std::mt19937& rng, size_t words) {
  static constexpr const char* kWords[] = {"review", "quarterly", "numbers", "send",   "summary", "draft",
                                           "client", "proposal",  "follow",  "up",     "invoice", "design",
                                           "update", "landing",   "page",    "call",   "notes",   "fix",
                                           "login",  "timeout",   "plan",    "launch", "budget",  "hiring"};
  std::string out;
  for (size_t i = 0; i < words; ++i) {
    if (i) out += ' ';
    // Each word takes one draw from the shared generator, so changing a word count also shifts the
    // statuses and links drawn later.
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// Missions, tasks and captures run oldest first too, and code below finds the newest at the end of
// a list. Records refer to each other by id only, so moving a list away leaves the links in the
// others intact.
struct World {
  std::vector<Entity> entities;
  std::vector<Mission> missions;
  std::vector<Task> tasks;
  std::vector<RawCapture> captures;
  std::vector<OperatorFeedEvent> feed;  // oldest first
};

inline World make_world(const Sizes& sizes) {
  // The fixed seed repeats the texts, statuses and links from run to run for the same sizes; ids
  // and timestamps still differ, as they come from `new_uuid` and the clock.
  std::mt19937 rng(33);
  const Timestamp now = system_clock()->now();
  using std::chrono::minutes;
  World w;
  for (size_t i = 0; i < kEntities; ++i) {
    Entity e;
    e.id = new_uuid();
    e.name = fmt::format("Venture {}", i);
    e.status = "active";
    e.dept = "General";
    e.workspace_id = "default";
    e.description = sentence(rng, 12);
    w.entities.push_back(std::move(e));
  }
  const size_t days = 365;
  for (size_t i = 0; i < sizes.missions; ++i) {
    Mission m;
    m.id = new_uuid();
    m.entity_id = w.entities[i % kEntities].id;
    m.title = "Mission: " + sentence(rng, 5);
    m.summary = sentence(rng, 20);
    m.goal = sentence(rng, 12);
    m.priority = "medium";
    // Spreads the records evenly over the year, which has 525,600 minutes. With 5,000 missions the
    // first is 525,600 minutes old and the last 105. Multiplying before dividing keeps the steps
    // even. Tasks, captures and feed events are aged the same way.
    const auto age = minutes((sizes.missions - i) * days * 24 * 60 / std::max<size_t>(sizes.missions, 1));
    m.created_at = stamp(now, age);
    m.updated_at = m.created_at;
    // The newest are under way, reviewed just now; the rest ended long ago.
    const bool active = i + kActiveMissions >= sizes.missions;
    // With 5,000 missions those from index 4,950 on are active. Of the earlier ones each tenth is
    // cancelled, 495 in all, and the others are completed.
    m.status =
        active ? MissionStatus::Active : (i % 10 == 0 ? MissionStatus::Cancelled : MissionStatus::Completed);
    if (active) m.last_reviewed_at = format_rfc3339(now);
    w.missions.push_back(std::move(m));
  }
  for (size_t i = 0; i < sizes.tasks; ++i) {
    Task t;
    t.id = new_uuid();
    t.title = sentence(rng, 6);
    t.dept = "General";
    t.entity_id = w.entities[rng() % kEntities].id;
    t.priority = i % 7 == 0 ? "high" : "medium";
    const auto age = minutes((sizes.tasks - i) * days * 24 * 60 / std::max<size_t>(sizes.tasks, 1));
    t.created_at = stamp(now, age);
    // Draws 0 to 2 make a note and 3 a reminder, so about 3% and 1%; the other tasks leave
    // `task_kind` unset.
    const size_t kind = rng() % 100;
    if (kind < 3) {
      t.task_kind = "note";
    } else if (kind < 4) {
      t.task_kind = "reminder";
    }
    if (!w.missions.empty() && rng() % 3 == 0) t.mission_id = w.missions[rng() % w.missions.size()].id;
    const size_t state = rng() % 100;
    // Only the last 2,000 tasks can be open here: about 30% of them go to the backlog and 10% are
    // queued. The sum on the left avoids an unsigned subtraction that would wrap with fewer than
    // 2,000 tasks.
    if (i + 2'000 >= sizes.tasks && state < 40) {
      // The recent open work: a backlog, and a few queued behind a human approval.
      t.status = state < 30 ? TaskStatus::Backlog : TaskStatus::Queued;
      t.requires_human_approval = t.status == TaskStatus::Queued;
      // The minus sign puts the date 1 to 30 days ahead, so no open task starts out overdue.
      t.due_at = stamp(now, -minutes(60 * 24 * (1 + rng() % 30)));
      if (t.task_kind == "reminder") {
        t.metadata = Json{{"due_at", *t.due_at}};
      }
    } else {
      // Among older tasks about 6% are cancelled, 2% failed and 92% completed. A recent task
      // arrives here only with a draw of 40 or more, so it is always completed.
      t.status = state < 6 ? TaskStatus::Cancelled : (state < 8 ? TaskStatus::Failed : TaskStatus::Completed);
      t.progress = 100;
      // Half an hour after creation: a task 10,000 minutes old changed status 9,970 minutes ago.
      t.status_changed_at = stamp(now, age - minutes(30));
      if (t.status == TaskStatus::Completed) {
        t.completed_at = t.status_changed_at;
        t.outcome = TaskOutcome::Completed;
      }
      t.result = sentence(rng, 10);
      if (t.task_kind == "reminder") t.metadata = Json{{"due_at", t.created_at}, {"reminder_fired", true}};
    }
    w.tasks.push_back(std::move(t));
  }
  // Each mission under way has one open step, so none of them asks for another.
  for (size_t i = 0; i < std::min(kActiveMissions, w.missions.size()); ++i) {
    // Both indexes count back from the end, so the newest task goes to the newest mission: with
    // the default sizes, task 99,999 to mission 4,999. The draws above may have closed this task
    // or made it a note or reminder, so the lines below undo its kind, progress and completion.
    // This relies on at least as many tasks as missions under way.
    Task& t = w.tasks[w.tasks.size() - 1 - i];
    t.mission_id = w.missions[w.missions.size() - 1 - i].id;
    t.status = TaskStatus::Backlog;
    t.task_kind.reset();
    t.progress = 0;
    t.completed_at.reset();
    t.outcome.reset();
  }
  for (size_t i = 0; i < sizes.captures; ++i) {
    RawCapture c;
    c.id = new_uuid();
    c.workspace_id = "default";
    if (rng() % 2) c.entity_id = w.entities[rng() % kEntities].id;
    c.source = "chat";
    c.raw_text = sentence(rng, 20);
    c.summary = sentence(rng, 8);
    // About a third were promoted and the others dismissed, so no capture is left waiting for a
    // decision.
    c.status = rng() % 3 == 0 ? RawCaptureStatus::PromotedToTask : RawCaptureStatus::Dismissed;
    c.created_at =
        stamp(now, minutes((sizes.captures - i) * days * 24 * 60 / std::max<size_t>(sizes.captures, 1)));
    c.updated_at = c.created_at;
    w.captures.push_back(std::move(c));
  }
  for (size_t i = 0; i < sizes.feed; ++i) {
    OperatorFeedEvent e;
    e.id = new_uuid();
    e.timestamp = stamp(now, minutes((sizes.feed - i) * days * 24 * 60 / std::max<size_t>(sizes.feed, 1)));
    // The event copies the id, links and title of a task drawn at random; its kind merely
    // alternates with `i` and does not follow that task's status.
    const Task& t = w.tasks[rng() % std::max<size_t>(w.tasks.size(), 1)];
    e.kind = i % 2 ? OperatorFeedKind::TaskCompleted : OperatorFeedKind::TaskCreated;
    e.taskId = t.id;
    e.entityId = t.entity_id;
    e.missionId = t.mission_id;
    e.title = t.title;
    w.feed.push_back(std::move(e));
  }
  return w;
}

// Writes the world into `home` as the gateway keeps it: its tables through its own stores, in one
// set-up transaction, then the snapshot record and file. The tables go to the home's SQLite file, or
// to `database_url` (a server's schema, as the gateway's SURREAL_URL names it) when one is given.
inline void build_home(const fs::path& home, const Sizes& sizes, const std::string& database_url = {}) {
  const auto started = Clock::now();
  World w = make_world(sizes);
  fs::create_directories(home / ".quorvessan-world");
  // Declared before the database and the stores so that it is destroyed after them, as the
  // database is opened on its io pool.
  BlockingPools pools;
  auto db = memory::open_database(
      database_url.empty() ? "file://" + (home / ".quorvessan-world" / "db").string() : database_url,
      pools.io());
  if (!db) throw std::runtime_error("open database: " + db.error().joined());
  auto check = [](const Status& s, const char* what) {
    if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().joined());
  };
  StoreHandles stores = qv::test::run_coro(define_store_schemas(*db, pools.cpu()));
  check(qv::test::run_coro((*db)->begin_setup()), "begin");
  std::function<std::vector<Entity>()> entities = [&] { return w.entities; };
  check(qv::test::run_coro(stores.entities->sync_all(entities)), "entities");
  auto beats =
      qv::test::run_coro(backfill_default_heartbeats(stores.heartbeats, w.entities, *system_clock()));
  if (!beats) throw std::runtime_error("heartbeats: " + beats.error().joined());
  for (const auto& m : w.missions) check(qv::test::run_coro(stores.missions->upsert(m)), "mission");
  check(qv::test::run_coro(stores.tasks->upsert_all(w.tasks)), "tasks");
  for (const auto& c : w.captures)
    check(qv::test::run_coro(stores.captures->upsert(c, stores.captures->next_revision())), "capture");
  // Through the feed's own appender, which keeps the table at its newest 2,000 rows as it goes.
  for (size_t i = 0; i < w.feed.size(); i += 1000) {
    // Queues up to 1,000 events, then commits once with the number returned for the last of them.
    // 2,500 events make batches of 1,000, 1,000 and 500.
    uint64_t last = 0;
    for (size_t j = i; j < std::min(w.feed.size(), i + 1000); ++j)
      last = stores.feed->queue_operator_feed_event(w.feed[j]);
    check(qv::test::run_coro(stores.feed->commit_queued(last)), "feed");
  }

  ControlState world;
  // The entities are copied, but the next three lists are moved out of `w`, so the store writes
  // that read them have to come before this point.
  world.entities.write([&](auto& l) { l = w.entities; });
  world.missions.write([&](auto& l) { l = std::move(w.missions); });
  world.tasks.write([&](auto& l) { l = std::move(w.tasks); });
  world.raw_captures.write([&](auto& l) { l = std::move(w.captures); });
  {
    // Takes the newest events from the end, or the whole feed if it is shorter, and turns them
    // round: of 100,000 events, 99,999 comes first and 99,500 last.
    std::vector<OperatorFeedEvent> newest(
        w.feed.end() - static_cast<std::ptrdiff_t>(std::min(kFeedInMemory, w.feed.size())), w.feed.end());
    std::reverse(newest.begin(), newest.end());
    world.operator_feed.unlocked() = std::move(newest);
  }
  auto snapshot = qv::test::run_coro(world.snapshot());
  // Saved before `end_setup`, so the record belongs to the same set-up transaction as the tables
  // it describes.
  check(qv::test::run_coro(stores.snapshots->save(snapshot)), "snapshot record");
  check(qv::test::run_coro((*db)->end_setup()), "commit");
  // Written only after the commit has succeeded. The stream is a temporary, so it is flushed and
  // closed at the end of this statement, before `file_size` below measures the file.
  std::ofstream(home / ".quorvessan-world" / "control_state.json", std::ios::binary)
      << json::to_json_pretty(snapshot);
  fmt::print(
      stderr,
      "built the home in {:.1f} s: {} tasks, {} captures, {} missions, {} feed events; snapshot {:.1f} MB\n",
      ms_since(started) / 1000, sizes.tasks, sizes.captures, sizes.missions, sizes.feed,
      static_cast<double>(fs::file_size(home / ".quorvessan-world" / "control_state.json")) / 1e6);
}

}  // namespace qv::gateway::scale_home
