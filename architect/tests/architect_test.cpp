/*
 * Runs whole architect passes, and single inspections, against fake sources and a real SQLite
 * audit store. A test sets up a FakeSources, whose sources() hands a copy to each reader, while
 * one shared question log lets the test see what was asked. The pass then yields a trace, and the
 * fixture reads the audit rows back to compare with it. The tests cover question order, the entity
 * check that gates the other sources, failing sources and a missing audit table.
 */
#include "architect/architect.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/time.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::architect {
namespace {

namespace asio = boost::asio;
using qv::test::run_coro;

// Every question any source was asked, in order, with its arguments.
using Questions = std::vector<std::string>;

// Sources that answer fixed lists, or fail when told to, and note each question.
struct FakeSources {
  // Shared because each reader holds its own copy of this struct: a question pushed by any copy
  // shows up in the test's `fakes.asked`. With a plain vector the test would see an empty list.
  std::shared_ptr<Questions> asked = std::make_shared<Questions>();
  // Copied into the readers, unlike the log, so a test must fill this before calling sources();
  // the same holds for `entity`.
  std::set<std::string> failing;  // "entity", "memory", "lessons", "missions", "tasks"
  // An empty optional means the source answers successfully with no entity, which is distinct from
  // listing "entity" in `failing`.
  std::optional<Json> entity = Json{{"id", "e1"}};

  // Defined after the reader types, since it constructs them and they in turn hold this struct by
  // value.
  SnapshotSources sources() const;
};

// Turns a prepared value into an error when `which` is listed as failing. The error text, such as
// "memory store is down", is matched word for word by the failing-source test.
template <class T>
Result<T> answer(const FakeSources& f, const char* which, T value) {
  if (f.failing.contains(which)) return fail("{} store is down", which);
  return value;
}

// Ids count from 0: items("mem", 2) gives mem-0 and mem-1. The readers use a different count for
// each list (2, 3, 4, 5), so two lists swapped in a snapshot would change its summary note.
std::vector<Json> items(const char* prefix, int n) {
  std::vector<Json> out;
  for (int i = 0; i < n; ++i) out.push_back(Json{{"id", fmt::format("{}-{}", prefix, i)}});
  return out;
}

struct FakeEntity final : EntityReader {
  explicit FakeEntity(const FakeSources& f) : f(f) {}
  asio::awaitable<Result<std::optional<Json>>> read_entity(std::optional<std::string> ws, std::string id,
                                                           std::optional<std::string> actor) override {
    // The question is noted before the answer is chosen, so a failing source still leaves its
    // entry. An absent workspace or actor is written as "-".
    f.asked->push_back(fmt::format("entity {} {} {}", ws.value_or("-"), id, actor.value_or("-")));
    co_return answer(f, "entity", f.entity);
  }
  FakeSources f;
};
struct FakeMemory final : MemoryReader {
  explicit FakeMemory(const FakeSources& f) : f(f) {}
  asio::awaitable<Result<std::vector<Json>>> recent_for_entity(std::string id, uint64_t limit) override {
    f.asked->push_back(fmt::format("memory {} {}", id, limit));
    co_return answer(f, "memory", items("mem", 2));
  }
  FakeSources f;
};
struct FakeLessons final : LessonsReader {
  explicit FakeLessons(const FakeSources& f) : f(f) {}
  asio::awaitable<Result<std::vector<Json>>> recent_for_entity(std::string id, uint64_t limit) override {
    f.asked->push_back(fmt::format("lessons {} {}", id, limit));
    co_return answer(f, "lessons", items("lesson", 3));
  }
  FakeSources f;
};
struct FakeMissions final : MissionsReader {
  explicit FakeMissions(const FakeSources& f) : f(f) {}
  asio::awaitable<Result<std::vector<Json>>> active_for_entity(std::string id) override {
    f.asked->push_back(fmt::format("missions {}", id));
    co_return answer(f, "missions", items("mission", 4));
  }
  asio::awaitable<Result<std::vector<Json>>> open_tasks_for_entity(std::string id, uint64_t limit) override {
    f.asked->push_back(fmt::format("tasks {} {}", id, limit));
    co_return answer(f, "tasks", items("task", 5));
  }
  FakeSources f;
};

SnapshotSources FakeSources::sources() const {
  return {std::make_shared<FakeEntity>(*this), std::make_shared<FakeMemory>(*this),
          std::make_shared<FakeLessons>(*this), std::make_shared<FakeMissions>(*this)};
}

TurnInput turn(std::optional<std::string> entity_id) {
  TurnInput t;
  t.turn_id = "session-1";
  t.trigger = "chat";
  t.workspace_id = "acme";
  t.entity_id = std::move(entity_id);
  t.message = "how is it going?";
  t.actor = "alice";
  return t;
}

// A pass over a real SQLite file; its audit rows are read back through the store.
class ArchitectTest : public ::testing::Test {
 protected:
  // The schema must exist before a pass runs, or its appends have no table to write to. A fatal
  // assertion here keeps the test body from running.
  void SetUp() override {
    db_ = *memory::open_database("file://" + dir_.path().string(), pools_.io());
    audit_ = std::make_shared<AuditStore>(db_);
    ASSERT_TRUE(run_coro(audit_->init_schema()));
  }
  // Builds a new Architect for each call but shares the fixture's store, so rows of several passes
  // in one test add up.
  TurnTrace pass(const FakeSources& fakes, TurnInput input) {
    Architect architect(audit_, fakes.sources());
    return run_coro(architect.run(std::move(input)));
  }
  // The stored events in step order (a pass writes them so; equal timestamps may list in any order).
  std::vector<AuditEvent> rows() {
    auto listed = run_coro(audit_->recent(50));
    EXPECT_TRUE(listed) << listed.error().joined();
    // A failed listing is reported above and then treated as empty, so the caller's own checks
    // still run instead of dereferencing an error.
    std::vector<AuditEvent> out = listed ? *listed : std::vector<AuditEvent>{};
    const std::map<std::string, int> order = {
        {"inspect", 0}, {"forward", 1}, {"director", 2}, {"generate", 3}, {"verify", 4}};
    // `at` throws on a step name missing from the map, so a new step has to be added there. Stable
    // sorting keeps the listing's order among rows of the same step.
    std::stable_sort(out.begin(), out.end(), [&](const AuditEvent& a, const AuditEvent& b) {
      return order.at(a.step) < order.at(b.step);
    });
    return out;
  }

