// The deletion of an entity in-process, on a real world written through to SQLite: which elements
// of the world go and which stay, which heartbeats are the entity's, and the memory namespaces each
// tried whatever the other did.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "gateway/src/api/entities/entity_deletion.hpp"
#include "gateway/src/store/entity_deletion_store.hpp"
#include "gateway/src/store/entity_store.hpp"
#include "gateway/src/store/feed_store.hpp"
#include "gateway/src/store/heartbeat_store.hpp"
#include "gateway/src/store/mission_store.hpp"
#include "gateway/src/store/task_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"
#include "memory/memory_store.hpp"

namespace qv::gateway::chat_test {
namespace {

namespace asio = boost::asio;

// Records which agents' memories it was asked to delete; refuses those in `refuse`.
class RecordingMemory final : public memory::MemoryStore {
 public:
  // Ids in the order of the calls, refused ones included, so a test can check both the order and
  // that a refusal did not end the run.
  std::vector<std::string> asked;
  // Compared as whole ids, so refusing one namespace of an entity leaves its other one deletable.
  std::vector<std::string> refuse;

  // Apart from delete_memories_for_agent, the overrides just satisfy the interface: they succeed
  // with an empty result and leave no trace in asked.
  asio::awaitable<Status> upsert_session(const qv::Session&) override { co_return Status{}; }
  asio::awaitable<Result<std::vector<qv::Session>>> list_sessions() override {
    co_return std::vector<qv::Session>{};
  }
  asio::awaitable<Status> save_message(std::string, std::string, std::string, std::string) override {
    co_return Status{};
  }
  asio::awaitable<Result<std::vector<std::string>>> get_session_history(std::string, uint64_t) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> get_session_messages(
      std::string, uint64_t) override {
    co_return std::vector<std::pair<std::string, std::string>>{};
  }
  asio::awaitable<Status> save_memory(std::string, std::string, std::optional<std::vector<float>>) override {
    co_return Status{};
  }
  asio::awaitable<Status> delete_session(std::string) override { co_return Status{}; }
  asio::awaitable<Result<std::vector<std::string>>> search_memories_semantic(std::string, std::vector<float>,
                                                                             uint64_t) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Result<std::vector<std::string>>> list_recent_memories(std::string, uint64_t) override {
    co_return std::vector<std::string>{};
  }
  asio::awaitable<Status> delete_memories_for_agent(std::string agent_id) override {
    // Recorded before the refusal is looked up; the other way round, a failed attempt could not be
    // told from one that was never made.
    asked.push_back(agent_id);
    if (std::find(refuse.begin(), refuse.end(), agent_id) != refuse.end()) co_return fail("disk full");
    co_return Status{};
  }
};

// A database server that has stopped answering: every call waits out its bound (not here: it fails
// at once, with the words of one that did) and is counted.
class UnansweringDatabase final : public memory::Database {
 public:
  std::string_view backend() const override { return "postgresql"; }
  asio::awaitable<Result<uint64_t>> execute(std::string, memory::DbParams) override {
    co_return fail(unanswered());
  }
  asio::awaitable<Result<memory::DbRows>> query(std::string, memory::DbParams) override {
    co_return fail(unanswered());
  }
  // The function passed in is dropped without being run, as there is no connection to give it. The
  // failure still counts as one call.
  asio::awaitable<Status> transaction(std::function<Status(memory::DbConnection&)>) override {
    co_return fail(unanswered());
  }
  asio::awaitable<Status> with_connection(std::function<Status(memory::DbConnection&)>) override {
    co_return fail(unanswered());
  }
  // One counter for all four operations, so it measures how often the server was waited for as a
  // whole and not per store. Being atomic, it holds whichever thread a store makes its call on.
  std::atomic<int> calls{0};

