/*
 * Checks the operator feed's event record and its list of kinds. Each kind is written, read back
 * and compared with the set of wire names that should notify. The other tests fix the order of the
 * written keys, what the reader refuses, and what becomes of rows with snake_case ids. Event ids
 * are camelCase on the wire, and a key in another spelling is skipped without an error.
 */
#include <gtest/gtest.h>

#include <set>

#include "gateway/src/state/operator_feed.hpp"

namespace qv::gateway {
namespace {

// Fills the four required members and leaves the optionals empty, so a test sees just those it
// sets itself.
OperatorFeedEvent event_of(OperatorFeedKind kind) {
  OperatorFeedEvent e;
  e.id = "ev-1";
  e.timestamp = "2026-12-15T12:00:00+00:00";
  e.kind = kind;
  e.title = "Something happened";
  return e;
}

TEST(OperatorFeed, AllKindsRoundTripAndExactlyFourteenNotify) {
  // Wire names, not enumerators. Both directions are checked: a kind that notifies without being
  // listed fails, and so does a listed one that stays quiet. A misspelt entry would match no kind
  // and show up as a mismatch on the real one. A new notifying kind needs an entry here and a
  // higher total below.
  const std::set<std::string_view> notifying = {"task_blocked",
                                                "task_stuck",
                                                "approval_needed",
                                                "mission_completed",
                                                "mission_stalled",
                                                "mission_user_input_needed",
                                                "approval_request_created",
                                                "scheduled_task_fired",
                                                "heartbeat_result",
                                                "agent_run_completed",
                                                "agent_run_failed",
                                                "task_overdue",
                                                "daily_digest",
                                                "entity_workspace_needed"};
  size_t count = 0, notify = 0;
  std::set<std::string_view> wires;
  for (auto kind : all_operator_feed_kinds()) {
    ++count;
    auto wire = json::to_wire(kind);
    // The set stores views that own no characters, so the text from to_wire must outlive this
    // pass. Its final size equals the count only if no two kinds share a wire name.
    wires.insert(wire);
    auto back = json::from_json<OperatorFeedEvent>(json::to_json(event_of(kind)));
    ASSERT_TRUE(back) << wire;
    EXPECT_EQ(back->kind, kind);
    EXPECT_EQ(kind_notifies(kind), notifying.count(wire) == 1) << wire;
    if (kind_notifies(kind)) ++notify;
  }
  EXPECT_EQ(count, 34u);
  EXPECT_EQ(wires.size(), 34u);
  EXPECT_EQ(notify, 14u);
  // The enumerator's C++ spelling is a separate name from the wire text, which is snake_case.
  EXPECT_EQ(json::enumerator_name(OperatorFeedKind::TaskRetryScheduled), "TaskRetryScheduled");
}

TEST(OperatorFeed, WritesDeclaredOrderAndOnlyPresentOptionals) {
  auto e = event_of(OperatorFeedKind::TaskBlocked);
  EXPECT_EQ(
      json::to_json(e),
      R"({"id":"ev-1","timestamp":"2026-12-15T12:00:00+00:00","kind":"task_blocked","title":"Something happened"})");
  // Set in a different order from the one expected below, so the output must follow the record's
  // own order. The empty detail is still written: being present counts, not having content.
  e.approvalId = "ap";
  e.detail = "";
  e.connectionId = "c";
  e.entityId = "en";
  e.missionId = "m";
  e.taskId = "t";
  EXPECT_EQ(
      json::to_json(e),
      R"({"id":"ev-1","timestamp":"2026-12-15T12:00:00+00:00","kind":"task_blocked","taskId":"t","missionId":"m",)"
      R"("entityId":"en","connectionId":"c","title":"Something happened","detail":"","approvalId":"ap"})");
}

TEST(OperatorFeed, ReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // Kinds match their exact snake_case text, so upper case, hyphens and the enumerator's own
  // spelling are all refused. With both id and title missing, the error names id. A null is
  // accepted for the optional taskId but not for title.
  const Case cases[] = {
      {R"({"id":"a","timestamp":"t","kind":"task_blocked","title":"x","taskId":null,"workspaceId":"w","task_id":"q"})",
       ""},
      {R"({"id":"a","kind":"task_blocked","title":"x"})", "missing field `timestamp`"},
      {R"({"timestamp":"t","kind":"task_blocked"})", "missing field `id`"},
      {R"({"id":"a","timestamp":"t","kind":"task_blocked","title":"x","title":"x"})",
       "duplicate field `title`"},
      {R"({"id":"a","timestamp":"t","kind":"TASK_BLOCKED","title":"x"})", "unknown variant `TASK_BLOCKED`"},
      {R"({"id":"a","timestamp":"t","kind":"task-blocked","title":"x"})", "unknown variant"},
      {R"({"id":"a","timestamp":"t","kind":"TaskBlocked","title":"x"})", "unknown variant"},
      {R"({"id":"a","timestamp":"t","kind":2,"title":"x"})", "invalid type"},
      {R"({"id":"a","timestamp":"t","kind":"task_blocked","title":null})", "invalid type"},
      {R"([])", "struct OperatorFeedEvent"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<OperatorFeedEvent>(c.json);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.json << ": " << r.error().message();
      // The one row that reads has a null taskId and a task_id of "q"; an empty result shows that
      // neither counts as a value.
      EXPECT_FALSE(r->taskId);
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

// task_id, mission_id and approval_id hold values here, yet the event ends up without them, and
// reading still succeeds. Code that needs these ids cannot get them by reading such a row
// directly.
TEST(OperatorFeed, StoredRowLosesItsSnakeCaseIds) {
  auto row =
      R"({"id":"ev-9","timestamp":"2026-12-15T12:00:00+00:00","kind":"heartbeat_result","task_id":"t",)"
      R"("mission_id":"m","entity_id":null,"connection_id":null,"title":"Beat","detail":null,"approval_id":"a",)"
      R"("workspace_id":"default"})";
  auto e = json::from_json<OperatorFeedEvent>(row);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->id, "ev-9");
  EXPECT_EQ(e->kind, OperatorFeedKind::HeartbeatResult);
  EXPECT_FALSE(e->taskId || e->missionId || e->approvalId || e->detail);
}

}  // namespace
}  // namespace qv::gateway
