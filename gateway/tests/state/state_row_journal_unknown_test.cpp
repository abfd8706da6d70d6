// A commit whose outcome the database could not learn in time: its rows are taken back as refused,
// and read back from the tables as stored once the database tells, so that the world holds what the
// server kept, and nothing it did not.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/state/row_journal.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;
constexpr const char* kTable = "world_things";

// A table whose commit's answer can be lost: the rows land (or not) and the caller hears "not known".
class LostAnswer final : public RowSink {
 public:
  awaitable<Status> write(const std::vector<RowChange>& changes) override {
    if (lose) {
      for (const auto& c : changes) {
        if (land) stored[c.id] = c.data;
      }
      co_return fail(
          Error("whether the server kept the transaction is not known", ErrorKind::NoAnswerAfterSend));
    }
    for (const auto& c : changes) stored[c.id] = c.data;
    co_return Status{};
  }
  awaitable<Result<std::vector<StoredRow>>> read(std::string, std::vector<std::string> ids) override {
    std::vector<StoredRow> out;
    for (const auto& id : ids) {
      if (auto found = stored.find(id); found != stored.end() && found->second)
        out.push_back({id, 1, *found->second});
    }
    co_return out;
  }
  bool lose = false;
  bool land = true;
  std::map<std::string, std::optional<std::string>> stored;
};

// The collection: a row per id, as the world holds it.
class Things final : public RowOwner {
 public:
  explicit Things(RowJournal& journal) : journal_(journal) { journal.enroll(kTable, this); }
  void change(const std::string& id, std::optional<std::string> data) {
    RowChange c;
    c.table = kTable;
    c.id = id;
    c.seq = 1;
    c.data = data;
    c.before = rows[id];
    c.before_seq = 1;
    rows[id] = std::move(data);
    journal_.queue({std::move(c)});
  }
  void undo_refused() override {
    auto refused = journal_.take_queued(kTable);
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) rows[it->id] = it->before;
  }
  void put_stored(const std::vector<RowChange>& stored) override {
    for (const auto& c : stored) rows[c.id] = c.before;
  }
  std::map<std::string, std::optional<std::string>> rows;

 private:
  RowJournal& journal_;
};

TEST(RowJournalUnknownOutcome, TheRowsOfACommitLearnedLateAreReadBackAsStored) {
  struct Case {
    const char* name;
    bool landed;  // the server kept the commit
  };
  for (const Case& c : {Case{"kept", true}, Case{"not kept", false}}) {
    SCOPED_TRACE(c.name);
    RowJournal journal;
    auto sink = std::make_shared<LostAnswer>();
    journal.attach(sink, {});
    Things things(journal);
    things.change("old", std::string("{\"v\":0}"));
    ASSERT_TRUE(qv::test::run_coro(journal.commit_all()));

    sink->lose = true;
    sink->land = c.landed;
    things.change("new", std::string("{\"v\":1}"));
    things.change("old", std::nullopt);
    EXPECT_FALSE(qv::test::run_coro(journal.commit_all()));
    qv::test::run_coro(journal.settle());
    // Taken back as refused meanwhile.
    EXPECT_EQ(things.rows["new"], std::nullopt);
    EXPECT_EQ(things.rows["old"], std::string("{\"v\":0}"));

    sink->lose = false;
    qv::test::run_coro(journal.reread_unknown(true));
    EXPECT_EQ(things.rows["new"], c.landed ? std::optional<std::string>("{\"v\":1}") : std::nullopt);
    EXPECT_EQ(things.rows["old"], c.landed ? std::nullopt : std::optional<std::string>("{\"v\":0}"));
  }
}

TEST(RowJournalUnknownOutcome, ARowChangedAgainSinceKeepsItsNewerChange) {
  RowJournal journal;
  auto sink = std::make_shared<LostAnswer>();
  journal.attach(sink, {});
  Things things(journal);
  sink->lose = true;
  things.change("a", std::string("{\"v\":1}"));
  EXPECT_FALSE(qv::test::run_coro(journal.commit_all()));
  qv::test::run_coro(journal.settle());
  sink->lose = false;
  things.change("a", std::string("{\"v\":2}"));  // queued, not yet committed
  qv::test::run_coro(journal.reread_unknown(true));
  EXPECT_EQ(things.rows["a"], std::string("{\"v\":2}"));
  ASSERT_TRUE(qv::test::run_coro(journal.commit_all()));
  EXPECT_EQ(sink->stored["a"], std::string("{\"v\":2}"));
}

}  // namespace
}  // namespace qv::gateway
