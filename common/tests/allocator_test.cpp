#include "common/allocator.hpp"

#include <sched.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    { const PrefaultPages ready(block.get() + c.offset, c.bytes, c.threads); }
    EXPECT_EQ(std::memcmp(before.data(), block.get(), total), 0) << "the block's bytes changed";
    for (size_t i = 0; i < total; i += 4096) block[i] = 0;
    EXPECT_EQ(block[0], 0);
  }
  // A null block is refused quietly.
  const PrefaultPages none(nullptr, 1u << 22, 4);
}

// Every item is handed to exactly one part, whatever the count and the threads, and a count below the
// threshold runs as one part on the calling thread.
TEST(InParts, HandsEveryItemToOnePartOnce) {
  struct Case {
    size_t n, threads, alone_below;
  };
  const Case cases[] = {{0, 4, 1},      {1, 4, 1},      {7, 8, 1},       {1000, 1, 1},
                        {999, 4, 1000}, {10007, 3, 16}, {65536, 8, 1024}};
  for (const auto& c : cases) {
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<size_t> parts{0};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere{false};
    in_parts(c.n, c.threads, c.alone_below, [&](size_t first, size_t last) {
      ASSERT_LE(first, last);
      ASSERT_LE(last, c.n);
      for (size_t i = first; i < last; ++i) seen[i].fetch_add(1);
      parts.fetch_add(1);
      if (std::this_thread::get_id() != caller) elsewhere = true;
    });
    for (size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i << " of " << c.n;
    if (c.threads <= 1 || c.n < c.alone_below) {
      EXPECT_EQ(parts.load(), 1u) << c.n;
      EXPECT_FALSE(elsewhere) << c.n;
    }
  }
}

// A thread held to one core (as `taskset` or a container's cpuset holds a process) counts that one
// core, not the machine's.
TEST(UsableCores, CountsTheCoresTheThreadMayRunOn) {
  size_t pinned = 0;
  bool set = false;
  std::thread probe([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(sched_getcpu()), &one);
    set = ::sched_setaffinity(0, sizeof(one), &one) == 0;
    pinned = usable_cores();
  });
  probe.join();
  ASSERT_TRUE(set);
  EXPECT_EQ(pinned, 1u);
  EXPECT_GE(usable_cores(), 1u);
}

}  // namespace
}  // namespace qv
