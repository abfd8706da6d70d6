// The CSV exports of other password managers, imported into the vault. A file is read whole or
// refused; every item it gives is a login, and a file in UTF-8 (which the upload route makes sure
// of) gives items whose texts are UTF-8.

#include "common/text.hpp"
#include "credentials/csv_import.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using qv::fuzz::require;
  auto result = qv::credentials::parse_csv(qv::fuzz::bytes(data, size));
  if (!result) return 0;
  (void)qv::credentials::import_format_label(result->format);
  require(result->items.size() + result->skipped.size() <= size, "more rows than bytes");
  for (const auto& item : result->items) {
    require(item.kind == qv::credentials::ItemKind::Login, "an imported item that is not a login");
  }
  if (!qv::is_valid_utf8(qv::fuzz::bytes(data, size))) return 0;
  for (const auto& item : result->items) {
    require(qv::is_valid_utf8(item.name), "an imported name is not UTF-8", item.name);
    for (const auto& uri : item.uris)
      require(qv::is_valid_utf8(uri), "an imported address is not UTF-8", uri);
  }
  return 0;
}
