#include "common/allocator.hpp"

#include <malloc.h>

namespace qv {

void keep_freed_memory_for_reuse() {
  mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
}

}  // namespace qv
