// The page index against a walk over the same keys: counts and slices for every admitted set of a few
// keys, at every kind of start and length (inside, at and past the end).

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "common/page_index.hpp"

namespace qv {
namespace {

TEST(PageIndex, SlicesAsTheWalkDoes) {
  std::mt19937 rng(5);
  for (uint32_t key_count : {1u, 3u, 6u}) {
    std::vector<uint32_t> keys(257);
    for (auto& k : keys) k = rng() % key_count;
    const PageIndex index(keys, key_count);
    for (uint32_t mask = 0; mask < (1u << key_count); ++mask) {
      std::vector<char> admitted(key_count);
      for (uint32_t k = 0; k < key_count; ++k) admitted[k] = (mask >> k) & 1;
      std::vector<uint32_t> kept;
      for (uint32_t r = 0; r < keys.size(); ++r) {
        if (admitted[keys[r]]) kept.push_back(r);
      }
      ASSERT_EQ(index.count(admitted), kept.size()) << mask;
      for (uint64_t begin : {0, 1, 50, 128, 255, 256, 257, 300}) {
        for (uint64_t len : {0, 1, 2, 50, 200, 1000}) {
          const uint64_t end = begin + len;
          std::vector<uint32_t> want;
          for (uint64_t p = begin; p < std::min<uint64_t>(end, kept.size()); ++p) want.push_back(kept[p]);
          ASSERT_EQ(index.slice(admitted, begin, end), want) << "keys " << key_count << " mask " << mask << " begin "
                                                            << begin << " len " << len;
        }
      }
    }
  }
}

// Admission is asked once per key that some item carries, of one of its items.
TEST(PageIndex, AdmitsPerKeyFromOneItem) {
  const PageIndex index({2, 0, 2, 2, 0}, 4);
  std::vector<uint32_t> asked;
  const std::vector<char> admitted = index.admit([&](uint32_t rank) {
    asked.push_back(rank);
    return rank == 0;
  });
  EXPECT_EQ(asked, (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(admitted, (std::vector<char>{0, 0, 1, 0}));
  EXPECT_EQ(index.slice(admitted, 1, 10), (std::vector<uint32_t>{2, 3}));
}

}  // namespace
}  // namespace qv
