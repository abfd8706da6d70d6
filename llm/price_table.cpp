#include "llm/price_table.hpp"

namespace qv::llm {

CostCalculator::CostCalculator()
    : table_{
          {"claude-opus-4", {15.0, 75.0}},
          {"claude-sonnet-4", {3.0, 15.0}},
          {"claude-sonnet-4-6", {3.0, 15.0}},
          {"claude-haiku-4-5", {0.8, 4.0}},
          {"gpt-4o", {2.5, 10.0}},
          {"gpt-4o-mini", {0.15, 0.6}},
          {"gemini-2.0-flash-exp", {0.1, 0.4}},
          {"gemini-2.5-flash", {0.3, 2.5}},
          {"gemini-2.5-pro", {1.25, 10.0}},
      } {}

std::optional<ModelPricing> CostCalculator::lookup(std::string_view model) const {
  if (auto it = table_.find(std::string(model)); it != table_.end()) return it->second;
  // Dated or suffixed variants price as the longest key they start with, so "gpt-4o-mini-…" is
  // never priced as "gpt-4o".
  const ModelPricing* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, pricing] : table_) {
    if (key.size() <= model.size() && model.starts_with(key) && (!best || key.size() > best_len)) {
      best = &pricing;
      best_len = key.size();
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<double> CostCalculator::calculate(std::string_view model, uint64_t input_tokens,
                                                uint64_t output_tokens) const {
  if (auto slash = model.rfind('/'); slash != std::string_view::npos) model = model.substr(slash + 1);
  auto pricing = lookup(model);
  if (!pricing) return std::nullopt;
  return pricing->input * (static_cast<double>(input_tokens) / 1'000'000.0) +
         pricing->output * (static_cast<double>(output_tokens) / 1'000'000.0);
}

}  // namespace qv::llm
