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
          ASSERT_EQ(index.slice(admitted, begin, end), want)
              << "keys " << key_count << " mask " << mask << " begin " << begin << " len " << len;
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

// Edits in place (new keys, appended items, items changing key, in both directions and to and
// from keys no item carries) leave the index as one built from the edited keys.
TEST(PageIndex, EditedAsBuiltAfresh) {
  std::mt19937 rng(11);
  std::vector<uint32_t> keys(40);
  uint32_t key_count = 3;
  for (auto& k : keys) k = rng() % key_count;
  PageIndex index(keys, key_count);
  for (int step = 0; step < 300; ++step) {
    switch (rng() % 4) {
      case 0:
        if (step % 7 == 0) {
          key_count += 1 + rng() % 2;
          index.widen(key_count);
        }
        keys.push_back(rng() % key_count);
        index.append(keys.back());
        break;
      default: {
        const size_t rank = rng() % keys.size();
        keys[rank] = rng() % key_count;
        index.set_key(rank, keys[rank]);
      }
    }
    const PageIndex fresh(keys, key_count);
    ASSERT_EQ(index.key_count(), fresh.key_count()) << step;
    ASSERT_EQ(index.size(), fresh.size()) << step;
    for (uint32_t k = 0; k < key_count; ++k) {
      const auto got = index.ranks_of(k);
      const auto want = fresh.ranks_of(k);
      ASSERT_EQ(std::vector<uint32_t>(got.begin(), got.end()),
                std::vector<uint32_t>(want.begin(), want.end()))
          << "step " << step << " key " << k;
    }
    std::vector<char> admitted(key_count);
    for (auto& a : admitted) a = static_cast<char>(rng() % 2);
    ASSERT_EQ(index.count(admitted), fresh.count(admitted)) << step;
    ASSERT_EQ(index.slice(admitted, 3, 20), fresh.slice(admitted, 3, 20)) << step;
  }
}

// An empty index grows from nothing.
TEST(PageIndex, AppendsToAnEmptyIndex) {
  PageIndex index;
  index.widen(2);
  index.append(1);
  index.append(0);
  index.append(1);
  const std::vector<char> second{0, 1};
  EXPECT_EQ(index.count(second), 2u);
  EXPECT_EQ(index.slice(second, 0, 10), (std::vector<uint32_t>{0, 2}));
}

}  // namespace
}  // namespace qv
