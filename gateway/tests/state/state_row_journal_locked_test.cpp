// A table another session of the database holds locked: once a commit was refused so, the changes of
// that table (and those queued together with them) go apart from the others and only they are
// refused, so the other collections' changes commit; once the lock is gone, all of it commits again.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/state/row_journal.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;
constexpr const char* kLocked = "world_locked";
constexpr const char* kFree = "world_free";

// Tables of which some are locked by another session: a write touching one is refused whole, with
// words saying so, as the world tables' store words it.
class LockedTables final : public RowSink {
 public:
  awaitable<Status> write(const std::vector<RowChange>& changes) override {
    ++writes;
    for (const auto& c : changes) {
      if (locked.contains(c.table)) {
        if (auto then = std::exchange(while_refused, {})) then();
        co_return fail("upsert {} row {}: canceling statement due to lock timeout (locked)", c.table, c.id);
      }
    }
    for (const auto& c : changes) stored[std::string(c.table) + "/" + c.id] = c.data;
    co_return Status{};
  }
  std::vector<std::string> locked_tables(const std::vector<RowChange>& changes,
                                         const Error& refusal) const override {
    std::vector<std::string> out;
    for (const auto& c : changes) {
      if (locked.contains(c.table) && refusal.joined().find(c.table) != std::string::npos)
        out.emplace_back(c.table);
    }
    return out;
  }
  std::set<std::string> locked;
  // Run once by the next write the lock refuses, as a writer queueing meanwhile.
  std::function<void()> while_refused;
  std::map<std::string, std::optional<std::string>> stored;
  int writes = 0;
};

// One collection: a row per id, as the world holds it.
class Rows final : public RowOwner {
 public:
  Rows(RowJournal& journal, const char* table) : journal_(journal), table_(table) {
    journal.enroll(table, this);
  }
  uint64_t change(const std::string& id, std::string data) {
    RowChange c;
    c.table = table_;
    c.id = id;
    c.seq = 1;
    c.data = data;
    c.before = rows[id];
    c.before_seq = 1;
    rows[id] = std::move(data);
    return journal_.queue({std::move(c)});
  }
  void undo_refused() override {
    auto refused = journal_.take_queued(table_);
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) rows[it->id] = it->before;
  }
  void put_stored(const std::vector<RowChange>& stored) override {
    for (const auto& c : stored) rows[c.id] = c.before;
  }
  std::map<std::string, std::optional<std::string>> rows;

 private:
  RowJournal& journal_;
  const char* table_;
};

struct Fixture {
  RowJournal journal;
  std::shared_ptr<LockedTables> sink = std::make_shared<LockedTables>();
  Rows locked{journal, kLocked};
  Rows free{journal, kFree};
  Fixture() { journal.attach(sink, {}); }
  Status commit(uint64_t ticket) {
    Status s = qv::test::run_coro(journal.commit(ticket));
    if (!s) qv::test::run_coro(journal.settle());
    return s;
  }
};

TEST(RowJournalLockedTable, OnlyTheChangesOfTheLockedTableAreRefusedOnceItIsKnown) {
  Fixture f;
  f.sink->locked = {kLocked};
  // The first commit meets the lock unknowingly: refused whole, as any failed commit.
  const uint64_t first_locked = f.locked.change("a", "1");
  const uint64_t first_free = f.free.change("x", "1");
  EXPECT_FALSE(f.commit(first_free));
  EXPECT_TRUE(f.journal.refused_between(first_locked - 1, first_free));
  EXPECT_EQ(f.free.rows["x"], std::nullopt);

  // From then on the others go apart: they commit, the locked table's changes alone are refused.
  const uint64_t locked_again = f.locked.change("a", "2");
  const uint64_t free_again = f.free.change("x", "2");
  const uint64_t free_more = f.free.change("y", "1");
  EXPECT_TRUE(f.commit(free_more));
  EXPECT_TRUE(f.journal.refused_between(locked_again - 1, locked_again));
  EXPECT_FALSE(f.journal.refused_between(free_again - 1, free_more));
  EXPECT_FALSE(qv::test::run_coro(f.journal.commit(locked_again)));
  EXPECT_EQ(f.locked.rows["a"], std::nullopt) << "the refused change is taken back";
  EXPECT_EQ(f.free.rows["x"], std::string("2"));
  EXPECT_EQ(f.sink->stored[std::string(kFree) + "/x"], std::string("2"));
  EXPECT_EQ(f.sink->stored[std::string(kFree) + "/y"], std::string("1"));
  EXPECT_FALSE(f.sink->stored.contains(std::string(kLocked) + "/a"));

  // Changes queued together with one of the locked table's are refused with it.
  uint64_t together_free = 0;
  {
    RowJournal::Together together(f.journal);
    (void)f.locked.change("b", "1");
    together_free = f.free.change("z", "1");
  }
  const uint64_t alone = f.free.change("w", "1");
  EXPECT_TRUE(f.commit(alone));
  EXPECT_TRUE(f.journal.refused_between(together_free - 1, together_free));
  EXPECT_FALSE(f.journal.refused_between(alone - 1, alone));
  EXPECT_EQ(f.free.rows["z"], std::nullopt);
  EXPECT_EQ(f.locked.rows["b"], std::nullopt);
  EXPECT_EQ(f.free.rows["w"], std::string("1"));

  // The lock let go: the locked table's changes commit again, and it is no longer kept apart.
  f.sink->locked.clear();
  const uint64_t after = f.locked.change("a", "3");
  const uint64_t beside = f.free.change("x", "3");
  EXPECT_TRUE(f.commit(beside));
  EXPECT_FALSE(f.journal.refused_between(after - 1, beside));
  EXPECT_EQ(f.sink->stored[std::string(kLocked) + "/a"], std::string("3"));
  const int writes = f.sink->writes;
  (void)f.locked.change("a", "4");
  (void)f.free.change("x", "4");
  EXPECT_TRUE(qv::test::run_coro(f.journal.commit_all()));
  EXPECT_EQ(f.sink->writes, writes + 1) << "one transaction again once the lock is gone";
}

TEST(RowJournalLockedTable, AChangeOnTopOfARefusedOneIsRefusedWithIt) {
  Fixture f;
  f.sink->locked = {kLocked};
  (void)f.locked.change("a", "1");
  EXPECT_FALSE(f.commit(f.free.change("x", "1")));
  // Queued while the locked table's change is being written apart: a change of the same row goes on
  // top of it, and must not outlive it (nor be written without it).
  uint64_t on_top = 0;
  (void)f.locked.change("a", "2");
  const uint64_t kept = f.free.change("x", "2");
  f.sink->while_refused = [&] { on_top = f.locked.change("a", "3"); };
  EXPECT_TRUE(f.commit(kept));
  ASSERT_NE(on_top, 0u);
  EXPECT_FALSE(f.commit(on_top));
  EXPECT_TRUE(f.journal.refused_between(on_top - 1, on_top));
  EXPECT_EQ(f.locked.rows["a"], std::nullopt);
  EXPECT_EQ(f.free.rows["x"], std::string("2"));
  EXPECT_EQ(f.journal.pending(), 0u);
  f.sink->locked.clear();
  (void)f.locked.change("a", "4");
  EXPECT_TRUE(qv::test::run_coro(f.journal.commit_all()));
  EXPECT_EQ(f.sink->stored[std::string(kLocked) + "/a"], std::string("4"));
}

}  // namespace
}  // namespace qv::gateway
