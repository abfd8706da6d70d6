/*
 * Adds up model calls as they are recorded and turns the sums into a snapshot that can be written
 * as JSON. Each call goes into the totals, one model row and one agent row, so the three stay in
 * step only if they are updated together. Latencies are kept as raw samples per model, and
 * percentiles are worked out only when a snapshot is taken. The field lists at the end tie the
 * snapshot types to their JSON names.
 */
#include "common/cost_tracker.hpp"

#include <algorithm>

namespace qv {
namespace {

// Finds the row of `key`, inserting a zero row under a copy of it when absent.
template <class Row>
Row& row_for(std::unordered_map<std::string, Row>& rows, std::string_view key) {
  // An existing row is left untouched by try_emplace. The returned reference survives later
  // insertions, since unordered_map does not move its elements when it rehashes.
  return rows.try_emplace(std::string(key)).first->second;
}

}  // namespace

void CostTracker::record(std::string_view agent_id, std::string_view model, uint64_t input_tokens,
                         uint64_t output_tokens, double cost_usd, uint64_t latency_ms) {
  total_input_tokens_ += input_tokens;
  total_output_tokens_ += output_tokens;
  total_cost_usd_ += cost_usd;
  // Counted before the slot is chosen below. With a single model, call 10,001 overwrites slot 1,
  // and slot 0 is first replaced by call 20,000.
  total_requests_ += 1;

  ModelBreakdown& m = row_for(per_model_, model);
  m.input_tokens += input_tokens;
  m.output_tokens += output_tokens;
  m.cost_usd += cost_usd;
  m.request_count += 1;
  if (m.latency_samples_ms.size() < kMaxLatencySamples) {
    m.latency_samples_ms.push_back(latency_ms);
  } else {
    // The tracker-wide count picks the slot, so with several models the slot is not always the oldest.
    m.latency_samples_ms[total_requests_ % kMaxLatencySamples] = latency_ms;
  }

  AgentBreakdown& a = row_for(per_agent_, agent_id);
  a.input_tokens += input_tokens;
  a.output_tokens += output_tokens;
  a.cost_usd += cost_usd;
  a.request_count += 1;
}

MetricsSnapshot CostTracker::snapshot() const {
  MetricsSnapshot s;
  s.per_model.reserve(per_model_.size());
  std::vector<uint64_t> sorted;
  for (const auto& [name, m] : per_model_) {
    // Filled by position, so the order must follow the declaration of ModelMetricsJson; the two
    // closing zeros are the latencies and stay when there are no samples.
    ModelMetricsJson row{m.input_tokens, m.output_tokens, m.cost_usd, m.request_count, 0, 0};
    if (!m.latency_samples_ms.empty()) {
      // Sorting a copy leaves the tracker's slots in place; the buffer is shared by all models to
      // reuse its storage.
      sorted = m.latency_samples_ms;
      std::sort(sorted.begin(), sorted.end());
      const size_t n = sorted.size();
      // Integer division keeps both indexes below n. Twenty samples give indexes 10 and 19, two
      // samples give 1 for both (the larger value), and one sample gives 0.
      row.latency_p50_ms = sorted[n * 50 / 100];
      row.latency_p95_ms = sorted[n * 95 / 100];
    }
    s.per_model.emplace(name, row);
  }
  s.per_agent.reserve(per_agent_.size());
  for (const auto& [id, a] : per_agent_) {
    s.per_agent.emplace(id, AgentMetricsJson{a.input_tokens, a.output_tokens, a.cost_usd, a.request_count});
  }
  s.total_requests = total_requests_;
  s.total_input_tokens = total_input_tokens_;
  s.total_output_tokens = total_output_tokens_;
  s.total_cost_usd = total_cost_usd_;
  return s;
}

}  // namespace qv

// An explicit specialization must be declared before its first implicit instantiation, so the
// field list stands ahead of the codec macro.
template <>
struct qv::json::RecordFields<qv::ModelMetricsJson> {
  static constexpr std::string_view name = "ModelMetricsJson";
  static constexpr auto fields =
      std::make_tuple(required("input_tokens", &ModelMetricsJson::input_tokens),
                      required("output_tokens", &ModelMetricsJson::output_tokens),
                      required("cost_usd", &ModelMetricsJson::cost_usd),
                      required("request_count", &ModelMetricsJson::request_count),
                      required("latency_p50_ms", &ModelMetricsJson::latency_p50_ms),
                      required("latency_p95_ms", &ModelMetricsJson::latency_p95_ms));
};

QV_JSON_RECORD_CODEC(qv::ModelMetricsJson)

template <>
struct qv::json::RecordFields<qv::AgentMetricsJson> {
  static constexpr std::string_view name = "AgentMetricsJson";
  static constexpr auto fields = std::make_tuple(required("input_tokens", &AgentMetricsJson::input_tokens),
                                                 required("output_tokens", &AgentMetricsJson::output_tokens),
                                                 required("cost_usd", &AgentMetricsJson::cost_usd),
                                                 required("request_count", &AgentMetricsJson::request_count));
};

QV_JSON_RECORD_CODEC(qv::AgentMetricsJson)

template <>
struct qv::json::RecordFields<qv::MetricsSnapshot> {
  static constexpr std::string_view name = "MetricsSnapshot";
  static constexpr auto fields = std::make_tuple(
      required("total_requests", &MetricsSnapshot::total_requests),
      required("total_input_tokens", &MetricsSnapshot::total_input_tokens),
      required("total_output_tokens", &MetricsSnapshot::total_output_tokens),
      required("total_cost_usd", &MetricsSnapshot::total_cost_usd),
      required("per_model", &MetricsSnapshot::per_model), required("per_agent", &MetricsSnapshot::per_agent));
};

QV_JSON_RECORD_CODEC(qv::MetricsSnapshot)
