#include "common/allocator.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace qv {

namespace {
constexpr size_t kHugePageBytes = 2 * 1024 * 1024;
}  // namespace

void keep_freed_memory_for_reuse() {
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
}

void prefer_huge_pages(const void* data, size_t bytes) {
#ifdef MADV_HUGEPAGE
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (at + page - 1) / page * page;
  const uintptr_t end = (at + bytes) / page * page;
  // A small block shares its pages with others, and gains nothing.
  if (data == nullptr || page == 0 || bytes < kHugePageBytes || end <= first) return;
  // Only advice: a system without huge pages refuses it, and the block works as before.
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace qv
