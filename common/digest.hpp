#pragma once
// Short digests of text, for telling within one process whether something is still what was written
// before. Not stable across builds or processes (never store one) and no defence against anyone
// crafting collisions: a digest only decides whether a write can be left out.

#include <cstdint>
#include <string_view>

namespace qv {

// The digest of `text`. A start digests every row of a home's tables (600 MB of text at ten years),
// so it is a hash that reads memory at its own speed: the standard library's took a tenth of the
// start's processor time.
uint64_t digest_text(std::string_view text);

// Folds `next` into `seed`; the order of the folds matters, so a list's digest tells its order.
inline uint64_t digest_combine(uint64_t seed, uint64_t next) {
  uint64_t z = seed + 0x9e3779b97f4a7c15ULL + next;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace qv
