// The journal's promise for a change of several collections: what a writer queues under one
// RowJournal::Together reaches the tables in one transaction, however the commits that run beside it
// fall, and is refused as one.

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/work_scope.hpp"
#include "gateway/src/state/row_journal.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Notes which batch (one transaction) each row went in; refuses every batch holding a row whose id
// starts with `refused_prefix`.
class BatchLog final : public RowSink {
 public:
  awaitable<Status> write(const std::vector<RowChange>& changes) override {
    std::lock_guard lock(mutex);
    const int batch = batches++;
    for (const auto& c : changes) {
      if (!refused_prefix.empty() && c.id.starts_with(refused_prefix)) co_return fail("the disk is full");
    }
    for (const auto& c : changes) batch_of[c.id] = batch;
    co_return Status{};
  }
  std::mutex mutex;
  int batches = 0;
  std::map<std::string, int> batch_of;
  std::string refused_prefix;
};

RowChange row(const char* table, std::string id) {
  RowChange c;
  c.table = table;
  c.id = std::move(id);
  c.seq = 1;
  c.data = "{}";
  return c;
}

// A commit running beside the writer all the time, as other requests' commits and the background
// commit do: without the hold, it takes the record's row into one transaction and its event's into
// the next.
TEST(RowJournalTogether, RowsQueuedTogetherCommitInOneTransactionWhateverCommitsRunBeside) {
  RowJournal journal;
  auto sink = std::make_shared<BatchLog>();
  journal.attach(sink, {});
  std::atomic<bool> stop{false};
  std::thread committer([&] {
    while (!stop.load()) (void)qv::test::run_coro(journal.commit_all());
  });
  constexpr int kChanges = 20000;
  for (int i = 0; i < kChanges; ++i) {
    RowJournal::Together one_change(journal);
    journal.queue({row("world_records", "record-" + std::to_string(i))});
    {
      // A nested hold (a helper that holds one itself) changes nothing.
      RowJournal::Together inner(journal);
      journal.queue({row("world_events", "event-" + std::to_string(i))});
    }
  }
  stop = true;
  committer.join();
  ASSERT_TRUE(qv::test::run_coro(journal.commit_all()));

  int split = 0;
  for (int i = 0; i < kChanges; ++i) {
    const auto record = sink->batch_of.find("record-" + std::to_string(i));
    const auto event = sink->batch_of.find("event-" + std::to_string(i));
    ASSERT_NE(record, sink->batch_of.end()) << i;
    ASSERT_NE(event, sink->batch_of.end()) << i;
    if (record->second != event->second) ++split;
  }
  EXPECT_EQ(split, 0) << "changes whose record and event went to the tables in two transactions";
  EXPECT_GT(sink->batches, 1) << "no commit ran beside the writer";
}

// A refused transaction refuses the record and its event together: both tickets answer the refusal.
TEST(RowJournalTogether, ARefusedTransactionRefusesEveryRowQueuedTogether) {
  RowJournal journal;
  auto sink = std::make_shared<BatchLog>();
  sink->refused_prefix = "event-";
  journal.attach(sink, {});
  uint64_t record = 0;
  uint64_t event = 0;
  {
    RowJournal::Together one_change(journal);
    record = journal.queue({row("world_records", "record-1")});
    event = journal.queue({row("world_events", "event-1")});
  }
  EXPECT_FALSE(qv::test::run_coro(journal.commit(record)));
  EXPECT_FALSE(qv::test::run_coro(journal.commit(event)));
  qv::test::run_coro(journal.settle());
  EXPECT_FALSE(sink->batch_of.contains("record-1"));
  EXPECT_TRUE(journal.refused_between(record - 1, event));
  // Commits go on once the refusal is settled.
  sink->refused_prefix.clear();
  const uint64_t later = journal.queue({row("world_records", "record-2")});
  EXPECT_TRUE(qv::test::run_coro(journal.commit(later)));
  EXPECT_TRUE(sink->batch_of.contains("record-2"));
}

// A caller that must know its change is on disk before it acts outside the world hears of its own
// changes, not of whichever commit ran last: another request's refused change must not turn a kept
// one into a refusal (the caller would undo what the tables hold), nor a commit that held after its
// own change was refused into a success.
TEST(RowJournalOwnCommit, AnswersByTheFateOfTheChangesOfItsOwnScope) {
  RowJournal journal;
  auto sink = std::make_shared<BatchLog>();
  journal.attach(sink, {});
  WorkScope mine;
  WorkScope theirs;
  auto in = [&](WorkScope& scope, auto&& act) {
    WorkScopeGuard guard(&scope);
    return act();
  };
  auto commit_own = [&] { return qv::test::run_coro(journal.commit_own()); };

  // Mine went with a commit another request ran; theirs, queued after it, is refused.
  in(mine, [&] { return journal.queue({row("world_records", "mine-1")}); });
  ASSERT_TRUE(qv::test::run_coro(journal.commit_all()));
  sink->refused_prefix = "theirs-";
  in(theirs, [&] { return journal.queue({row("world_records", "theirs-1")}); });
  EXPECT_TRUE(in(mine, commit_own)) << "a kept change was answered as refused";
  EXPECT_FALSE(in(theirs, commit_own));
  EXPECT_FALSE(sink->batch_of.contains("theirs-1"));
  EXPECT_EQ(journal.pending(), 0u) << "the refusal was not settled";

  // Mine is refused; theirs, queued after the refusal was settled, is kept.
  mine.clear();
  theirs.clear();
  sink->refused_prefix = "mine-";
  in(mine, [&] { return journal.queue({row("world_records", "mine-2")}); });
  EXPECT_FALSE(qv::test::run_coro(journal.commit_all()));
  qv::test::run_coro(journal.settle());
  sink->refused_prefix.clear();
  in(theirs, [&] { return journal.queue({row("world_records", "theirs-2")}); });
  EXPECT_FALSE(in(mine, commit_own)) << "a refused change was answered as kept";
  EXPECT_TRUE(in(theirs, commit_own));
  EXPECT_TRUE(sink->batch_of.contains("theirs-2"));

  // Out of any scope, or in one that queued nothing, the commit itself answers.
  sink->refused_prefix = "loop-";
  journal.queue({row("world_records", "loop-1")});
  EXPECT_FALSE(commit_own());
  WorkScope idle;
  journal.queue({row("world_records", "loop-2")});
  EXPECT_FALSE(in(idle, commit_own));
}

}  // namespace
}  // namespace qv::gateway
