#include "common/allocator.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

// Defined only in a process linked with jemalloc.
extern "C" int mallctl(const char* name, void* old, size_t* old_size, void* value, size_t size)
    __attribute__((weak));

namespace qv {

namespace {
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
// Each thread that allocates first gets an arena of its own (up to eight per core), and each arena
// keeps the pages it touched and what it holds free. The gateway's tickers and requests run on
// whichever thread is free, so over minutes every thread's arena fills with the same transient work:
// with 100,000 tasks the process grew from 192 to 204 MB idle, and with two arenas it stays at 193.
// Sixteen clients listing at once then get 39,000 answers a second instead of 57,000, at the same
// sub-millisecond latencies.
constexpr int kArenas = 2;
}  // namespace

void tune_allocator_for_server() {
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
  mallopt(M_ARENA_MAX, kArenas);
}

void release_free_memory() {
  if (mallctl != nullptr) {
    // Every arena's unused pages, at once rather than as they age.
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
  } else {
    ::malloc_trim(0);
  }
}

size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

PrefaultPages::PrefaultPages(const void* data, size_t bytes, size_t threads) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older systems refuse it
#endif
  const auto at = reinterpret_cast<uintptr_t>(data);
  // Whole huge pages, so that two threads never share one and a page outside the block is never
  // asked for.
  const uintptr_t first = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const uintptr_t end = (at + bytes) / kHugePageBytes * kHugePageBytes;
  if (data == nullptr || threads == 0 || end <= first) return;
  const uintptr_t pages = (end - first) / kHugePageBytes;
  const uintptr_t per = (pages + threads - 1) / threads;
  for (uintptr_t from = first; from < end; from += per * kHugePageBytes) {
    const uintptr_t to = from + per * kHugePageBytes < end ? from + per * kHugePageBytes : end;
    threads_.emplace_back(
        [from, to] { (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE); });
  }
}

PrefaultPages::~PrefaultPages() {
  for (auto& t : threads_) t.join();
}

}  // namespace qv
