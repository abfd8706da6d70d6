/*
 * Turns bytes from RAND_bytes into hexadecimal text. fill_random feeds random_hex directly and
 * both UUID makers through uuid_v4_bytes, and append_hex then writes two digits per byte in order.
 * No state is kept between calls. is_uuid stands apart and checks the shape of a text, not its
 * version bits.
 */
#include "common/ids.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/rand.h>

#include "common/crypto.hpp"

namespace qv {
namespace {

void fill_random(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes its length as an int, so a larger request goes out in pieces of at most
    // 2^30 bytes.
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("fatal: the system random number generator failed; refusing to make predictable ids\n",
                 stderr);
      std::abort();
    }
    out += chunk;
    n -= chunk;
  }
}

void append_hex(std::string& out, const unsigned char* bytes, size_t n) {
  out += hex_lower(bytes, n);
}

std::array<unsigned char, 16> uuid_v4_bytes() {
  std::array<unsigned char, 16> b;
  fill_random(b.data(), b.size());
  // The high four bits are fixed and the low four stay random: 0xAB becomes 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string new_uuid() {
  const auto b = uuid_v4_bytes();
  std::string out;
  out.reserve(36);
  append_hex(out, b.data(), 4);
  out += '-';
  append_hex(out, b.data() + 4, 2);
  out += '-';
  append_hex(out, b.data() + 6, 2);
  out += '-';
  append_hex(out, b.data() + 8, 2);
  out += '-';
  append_hex(out, b.data() + 10, 6);
  return out;
}

std::string new_uuid_simple() {
  const auto b = uuid_v4_bytes();
  std::string out;
  out.reserve(32);
  append_hex(out, b.data(), b.size());
  return out;
}

std::string random_hex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  fill_random(b.data(), b.size());
  std::string out;
  out.reserve(bytes * 2);
  append_hex(out, b.data(), b.size());
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4 and 4 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23.
    const bool dash_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_slot ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

}  // namespace qv
