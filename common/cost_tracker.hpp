#pragma once
// In-memory usage and cost counters of model calls, per model and per runtime agent. They start at
// zero with the process and only grow. Not synchronised: the owner keeps the tracker behind one
// mutex and holds it for each `record` or `snapshot` call.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json/record.hpp"

namespace qv {

struct AgentBreakdown {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  uint64_t request_count = 0;
};

struct ModelBreakdown {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  uint64_t request_count = 0;
  // Latencies in milliseconds; at most kMaxLatencySamples, after which new ones overwrite old slots.
  std::vector<uint64_t> latency_samples_ms;
};

struct ModelMetricsJson {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  uint64_t request_count = 0;
  uint64_t latency_p50_ms = 0;
  uint64_t latency_p95_ms = 0;
};

struct AgentMetricsJson {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  uint64_t request_count = 0;
};

// A copy of the counters, independent of the tracker. Written with `json::to_json`.
struct MetricsSnapshot {
  uint64_t total_requests = 0;
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  double total_cost_usd = 0.0;
  std::unordered_map<std::string, ModelMetricsJson> per_model;
  std::unordered_map<std::string, AgentMetricsJson> per_agent;
};

class CostTracker {
 public:
  static constexpr size_t kMaxLatencySamples = 10'000;

  // Adds one model call: to the totals, to the row of `model` and to the row of `agent_id` (rows
  // are created on first use; names are case-sensitive, "" included). Once a model holds
  // kMaxLatencySamples samples, the new one overwrites the slot at (total requests, this call
  // included) modulo kMaxLatencySamples. Counters wrap modulo 2^64. Cannot fail.
  void record(std::string_view agent_id, std::string_view model, uint64_t input_tokens,
              uint64_t output_tokens, double cost_usd, uint64_t latency_ms);

  // The counters with each model's p50 and p95 latency: with its n samples sorted ascending,
  // sorted[n*50/100] and sorted[n*95/100] (0 when it has none). Leaves the tracker unchanged.
  MetricsSnapshot snapshot() const;

  const std::unordered_map<std::string, ModelBreakdown>& per_model() const { return per_model_; }
  const std::unordered_map<std::string, AgentBreakdown>& per_agent() const { return per_agent_; }

 private:
  std::unordered_map<std::string, ModelBreakdown> per_model_;
  std::unordered_map<std::string, AgentBreakdown> per_agent_;
  uint64_t total_input_tokens_ = 0;
  uint64_t total_output_tokens_ = 0;
  double total_cost_usd_ = 0.0;
  uint64_t total_requests_ = 0;
};

}  // namespace qv

QV_JSON_CODEC(qv::ModelMetricsJson);
QV_JSON_CODEC(qv::AgentMetricsJson);
QV_JSON_CODEC(qv::MetricsSnapshot);
