// The durable layer's promise, through a router: a 2xx means the change is in the tables, a 5xx that
// nothing changed, in memory or later; and the answer names what failed.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/work_scope.hpp"
#include "gateway/src/api/durable_layer.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/noting_database.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/write_through.hpp"
#include "gateway/tests/support/dispatch.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "memory/database.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Keeps what it is given in memory, or refuses with the error it is told to give.
class MemorySink final : public RowSink {
 public:
  awaitable<Status> write(const std::vector<RowChange>& changes) override {
    if (during_write) std::exchange(during_write, nullptr)();
    if (!refusal.empty()) co_return fail("{}", refusal);
    for (const auto& c : changes) {
      if (c.data) {
        rows[c.id] = *c.data;
      } else {
        rows.erase(c.id);
      }
    }
    co_return Status{};
  }
  std::string refusal;
  std::map<std::string, std::string> rows;
  std::function<void()> during_write;  // run once, at the next write
};

OrchestrationRule rule(std::string id) {
  OrchestrationRule r;
  r.id = std::move(id);
  return r;
}

struct DurableLayerTest : ::testing::Test {
  void SetUp() override {
    world = std::make_shared<ControlState>();
    world->journal.attach(sink, {});
    router.post("/rules", Access::Public, [this](Request&) -> awaitable<Response> {
      world->orchestration_rules.write([](RowEditor<OrchestrationRule>& rules) {
        rules.push_back(rule("r" + std::to_string(rules.size())));
      });
      co_return text_response(201, "made");
    });
    router.post("/refused-anyway", Access::Public, [this](Request&) -> awaitable<Response> {
      world->orchestration_rules.write(
          [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("half")); });
      co_return error_response(409, "That clashes");
    });
    router.post("/parked", Access::Public, [this](Request&) -> awaitable<Response> {
      world->orchestration_rules.write(
          [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("parked")); });
      parked = true;
      co_await gate->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return text_response(201, "made");
    });
    auto opened = memory::open_database("memory", memory::DatabaseThreads(pool));
    if (opened) store = std::make_shared<NotingDatabase>(*opened);
    // A row of a store of its own, then a row of the journal.
    router.post("/stored", Access::Public, [this](Request&) -> awaitable<Response> {
      Status kept = co_await store->transaction([](memory::DbConnection& c) -> Status {
        if (auto r = c.execute("CREATE TABLE IF NOT EXISTS kept (id TEXT)"); !r)
          return fail(std::move(r.error()));
        if (auto r = c.execute("INSERT INTO kept (id) VALUES ('k')"); !r) return fail(std::move(r.error()));
        return {};
      });
      if (!kept) co_return error_response(503, "not kept");
      world->orchestration_rules.write(
          [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("beside")); });
      co_return text_response(201, "made");
    });
    router.layer("durable", durable_layer(world));
  }

  // Runs POST /parked in a scope of its own; once its change is queued, `meanwhile` runs outside
  // any scope, then the parked request goes on. Answers the parked request's answer.
  Response parked_beside(const std::function<awaitable<void>(boost::asio::io_context&)>& meanwhile) {
    boost::asio::io_context io;
    gate.emplace(io, std::chrono::hours(1));
    parked = false;
    Response answer;
    Request req = test::make_request("POST", "/parked", "{}");
    boost::asio::co_spawn(
        ScopedExecutor(io.get_executor(), std::make_shared<WorkScope>()),
        [&]() -> awaitable<void> { answer = co_await router.dispatch(req); }, boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          while (!parked) {
            boost::asio::steady_timer tick(io, std::chrono::milliseconds(1));
            co_await tick.async_wait(boost::asio::use_awaitable);
          }
          co_await meanwhile(io);
          gate->cancel();
        },
        boost::asio::detached);
    io.run();
    gate.reset();
    return answer;
  }
  // POST /rules in a scope of its own.
  static awaitable<Response> scoped_post(boost::asio::io_context& io, const Router& router,
                                         const char* path) {
    Request req = test::make_request("POST", path, "{}");
    co_return co_await boost::asio::co_spawn(
        ScopedExecutor(io.get_executor(), std::make_shared<WorkScope>()),
        [&]() -> awaitable<Response> { co_return co_await router.dispatch(req); },
        boost::asio::use_awaitable);
  }
  Response post(const char* path) {
    Request req = test::make_request("POST", path, "{}");
    return test::dispatch(router, req);
  }
  size_t rules() const { return world->orchestration_rules.copy().size(); }

  boost::asio::thread_pool pool{1};
  std::shared_ptr<NotingDatabase> store;  // a store's database, noting what it commits
  std::optional<boost::asio::steady_timer> gate;
  bool parked = false;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<ControlState> world;
  Router router;
};

