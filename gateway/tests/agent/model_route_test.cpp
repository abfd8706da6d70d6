// The ordered model routes of a run, from the configuration, the world's overrides and its mode.

#include <gtest/gtest.h>

#include "gateway/src/agent/model_route.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

config::AppConfig routing_config() {
  config::AppConfig c;
  c.llm_provider = "primary";
  c.llm_providers = {{"primary", {"http://p.invalid", "P_KEY"}},
                     {"backup", {"http://b.invalid", "B_KEY"}},
                     {"cn", {"http://cn.invalid", "DASHSCOPE_API_KEY"}}};
  c.model_tiers = {{"operator", {"primary", "p-model", std::nullopt}},
                   {"reserve", {"backup", "b-model", "deep"}},
                   {"twin", {"primary", "p-model", std::nullopt}}};
  return c;
}

std::vector<std::string> labels(const LlmAttemptPlan& plan) {
  std::vector<std::string> out;
  for (const auto& a : plan.attempts) out.push_back(a.tier.value_or("-") + "|" + a.base_url + "|" + a.model);
  return out;
}

LlmAttemptPlan plan_of(const config::AppConfig& c, std::optional<std::string> kind,
                       const ExecutionContext& ctx, const RouteInputs& in) {
  auto r = build_llm_attempts(c, kind, ctx, in);
  EXPECT_TRUE(std::holds_alternative<LlmAttemptPlan>(r));
  return std::get<LlmAttemptPlan>(r);
}

TEST(ModelRoute, TiersFallbacksAndDuplicates) {
  auto c = routing_config();
  c.task_kinds["research"] = {.fallback_tiers =
                                  std::vector<std::string>{"twin", "reserve", "reserve", "missing"}};
  RouteInputs in{"balance", std::nullopt, {}};
  // "twin" resolves to the primary's route and "reserve" is listed twice: one fallback remains.
  EXPECT_EQ(
      labels(plan_of(c, "research", {}, in)),
      (std::vector<std::string>{"operator|http://p.invalid|p-model", "reserve|http://b.invalid|b-model"}));

  // The entity's preferred tier leads unless the kind's entry names a generation tier.
  ExecutionContext ctx;
  ctx.preferred_model_tier = "reserve";
  EXPECT_EQ(plan_of(c, "research", ctx, in).attempts.front().tier, "reserve");
  in.task_kind_override = config::TaskKindRoutingEntry{.generation_tier = "operator"};
  EXPECT_EQ(plan_of(c, "research", ctx, in).attempts.front().tier, "operator");
}

TEST(ModelRoute, RuntimeTierOverrideNeedsProviderAndModel) {
  auto c = routing_config();
  RouteInputs in{"balance", std::nullopt, {{"operator", {"backup", std::nullopt, std::nullopt}}}};
  EXPECT_EQ(plan_of(c, std::nullopt, {}, in).attempts.front().base_url, "http://p.invalid");
  in.tier_overrides["operator"] = {"backup", "o-model", "fast"};
  const auto a = plan_of(c, std::nullopt, {}, in).attempts.front();
  EXPECT_EQ(a.base_url, "http://b.invalid");
  EXPECT_EQ(a.model, "o-model");
  ASSERT_TRUE(a.preset);
  EXPECT_EQ(attempt_max_tokens(a), 2048u);
}

TEST(ModelRoute, WithoutTiersThePinnedEntryOrTheDefaultsRoute) {
  auto c = routing_config();
  c.model_tiers.clear();
  RouteInputs in{"balance", std::nullopt, {}};
  auto a = plan_of(c, "x", {}, in).attempts.front();
  EXPECT_FALSE(a.tier);
  EXPECT_EQ(a.base_url, "http://p.invalid");
  EXPECT_EQ(attempt_temperature(a), 0.3f);
  EXPECT_EQ(attempt_max_tokens(a), 4096u);

  c.task_kinds["x"] = {.provider = "cn", .model = "qwen", .mode = "deep"};
  a = plan_of(c, "x", {}, in).attempts.front();
  EXPECT_EQ(a.api_key_env, "DASHSCOPE_API_KEY");
  EXPECT_EQ(a.model, "qwen");
  EXPECT_EQ(attempt_temperature(a), 0.2f);
  EXPECT_EQ(attempt_max_tokens(a), 8192u);
}

TEST(ModelRoute, InputsAreReadFromTheWorld) {
  ControlState world;
  world.llm_mode.write([](std::string& m) { m = "fast"; });
  world.routing_task_kind_overrides.rewrite_all(
      [](auto& m) { m["k"] = config::TaskKindRoutingEntry{.model = "m"}; });
  auto in = read_route_inputs(world, "k");
  EXPECT_EQ(in.llm_mode, "fast");
  ASSERT_TRUE(in.task_kind_override);
  EXPECT_EQ(in.task_kind_override->model, "m");
  EXPECT_FALSE(read_route_inputs(world, std::nullopt).task_kind_override);
}

}  // namespace
}  // namespace qv::gateway
