// The small stores beside the world's records (approvals, verification runs, chat attachments,
// digest marks, mission counters) on each database engine: what they write reads back the same,
// in their order, and their upserts and trims touch only the rows they name.
#include <limits>

#include <gtest/gtest.h>

#include "gateway/src/store/approval_store.hpp"
#include "gateway/src/store/chat_attachment_store.hpp"
#include "gateway/src/store/digest_marks_store.hpp"
#include "gateway/src/store/mission_metrics_store.hpp"
#include "gateway/src/store/verification_store.hpp"
#include "gateway/tests/support/engine_store_test.hpp"
#include "testing/database_engines.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::store_side_tables_test {
namespace {

using qv::test::run_coro;

// Writes rows through five small stores and compares what comes back with the records that were
// written, once for each engine named at the end. Expected lists are compared whole, so a wrong
// order, a lost row and a changed field all fail the same check. Keys and times are picked so that
// an order by the wrong column would show. Each test makes its own store on the fixture's db_ and
// calls init_schema before anything else.
class SideStoreTest : public test::EngineStoreTest {};

// All requests share one creation time, so their order in a list cannot come from it.
ApprovalRequest approval(std::string id, ApprovalStatus status = ApprovalStatus::Pending) {
  ApprovalRequest a;
  a.id = std::move(id);
  a.createdAt = a.updatedAt = "2026-03-01T10:00:00+00:00";
  a.entityId = "e1";
  a.action = "deploy";
  a.status = status;
  return a;
}

// A decision rewrites the row in place: the list keeps the order the requests were made in.
TEST_P(SideStoreTest, ApprovalsKeepTheirFirstPlaceAcrossADecisionAndAReopen) {
  {
    ApprovalStore store(db_);
    ASSERT_TRUE(run_coro(store.init_schema()));
    // The ids go in out of alphabetical order, so a list sorted by id would differ from one in
    // request order.
    for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(run_coro(store.upsert(approval(id))));
    ASSERT_TRUE(run_coro(store.upsert(approval("b", ApprovalStatus::Approved))));
    ASSERT_TRUE(run_coro(store.remove("c")));
    // A row whose document cannot be read, placed last by its seq. The listing below must succeed
    // without it.
    exec(
        "INSERT INTO approvals (id, seq, entity_id, status, data) VALUES ('bad', 99, 'e1', 'pending', 'not "
        "json')");
  }
  reopen();
  ApprovalStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto listed = run_coro(store.list_all());
  ASSERT_TRUE(listed) << listed.error().joined();
  // "b" was written again after "a" and still comes first: the decision changed its content and
  // not its place.
  EXPECT_EQ(*listed, (std::vector<ApprovalRequest>{approval("b", ApprovalStatus::Approved), approval("a")}));
}

VerificationRun run_of(std::string id, std::string workspace, std::string created) {
  VerificationRun r;
  r.id = std::move(id);
  r.workspaceId = std::move(workspace);
  r.kind = "shell";
  r.status = "passed";
  r.exitCode = 0;
  r.createdAt = std::move(created);
  return r;
}

TEST_P(SideStoreTest, VerificationTrimKeepsEachWorkspacesNewestRuns) {
  VerificationStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  const std::vector<VerificationRun> runs = {run_of("w1-old", "w1", "2026-03-01T10:00:00+00:00"),
                                             run_of("w1-mid", "w1", "2026-03-01T11:00:00+00:00"),
                                             run_of("w1-new", "w1", "2026-03-01T12:00:00+00:00"),
                                             run_of("w2-old", "w2", "2026-02-01T10:00:00+00:00")};
  // Written newest first, so insertion order is the reverse of the expected one and only createdAt
  // can give the right list.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) ASSERT_TRUE(run_coro(store.upsert(*it)));
  // Same id and creation time with a new outcome, so this upsert updates w1-mid and does not make
  // it the newest run.
  auto finished = runs[1];
  finished.status = "failed";
  finished.exitCode = 2;
  ASSERT_TRUE(run_coro(store.upsert(finished)));

  ASSERT_TRUE(run_coro(store.prune("w1", 2)));
  auto listed = run_coro(store.list_all());
  ASSERT_TRUE(listed) << listed.error().joined();
  // Keeping two of w1's three runs drops w1-old. The list runs oldest first across workspaces, so
  // the February run of w2 leads; it is older than the run just dropped but belongs to another
  // workspace.
  EXPECT_EQ(*listed, (std::vector<VerificationRun>{runs[3], finished, runs[2]}));

  // Keeping 0 means removing all of w1's runs, not keeping them without limit.
  ASSERT_TRUE(run_coro(store.prune("w1", 0)));
  listed = run_coro(store.list_all());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<VerificationRun>{runs[3]}));
}

