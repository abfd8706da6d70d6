/*
 * Turns the text of a password export into login items. parse_csv splits the text into rows, takes
 * the first as the header, and maps its names to columns once; each later row is then read through
 * that mapping. The detected format is only reported and doesn't steer the mapping, so an unknown
 * exporter still imports if its header names are recognisable. Rows without a usable value are
 * noted as skipped, while an unreadable file or one that yields no items fails as a whole.
 */
#include "credentials/csv_import.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace qv::credentials {

namespace {

using Row = std::vector<std::string>;

// Walks the text one character at a time, with `quoted` telling whether commas and line breaks are
// data or separators. A quote may open in the middle of a field: ab"c,d"e is read as the one field
// abc,de.
Result<std::vector<Row>> split_rows(std::string_view text) {
  std::vector<Row> rows;
  Row row;
  std::string field;
  bool has_content = false;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    switch (c) {
      // Dropping '\r' outside quotes makes CRLF and LF files read alike; a lone '\r' doesn't end a
      // row.
      case '\r':
        break;
      case '\n':
        row.push_back(std::move(field));
        // A moved-from string has no guaranteed content, so it is cleared before reuse.
        field.clear();
        // A blank line yields no row, but a line holding just a comma or an empty pair of quotes
        // does.
        if (has_content) rows.push_back(std::move(row));
        row.clear();
        has_content = false;
        break;
      case '"':
        quoted = true;
        has_content = true;
        break;
      case ',':
        row.push_back(std::move(field));
        field.clear();
        has_content = true;
        break;
      default:
        field += c;
        has_content = true;
    }
  }
  if (quoted) return fail("the file has an unterminated quoted field and may be corrupt");
  // Has to be read before the move below, which leaves the field's content unspecified.
  bool last_field_empty = field.empty();
  row.push_back(std::move(field));
  // Keeps a last row that has no line break after it, while text ending in '\n' gets no extra
  // empty row.
  if (has_content || !last_field_empty) rows.push_back(std::move(row));
  return rows;
}

// In these lists earlier names win over later ones, and all are lower case because the header is
// lowered before it is compared.
constexpr std::array<std::string_view, 3> kName{"name", "title", "account"};
constexpr std::array<std::string_view, 5> kUsername{"login_username", "username", "user", "login", "email"};
constexpr std::array<std::string_view, 3> kPassword{"login_password", "password", "pass"};
constexpr std::array<std::string_view, 5> kUrl{"login_uri", "url", "website", "uri", "site"};
constexpr std::array<std::string_view, 5> kTotp{"login_totp", "otpauth", "one-time password", "totp", "otp"};
constexpr std::array<std::string_view, 4> kNotes{"notes", "note", "extra", "comment"};
constexpr std::array<std::string_view, 4> kFolder{"folder", "grouping", "category", "group"};

// Tries every synonym for an exact match before accepting one inside a longer header. With "user
// id" and "login", the username is "login" at index 1: the exact pass finds it before "user" can
// match index 0. Within a pass the order of synonyms outranks that of columns.
template <size_t N, class Allowed>
std::optional<size_t> find_column(const std::vector<std::string>& names,
                                  const std::array<std::string_view, N>& synonyms, Allowed allowed) {
  for (auto syn : synonyms) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == syn && allowed(i)) return i;
    }
  }
  for (auto syn : synonyms) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].find(syn) != std::string::npos && allowed(i)) return i;
    }
  }
  return std::nullopt;
}

bool has_name(const std::vector<std::string>& names, std::string_view n) {
  for (const auto& x : names) {
    if (x == n) return true;
  }
  return false;
}

// The first rule that fits wins, so the order matters: a header with "title", "otpauth" and
// "one-time password" is SafariKeychain, not OnePassword. The ChromeEdgeBrave test compares the
// whole list, so the same names in another order give GenericCsv.
ImportFormat detect_format(const std::vector<std::string>& names) {
  if (has_name(names, "login_password") || has_name(names, "login_uri")) return ImportFormat::Bitwarden;
  if (has_name(names, "otpauth") && has_name(names, "title")) return ImportFormat::SafariKeychain;
  if (has_name(names, "grouping") && has_name(names, "extra")) return ImportFormat::LastPass;
  if (has_name(names, "title") && has_name(names, "one-time password")) return ImportFormat::OnePassword;
  const std::vector<std::string> chrome{"name", "url", "username", "password"};
  const std::vector<std::string> chrome_note{"name", "url", "username", "password", "note"};
  if (names == chrome || names == chrome_note) return ImportFormat::ChromeEdgeBrave;
  return ImportFormat::GenericCsv;
}

