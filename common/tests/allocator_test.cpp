#include "common/allocator.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Making a block's pages ready never changes what the block holds, whatever its size and alignment,
// and the block is then as usable as before.
TEST(PrefaultPages, LeavesTheBlocksBytesAsTheyWere) {
  struct Case {
    const char* what;
    size_t bytes;
    size_t offset;  // from the allocation's start, so the block begins off any page boundary
    size_t threads;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 4},
      {"less than a huge page", 100 * 1024, 3, 4},
      {"many huge pages, unaligned, more threads than pages", (9u << 20) + 12345, 17, 64},
      {"many huge pages on one thread", 24u << 20, 0, 1},
      {"no thread at all", 4u << 20, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t total = c.bytes + c.offset + 64;
    auto block = std::make_unique<unsigned char[]>(total);
    for (size_t i = 0; i < total; ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
    const std::string before(reinterpret_cast<const char*>(block.get()), total);
    {
      const PrefaultPages ready(block.get() + c.offset, c.bytes, c.threads);
    }
    EXPECT_EQ(std::memcmp(before.data(), block.get(), total), 0) << "the block's bytes changed";
    for (size_t i = 0; i < total; i += 4096) block[i] = 0;
    EXPECT_EQ(block[0], 0);
  }
  // A null block is refused quietly.
  const PrefaultPages none(nullptr, 1u << 22, 4);
}

}  // namespace
}  // namespace qv