  // Members are destroyed in reverse order, so the store and database handles are released before
  // the folder holding the file and the pools passed to open_database.
  BlockingPools pools_;
  test::TempDir dir_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<AuditStore> audit_;
};

TEST_F(ArchitectTest, PassInspectsInOrderAndRecordsFiveSteps) {
  FakeSources fakes;
  TurnTrace trace = pass(fakes, turn("e1"));

  // Comparing the whole list fixes the order, the arguments and the limits (10 memories, 10
  // lessons, 20 tasks), and also rules out extra questions.
  EXPECT_EQ(*fakes.asked, (Questions{"entity acme e1 alice", "memory e1 10", "lessons e1 10", "missions e1",
                                     "tasks e1 20"}));
  EXPECT_EQ(trace.turn_id, "session-1");
  EXPECT_EQ(trace.trigger, "chat");
  // Fatal, because the loop below indexes five steps.
  ASSERT_EQ(trace.steps.size(), 5u);
  const StepKind kinds[] = {StepKind::Inspect, StepKind::Forward, StepKind::Director, StepKind::Generate,
                            StepKind::Verify};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(trace.steps[i].step, kinds[i]);
    EXPECT_EQ(trace.steps[i].status, i == 0 ? StepStatus::Ok : StepStatus::Unimplemented);
    EXPECT_LE(trace.steps[i].started_at, trace.steps[i].finished_at);
    if (i > 0) {
      // An unimplemented step takes no time: its start equals its finish. Neighbouring steps may
      // share a timestamp, hence the non-strict comparison below.
      EXPECT_EQ(trace.steps[i].started_at, trace.steps[i].finished_at);
      EXPECT_EQ(trace.steps[i].note, std::nullopt);
      EXPECT_LE(trace.steps[i - 1].finished_at, trace.steps[i].started_at);
    }
  }
  EXPECT_EQ(trace.steps[0].note, "entity=yes mem=2 lessons=3 missions=4 tasks=5");
  ASSERT_TRUE(trace.snapshot);
  EXPECT_TRUE(parse_rfc3339(trace.snapshot->inspected_at)) << trace.snapshot->inspected_at;

  auto events = rows();
  ASSERT_EQ(events.size(), 5u);
  const char* steps[] = {"inspect", "forward", "director", "generate", "verify"};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(steps[i]);
    EXPECT_EQ(events[i].step, steps[i]);
    EXPECT_EQ(events[i].status, i == 0 ? "ok" : "unimplemented");
    EXPECT_EQ(events[i].turn_id, "session-1");
    EXPECT_EQ(events[i].trigger, "chat");
    EXPECT_EQ(events[i].workspace_id, "acme");
    EXPECT_EQ(events[i].entity_id, "e1");
    EXPECT_EQ(events[i].occurred_at, trace.steps[i].finished_at);
    if (i > 0) {
      EXPECT_EQ(events[i].payload, Json::object());
    }
  }
  // The inspection's row carries the snapshot, every key in order.
  EXPECT_EQ(events[0].payload, json::to_json_value(*trace.snapshot));
  std::vector<std::string> keys;
  // Collected into a vector so that the comparison checks key order as well as presence.
  for (const auto& [k, v] : events[0].payload.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"workspace_id", "entity_id", "entity", "recent_memories",
                                      "recent_lessons", "active_missions", "open_tasks", "inspected_at"}));
  EXPECT_EQ(events[0].payload["open_tasks"].size(), 5u);
}

