// CSV import: the row splitter, header mapping, formats, skipped rows and the whole-file errors.

#include <gtest/gtest.h>

#include "credentials/csv_import.hpp"

namespace qv::credentials {
namespace {

// A failed parse is recorded without stopping the test, and an empty result comes back. Callers
// therefore assert the item count before indexing where that matters.
ImportResult parse_ok(std::string_view text) {
  auto r = parse_csv(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? std::move(*r) : ImportResult{};
}

// The marker tells an absent password from one that is present but empty.
std::string password_of(const NewItem& item) {
  return item.secret.password ? std::string(item.secret.password->view()) : "<none>";
}

TEST(CsvImport, QuotedFieldsAndLineEnds) {
  // Within quotes, a comma, a doubled quote and a line end are all data. Blank lines between rows
  // yield no item, and the last row counts although no line end follows it.
  auto r = parse_ok(
      "name,url,username,password,note\r\n"
      "\"Bank, Inc\",https://bank,\"al\"\"ice\",\"p\r\nw\",\"\"\r\n"
      "\n\n"
      "Mail,,bob,pw2,last");
  EXPECT_EQ(r.format, ImportFormat::ChromeEdgeBrave);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[0].name, "Bank, Inc");
  EXPECT_EQ(r.items[0].secret.username, "al\"ice");
  EXPECT_EQ(password_of(r.items[0]), "p\r\nw");
  // A quoted empty field counts as no note at all, not as an empty one.
  EXPECT_FALSE(r.items[0].secret.notes);
  EXPECT_EQ(r.items[0].uris, std::vector<std::string>{"https://bank"});
  EXPECT_EQ(r.items[0].kind, ItemKind::Login);
  const auto& last_notes = r.items[1].secret.notes;
  ASSERT_TRUE(last_notes.has_value());
  EXPECT_EQ(last_notes->view(), "last");
}

TEST(CsvImport, WholeFileErrors) {
  // A file of line ends alone is as empty as one of zero bytes. The last two cases differ in
  // cause: the first has a row but no credential column, the second has the columns but no row.
  const std::pair<const char*, const char*> cases[] = {
      {"", "the file is empty"},
      {"\n\r\n\n", "the file is empty"},
      {"name,password\nx,\"open", "the file has an unterminated quoted field and may be corrupt"},
      {"title,url\nx,y",
       "this does not look like a password export \u2014 no username, password or TOTP column found"},
      {"name,password\n", "no importable logins were found in this file"},
  };
  for (const auto& [text, message] : cases) {
    auto r = parse_csv(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

TEST(CsvImport, RowsNamesAndSkips) {
  // Header names must match despite their case and the spaces around them.
  auto r = parse_ok(
      " USERNAME , Password ,URL,Notes,Folder\n"
      "alice,pw,https://a,,Work\n"
      " , ,  ,,\n"
      ",,https://only-url,,\n"
      ",,,just notes,\n"
      ",pw3,,,\n");
  EXPECT_EQ(r.format, ImportFormat::GenericCsv);
  // The header is row 1, so row 4 is the one with only a URL. Row 3, which has nothing but blanks,
  // is passed over without an entry, yet still counts in the numbering.
  EXPECT_EQ(r.skipped, std::vector<std::string>{"row 4: nothing to import (empty login)"});
  // The user name, the note and the password each suffice on their own to make a row importable;
  // the last two rows have just one of them.
  ASSERT_EQ(r.items.size(), 3u);
  // No name column: "username" contains "name", so the user name names the item.
  EXPECT_EQ(r.items[0].name, "alice");
  EXPECT_EQ(r.items[0].folder, "Work");
  EXPECT_EQ(r.items[1].name, "Imported login");
  const auto& notes = r.items[1].secret.notes;
  ASSERT_TRUE(notes.has_value());
  EXPECT_EQ(notes->view(), "just notes");
  EXPECT_EQ(r.items[2].name, "Imported login");

  // into_scope consumes the result, so `r` is not read after this. The skipped rows must carry
  // over along with the items.
  auto scoped = std::move(r).into_scope(*Scope::from_str("entity:acme"));
  EXPECT_EQ(scoped.items[0].scope.to_string(), "entity:acme");
  EXPECT_EQ(scoped.skipped.size(), 1u);
}

TEST(CsvImport, FormatsByHeader) {
  const std::pair<const char*, ImportFormat> cases[] = {
      {"folder,favorite,type,name,notes,fields,login_uri,login_username,login_password,login_totp\n",
       ImportFormat::Bitwarden},
      {"Title,URL,Username,Password,Notes,OTPAuth\n", ImportFormat::SafariKeychain},
      {"url,username,password,totp,extra,name,grouping,fav\n", ImportFormat::LastPass},
      {"Title,Url,Username,Password,One-time password,Notes\n", ImportFormat::OnePassword},
      {"name,url,username,password\n", ImportFormat::ChromeEdgeBrave},
      {"account,login,password\n", ImportFormat::GenericCsv},
  };
  for (const auto& [header, format] : cases) {
    // The ten values fill the longest header, Bitwarden's; for the shorter ones the surplus values
    // must not make the parse fail.
    auto r = parse_csv(std::string(header) + "x,y,z,w,v,u,t,s,r,q\n");
    // The streamed error() is evaluated only when the assertion fails, so it is not called on a
    // successful result.
    ASSERT_TRUE(r) << header << r.error().message();
    EXPECT_EQ(r->format, format) << header;
  }
  EXPECT_EQ(import_format_label(ImportFormat::SafariKeychain), "Safari / iCloud Keychain");
}

TEST(CsvImport, OneTimePasswordColumnIsNeverThePassword) {
  // "One-time password" contains the word "password", so a loose header match could put the TOTP
  // secret in the password field. With no real password column, the field must stay absent.
  auto r = parse_ok("Title,Username,One-time password\nMail,bob,otpauth://totp/x?secret=JBSWY3DP\n");
  EXPECT_EQ(r.format, ImportFormat::OnePassword);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(password_of(r.items[0]), "<none>");
  const auto& uri = r.items[0].secret.totpSecret;
  ASSERT_TRUE(uri.has_value());
  EXPECT_EQ(uri->view(), "otpauth://totp/x?secret=JBSWY3DP");

  // With both columns present each value goes to its own field, and a bare secret is kept as
  // written, just like a full otpauth URI.
  auto both = parse_ok("title,username,password,one-time password\nMail,bob,pw,JBSWY3DP\n");
  EXPECT_EQ(password_of(both.items[0]), "pw");
  const auto& bare = both.items[0].secret.totpSecret;
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->view(), "JBSWY3DP");
}

TEST(CsvImport, LeadingByteOrderMarkIsIgnored) {
  // If kept, the three mark bytes would become part of the first header cell. The \xBF escape ends
  // at "n" because that is no hexadecimal digit; a header starting with a to f would need a split
  // literal.
  auto r = parse_ok("\xEF\xBB\xBFname,url,username,password\nBank,https://b,al,pw\n");
  EXPECT_EQ(r.format, ImportFormat::ChromeEdgeBrave);
  EXPECT_EQ(r.items[0].name, "Bank");
}

}  // namespace
}  // namespace qv::credentials