// A row may be shorter than the header: column 4 of a row with three fields reads as absent, just
// like a blank value.
std::optional<std::string> value_at(const Row& row, const std::optional<size_t>& column) {
  if (!column || *column >= row.size()) return std::nullopt;
  std::string_view v = trim_unicode(row[*column]);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<SecretString> secret_at(const Row& row, const std::optional<size_t>& column) {
  auto v = value_at(row, column);
  if (!v) return std::nullopt;
  return SecretString(std::move(*v));
}

}  // namespace

std::string_view import_format_label(ImportFormat format) {
  switch (format) {
    case ImportFormat::Bitwarden:
      return "Bitwarden";
    case ImportFormat::SafariKeychain:
      return "Safari / iCloud Keychain";
    case ImportFormat::LastPass:
      return "LastPass";
    case ImportFormat::OnePassword:
      return "1Password";
    case ImportFormat::ChromeEdgeBrave:
      return "Chrome / Edge / Brave";
    case ImportFormat::GenericCsv:
      return "Generic CSV";
  }
  // Reached only by a value outside the enumerators.
  return "Generic CSV";
}

// Each field is looked up on its own, so nothing stops one column from serving two fields.
ColumnMapping ColumnMapping::from_header(const std::vector<std::string>& names) {
  auto any = [](size_t) { return true; };
  // A header that names a one-time password ("one-time password", "totp") must never be read as the
  // password column, or every code seed would be imported as the login's password.
  auto not_totp = [&](size_t i) {
    for (auto syn : kTotp) {
      if (names[i].find(syn) != std::string::npos) return false;
    }
    return true;
  };
  ColumnMapping m;
  m.name = find_column(names, kName, any);
  m.username = find_column(names, kUsername, any);
  m.password = find_column(names, kPassword, not_totp);
  m.url = find_column(names, kUrl, any);
  m.totp = find_column(names, kTotp, any);
  m.notes = find_column(names, kNotes, any);
  m.folder = find_column(names, kFolder, any);
  return m;
}

// Consumes the result it is called on. *this is an lvalue even here, so without std::move the
// items would be copied.
ImportResult ImportResult::into_scope(const Scope& scope) && {
  for (auto& item : items) item.scope = scope;
  return std::move(*this);
}

Result<ImportResult> parse_csv(std::string_view text) {
  // Spreadsheet programs and some exporters start the file with a byte-order mark; left in place it
  // would hide the first header name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto rows = split_rows(text);
  if (!rows) return tl::unexpected(rows.error());
  // The split rows hold every password in plain strings; do not leave them in freed memory.
  struct WipeRows {
    // Declared after `rows`, so its destructor runs before theirs on every return below, failures
    // included.
    std::vector<Row>& rows;
    ~WipeRows() {
      for (auto& row : rows) {
        for (auto& f : row) wipe_string(f);
      }
    }
  } wipe_rows{*rows};
  if (rows->empty()) return fail("the file is empty");

  std::vector<std::string> names;
  for (const auto& h : rows->front()) names.push_back(unicode_lower(trim_unicode(h)));
  ImportResult result;
  result.format = detect_format(names);
  const ColumnMapping m = ColumnMapping::from_header(names);
  // Notes, a name or a URL alone don't make the file a password export.
  if (!m.username && !m.password && !m.totp) {
    return fail(
        "this does not look like a password export \u2014 no username, password or TOTP column found");
  }

  for (size_t r = 1; r < rows->size(); ++r) {
    const Row& row = (*rows)[r];
    // The header counts as row 1, so the first data row, r = 1, is reported as row 2. Blank lines
    // were dropped earlier and aren't counted.
    const size_t number = r + 1;
    bool all_empty = true;
    for (const auto& f : row) all_empty &= trim_unicode(f).empty();
    // Rows of nothing but separators, such as ",,,", are passed over without a skipped note.
    if (all_empty) continue;

    auto username = value_at(row, m.username);
    auto password = secret_at(row, m.password);
    auto totp = secret_at(row, m.totp);
    auto notes = secret_at(row, m.notes);
    if (!username && !password && !totp && !notes) {
      result.skipped.push_back(fmt::format("row {}: nothing to import (empty login)", number));
      continue;
    }
    auto url = value_at(row, m.url);
    auto name = value_at(row, m.name);
    NewItem item;
    item.kind = ItemKind::Login;
    // Falls back from name to URL to username, which is why the username is moved into the secret
    // only afterwards.
    item.name = name ? *name : url ? *url : username ? *username : "Imported login";
    item.folder = value_at(row, m.folder);
    if (url) item.uris.push_back(*url);
    item.secret.username = std::move(username);
    item.secret.password = std::move(password);
    item.secret.totpSecret = std::move(totp);
    item.secret.notes = std::move(notes);
    result.items.push_back(std::move(item));
  }
  if (result.items.empty()) return fail("no importable logins were found in this file");
  return result;
}

}  // namespace qv::credentials