TEST_F(ArchitectTest, TurnWithoutEntityAsksNoSourceAndStillRecordsFiveSteps) {
  FakeSources fakes;
  TurnInput input = turn(std::nullopt);
  input.workspace_id.reset();
  TurnTrace trace = pass(fakes, input);
  EXPECT_TRUE(fakes.asked->empty());
  EXPECT_EQ(trace.steps.at(0).note, "entity=no mem=0 lessons=0 missions=0 tasks=0");
  // Absent ids are written as null in the snapshot, and the rows have none.
  ASSERT_TRUE(trace.snapshot.has_value());
  // The inspection time differs on each run, so it is spliced into the otherwise literal expected
  // text.
  const std::string snapshot = json::to_json(*trace.snapshot);
  EXPECT_EQ(snapshot, R"({"workspace_id":null,"entity_id":null,"entity":null,"recent_memories":[],)"
                      R"("recent_lessons":[],"active_missions":[],"open_tasks":[],"inspected_at":")" +
                          trace.snapshot->inspected_at + "\"}");
  auto events = rows();
  ASSERT_EQ(events.size(), 5u);
  for (const auto& e : events) {
    EXPECT_EQ(e.workspace_id, std::nullopt);
    EXPECT_EQ(e.entity_id, std::nullopt);
  }
}

TEST_F(ArchitectTest, EntityTheCallerCannotSeeKeepsEverythingAboutItOut) {
  // The entity source answers none (unknown, another workspace's, deleted, someone else's personal
  // space): nothing else is asked about that id, so the audit row carries nothing of it.
  FakeSources fakes;
  fakes.entity = std::nullopt;
  TurnTrace trace = pass(fakes, turn("e-other"));
  EXPECT_EQ(*fakes.asked, (Questions{"entity acme e-other alice"}));
  EXPECT_EQ(trace.steps.at(0).note, "entity=no mem=0 lessons=0 missions=0 tasks=0");
  EXPECT_TRUE(rows().at(0).payload["entity"].is_null());

  // Without an entity source there is nothing to check against: the other sources are asked.
  FakeSources no_entity;
  SnapshotSources sources = no_entity.sources();
  // Only the reader is removed; the other three still write to the same log. The note then reads
  // entity=no with non-zero counts, unlike the unseen entity above.
  sources.entity.reset();
  Snapshot snap = run_coro(inspect(sources, "acme", "e1"));
  EXPECT_EQ(*no_entity.asked, (Questions{"memory e1 10", "lessons e1 10", "missions e1", "tasks e1 20"}));
  EXPECT_EQ(snap.summary_note(), "entity=no mem=2 lessons=3 missions=4 tasks=5");
}

TEST_F(ArchitectTest, FailingSourceWarnsOnceAndEmptiesOnlyItsPart) {
  struct Case {
    const char* source;
    const char* warning;
    const char* note;
  };
  const Case cases[] = {
      // An unreadable entity counts as unseen: what belongs to it is not read either.
      {"entity", "inspect: entity read failed", "entity=no mem=0 lessons=0 missions=0 tasks=0"},
      {"memory", "inspect: memories read failed", "entity=yes mem=0 lessons=3 missions=4 tasks=5"},
      {"lessons", "inspect: lessons read failed", "entity=yes mem=2 lessons=0 missions=4 tasks=5"},
      {"missions", "inspect: missions read failed", "entity=yes mem=2 lessons=3 missions=0 tasks=5"},
      {"tasks", "inspect: tasks read failed", "entity=yes mem=2 lessons=3 missions=4 tasks=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Created inside the loop so each case counts its own warnings, and before inspect() so none
    // is missed.
    test::LogCapture warnings("quorvessan_world_architect::inspect");
    FakeSources fakes;
    fakes.failing = {c.source};
    // inspect() returns a plain Snapshot, so a failed source shows only in the counts and the log.
    Snapshot snap = run_coro(inspect(fakes.sources(), "acme", "e1", "alice"));
    EXPECT_EQ(snap.summary_note(), c.note);
    auto lines = warnings.lines();
    ASSERT_EQ(lines.size(), 1u) << warnings.text();
    // For the memory case this gives "inspect: memories read failed error=memory store is down
    // entity_id=e1".
    EXPECT_EQ(lines[0], fmt::format("{} error={} store is down entity_id=e1", c.warning, c.source));
  }
}

TEST_F(ArchitectTest, UnreachableAuditTrailOnlyWarnsAndThePassCompletes) {
  test::LogCapture warnings("quorvessan_world_architect::audit");
  // SetUp has already created the table, so dropping it here makes each of the five appends fail
  // while the database itself stays open.
  ASSERT_TRUE(run_coro(db_->execute("DROP TABLE audit_trail")));
  FakeSources fakes;
  TurnTrace trace = pass(fakes, turn("e1"));
  EXPECT_EQ(trace.steps.size(), 5u);
  EXPECT_TRUE(trace.snapshot);
  auto lines = warnings.lines();
  ASSERT_EQ(lines.size(), 5u) << warnings.text();
  const char* steps[] = {"inspect", "forward", "director", "generate", "verify"};
  for (size_t i = 0; i < 5; ++i) {
    // Only the start of the line is compared, because what follows "error=" is the text of the
    // underlying failure.
    EXPECT_TRUE(
        lines[i].starts_with(fmt::format("audit append failed turn_id=session-1 step={} error=", steps[i])))
        << lines[i];
  }
}

}  // namespace
}  // namespace qv::architect