TEST_F(DurableLayerTest, ARefusedCommitAnswers503NamingTheCauseAndLeavesNothing) {
  struct Case {
    const char* error;
    const char* cause;
  };
  const Case cases[] = {
      {"commit: database or disk is full", "no space left on the disk"},
      {"commit: attempt to write a readonly database", "the data folder cannot be written to"},
      {"the connection to the database was lost: server closed the connection unexpectedly",
       "the database server does not answer"},
  };
  ASSERT_EQ(post("/rules").status, 201);
  for (const auto& c : cases) {
    sink->refusal = c.error;
    Response r = post("/rules");
    EXPECT_EQ(r.status, 503) << c.error;
    EXPECT_NE(test::refusal_reason(r.body).find(c.cause), std::string::npos) << r.body;
    EXPECT_EQ(rules(), 1u) << c.error;
    EXPECT_EQ(world->journal.pending(), 0u) << c.error;
  }
  // A refused change is not written once the store takes changes again; the next one is, at once.
  sink->refusal.clear();
  ASSERT_EQ(post("/rules").status, 201);
  EXPECT_EQ(rules(), 2u);
  EXPECT_EQ(sink->rows.size(), 2u);
}

TEST_F(DurableLayerTest, AHandlerRefusalKeepsItsAnswerAndWhatItLeftIsTakenBackWhenTheCommitFails) {
  sink->refusal = "commit: database or disk is full";
  Response r = post("/refused-anyway");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(rules(), 0u);
  sink->refusal.clear();
  ASSERT_EQ(post("/rules").status, 201);
  EXPECT_EQ(sink->rows.size(), 1u);
}

TEST_F(DurableLayerTest, ABacklogPastTheLimitIsRefusedBeforeTheHandlerRuns) {
  // Queued without a commit, as when the database is slow to take them.
  world->entity_connections.write([](RowEditor<EntityConnection>& list) {
    for (size_t i = 0; i <= kJournalBacklogLimit; ++i) {
      EntityConnection c;
      c.id = "c" + std::to_string(i);
      list.push_back(std::move(c));
    }
  });
  Response r = post("/rules");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(test::refusal_reason(r.body).find("far behind"), std::string::npos) << r.body;
  EXPECT_EQ(rules(), 0u);
}

TEST_F(DurableLayerTest, ARequestIsAnsweredByItsOwnChangesNotByARefusalBesideIt) {
  // Its change was saved by a commit before another request's change was refused: it is kept, and
  // said so, while the other is refused.
  Response other;
  Response parked_answer = parked_beside([&](boost::asio::io_context& io) -> awaitable<void> {
    EXPECT_TRUE(co_await world->journal.commit_all());
    sink->refusal = "commit: database or disk is full";
    other = co_await scoped_post(io, router, "/rules");
    sink->refusal.clear();
  });
  EXPECT_EQ(other.status, 503) << other.body;
  EXPECT_EQ(parked_answer.status, 201) << parked_answer.body;
  EXPECT_EQ(sink->rows.count("parked"), 1u);
  EXPECT_EQ(rules(), 1u);
}

TEST_F(DurableLayerTest, AChangeOfNoRequestRefusedWhileARequestRanCountsAgainstIt) {
  // A change queued in no scope may have been made for the request by code running elsewhere, so
  // its refusal counts against the request too; the request's own change was saved and stays, so
  // the answer says it may be saved only in part, not that nothing changed.
  Response parked_answer = parked_beside([&](boost::asio::io_context&) -> awaitable<void> {
    EXPECT_TRUE(co_await world->journal.commit_all());
    world->orchestration_rules.write(
        [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("loose")); });
    sink->refusal = "commit: database or disk is full";
    EXPECT_FALSE(co_await world->journal.commit_all());
    co_await world->journal.settle();
    sink->refusal.clear();
  });
  EXPECT_EQ(parked_answer.status, 409) << parked_answer.body;
  EXPECT_NE(test::refusal_reason(parked_answer.body).find("may have been saved only in part"),
            std::string::npos)
      << parked_answer.body;
  EXPECT_EQ(sink->rows.count("loose"), 0u);
  EXPECT_EQ(sink->rows.count("parked"), 1u);
  EXPECT_EQ(rules(), 1u);

  // Refused with nothing of its own saved, the same request changed nothing, and says so.
  Response refused_whole = parked_beside([&](boost::asio::io_context&) -> awaitable<void> {
    world->orchestration_rules.write(
        [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("loose")); });
    sink->refusal = "commit: database or disk is full";
    EXPECT_FALSE(co_await world->journal.commit_all());
    co_await world->journal.settle();
    sink->refusal.clear();
  });
  EXPECT_EQ(refused_whole.status, 503) << refused_whole.body;
  EXPECT_EQ(rules(), 1u);
}

