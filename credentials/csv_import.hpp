#pragma once
// Reading the CSV exports of other password managers and browsers into new vault items. Nothing is
// written here; the caller adds the items.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "credentials/item_secret.hpp"
#include "credentials/scope.hpp"

namespace qv::credentials {

enum class ImportFormat { Bitwarden, SafariKeychain, LastPass, OnePassword, ChromeEdgeBrave, GenericCsv };

// "Bitwarden", "Safari / iCloud Keychain", "LastPass", "1Password", "Chrome / Edge / Brave", "Generic CSV".
std::string_view import_format_label(ImportFormat format);

// For each column the index of the header that holds it.
struct ColumnMapping {
  std::optional<size_t> name, username, password, url, totp, notes, folder;

  // From the normalized (trimmed, lower-cased) header names: per column, a header equal to one of its
  // synonyms (tried in order), else one containing a synonym. The password column never takes a
  // header that names a one-time password, so a "one-time password" column is not read as the password.
  static ColumnMapping from_header(const std::vector<std::string>& names);
};

struct ImportResult {
  std::vector<NewItem> items;        // kind login, global scope, in file order
  std::vector<std::string> skipped;  // "row {}: nothing to import (empty login)"
  ImportFormat format = ImportFormat::GenericCsv;

  // The same result with every item in `scope`.
  ImportResult into_scope(const Scope& scope) &&;
};

// Parses the whole file (a leading byte-order mark is ignored); any error rejects the whole file.
Result<ImportResult> parse_csv(std::string_view text);

}  // namespace qv::credentials
