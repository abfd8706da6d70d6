/*
 * Hashes a text's bytes with unseeded 64-bit XXH3, inlined from its header.
 */
#include "common/digest.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace qv {

uint64_t digest_text(std::string_view text) {
  return XXH3_64bits(text.data(), text.size());
}

}  // namespace qv