TEST_F(DurableLayerTest, ARefusedCommitAfterAStoreKeptPartOfTheChangeSaysItMayBeSavedInPart) {
  // A store of its own (a task's row, a feed event) commits outside the journal: once it has, a
  // refused journal commit cannot make the change as if it had never been.
  ASSERT_TRUE(store) << "the in-memory database did not open";
  sink->refusal = "commit: database or disk is full";
  boost::asio::io_context io;
  Response answer;
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { answer = co_await scoped_post(io, router, "/stored"); },
      boost::asio::detached);
  io.run();
  sink->refusal.clear();
  EXPECT_EQ(answer.status, 409) << answer.body;
  const std::string reason = test::refusal_reason(answer.body);
  EXPECT_NE(reason.find("may have been saved only in part"), std::string::npos) << answer.body;
  EXPECT_NE(reason.find("no space left on the disk"), std::string::npos) << answer.body;
  EXPECT_EQ(rules(), 0u);  // the journal's part is taken back
  io.restart();
  size_t stored = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto rows = co_await store->inner()->query("SELECT id FROM kept");
        if (rows) stored = rows->size();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(stored, 1u);  // the store's part stays
}

TEST_F(DurableLayerTest, AChangeMadeAfterTheHandlerAnsweredIsNotTheRequests) {
  // Work the request left running in its scope (an agent run it started, say) changes the world
  // while the request's own change is being committed: that later change is not what the answer
  // speaks for, and the answer stands.
  sink->during_write = [this] {
    world->orchestration_rules.write(
        [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("later")); });
  };
  boost::asio::io_context io;
  Response answer;
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { answer = co_await scoped_post(io, router, "/rules"); },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(answer.status, 201) << answer.body;
  EXPECT_EQ(sink->rows.count("r0"), 1u);
  // The later change is committed in its turn.
  bool later_kept = false;
  io.restart();
  boost::asio::co_spawn(
      io, [&]() -> awaitable<void> { later_kept = (co_await world->journal.commit_all()).has_value(); },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(later_kept);
  EXPECT_EQ(sink->rows.count("later"), 1u);
}

// A change refused after another request's row took it with it: the layer takes it off that row
// before the refusal goes; when the database refuses that too, the answer says the change may have
// been saved, never that nothing changed.
TEST(DurableLayerRestore, ARefusedChangeAnotherRowTookIsTakenOffItOrAnsweredAsMaybeSaved) {
  boost::asio::thread_pool pool{1};
  auto opened = memory::open_database("memory", memory::DatabaseThreads(pool));
  ASSERT_TRUE(opened);
  std::shared_ptr<memory::Database> db = *opened;
  auto tasks = std::make_shared<TaskStore>(db);
  ASSERT_TRUE(qv::test::run_coro(tasks->init_schema()));
  auto services = std::make_shared<WorldServices>();
  services->tasks = tasks;
  auto world = std::make_shared<ControlState>();
  Task start;
  start.id = "t";
  start.title = "as it was";
  world->tasks.write([&](auto& l) { l = {start}; });
  ASSERT_TRUE(qv::test::run_coro(persist_current_task_row(*world, *services, start)));
  const auto title_on_disk = [&] {
    auto rows = qv::test::run_coro(tasks->read_rows({"t"}));
    return rows && rows->size() == 1 ? rows->front().title : std::string();
  };

  bool refuse_again = false;
  Router router;
  router.post("/change", Access::Public, [&](Request&) -> awaitable<Response> {
    const auto change = [&](auto&& edit) {
      return world->tasks.write([&](auto& l) {
        const Task before = l.front();
        edit(l.front());
        return std::pair{PendingHold<Task>::take(world->pending_tasks, before, l.front()),
                         std::pair{before, l.front()}};
      });
    };
    auto [hold, mine] = change([](Task& t) { t.title = "refused"; });
    // Another request's change of the same task is written meanwhile, and kept.
    auto [other_hold, other] = change([](Task& t) { t.progress = t.progress + 1; });
    if (Status kept = co_await persist_current_task_row(*world, *services, other.second); !kept)
      co_return error_response(500, "the other change was not kept");
    other_hold.release();
    if (refuse_again) {
      (void)co_await db->execute(
          "CREATE TRIGGER refuse_t BEFORE INSERT ON control_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
    }
    take_back_task_change(*world, mine.first, mine.second, hold);
    co_return error_response(503, "The task change was not saved. Nothing was changed; try again.");
  });
  router.layer("durable", durable_layer(world, services));

  Request req = test::make_request("POST", "/change", "{}");
  Response answer = test::dispatch(router, req);
  EXPECT_EQ(answer.status, 503) << answer.body;
  EXPECT_EQ(title_on_disk(), "as it was");

  refuse_again = true;
  req = test::make_request("POST", "/change", "{}");
  answer = test::dispatch(router, req);
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_NE(answer.body.find("may have been saved"), std::string::npos) << answer.body;
  EXPECT_EQ(title_on_disk(), "refused");
}

}  // namespace
}  // namespace qv::gateway
