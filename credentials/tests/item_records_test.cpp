// Item secrets, stored items, summaries and the vault's other records through their JSON forms.

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "credentials/vault_item.hpp"

namespace qv::credentials {
namespace {

using json::decode;
using json::DecodeError;
using json::from_json;
using json::to_json;

// Reads vault records from JSON and compares what is written back character by character, so
// member order, left-out members and defaults are all part of the check. Failures are checked in
// two forms: from_json gives one message with the position in it, while decode gives a structured
// error whose kind, bare message and rendered text can be tested apart. The item tests share one
// sealed-box literal and a builder that splices extra members into an otherwise valid item.
TEST(ItemSecretJson, WritesOnlyWhatIsSetInDeclarationOrder) {
  EXPECT_EQ(to_json(ItemSecret{}), "{}");
  for (const char* empty : {"{}", "[]", " { } "}) {
    auto s = from_json<ItemSecret>(empty);
    ASSERT_TRUE(s) << empty;
    EXPECT_EQ(to_json(*s), "{}");
  }
  // Members arrive out of order and come back in declaration order. The empty username is kept
  // because it was set, while the null password, the empty list and the unknown "favorite"
  // disappear. The change time is plain text here, so "not a time" survives.
  auto s =
      from_json<ItemSecret>(R"({"notes":"n","customFields":[],"favorite":true,"username":"","password":null,)"
                            R"("passwordHistory":[{"changedAt":"not a time","password":"old"}]})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(to_json(*s),
            R"({"username":"","notes":"n","passwordHistory":[{"password":"old","changedAt":"not a time"}]})");
}

TEST(ItemSecretJson, ArrayFormReadsValuesInOrder) {
  // An array may stop early when the remaining members are optional: two values fill username and
  // password, and the rest stay unset.
  auto s = from_json<ItemSecret>(R"(["alice","pw"])");
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s), R"({"username":"alice","password":"pw"})");
  // The third member, hidden, falls back to false, and unlike an unset optional it is still
  // written.
  auto f = from_json<CustomField>(R"(["pin","1234"])");
  ASSERT_TRUE(f);
  EXPECT_EQ(to_json(*f), R"({"name":"pin","value":"1234","hidden":false})");
}