TEST_P(SideStoreTest, ChatAttachmentsListInUploadOrderAndARepeatReplacesItsRow) {
  ChatAttachmentStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto attachment = [](std::string id, uint64_t size) {
    ChatAttachment a;
    a.id = std::move(id);
    a.filename = "notes.txt";
    a.content_type = "text/plain";
    a.size_bytes = size;
    a.session_id = "s1";
    a.uploaded_at = "2026-03-01T10:00:00+00:00";
    // Built from a.id because the parameter id has already been moved from.
    a.path = "/tmp/x/" + a.id;
    return a;
  };
  ASSERT_TRUE(run_coro(store.insert(attachment("z", 1), "w1")));
  ASSERT_TRUE(run_coro(store.insert(attachment("a", 2), "w1")));
  ASSERT_TRUE(run_coro(store.insert(attachment("z", 3), "w1")));
  auto listed = run_coro(store.list_all());
  ASSERT_TRUE(listed) << listed.error().joined();
  // The repeat changes the size of "z" from 1 to 3 and keeps its first place. All upload times are
  // equal, so the order must come from the first inserts.
  EXPECT_EQ(*listed, (std::vector<ChatAttachment>{attachment("z", 3), attachment("a", 2)}));
}

TEST_P(SideStoreTest, DigestMarksHoldTheLastDayPerWorkspace) {
  DigestMarksStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  auto none = run_coro(store.last_sent("w1"));
  ASSERT_TRUE(none) << none.error().joined();
  // A workspace with no mark yet is a success with an empty optional, which a caller can tell
  // apart from a failed read.
  EXPECT_FALSE(*none);
  ASSERT_TRUE(run_coro(store.record_sent("w1", "2026-03-01")));
  ASSERT_TRUE(run_coro(store.record_sent("w2", "2026-02-01")));
  // A second day for w1 replaces its first, and the mark of w2, recorded in between, must not
  // move.
  ASSERT_TRUE(run_coro(store.record_sent("w1", "2026-03-02")));
  EXPECT_EQ(*run_coro(store.last_sent("w1")), std::optional<std::string>("2026-03-02"));
  EXPECT_EQ(*run_coro(store.last_sent("w2")), std::optional<std::string>("2026-02-01"));
}

// Counts read back as the integers written, one past the largest signed one stored as that one.
TEST_P(SideStoreTest, MissionCountersReadBackAsWritten) {
  MissionMetricsStore store(db_);
  ASSERT_TRUE(run_coro(store.init_schema()));
  constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // kLargest + 1 is 9223372036854775808, which fits an unsigned 64-bit integer but not a signed
  // one, so it is stored as 9223372036854775807. The zero counter must be kept as an entry of its
  // own.
  ASSERT_TRUE(run_coro(store.upsert_all({{"missions_created", 3}, {"replans", 0}, {"huge", kLargest + 1}})));
  // This upsert names one counter; the other two must keep their values, so it cannot work by
  // replacing the table.
  ASSERT_TRUE(run_coro(store.upsert_all({{"missions_created", 4}})));
  auto listed = run_coro(store.list_all());
  ASSERT_TRUE(listed) << listed.error().joined();
  EXPECT_EQ(*listed, (MetricMap{{"missions_created", 4}, {"replans", 0}, {"huge", kLargest}}));
}

// Gives the suite its engines; engine_name forms the part of each test's name that tells them
// apart.
INSTANTIATE_TEST_SUITE_P(Engines, SideStoreTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace
}  // namespace qv::gateway::store_side_tables_test
