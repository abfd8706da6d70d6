// What other readers of a collection the journal keeps are shown while its rows commit: each record
// as its table holds it. The cases the journal's index must follow: a change queued on a row whose
// earlier change is in the commit in flight, a refusal taken back by `settle`, one taken back at once
// because another session held the table locked, a record made and one removed.

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/state/control_state.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Writes hang while `hold` is set (until it is cleared), and are refused while `refuse` is; a refusal
// with `locked` says another session holds the agents' table.
class GatedSink final : public RowSink {
 public:
  awaitable<Status> write(const std::vector<RowChange>& changes) override {
    std::unique_lock lock(mutex);
    ++writes_started;
    changed.notify_all();
    changed.wait(lock, [&] { return !hold; });
    if (refuse) co_return fail("the disk is full");
    for (const auto& c : changes) stored[c.id] = c.data;
    co_return Status{};
  }
  std::vector<std::string> locked_tables(const std::vector<RowChange>&, const Error&) const override {
    if (!locked) return {};
    return {"world_agents"};
  }
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return writes_started >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool refuse = false;
  bool locked = false;
  int writes_started = 0;
  std::map<std::string, std::optional<std::string>> stored;
};

Agent agent(std::string id, std::string name) {
  Agent a;
  a.id = std::move(id);
  a.groupId = "home";
  a.name = std::move(name);
  a.role = "scout";
  return a;
}

class DurableListCommitted : public ::testing::Test {
 protected:
  void SetUp() override {
    world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->journal.attach(sink, {});
  }
  void rename(const std::string& name) {
    world->agents.write([&](RowEditor<Agent>& list) { list.find("a-1")->name = name; });
  }
  std::string shown() {
    auto a = world->agents.committed_find("a-1");
    return a ? a->name : "";
  }
  std::string listed() {
    std::string out;
    for (const Agent& a : world->agents.committed_copy()) {
      if (a.id == "a-1") out = a.name;
    }
    return out;
  }
  std::string live() {
    auto a = world->agents.find_copy("a-1");
    return a ? a->name : "";
  }

  std::shared_ptr<ControlState> world;
  std::shared_ptr<GatedSink> sink = std::make_shared<GatedSink>();
};

TEST_F(DurableListCommitted, ARecordIsShownAsCommittedThroughAChangeQueuedOnTopOfTheCommitInFlight) {
  world->agents.write([&](RowEditor<Agent>& list) { list.push_back(agent("a-1", "zero")); });
  EXPECT_EQ(shown(), "") << "made, not committed";
  EXPECT_EQ(listed(), "");
  ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
  EXPECT_EQ(shown(), "zero");

  rename("one");
  sink->hold = true;
  std::thread first([&] { EXPECT_TRUE(qv::test::run_coro(world->journal.commit_all())); });
  sink->wait_started(2);
  // "one" is in the commit in flight; "two" queues behind it.
  rename("two");
  EXPECT_EQ(live(), "two");
  EXPECT_EQ(shown(), "zero");
  EXPECT_EQ(listed(), "zero");
  sink->release();
  first.join();
  EXPECT_EQ(shown(), "one") << "the commit in flight kept its change; the one queued on top is pending";
  EXPECT_EQ(listed(), "one");
  ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
  EXPECT_EQ(shown(), "two");
  EXPECT_EQ(world->journal.pending(), 0u);
}

TEST_F(DurableListCommitted, ARefusedChangeIsNeverShownBeforeOrAfterItIsTakenBack) {
  world->agents.write([&](RowEditor<Agent>& list) { list.push_back(agent("a-1", "kept")); });
  ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
  for (const bool by_lock : {false, true}) {
    SCOPED_TRACE(by_lock ? "refused by another session's lock" : "refused");
    sink->refuse = true;
    sink->locked = by_lock;
    rename("refused");
    EXPECT_FALSE(qv::test::run_coro(world->journal.commit_all()));
    EXPECT_EQ(shown(), "kept") << "refused, not yet taken back";
    EXPECT_EQ(listed(), "kept");
    qv::test::run_coro(world->journal.settle());
    EXPECT_EQ(live(), "kept");
    EXPECT_EQ(shown(), "kept");
    sink->refuse = false;
    sink->locked = false;
    // Nothing of the refusal is left pending: a change kept afterwards shows once committed.
    rename("later");
    EXPECT_EQ(shown(), "kept");
    ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
    EXPECT_EQ(shown(), "later");
    rename("kept");
    ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
  }
}

TEST_F(DurableListCommitted, ARecordRemovedIsShownInItsPlaceUntilTheRemovalCommits) {
  world->agents.write([&](RowEditor<Agent>& list) {
    list.push_back(agent("a-0", "before"));
    list.push_back(agent("a-1", "gone"));
    list.push_back(agent("a-2", "after"));
  });
  ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
  world->agents.write([&](RowEditor<Agent>& list) { list.erase("a-1"); });
  EXPECT_EQ(live(), "");
  EXPECT_EQ(shown(), "gone");
  std::vector<std::string> order;
  for (const Agent& a : world->agents.committed_copy()) order.push_back(a.id);
  const auto from = std::find(order.begin(), order.end(), "a-0");
  ASSERT_NE(from, order.end());
  EXPECT_EQ(std::vector<std::string>(from, order.end()), (std::vector<std::string>{"a-0", "a-1", "a-2"}));
  ASSERT_TRUE(qv::test::run_coro(world->journal.commit_all()));
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(listed(), "");
}

}  // namespace
}  // namespace qv::gateway
