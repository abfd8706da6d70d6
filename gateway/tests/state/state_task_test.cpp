/*
 * Pins down how a Task is read from and written to JSON, and how the helpers that stamp its
 * status, work out its due time and edit its metadata behave. One small valid text is the base:
 * the record tests alter it by text replacement or compare what is written back, and the fixture
 * for the helper tests parses it anew for each test. The helper tests take time from a clock that
 * moves when a test advances it, so stamps can be compared as exact strings.
 */
#include "gateway/src/state/task.hpp"

#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {
namespace {

// Leaves out requires_human_approval and created_at, which may be absent on reading. Tests search
// this text for exact fragments such as "progress":0, so an edit here must keep them: a fragment
// that is not found makes the replace call throw std::out_of_range.
constexpr const char* kSmallest =
    R"({"id":"t1","title":"Write","dept":"General","roles":[],"status":"queued","tries":"0","progress":0})";

// A parse failure is recorded with the parser's message, but the test goes on with a default Task,
// because gtest's ASSERT macros cannot be used in a function that returns a value.
Task read_task(std::string_view text) {
  auto t = json::from_json<Task>(text);
  EXPECT_TRUE(t) << (t ? "" : t.error().message());
  return t ? *t : Task{};
}

TEST(TaskRecord, SmallestTaskWritesNineKeysInOrder) {
  Task t = read_task(kSmallest);
  EXPECT_FALSE(t.requires_human_approval);
  EXPECT_EQ(t.created_at, "");
  EXPECT_FALSE(t.entity_id || t.metadata || t.outcome || t.due_at);
  // The two keys missing from the input are written with their defaults, while unset optionals
  // such as entity_id leave no key at all.
  EXPECT_EQ(
      json::to_json(t),
      R"({"id":"t1","title":"Write","dept":"General","roles":[],"status":"queued","tries":"0","progress":0,)"
      R"("requires_human_approval":false,"created_at":""})");
}

TEST(TaskRecord, RefusesMalformedTasks) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Changes the first match in a fresh copy, so no case affects another. An empty replacement
  // drops a key, comma included, and the rest stays valid JSON.
  auto with = [](std::string_view replace_from, std::string_view replace_to) {
    std::string s = kSmallest;
    s.replace(s.find(replace_from), replace_from.size(), replace_to);
    return s;
  };
  // Each error is a fragment to look for, not the whole message. Progress is refused at 256 and at
  // -1, and 255 is accepted further down. Null is refused for created_at and
  // requires_human_approval although both may be left out: absent and null are different things
  // for them.
  const Case cases[] = {
      {with(R"("tries":"0")", R"("tries":0)"), "tries: invalid type: integer `0`, expected a string"},
      {with(R"("progress":0)", R"("progress":256)"), "progress: invalid value: integer `256`"},
      {with(R"("progress":0)", R"("progress":-1)"), "progress: invalid value: integer `-1`"},
      {with(R"("progress":0)", R"("progress":50.5)"), "progress: invalid type: floating point `50.5`"},
      {with(R"("title":"Write")", R"("title":"Write","title":"Again")"), "duplicate field `title`"},
      {with(R"("dept":"General",)", ""), "missing field `dept`"},
      {with(R"("status":"queued")", R"("status":null)"), "status: invalid type: null"},
      {with(R"("status":"queued")", R"("status":"in_progress")"), "status: unknown variant `in_progress`"},
      {with(R"("status":"queued")", R"("status":["queued"])"), "status: invalid type: sequence"},
      {with(R"("status":"queued")", R"("status":1)"), "status: invalid type: integer `1`"},
      {with(R"("progress":0)", R"("progress":0,"created_at":null)"), "created_at: invalid type: null"},
      {with(R"("progress":0)", R"("progress":0,"requires_human_approval":null)"), "requires_human_approval"},
      {with(R"("roles":[])", R"("roles":[3])"), "roles[0]: invalid type: integer `3`"},
      {with(R"("progress":0)", R"("progress":0,"outcome":"needs-review")"), "outcome: unknown variant"},
      {std::string(kSmallest) + " {}", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct Task"},
  };
  for (const auto& c : cases) {
    auto t = json::from_json<Task>(c.text);
    // Stops here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(t) << c.text;
    EXPECT_NE(t.error().message().find(c.error), std::string::npos)
        << c.text << "\n  -> " << t.error().message();
  }
}

TEST(TaskRecord, NullOptionalsAndUnknownKeysDisappear) {
  Task t = read_task(
      R"({"x":{"a":[1,null]},"id":"t1","title":"Write","dept":"General","roles":["r"],"status":"in-progress",)"
      R"("tries":"2","progress":255,"entity_id":null,"outcome":null,"y":null,"metadata":{"b":1,"a":{"z":true}},)"
      R"("created_at":"2025-01-01T00:00:00+00:00"})");
  EXPECT_EQ(t.progress, 255);
  EXPECT_FALSE(t.entity_id);
  EXPECT_FALSE(t.outcome);
  const std::string written = json::to_json(t);
  // Metadata keeps b before a, so its keys stay in input order instead of being sorted.
  EXPECT_EQ(written,
            R"({"id":"t1","title":"Write","dept":"General","roles":["r"],"status":"in-progress","tries":"2",)"
            R"("progress":255,"requires_human_approval":false,"metadata":{"b":1,"a":{"z":true}},)"
            R"("created_at":"2025-01-01T00:00:00+00:00"})");
  // Compact and indented text both read back to the same task.
  EXPECT_EQ(read_task(written), t);
  EXPECT_EQ(read_task(json::to_json_pretty(t)), t);
  EXPECT_EQ(json::from_json_value<Task>(json::to_json_value(t)).value(), t);
}

TEST(TaskRecord, SnapshotListWithOneBadTaskFailsWhole) {
  std::string good = kSmallest;
  std::string bad = good;
  // The fragment is 17 characters long with its trailing comma. Removing all of it leaves
  // well-formed JSON, so the failure is a missing field and not a syntax error.
  bad.replace(bad.find(R"("dept":"General",)"), 17, "");
  const std::string doc = R"({"tasks":[)" + good + "," + good + "," + bad + "]}";
  auto snap = json::from_json<ControlStateSnapshot>(doc);
  ASSERT_FALSE(snap);
  // The index counts from zero, so the third task is tasks[2]. The two good tasks before it are
  // not returned as a partial list.
  EXPECT_NE(snap.error().message().find("tasks[2]: missing field `dept`"), std::string::npos)
      << snap.error().message();
}

class TaskOps : public ::testing::Test {
 protected:
  ManualClock clock{parse_rfc3339("2025-03-01T10:00:00Z").value()};
  Task task = read_task(kSmallest);
};

TEST_F(TaskOps, SetStatusStampsTimes) {
  // The task is queued already, yet setting the same status still stamps the change time.
  set_task_status(task, TaskStatus::Queued, clock);
  EXPECT_EQ(task.status_changed_at, "2025-03-01T10:00:00+00:00");
  EXPECT_FALSE(task.completed_at);

  // The 1500 ms appear as 01.500 in the stamp, while whole seconds are written without a fraction.
  clock.advance(std::chrono::milliseconds(1500));
  set_task_status(task, TaskStatus::Completed, clock);
  EXPECT_EQ(task.completed_at, "2025-03-01T10:00:01.500+00:00");
  EXPECT_EQ(task.completed_at, task.status_changed_at);

  // Completing a second time moves status_changed_at to 02.500 but keeps the first completion
  // time.
  clock.advance(std::chrono::seconds(1));
  set_task_status(task, TaskStatus::Completed, clock);
  EXPECT_EQ(task.completed_at, "2025-03-01T10:00:01.500+00:00");
  EXPECT_EQ(task.status_changed_at, "2025-03-01T10:00:02.500+00:00");

  // Leaving the completed state does not clear completed_at.
  set_task_status(task, TaskStatus::Queued, clock);
  EXPECT_EQ(task.status, TaskStatus::Queued);
  EXPECT_EQ(task.completed_at, "2025-03-01T10:00:01.500+00:00");
}

TEST_F(TaskOps, DueAtAndOverdue) {
  const Timestamp now = parse_rfc3339("2025-03-01T08:00:00Z").value();
  struct Case {
    std::optional<std::string> field;
    std::optional<Json> metadata;
    std::optional<std::string> due;  // expected, as RFC 3339 UTC
  };
  // An offset is converted, so 10:00 at +02:00 is due at 08:00 UTC. A date alone or a time without
  // an offset gives no due time. Metadata counts when the field is unset: "tomorrow" cannot be
  // parsed, yet the valid metadata beside it is not used instead.
  const Case cases[] = {
      {"2025-03-01T10:00:00+02:00", std::nullopt, "2025-03-01T08:00:00+00:00"},
      {"2025-03-01", std::nullopt, std::nullopt},
      {"2025-03-01T10:00:00", std::nullopt, std::nullopt},
      {"tomorrow", Json{{"due_at", "2025-03-01T10:00:00Z"}}, std::nullopt},
      {std::nullopt, Json{{"due_at", "2025-03-01T10:00:00Z"}}, "2025-03-01T10:00:00+00:00"},
      {std::nullopt, Json{{"due_at", 5}}, std::nullopt},
      {std::nullopt, Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    Task t = task;
    t.due_at = c.field;
    t.metadata = c.metadata;
    auto due = task_due_at(t);
    EXPECT_EQ(due ? std::optional(format_rfc3339(*due)) : std::nullopt, c.due) << c.field.value_or("-");
  }

  Task t = task;
  t.due_at = "2025-03-01T07:59:59Z";
  EXPECT_TRUE(task_is_overdue(t, now));
  t.due_at = "2025-03-01T08:00:00Z";
  EXPECT_FALSE(task_is_overdue(t, now)) << "due exactly now is not overdue";
  t.due_at = "2025-03-01T07:59:59Z";
  t.task_kind = "Reminder";
  EXPECT_TRUE(task_is_overdue(t, now)) << "kind comparison is case-sensitive";
  t.task_kind = "reminder";
  EXPECT_FALSE(task_is_overdue(t, now));
  // The kind is cleared here and the status put back below, so each false result has a single
  // cause.
  t.task_kind.reset();
  t.status = TaskStatus::Failed;
  EXPECT_FALSE(task_is_overdue(t, now));
  t.status = TaskStatus::Queued;
  t.due_at.reset();
  EXPECT_FALSE(task_is_overdue(t, now));
}

TEST_F(TaskOps, MetadataEditsKeepOrder) {
  // Metadata that is not an object is replaced by a new object, and the array's content is lost.
  task.metadata = Json::array({1});
  task_meta_set_str(task, "k", "v");
  EXPECT_EQ(task.metadata->dump(), R"({"k":"v"})");

  task.metadata = Json::parse(R"({"a":"1","b":"2","c":"3"})");
  task_meta_set_str(task, "b", "x");
  EXPECT_EQ(task.metadata->dump(), R"({"a":"1","b":"x","c":"3"})");
  // Clearing moves the last key into the gap: a, b, c becomes c, b and not b, c. Setting keeps an
  // existing key in its place and appends a new one.
  task_meta_clear(task, "a");
  EXPECT_EQ(task.metadata->dump(), R"({"c":"3","b":"x"})");
  task_meta_set_str(task, "reminder_fired", "false");
  EXPECT_EQ(task.metadata->dump(), R"({"c":"3","b":"x","reminder_fired":"false"})");

  Task bare = read_task(kSmallest);
  // Clearing a key must not create an empty metadata object, which would then show up in the
  // written task.
  task_meta_clear(bare, "a");
  EXPECT_FALSE(bare.metadata);
}

}  // namespace
}  // namespace qv::gateway