 private:
  // The failing operations all take their error from here, so none goes uncounted. The last test
  // expects api::server_did_not_answer to recognise this error, so a change to its text has to
  // keep that true.
  Error unanswered() {
    ++calls;
    return Error("the connection to the database was lost: the database server sent no answer for 7 s");
  }
};

class EntityDeletion : public ChatToolsWorld {};

TEST_F(EntityDeletion, TheWorldLosesWhatNamesTheEntityAndKeepsTheRest) {
  add_entity("doomed", "Doomed");
  add_entity("kept", "Kept");
  // One task names the doomed entity, one names another and one names none. The last guards
  // against a removal that takes a missing entity id for a match.
  world_->tasks.write([](std::vector<Task>& tasks) {
    for (auto [id, entity] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"t-doomed", "doomed"}, {"t-kept", "kept"}, {"t-none", std::nullopt}}) {
      Task t;
      t.id = id;
      t.title = id;
      t.entity_id = entity;
      tasks.push_back(t);
    }
  });
  world_->missions.write([](std::vector<Mission>& missions) {
    // The loop variable is spelled std::string because the listed elements are character pointers,
    // and "m-" + entity needs a string on one side.
    for (const std::string entity : {"doomed", "kept"}) {
      Mission m;
      m.id = "m-" + entity;
      m.entity_id = entity;
      missions.push_back(m);
    }
  });
  world_->approvals.write([](std::vector<ApprovalRequest>& approvals) {
    for (const std::string entity : {"doomed", "kept"}) {
      ApprovalRequest a;
      a.id = "a-" + entity;
      a.entityId = entity;
      approvals.push_back(a);
    }
  });
  OperatorFeedEvent doomed_event;
  doomed_event.id = "f-doomed";
  doomed_event.entityId = "doomed";
  OperatorFeedEvent other_event;
  other_event.id = "f-none";
  // Replaces the whole feed, so the size check at the end counts these two events and nothing the
  // setup may have left there. The second event names no entity and has to stay.
  world_->operator_feed.unlocked() = {doomed_event, other_event};
  // From here on the elements are made by resize, and just the fields this test relies on are set;
  // the others keep their defaults.
  world_->entity_connections.rewrite_all([](auto& v) {
    v.resize(2);
    v[0].id = "c-doomed";
    v[0].entity_id = "doomed";
    v[1].id = "c-kept";
    v[1].entity_id = "kept";
  });
  world_->entity_connection_events.rewrite_all([](auto& v) {
    v.resize(1);
    v[0].entity_id = "doomed";
  });
  // Both sessions belong to the doomed entity, but just the first holds a verifier reference. Both
  // must go, while session_secret_refs must come back with one entry, so a session without a
  // secret adds no blank one.
  world_->entity_connection_sessions.rewrite_all([](auto& v) {
    v.resize(2);
    v[0].entity_id = "doomed";
    v[0].pkce_verifier_ref = "keyring://quorvessan-world/entity.connection_session.s1.device_code";
    v[1].entity_id = "doomed";
  });
  world_->entity_files.rewrite_all([](auto& v) {
    v.resize(2);
    v[0].entity_id = "doomed";
    v[1].entity_id = "kept";
  });
  world_->external_agent_runs.rewrite_all([](auto& v) {
    v.resize(1);
    v[0].entityId = "doomed";
  });

  // The returned items carry what can no longer be looked up afterwards: the connections and
  // sessions have left the world by then, and the cascade takes this struct as its input.
  const api::RemovedEntityItems removed = run_coro(api::remove_entity_from_world(*world_, "doomed"));
  EXPECT_EQ(removed.approval_ids, std::vector<std::string>{"a-doomed"});
  EXPECT_EQ(removed.connection_ids, std::vector<std::string>{"c-doomed"});
  EXPECT_EQ(removed.session_secret_refs,
            std::vector<std::string>{"keyring://quorvessan-world/entity.connection_session.s1.device_code"});

  // Comparing complete id lists checks that the right elements survive and that they keep their
  // order.
  std::vector<std::string> ids;
  for (const auto& e : world_->entities.copy()) ids.push_back(e.id);
  EXPECT_EQ(ids, std::vector<std::string>{"kept"});
  ids.clear();
  for (const auto& t : tasks()) ids.push_back(t.id);
  // The extra parentheses keep the preprocessor from taking the comma inside the braces for the
  // start of another macro argument.
  EXPECT_EQ(ids, (std::vector<std::string>{"t-kept", "t-none"}));
  ASSERT_EQ(world_->missions.copy().size(), 1u);
  EXPECT_EQ(world_->missions.copy()[0].id, "m-kept");
  ASSERT_EQ(world_->approvals.copy().size(), 1u);
  EXPECT_EQ(world_->approvals.copy()[0].id, "a-kept");
  ASSERT_EQ(feed().size(), 1u);
  EXPECT_EQ(feed()[0].id, "f-none");
  EXPECT_EQ(world_->entity_connections.copy().size(), 1u);
  EXPECT_TRUE(world_->entity_connection_events.copy().empty());
  EXPECT_TRUE(world_->entity_connection_sessions.copy().empty());
  EXPECT_EQ(world_->entity_files.copy().size(), 1u);
  // The runs are their own history.
  EXPECT_EQ(world_->external_agent_runs.copy().size(), 1u);
}