TEST(ItemSecretJson, ReadingErrors) {
  struct Case {
    const char* text;
    const char* rendered;
    DecodeError::Kind kind;
  };
  // Columns count from 1 and mark where reading stopped: in {"customFields":[{}]} the closing
  // brace of the empty object is column 19. A null still counts as a first occurrence, so the
  // second "notes" is a duplicate. In the last case six values fill the struct, and the seventh,
  // starting at column 24, is a syntax error and not a data error.
  const Case cases[] = {
      {R"({"notes":null,"notes":"x"})", "duplicate field `notes` at line 1 column 22",
       DecodeError::Kind::Data},
      {R"({"customFields":null})",
       "customFields: invalid type: null, expected a sequence at line 1 column 20", DecodeError::Kind::Data},
      {R"({"customFields":[{}]})", "customFields[0]: missing field `name` at line 1 column 19",
       DecodeError::Kind::Data},
      {R"({"customFields":[{"name":"a","value":"b","hidden":"yes"}]})",
       "customFields[0].hidden: invalid type: string \"yes\", expected a boolean at line 1 column 55",
       DecodeError::Kind::Data},
      {R"({"customFields":[{"name":"a","value":"b"},{"name":"c"}]})",
       "customFields[1]: missing field `value` at line 1 column 54", DecodeError::Kind::Data},
      {R"({"customFields":[["a"]]})",
       "customFields[0]: invalid length 1, expected struct CustomField with 3 elements at line 1 column 22",
       DecodeError::Kind::Data},
      {R"({"passwordHistory":[[]]})",
       "passwordHistory[0]: invalid length 0, expected struct PasswordHistoryEntry with 2 elements at line 1 "
       "column 22",
       DecodeError::Kind::Data},
      {"5", "invalid type: integer `5`, expected struct ItemSecret at line 1 column 1",
       DecodeError::Kind::Data},
      {"{} x", "trailing characters at line 1 column 4", DecodeError::Kind::Syntax},
      {R"(["a","b","c","d",[],[],"extra"])", "trailing characters at line 1 column 24",
       DecodeError::Kind::Syntax},
  };
  for (const auto& c : cases) {
    auto r = decode<ItemSecret>(c.text);
    ASSERT_FALSE(r) << c.text;
    // The rendered text puts the member path in front and the position behind, so a nested failure
    // such as customFields[0].hidden can be located.
    EXPECT_EQ(r.error().render(), c.rendered) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(ItemKindJson, StringsObjectFormAndSyntaxErrors) {
  EXPECT_EQ(*from_json<ItemKind>(R"("secure-note")"), ItemKind::SecureNote);
  // An object with the variant name as its one key and null as its value reads the same as the
  // bare string.
  EXPECT_EQ(*from_json<ItemKind>(R"({"card":null})"), ItemKind::Card);
  EXPECT_EQ(to_json(ItemKind::ApiCredential), R"("api-credential")");
  EXPECT_EQ(item_kind_label(ItemKind::ApiCredential), "API credential");

  // Variant names are matched with case, so "Login" is unknown. That is well-formed JSON with a
  // wrong value, hence kind Data.
  auto unknown = decode<ItemKind>(R"("Login")");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "unknown variant `Login`, expected one of `login`, `secure-note`, `api-credential`, `card`");
  EXPECT_EQ(unknown.error().kind, DecodeError::Kind::Data);
  // A number, or an object naming a second variant, does not have the shape of a variant at all,
  // so both count as syntax errors.
  for (const char* text : {"3", R"({"card":null,"login":null})"}) {
    auto r = decode<ItemKind>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "expected value") << text;
    EXPECT_EQ(r.error().kind, DecodeError::Kind::Syntax) << text;
  }
}

// Used in inputs and in expected outputs alike, so its member order and lack of blanks must match
// exactly what to_json writes.
constexpr const char* kSealed =
    R"({"nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAAAAAAAAAAAAAAAAAAAA=="})";

// The extra text goes in raw between the name and the wrapped key, so a non-empty argument must
// end with its own comma or the JSON breaks.
std::string item_json(const std::string& extra) {
  return std::string(R"({"id":"i1","kind":"login","name":"Bank",)") + extra + R"("wrappedItemKey":)" +
         kSealed + R"(,"secret":)" + kSealed + R"(,"createdAt":"c","updatedAt":"u"})";
}

TEST(VaultItemJson, DefaultsAndLeftOutMembers) {
  // Null folder and sharedFrom, the empty uris list and the unknown color all vanish on writing.
  // The scope and favorite members, absent from the input, are written with their defaults.
  auto item = from_json<VaultItem>(item_json(R"("folder":null,"sharedFrom":null,"uris":[],"color":"red",)"));
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(item->scope, Scope::global());
  EXPECT_EQ(to_json(*item), R"({"id":"i1","kind":"login","name":"Bank","scope":"global","favorite":false,)"
                            R"("wrappedItemKey":)" +
                                std::string(kSealed) + R"(,"secret":)" + kSealed +
                                R"(,"createdAt":"c","updatedAt":"u"})");

  // A list may be empty or absent but not null, unlike the optional folder above.
  EXPECT_FALSE(from_json<VaultItem>(item_json(R"("uris":null,)")));
  auto missing = from_json<VaultItem>(R"({"kind":"login"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `id` at line 1 column 16");
  // Three values cannot fill the required members, and the error reports the number given beside
  // the full twelve.
  auto short_array = from_json<VaultItem>(R"(["i1","login","Bank"])");
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().message(),
            "invalid length 3, expected struct VaultItem with 12 elements at line 1 column 21");
}

