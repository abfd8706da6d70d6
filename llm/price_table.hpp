#pragma once
// Prices of model calls in US dollars, from a built-in table. Immutable after construction, so one
// calculator may be shared by any number of tasks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::llm {

// US dollars per 1,000,000 tokens.
struct ModelPricing {
  double input = 0.0;
  double output = 0.0;
};

class CostCalculator {
 public:
  // Holds the built-in table of known models.
  CostCalculator();

  // The entry for `model`: an exact key wins, else the longest key that is a prefix of the name;
  // none when no key fits.
  std::optional<ModelPricing> lookup(std::string_view model) const;

  // The price of one call. A name with "/" is priced by the part after the last "/" (a vendor
  // prefix); none when the model has no price. Never fails.
  std::optional<double> calculate(std::string_view model, uint64_t input_tokens,
                                  uint64_t output_tokens) const;

 private:
  std::unordered_map<std::string, ModelPricing> table_;
};

}  // namespace qv::llm
