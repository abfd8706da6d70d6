// A fresh world, a world rebuilt from a snapshot, and the lower-casing of the seeded provider type.

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/state/state_world_support.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

using qv::test::run_coro;

TEST(WorldFresh, SeedsDepartmentsProviderAndModel) {
  // The provider name is given in mixed case to show that the name is stored as written and its
  // type in lower case.
  auto w = ControlState::fresh("OpenAI-Compatible", "http://127.0.0.1:11434", "operator-default");
  const auto depts = w->departments.copy();
  const std::vector<Department> expected = {
      {"1", "Strategy", "\xF0\x9F\x93\x8A", 0, 0, "idle", "#8b5cf6"},
      {"2", "Engineering", "\xE2\x9A\x99\xEF\xB8\x8F", 0, 0, "idle", "#06b6d4"},
      {"3", "IP & Legal", "\xF0\x9F\x93\x9C", 0, 0, "idle", "#22c55e"},
  };
  EXPECT_EQ(depts, expected);

  const auto providers = w->llm_providers.copy();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].name, "OpenAI-Compatible");
  EXPECT_EQ(providers[0].provider_type, "openai-compatible");
  EXPECT_EQ(providers[0].base_url, "http://127.0.0.1:11434");
  EXPECT_FALSE(providers[0].api_key_env);

  const auto models = w->llm_models.copy();
  ASSERT_EQ(models.size(), 1u);
  // The model points to its provider by id, so both records have to be seeded with the same value.
  EXPECT_EQ(models[0].provider_id, providers[0].id);
  EXPECT_EQ(models[0].name, "operator-default");
  EXPECT_TRUE(models[0].is_default);
  // The length pins the usual form with hyphens: 32 hex digits and 4 hyphens make 36 characters.
  // The loop below also rules out upper-case letters.
  EXPECT_TRUE(is_uuid(providers[0].id) && providers[0].id.size() == 36);
  EXPECT_TRUE(is_uuid(models[0].id));
  EXPECT_NE(providers[0].id, models[0].id);
  for (char c : providers[0].id + models[0].id) EXPECT_FALSE(c >= 'A' && c <= 'Z');

  EXPECT_EQ(w->llm_mode.copy(), "balance");
  EXPECT_EQ(w->current_model_display.copy(), "operator-default");
  EXPECT_EQ(w->cloud_config.copy(), CloudConfig{});

  // Everything else starts empty, the registry too.
  auto snap = run_coro(w->snapshot());
  // Works by subtraction: the fields checked above are emptied in a copy, and what remains must
  // equal a default snapshot. A seed added to any other compared field would fail here.
  ControlStateSnapshot rest = snap;
  rest.departments.clear();
  rest.llm_providers.clear();
  rest.llm_models.clear();
  rest.llm_mode.clear();
  rest.current_model_display.clear();
  EXPECT_EQ(rest, ControlStateSnapshot{});
  EXPECT_FALSE(w->agent_processes.is_running("any"));

  // Two fresh worlds never share ids.
  auto other = ControlState::fresh("x", "", "");
  EXPECT_NE(other->llm_providers.copy()[0].id, providers[0].id);
  EXPECT_NE(other->llm_models.copy()[0].id, models[0].id);
}

TEST(WorldFresh, EmptyInputsAreStoredAsGiven) {
  // No default takes the place of an empty input, and the provider and model are still created.
  auto w = ControlState::fresh("", "", "");
  EXPECT_EQ(w->llm_providers.copy()[0].provider_type, "");
  EXPECT_EQ(w->llm_providers.copy()[0].base_url, "");
  EXPECT_EQ(w->llm_models.copy()[0].name, "");
  EXPECT_EQ(w->current_model_display.copy(), "");
}

TEST(WorldFresh, FromSnapshotHoldsEveryCollectionAndNoRunningSessions) {
  const ControlStateSnapshot snap = world_test::full_snapshot();
  auto w = ControlState::from_snapshot(snap);
  // Compared directly, without the as_saved step that the tests writing files apply, because
  // nothing goes through a file here.
  EXPECT_EQ(run_coro(w->snapshot()), snap);
  // The process registry starts without a running session even when the world comes from a full
  // snapshot.
  EXPECT_FALSE(w->agent_processes.is_running("run"));

  // No defaults are added: a world saved without departments comes back without them.
  ControlStateSnapshot bare;
  auto empty = ControlState::from_snapshot(bare);
  EXPECT_TRUE(empty->departments.copy().empty());
  EXPECT_TRUE(empty->llm_providers.copy().empty());
}

}  // namespace
}  // namespace qv::gateway