TEST(VaultItemJson, SummaryHoldsAllNineMembers) {
  // A summary writes an unset folder and sharedFrom as null and keeps the empty uris list, where
  // the full item leaves them out. Neither sealed box is carried over, and createdAt is dropped as
  // well.
  auto item = from_json<VaultItem>(item_json(R"("scope":"entity:e1",)"));
  ASSERT_TRUE(item);
  EXPECT_EQ(to_json(summarize(*item)),
            R"({"id":"i1","kind":"login","name":"Bank","scope":"entity:e1","folder":null,"uris":[],)"
            R"("favorite":false,"sharedFrom":null,"updatedAt":"u"})");
}

TEST(PlainItemJson, SkipsAnIdAndOpensTheSecret) {
  // The secret here is an ordinary object and not a nonce and ciphertext pair. The id is accepted
  // in the input but does not come back.
  auto plain = from_json<PlainItem>(
      R"({"id":"x","kind":"card","name":"Visa","secret":{"password":"1234"},"createdAt":"c","updatedAt":"u"})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(to_json(*plain), R"({"kind":"card","name":"Visa","scope":"global","favorite":false,)"
                             R"("secret":{"password":"1234"},"createdAt":"c","updatedAt":"u"})");
}

TEST(VaultRecordsJson, AuditHealthExportAndShare) {
  auto audit = from_json<AuditEntry>(R"({"at":"whenever","action":"vault.exported","detail":null})");
  ASSERT_TRUE(audit);
  EXPECT_EQ(to_json(*audit), R"({"at":"whenever","action":"vault.exported"})");

  // An empty report starts at the score of 100, not at zero.
  EXPECT_EQ(to_json(HealthReport{}),
            R"({"totalWithPasswords":0,"weak":[],"reused":[],"stale":[],"score":100})");

  const std::string kdf =
      R"({"algorithm":"argon2id","m_cost":8,"t_cost":1,"p_cost":1,"salt_b64":"AAAAAAAAAAAAAAAAAAAAAA=="})";
  // Reading does not judge the format name or the version number, and a missing item count becomes
  // 0.
  auto backup = from_json<VaultExport>(R"({"format":"x","version":2,"createdAt":"c","kdf":)" + kdf +
                                       R"(,"payload":)" + kSealed + "}");
  ASSERT_TRUE(backup) << backup.error().message();
  EXPECT_EQ(backup->itemCount, 0u);
  // The version must fit an unsigned 32-bit number: -1 is below the range and 4294967296 is 2^32,
  // one past its top.
  for (const char* version : {"-1", "4294967296"}) {
    EXPECT_FALSE(from_json<VaultExport>(std::string(R"({"format":"x","version":)") + version +
                                        R"(,"createdAt":"c","kdf":)" + kdf + R"(,"payload":)" + kSealed +
                                        "}"));
  }
  // The key derivation settings are missing here too, but the format is the one reported.
  auto no_format =
      from_json<VaultExport>(R"({"version":1,"createdAt":"c","payload":)" + std::string(kSealed) + "}");
  ASSERT_FALSE(no_format);
  EXPECT_TRUE(no_format.error().message().starts_with("missing field `format`"));

  const std::string box =
      R"({"ephemeral_public_b64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","nonce_b64":"AAAAAAAAAAAAAAAA","ciphertext_b64":"AAAAAAAAAAAAAAAAAAAAAA=="})";
  const std::string envelope =
      R"({"shareId":"s","fromUser":"ann","toPublicKeyB64":"pk","kind":"login","name":"n",)"
      R"("sealedItemKey":)" +
      box + R"(,"secret":)" + kSealed + R"(,"createdAt":"c"})";
  auto share = from_json<ShareEnvelope>(envelope);
  ASSERT_TRUE(share) << share.error().message();
  EXPECT_EQ(to_json(*share), envelope);

  // The inner failure ends the read before the envelope's other missing members are looked at, so
  // the path names the secret.
  auto bad_secret = decode<ShareEnvelope>(R"({"shareId":"s","secret":{}})");
  ASSERT_FALSE(bad_secret);
  EXPECT_TRUE(bad_secret.error().render().starts_with("secret: missing field `nonce_b64`"))
      << bad_secret.error().render();
}

}  // namespace
}  // namespace qv::credentials
