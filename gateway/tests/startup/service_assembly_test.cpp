// The state start-up assembles holds one architect that records into the same audit trail the
// listing reads, over the world it was given and the mission store.

#include "gateway/src/startup/service_assembly.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "architect/architect.hpp"
#include "common/cost_tracker.hpp"
#include "gateway/src/agent/provider_selection.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

// No runtime agent is configured, so no adapter is ever asked for.
class NoAdapters final : public LlmAdapterFactory {
 public:
  bool program_on_path(std::string_view) const override { return false; }
  std::unique_ptr<llm::LlmProvider> ollama(std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> google(std::string, std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> anthropic(std::string, std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> openai(std::string, std::string) const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> claude_code() const override { return nullptr; }
  std::unique_ptr<llm::LlmProvider> codex() const override { return nullptr; }
};

TEST(ServiceAssembly, OneArchitectOverTheWorldRecordsIntoTheListedTrail) {
  qv::test::TempDir home;
  BlockingPools pools;
  auto db = *memory::open_database("file://" + home.path().string() + "/db", pools.io());
  StoreHandles stores = run_coro(define_store_schemas(db, pools.cpu()));
  auto world = std::make_shared<ControlState>();
  world->entities.write([](std::vector<Entity>& list) {
    Entity e;
    e.id = "e1";
    e.name = "Shop";
    e.status = "active";
    list.push_back(e);
  });
  Mission m;
  m.id = "m1";
  m.entity_id = "e1";
  m.title = "Launch";
  m.status = MissionStatus::Active;
  ASSERT_TRUE(run_coro(stores.missions->upsert(m)));

  DatabaseConnection connection;
  connection.db = db;
  connection.backend = "sqlite";
  const NoAdapters adapters;
  AssemblyInputs in;
  in.config = std::make_shared<const config::AppConfig>();
  in.connection = &connection;
  in.stores = &stores;
  in.world = world;
  in.cost_tracker = std::make_shared<Guarded<CostTracker>>();
  in.home = home.path().string();
  in.pools = &pools;
  in.adapters = &adapters;
  boost::asio::io_context io;  // the background loops are never run here
  auto state = assemble_services(in, io.get_executor());
  ASSERT_TRUE(state) << state.error().joined();
  ASSERT_TRUE(state->architect);
  EXPECT_EQ(state->audit_store, stores.audit);

  architect::TurnInput turn;
  turn.turn_id = "s1";
  turn.trigger = "chat";
  turn.workspace_id = "default";
  turn.entity_id = "e1";
  auto trace = run_coro(state->architect->run(turn));
  // The world's entity and the mission store's active mission; memories and lessons have no source.
  EXPECT_EQ(trace.steps.at(0).note, "entity=yes mem=0 lessons=0 missions=1 tasks=0");
  auto rows = run_coro(state->audit_store->recent(50));
  ASSERT_TRUE(rows) << rows.error().joined();
  EXPECT_EQ(rows->size(), 5u);
}

}  // namespace
}  // namespace qv::gateway
