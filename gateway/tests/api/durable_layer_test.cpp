// The durable layer's promise, through a router: a 2xx means the change is in the tables, a 5xx that
// nothing changed, in memory or later; and the answer names what failed.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gateway/src/api/durable_layer.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/dispatch.hpp"
#include "gateway/tests/support/refusal.hpp"

namespace qv::gateway {
namespace {

using boost::asio::awaitable;

// Keeps what it is given in memory, or refuses with the error it is told to give.
class MemorySink final : public RowSink {
 public:
  awaitable<Status> write(const std::vector<RowChange>& changes) override {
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
      world->orchestration_rules.write(
          [](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("r" + std::to_string(rules.size()))); });
      co_return text_response(201, "made");
    });
    router.post("/refused-anyway", Access::Public, [this](Request&) -> awaitable<Response> {
      world->orchestration_rules.write([](RowEditor<OrchestrationRule>& rules) { rules.push_back(rule("half")); });
      co_return error_response(409, "That clashes");
    });
    router.layer("durable", durable_layer(world));
  }
  Response post(const char* path) {
    Request req = test::make_request("POST", path, "{}");
    return test::dispatch(router, req);
  }
  size_t rules() const { return world->orchestration_rules.copy().size(); }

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

}  // namespace
}  // namespace qv::gateway
