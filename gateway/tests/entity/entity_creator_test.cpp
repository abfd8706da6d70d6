// The shared entity creator against a real world written through to SQLite: the enrichment it
// prepares for each state of the model settings, the task it queues and announces, and a refused
// owner leaving nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/routing.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

// The tests run entity creation to completion and compare its answer with the in-memory world, the
// SQLite rows and the operator feed. Whether enrichment comes out as pending or ai_unavailable is
// steered through the ServerState passed in: the settings it carries and this key source, which
// reports a key as configured when its name is in a plain list. An empty list therefore means
// settings without a usable key, a different state from a ServerState that carries no key source.
struct Keys final : config::KeyAvailability {
  std::vector<std::string> present;
  bool llm_secret_configured(std::string_view k) const override {
    return std::find(present.begin(), present.end(), k) != present.end();
  }
};

class EntityCreator : public ChatToolsWorld {
 protected:
  // Blocks until the coroutine has finished, so a test may look at the world as soon as this
  // returns. The error side is a bare int, which the refusal test reads as an HTTP status.
  tl::expected<Entity, int> create(const ServerState& state, CreateEntityRequest request,
                                   std::string workspace = "default") {
    return run_coro(internal_create_entity(state, *world_, std::move(workspace), std::move(request)));
  }
};

TEST_F(EntityCreator, EnrichmentFollowsWhetherAModelCouldWriteIt) {
  auto config = std::make_shared<const config::AppConfig>();  // anthropic, ANTHROPIC_API_KEY
  auto with_key = std::make_shared<Keys>();
  with_key->present = {"ANTHROPIC_API_KEY"};
  struct Case {
    std::string what;
    ServerState state;
    std::string status;
    // Empty means that the answer must carry no error at all, as in the pending row. Comparing the
    // optionals makes an unexpected message fail just as a wrong one does.
    std::optional<std::string> error;
  };
  // The rows go from nothing loaded to fully configured. The second and third expect the same
  // text: having no key source and having one that knows no key are answered alike.
  const std::vector<Case> cases = {
      {"no settings loaded", state_, "ai_unavailable",
       "LLM settings are not loaded yet. The entity was created — open Settings or refresh, then use “Retry "
       "enrichment”. You can also fill in foundation fields manually below."},
      {"settings, nobody to ask about keys", state_.with_app_config(config), "ai_unavailable",
       "LLM is not configured for enrichment (missing or empty API key, or no keyless local provider). The "
       "entity "
       "was created — add a provider key in Settings or fix routing, then “Retry enrichment”, or continue "
       "manually."},
      {"settings and no key", state_.with_app_config(config).with_model_keys(std::make_shared<Keys>()),
       "ai_unavailable",
       "LLM is not configured for enrichment (missing or empty API key, or no keyless local provider). The "
       "entity "
       "was created — add a provider key in Settings or fix routing, then “Retry enrichment”, or continue "
       "manually."},
      {"settings and a key", state_.with_app_config(config).with_model_keys(with_key), "pending",
       std::nullopt},
  };
  // The rows share one world, so entities with the same name pile up from round to round and
  // creation must accept that. The checks below therefore select by created->id instead of
  // counting everything.
  for (const auto& c : cases) {
    CreateEntityRequest request;
    request.name = "Acme Corp";
    request.owner = "default";
    request.department = "Sales";
    auto created = create(c.state, request);
    ASSERT_TRUE(created) << c.what;
    ASSERT_TRUE(created->enrichment) << c.what;
    const EntityEnrichment& en = *created->enrichment;
    EXPECT_EQ(en.status, c.status) << c.what;
    EXPECT_EQ(en.error, c.error) << c.what;
    // The version and the input snapshot are expected in the ai_unavailable rows too, so what was
    // entered is on record even where no task is queued.
    EXPECT_EQ(en.draft_version, 1u) << c.what;
    ASSERT_TRUE(en.input_snapshot) << c.what;
    EXPECT_EQ(en.input_snapshot->owner, "default") << c.what;
    EXPECT_EQ(en.input_snapshot->department, "Sales") << c.what;
    EXPECT_FALSE(en.draft) << c.what;
    // The row holds the entity as it was answered.
    EXPECT_EQ(stored("entities", created->id)["enrichment"]["status"], c.status) << c.what;

    std::vector<Task> queued;
    for (const auto& t : tasks()) {
      if (t.entity_id == created->id) queued.push_back(t);
    }
    // An entity that cannot be enriched must have no task. The continue also keeps the rest of the
    // loop body from reading queued[0] of an empty vector.
    if (c.status != "pending") {
      EXPECT_TRUE(queued.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(queued.size(), 1u) << c.what;
    const Task& t = queued[0];
    EXPECT_EQ(t.title, "Enrich entity: Acme Corp");
    EXPECT_EQ(t.dept, "Sales");
    EXPECT_EQ(t.status, TaskStatus::Queued);
    EXPECT_EQ(t.task_kind, "entity-enrichment");
    EXPECT_EQ(t.tries, "0");
    EXPECT_FALSE(t.requires_human_approval);
    EXPECT_FALSE(t.metadata);
    EXPECT_EQ(stored("control_tasks", t.id)["title"], t.title);
    // Counts the events of this task and not the size of the feed. Exactly one is wanted, so a
    // second announcement fails as surely as a missing one.
    size_t announced = 0;
    for (const auto& e : feed()) {
      if (e.taskId != t.id) continue;
      ++announced;
      EXPECT_EQ(e.kind, OperatorFeedKind::TaskCreated);
      EXPECT_EQ(e.title, t.title);
      EXPECT_EQ(e.entityId, created->id);
      EXPECT_FALSE(e.detail);
    }
    EXPECT_EQ(announced, 1u);
  }
}

TEST_F(EntityCreator, AnotherWorkspacesOwnerLeavesNothingBehind) {
  CreateEntityRequest request;
  request.name = "Acme";
  // Differs from the "default" workspace that create() passes when it gets no third argument; this
  // mismatch is what must be answered with 403.
  request.owner = "acme";
  auto refused = create(state_, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 403);
  // Looks in turn at the places a half-done creation could leave traces: the world in memory, the
  // tasks, the SQLite table, the heartbeats and the entities folder on disk.
  EXPECT_TRUE(world_->entities.copy().empty());
  EXPECT_TRUE(tasks().empty());
  EXPECT_EQ(count("entities"), 0u);
  auto beats = run_coro(heartbeats_->list_all());
  ASSERT_TRUE(beats);
  EXPECT_TRUE(beats->empty());
  EXPECT_FALSE(fs::exists(ws() / "entities"));
}

TEST(EntityPath, LogicalPathOfAWorkspaceAndSlug) {
  EXPECT_EQ(derive_entity_path("default", "acme-corp"), "/spaces/default/acme-corp");
  // Blanks around the slug are trimmed before it is joined, so "  x  " ends as /x. A slug with
  // nothing left after trimming gives no path at all, not one that ends at the workspace.
  EXPECT_EQ(derive_entity_path("w2", "  x  "), "/spaces/w2/x");
  EXPECT_EQ(derive_entity_path("default", "   "), std::nullopt);
  EXPECT_EQ(derive_entity_path("default", ""), std::nullopt);
}

}  // namespace
}  // namespace qv::gateway::chat_test
