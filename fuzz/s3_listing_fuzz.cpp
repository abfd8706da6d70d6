// The object store's answer to a listing of the backup prefix (XML, read for its <Key> elements):
// every key read is a piece of the answer, and the keys come out sorted.

#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "gateway/src/backup/backup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::fuzz::require;
  const std::string_view listing = qv::fuzz::bytes(data, size);
  const auto keys = qv::gateway::backup::keys_from_listing(listing);
  require(std::is_sorted(keys.begin(), keys.end()), "listing keys out of order");
  for (const auto& key : keys) {
    require(listing.find(key) != std::string_view::npos, "a key that the listing does not hold");
  }
  return 0;
}
