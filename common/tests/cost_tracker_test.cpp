/*
 * Pins how recorded requests add up into totals, rows per model and rows per agent, and how a
 * snapshot of them is written as JSON. Each case feeds a tracker of its own through record, then
 * reads either a snapshot or the raw rows behind it. Latencies get the closest look: percentiles
 * come from a sorted copy of the samples, and a full sample list is overwritten at a slot chosen
 * by the count of all records, not by that model's own.
 */
#include "common/cost_tracker.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv {
namespace {

TEST(CostTracker, FreshSnapshotIsAllZeroInKeyOrder) {
  EXPECT_EQ(json::to_json(CostTracker{}.snapshot()),
            R"({"total_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_cost_usd":0.0,)"
            R"("per_model":{},"per_agent":{}})");
}

TEST(CostTracker, OneRecordFillsTotalsAndBothRows) {
  CostTracker t;
  // The arguments are agent, model, input tokens, output tokens, cost in dollars and latency in
  // milliseconds. With a single sample both percentiles are that sample, and the agent row carries
  // no latency at all.
  t.record("agent-1", "gpt-4o", 10, 5, 0.25, 120);
  EXPECT_EQ(
      json::to_json(t.snapshot()),
      R"({"total_requests":1,"total_input_tokens":10,"total_output_tokens":5,"total_cost_usd":0.25,)"
      R"("per_model":{"gpt-4o":{"input_tokens":10,"output_tokens":5,"cost_usd":0.25,"request_count":1,)"
      R"("latency_p50_ms":120,"latency_p95_ms":120}},)"
      R"("per_agent":{"agent-1":{"input_tokens":10,"output_tokens":5,"cost_usd":0.25,"request_count":1}}})");
}

// The values fit an index of n * p / 100, rounded down, into the ascending samples. Of 10 samples
// p50 is index 5, the value 6, and p95 is index 9, the value 10; of 100 samples they are 51 and
// 96. With two samples both land on index 1, the larger one.
TEST(CostTracker, PercentilesIndexTheSortedSamples) {
  struct Case {
    std::vector<uint64_t> samples;
    uint64_t p50;
    uint64_t p95;
  };
  auto descending = [](uint64_t n) {
    std::vector<uint64_t> v;
    // The counter is unsigned, so the loop has to stop at 1; a test for i >= 0 would never end.
    for (uint64_t i = n; i >= 1; --i) v.push_back(i);
    return v;
  };
  const Case cases[] = {
      {descending(10), 6, 10}, {descending(20), 11, 20}, {descending(100), 51, 96},
      {{300, 7}, 300, 300},    {{42}, 42, 42},           {{5, 5, 1, 9}, 5, 9},
  };
  for (const auto& c : cases) {
    CostTracker t;
    for (uint64_t ms : c.samples) t.record("a", "m", 0, 0, 0.0, ms);
    const ModelMetricsJson row = t.snapshot().per_model.at("m");
    EXPECT_EQ(row.latency_p50_ms, c.p50) << c.samples.size() << " samples";
    EXPECT_EQ(row.latency_p95_ms, c.p95) << c.samples.size() << " samples";
  }
  // Taking a snapshot sorts a copy, never the samples themselves.
  CostTracker t;
  for (uint64_t ms : {3, 1, 2}) t.record("a", "m", 0, 0, 0.0, ms);
  t.snapshot();
  EXPECT_EQ(t.per_model().at("m").latency_samples_ms, (std::vector<uint64_t>{3, 1, 2}));
}

TEST(CostTracker, FullSampleListOverwritesTheSlotOfTheTrackerWideCount) {
  CostTracker t;
  // Each latency equals its slot, so a slot that still holds its own index was not overwritten.
  for (uint64_t i = 0; i < CostTracker::kMaxLatencySamples; ++i) t.record("a", "big", 0, 0, 0.0, i);
  t.record("a", "big", 0, 0, 0.0, 777'777);  // the 10,001st record: slot 10001 % 10000
  // This reference is read again after another model is added, so the test also relies on the row
  // staying where it is.
  const auto& big = t.per_model().at("big").latency_samples_ms;
  ASSERT_EQ(big.size(), CostTracker::kMaxLatencySamples);
  EXPECT_EQ(big[1], 777'777u);
  EXPECT_EQ(big[0], 0u);
  EXPECT_EQ(big[2], 2u);
  EXPECT_EQ(big.back(), 9'999u);

  // Records of another model move the tracker-wide count, and with it the slot.
  for (int i = 0; i < 4; ++i) t.record("a", "small", 0, 0, 0.0, 1);
  t.record("a", "big", 0, 0, 0.0, 888'888);  // record 10,006: slot 6
  EXPECT_EQ(big.size(), CostTracker::kMaxLatencySamples);
  EXPECT_EQ(big[6], 888'888u);
  EXPECT_EQ(big[2], 2u);
  EXPECT_EQ(t.per_model().at("small").latency_samples_ms.size(), 4u);
  // The count goes on past the sample limit: 10,000 to fill the list, then the two that overwrote
  // a slot.
  EXPECT_EQ(t.snapshot().per_model.at("big").request_count, CostTracker::kMaxLatencySamples + 2);
}

TEST(CostTracker, RowsAreKeyedByExactName) {
  CostTracker t;
  t.record("agent", "GPT-4o", 1, 2, 0.5, 10);
  t.record("agent", "gpt-4o", 3, 4, 0.25, 20);
  t.record("", "", 5, 6, 0.0, 30);
  const MetricsSnapshot s = t.snapshot();
  // Names differing only in case are separate models, and the empty name gets a row like any
  // other.
  ASSERT_EQ(s.per_model.size(), 3u);
  EXPECT_EQ(s.per_model.at("GPT-4o").request_count, 1u);
  EXPECT_EQ(s.per_model.at("gpt-4o").request_count, 1u);
  EXPECT_EQ(s.per_model.at("gpt-4o").input_tokens, 3u);
  EXPECT_EQ(s.per_model.at("").output_tokens, 6u);
  ASSERT_EQ(s.per_agent.size(), 2u);
  const AgentMetricsJson& agent = s.per_agent.at("agent");
  EXPECT_EQ(agent.request_count, 2u);
  EXPECT_EQ(agent.input_tokens, 4u);
  EXPECT_EQ(agent.output_tokens, 6u);
  EXPECT_EQ(agent.cost_usd, 0.75);
  EXPECT_EQ(s.total_requests, 3u);
  EXPECT_EQ(s.total_input_tokens, 9u);
  EXPECT_EQ(s.total_output_tokens, 12u);
}

// Unsigned sums wrap modulo 2^64 without an error: max + 2 gives 1, and 1 + max gives 0.
TEST(CostTracker, SumsArePlainAdditionsThatWrap) {
  CostTracker t;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  t.record("a", "m", max, 1, 0.1, 0);
  t.record("a", "m", 2, max, 0.2, 0);
  const MetricsSnapshot s = t.snapshot();
  EXPECT_EQ(s.total_input_tokens, 1u);
  EXPECT_EQ(s.total_output_tokens, 0u);
  EXPECT_EQ(s.per_model.at("m").input_tokens, 1u);
  EXPECT_EQ(s.per_agent.at("a").output_tokens, 0u);
  const std::string text = json::to_json(s);
  // The sum of 0.1 and 0.2 as doubles is written with all its digits, so costs are not rounded on
  // the way out.
  EXPECT_NE(text.find(R"("total_cost_usd":0.30000000000000004,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cost_usd":0.30000000000000004,)"), std::string::npos) << text;
}

TEST(CostTracker, NonFiniteCostIsWrittenAsNull) {
  CostTracker t;
  // A NaN spreads through every sum it enters, here the grand total and the rows of this model and
  // agent. JSON has no NaN, hence null; the other rows and the counts stay numbers.
  t.record("a", "broken", 1, 1, std::nan(""), 5);
  t.record("b", "fine", 1, 1, 0.5, 5);
  const auto doc = nlohmann::json::parse(json::to_json(t.snapshot()));
  EXPECT_TRUE(doc["total_cost_usd"].is_null());
  EXPECT_TRUE(doc["per_model"]["broken"]["cost_usd"].is_null());
  EXPECT_TRUE(doc["per_agent"]["a"]["cost_usd"].is_null());
  EXPECT_EQ(doc["per_model"]["fine"]["cost_usd"], 0.5);
  EXPECT_EQ(doc["per_agent"]["b"]["cost_usd"], 0.5);
  EXPECT_EQ(doc["total_requests"], 2);
}

}  // namespace
}  // namespace qv
