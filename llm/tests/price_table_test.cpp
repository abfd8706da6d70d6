#include "llm/price_table.hpp"

#include <gtest/gtest.h>

namespace qv::llm {
namespace {

TEST(CostCalculator, PricesByExactKeyLongestPrefixOrLastPathSegment) {
  const CostCalculator calc;
  struct Case {
    const char* model;
    uint64_t in;
    uint64_t out;
    std::optional<double> price;
  };
  const Case cases[] = {
      {"claude-opus-4", 1'000'000, 1'000'000, 90.0},
      {"claude-sonnet-4-6", 2'000'000, 0, 6.0},
      // A dated variant prices as the longest key it starts with, not a shorter one.
      {"claude-sonnet-4-6-20260101", 0, 1'000'000, 15.0},
      {"gpt-4o-mini-2024-07-18", 1'000'000, 1'000'000, 0.75},
      {"gpt-4o-2024-08-06", 1'000'000, 0, 2.5},
      // Vendor prefixes are dropped: only the part after the last slash counts.
      {"anthropic/claude-haiku-4-5", 1'000'000, 1'000'000, 4.8},
      {"a/b/gemini-2.5-pro", 0, 2'000'000, 20.0},
      {"gemini-2.5-flash", 0, 0, 0.0},
      // Shorter than every key, a different case, or reduced to nothing: no price.
      {"gemini-2.5", 1, 1, std::nullopt},
      {"GPT-4O", 1, 1, std::nullopt},
      {"openai/", 1, 1, std::nullopt},
      {"", 0, 0, std::nullopt},
      {"unknown-model", 0, 0, std::nullopt},
      // The slash rule comes first: the full name would have matched by prefix.
      {"gpt-4o/x", 1, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto price = calc.calculate(c.model, c.in, c.out);
    ASSERT_EQ(price.has_value(), c.price.has_value());
    if (price) {
      EXPECT_DOUBLE_EQ(*price, *c.price);
    }
  }
}

TEST(CostCalculator, HugeTokenCountsConvertToFloatingPointBeforeDividing) {
  const CostCalculator calc;
  // 1 token of an input priced 15/M must not truncate to zero.
  const auto one = calc.calculate("claude-opus-4", 1, 0);
  const auto most = calc.calculate("claude-opus-4", UINT64_MAX, UINT64_MAX);
  ASSERT_TRUE(one && most);
  EXPECT_DOUBLE_EQ(*one, 15.0 / 1'000'000.0);
  EXPECT_GT(*most, 1e15);
}

TEST(CostCalculator, LookupDoesNotStripVendorPrefixes) {
  const CostCalculator calc;
  EXPECT_FALSE(calc.lookup("openai/gpt-4o"));
  auto mini = calc.lookup("gpt-4o-mini-x");
  ASSERT_TRUE(mini);
  EXPECT_DOUBLE_EQ(mini->input, 0.15);
  EXPECT_DOUBLE_EQ(mini->output, 0.6);
}

}  // namespace
}  // namespace qv::llm
