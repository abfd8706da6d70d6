#pragma once
// An embedding provider for tests: the same text always gives the same unit vector, seeded by a hash
// of the text, so recall tests rank without a hosted model. Texts listed in `failing` are refused.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "memory/embedding.hpp"

namespace qv::test {

class HashEmbedding final : public memory::EmbeddingProvider {
 public:
  explicit HashEmbedding(size_t dimensions = memory::kEmbeddingDimensions) : dimensions_(dimensions) {}

  boost::asio::awaitable<Result<std::vector<float>>> embed(std::string text) override {
    ++calls;
    if (failing.contains(text)) co_return fail("embedding refused for the test");
    co_return vector_for(text);
  }
  size_t dimensions() const override { return dimensions_; }

  // The vector `embed` answers for `text`.
  std::vector<float> vector_for(const std::string& text) const {
    uint64_t state = 1469598103934665603ull;  // FNV-1a, then a xorshift stream
    for (unsigned char c : text) state = (state ^ c) * 1099511628211ull;
    std::vector<float> v(dimensions_);
    double norm = 0;
    for (auto& x : v) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      x = static_cast<float>(static_cast<double>(state >> 11) / 9007199254740992.0 * 2.0 - 1.0);
      norm += static_cast<double>(x) * x;
    }
    const float scale = norm > 0 ? static_cast<float>(1.0 / std::sqrt(norm)) : 0.0f;
    for (auto& x : v) x *= scale;
    return v;
  }

  std::set<std::string> failing;
  std::atomic<int> calls{0};

 private:
  size_t dimensions_;
};

}  // namespace qv::test