TEST_F(EntityDeletion, OnlyTheEntitysOwnHeartbeatsAndBothMemoryNamespacesAreDeleted) {
  struct Beat {
    std::string id;
    std::string kind;
    std::optional<std::string> target;
    bool deleted;
  };
  // The rows after the first differ from it in kind or in target. The kind must match exactly, so
  // "Entity" and "entities" stay although they point at the same id, and so does a heartbeat of
  // kind "entity" without a target.
  const std::vector<Beat> beats = {{"mine", "entity", "doomed", true},
                                   {"capital", "Entity", "doomed", false},
                                   {"plural", "entities", "doomed", false},
                                   {"untargeted", "entity", std::nullopt, false},
                                   {"other", "entity", "kept", false}};
  for (const auto& b : beats) {
    Heartbeat h;
    h.id = b.id;
    h.name = b.id;
    h.target_kind = b.kind;
    h.target_id = b.target;
    h.director_id = "ops";
    h.cadence_secs = 3600;
    h.created_at = h.updated_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(run_coro(heartbeats_->upsert(h)));
  }
  auto memory = std::make_shared<RecordingMemory>();
  // An ordinary refusal, in contrast to the silent server of the next test: the cascade must
  // report it and still go on with the steps that remain.
  memory->refuse = {"entity_mem:doomed:short"};
  // A copy, so the replaced memory store stays local to this test and the fixture's state keeps
  // its own.
  ServerState state = state_;
  state.memory = memory;

  // A step that failed leaves the deletion unfinished (its record stays for the next start).
  EXPECT_FALSE(run_coro(api::cascade_entity_cloud_delete(state, "doomed", api::RemovedEntityItems{})));

  // Read from the store after the failed cascade: the heartbeats have to be gone even though the
  // whole was reported as unfinished.
  auto left = run_coro(heartbeats_->list_all());
  ASSERT_TRUE(left);
  for (const auto& b : beats) {
    const bool kept =
        std::any_of(left->begin(), left->end(), [&](const Heartbeat& h) { return h.id == b.id; });
    EXPECT_EQ(kept, !b.deleted) << b.id;
  }
  // The long-term namespace goes even though the short-term one could not.
  EXPECT_EQ(memory->asked, (std::vector<std::string>{"entity_mem:doomed:short", "entity_mem:doomed:long"}));
}

// Over a path gone silent each step would wait out its own bound in turn: the deletion stops at the
// first step the server did not answer, and leaves the rest (its record among it) to the next start.
TEST_F(EntityDeletion, AServerThatDoesNotAnswerIsWaitedForOnceNotOncePerStep) {
  add_entity("doomed", "Doomed");
  auto silent = std::make_shared<UnansweringDatabase>();
  // Works on a copy of the fixture's services and moves these stores onto one shared silent
  // database, so its counter adds up over all of them.
  WorldServices services = *services_;
  services.heartbeats = std::make_shared<DbHeartbeatStore>(silent);
  services.tasks = std::make_shared<TaskStore>(silent);
  services.missions = std::make_shared<MissionStore>(silent);
  services.feed = std::make_shared<FeedStore>(silent);
  services.entities = std::make_shared<EntityStore>(silent);
  services.entity_deletions = std::make_shared<EntityDeletionStore>(silent);
  auto memory = std::make_shared<RecordingMemory>();
  ServerState state = state_;
  state.world_services = std::make_shared<const WorldServices>(std::move(services));
  state.memory = memory;
  // Clears further parts of the copied state that were not moved onto the silent database, so they
  // take no part in what is counted below.
  state.heartbeat_results_store.reset();
  state.canvas_store.reset();
  state.entity_docs_store.reset();
  state.scheduler.reset();

  // This step gets the world alone and not the state with the silent stores. The count is read
  // after both steps, so it would include a call made by either.
  api::RemovedEntityItems removed = run_coro(api::remove_entity_from_world(*world_, "doomed"));
  const Status steps = run_coro(api::cascade_entity_cloud_delete(state, "doomed", std::move(removed)));
  // Must be an ASSERT, since steps.error() on the next line may be read only when there is an
  // error.
  ASSERT_FALSE(steps);
  EXPECT_TRUE(api::server_did_not_answer(steps.error())) << steps.error().joined();
  // One call and not none: zero would mean that the deletion never tried the database, two that it
  // went on after the first silence.
  EXPECT_EQ(silent->calls, 1) << "the deletion waited on the silent server more than once";
  // This memory store would have answered, so an empty list shows that the stop also covers steps
  // that do not go through the silent database.
  EXPECT_TRUE(memory->asked.empty()) << "steps went on after the server did not answer";
}

}  // namespace
}  // namespace qv::gateway::chat_test
