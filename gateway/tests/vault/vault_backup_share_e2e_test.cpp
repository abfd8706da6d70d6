// Backups, CSV imports and item shares of the vault API through the real binary, and the vault file
// they leave, read by the file format's own rules.

#include <filesystem>

#include <gtest/gtest.h>

#include "credentials/vault.hpp"
#include "gateway/tests/vault/vault_e2e_support.hpp"
#include "gateway/tests/vault/vault_user_support.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::api_error;
using test::AuthGateway;
using test::HttpReply;
using test::VaultUser;

constexpr const char* kPassphrase = "backup passphrase";

// Answers the new item's id; a reply without one gives an empty string.
std::string create(VaultUser& u, const Json& item) {
  return u.ok("POST", "/api/vault/items", item, 201).value("id", "");
}

std::vector<std::string> item_names(VaultUser& u) {
  std::vector<std::string> out;
  // The reply is kept in a variable because looping over ["items"] of a temporary would leave the
  // loop with a dangling reference.
  const Json listed = u.ok("GET", "/api/vault/items");
  for (const auto& i : listed["items"]) out.push_back(i["name"]);
  return out;
}

// Opens a vault file as its format describes it: the master-password method's Argon2id key, its
// user-key-wrap sub-key opening the user key, the payload sub-key opening the payload, and each
// item's own key opening the item's secret. Answers the payload with every secret opened.
Json open_vault_file(const std::filesystem::path& path, const std::string& master_password) {
  using namespace qv::credentials;
  const Json file = Json::parse(qv::test::read_text_file(path));
  EXPECT_EQ(file.at("version"), 3);
  auto sealed = [](const Json& j) { return Sealed{j.at("nonce_b64"), j.at("ciphertext_b64")}; };
  // Points into `file`, which therefore has to outlive every use of `method`.
  const Json* method = nullptr;
  for (const auto& m : file.at("unlock_methods")) {
    if (m.at("kind") == "master-password") method = &m;
  }
  // A missing method, a wrong password or a payload that does not open gives null, which the
  // caller tells apart with is_object().
  if (!method) return Json();
  const Json& k = method->at("kdf");
  KdfParams kdf{k.at("algorithm"), k.at("m_cost"), k.at("t_cost"), k.at("p_cost"), k.at("salt_b64")};
  auto kek = kdf.derive(master_password);
  // The derived key is not used directly: a sub-key under its own label opens the wrapped user
  // key. The payload is opened the same way, with a sub-key of the user key under another label.
  auto user = unwrap_key(kek->derive_subkey(kLabelUserKeyWrap), sealed(method->at("wrapped_user_key")));
  if (!user) return Json();
  auto plain = open(user->derive_subkey(kLabelPayload), sealed(file.at("payload")));
  if (!plain) return Json();
  Json payload = Json::parse(plain->view());
  for (auto& item : payload["items"]) {
    // Item keys are wrapped with the user key itself, not with one of its sub-keys, and each one
    // opens only its own item's secret.
    auto item_key = unwrap_key(*user, sealed(item.at("wrappedItemKey")));
    auto secret = open(*item_key, sealed(item.at("secret")));
    // The clear secret takes the place of the sealed one, so tests can read
    // item["secret"]["password"] directly.
    item["secret"] = Json::parse(secret->view());
  }
  return payload;
}

// Two principals of one gateway, each with a vault of its own that SetUp creates; both are
// unlocked when a test begins.
class VaultBackupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_.init_vault();
    bob_.init_vault();
  }
  std::filesystem::path vault_file(const VaultUser& u) {
    // Each principal's vault is a file named after it, so a test can read one user's vault from
    // disk without touching the other's.
    return gw_.process().home() / ".quorvessan-world" / "vaults" / (u.principal() + ".json");
  }

  // Declared before the users, who are built with it: it exists before them and is destroyed after
  // them.
  AuthGateway gw_;
  VaultUser alice_{gw_, "alice"};
  VaultUser bob_{gw_, "bob"};
};

TEST_F(VaultBackupEndToEnd, ExportThenImportIntoAnotherPrincipalRoundTrips) {
  create(alice_, {{"kind", "login"},
                  {"name", "Bank"},
                  {"folder", "Money"},
                  {"secret", {{"username", "me"}, {"password", "pw1"}, {"totpSecret", "GEZDGNBV"}}}});
  create(
      alice_,
      {{"kind", "api-credential"}, {"name", "Key"}, {"scope", "entity:e1"}, {"secret", {{"password", "k"}}}});
  // One key in two scopes makes two variables, which is why the import below counts 2 and the
  // entity's value has to win there.
  alice_.call("POST", "/api/vault/secrets", Json{{"key", "TOKEN"}, {"value", "global"}});
  alice_.call("POST", "/api/vault/secrets", Json{{"key", "TOKEN"}, {"value", "e1"}, {"scope", "entity:e1"}});

  // Seven characters, one below the limit.
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/export", Json{{"passphrase", "1234567"}})),
            "export passphrase must be at least 8 characters");
  Json backup = alice_.ok("POST", "/api/vault/export", Json{{"passphrase", kPassphrase}});
  EXPECT_EQ(backup["format"], "quorvessan/vault-export");
  EXPECT_EQ(backup["itemCount"], 2);
  Json again = alice_.ok("POST", "/api/vault/export", Json{{"passphrase", kPassphrase}});
  // Each export draws a new salt, so the same passphrase never gives two backups the same key.
  EXPECT_NE(again["kdf"]["salt_b64"], backup["kdf"]["salt_b64"]);

  // Refusals change nothing in the receiving vault.
  const std::string bob_before = qv::test::read_text_file(vault_file(bob_));
  // Sends one altered backup to Bob's vault; an empty `error` checks the status alone.
  auto refused = [&](Json body, int status, const std::string& error) {
    HttpReply r = bob_.call("POST", "/api/vault/import", body);
    EXPECT_EQ(r.status, status) << r.body;
    if (!error.empty()) {
      EXPECT_EQ(api_error(r), error);
    }
  };
  refused({{"passphrase", "wrong passphrase"}, {"backup", backup}}, 400,
          "could not decrypt the backup with that passphrase");
  // The passphrase is right here, so the refusal can only come from the parameters. They arrive
  // with the backup, and a limit on them bounds the memory and time that an import can ask for.
  Json costly = backup;
  costly["kdf"]["m_cost"] = 2 * 1024 * 1024;
  refused({{"passphrase", kPassphrase}, {"backup", costly}}, 400, "unsupported key-derivation parameters");
  costly = backup;
  costly["kdf"]["t_cost"] = 11;
  refused({{"passphrase", kPassphrase}, {"backup", costly}}, 400, "unsupported key-derivation parameters");
  costly = backup;
  costly["kdf"]["salt_b64"] = "AAAAAAAAAAA=";  // 8 bytes
  refused({{"passphrase", kPassphrase}, {"backup", costly}}, 400, "unsupported key-derivation parameters");
  Json foreign = backup;
  foreign["format"] = "other";
  refused({{"passphrase", kPassphrase}, {"backup", foreign}}, 400, "not a Quorvessan vault export");
  Json newer = backup;
  newer["version"] = 2;
  refused({{"passphrase", kPassphrase}, {"backup", newer}}, 400,
          "this backup was written by a newer version (2); upgrade before restoring");
  Json bare = backup;
  bare.erase("payload");
  // A backup without its payload fails as a malformed request, with 422 instead of 400, and the
  // wording of that error is left open.
  refused({{"passphrase", kPassphrase}, {"backup", bare}}, 422, "");
  EXPECT_EQ(qv::test::read_text_file(vault_file(bob_)), bob_before);
  EXPECT_TRUE(item_names(bob_).empty());

  Json counts = bob_.ok("POST", "/api/vault/import", Json{{"passphrase", kPassphrase}, {"backup", backup}});
  // Two items, and TOKEN once globally and once for entity e1.
  EXPECT_EQ(counts, (Json{{"itemsAdded", 2}, {"variablesAdded", 2}}));
  Json items = bob_.ok("GET", "/api/vault/items")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "Bank");
  EXPECT_EQ(items[0]["folder"], "Money");
  EXPECT_EQ(items[1]["scope"], "entity:e1");
  Json secret = bob_.ok("GET", "/api/vault/items/" + items[0]["id"].get<std::string>());
  EXPECT_EQ(secret, (Json{{"username", "me"}, {"password", "pw1"}, {"totpSecret", "GEZDGNBV"}}));
  // Asking for the entity's scope gives one TOKEN: its own value "e1" covers "global".
  EXPECT_EQ(bob_.ok("GET", "/api/vault/env?scope=entity:e1")["env"], (Json{{"TOKEN", "e1"}}));
  Json audit = bob_.ok("GET", "/api/vault/audit")["entries"];
  // The newest entry comes first: the import logs each item as it is created, and then itself with
  // the totals.
  EXPECT_EQ(audit[0]["action"], "vault.imported");
  EXPECT_EQ(audit[0]["detail"], "2 items, 2 variables");
  EXPECT_EQ(audit[1]["action"], "item.created");
  EXPECT_EQ(audit[2]["action"], "item.created");

  // A second import adds the items again and no variable; the item count is only informative.
  Json uncounted = backup;
  uncounted.erase("itemCount");
  // Items have no identity across vaults and are added again, while a variable that already exists
  // in its scope keeps its value and is not counted.
  EXPECT_EQ(bob_.ok("POST", "/api/vault/import", Json{{"passphrase", kPassphrase}, {"backup", uncounted}}),
            (Json{{"itemsAdded", 2}, {"variablesAdded", 0}}));

  // The file the API wrote opens by the format's rules, and holds what the API shows.
  Json payload = open_vault_file(vault_file(bob_), test::kMasterPassword);
  ASSERT_TRUE(payload.is_object());
  // Two imports of two items each.
  ASSERT_EQ(payload["items"].size(), 4u);
  EXPECT_EQ(payload["items"][0]["secret"]["password"], "pw1");
  EXPECT_EQ(payload["envs"]["entity:e1"]["TOKEN"], "e1");
  // The library opens it too (a copy: unlocking records the unlock in the file).
  qv::test::TempDir copy;
  std::filesystem::copy_file(vault_file(bob_), copy / "bob.json");
  credentials::Vault reread(copy / "bob.json");
  ASSERT_TRUE(reread.unlock(test::kMasterPassword));
  EXPECT_EQ(reread.list_items()->size(), 4u);

  bob_.lock();
  EXPECT_EQ(api_error(bob_.call("POST", "/api/vault/import", Json{{"passphrase", "x"}, {"backup", backup}})),
            "vault is locked");
  // "short" is also below the passphrase limit, so this answer shows that the lock is checked
  // first.
  EXPECT_EQ(api_error(bob_.call("POST", "/api/vault/export", Json{{"passphrase", "short"}})),
            "vault is locked");
}

TEST_F(VaultBackupEndToEnd, CsvPreviewNeedsNoVaultAndACommitStoresEachLoginOnce) {
  // The middle login is empty on purpose. Rows are counted with the header as row 1, so it is
  // reported as row 3.
  const std::string csv =
      "folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp\n"
      "Work,,login,Mail,,,,https://mail.example,me@example.com,hunter22,\n"
      ",,login,,,,,,,,\n"
      ",,login,Forum,,,,https://forum.example,me,pw,\n";
  Json request{{"csv", csv}, {"commit", false}, {"scope", "project:home"}};
  // Locked before the preview, to show that parsing and counting need no open vault.
  bob_.lock();
  Json preview = bob_.ok("POST", "/api/vault/import/csv", request);
  EXPECT_EQ(preview, (Json{{"format", "Bitwarden"},
                           {"detected", 2},
                           {"imported", 0},
                           {"committed", false},
                           {"skipped", {"row 3: nothing to import (empty login)"}}}));
  // Without the field the request commits: it now meets the lock, and after the unlock below it
  // stores the logins.
  request.erase("commit");
  EXPECT_EQ(api_error(bob_.call("POST", "/api/vault/import/csv", request)), "vault is locked");
  // The vault is still locked, so the bad scope is found before the lock is looked at.
  EXPECT_EQ(api_error(bob_.call("POST", "/api/vault/import/csv", Json{{"csv", csv}, {"scope", "entity:"}})),
            "scope name must not be empty");
  EXPECT_EQ(api_error(bob_.call("POST", "/api/vault/import/csv", Json{{"csv", ""}, {"commit", false}})),
            "the file is empty");

  bob_.unlock();
  Json committed = bob_.ok("POST", "/api/vault/import/csv", request);
  EXPECT_EQ(committed["imported"], 2);
  EXPECT_EQ(committed["committed"], true);
  Json items = bob_.ok("GET", "/api/vault/items?scope=project:home")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["name"], "Mail");
  // The whole vault holds two items as well, so nothing was stored outside the requested scope.
  EXPECT_EQ(item_names(bob_).size(), 2u);
  Json audit = bob_.ok("GET", "/api/vault/audit")["entries"];
  // A CSV import logs one entry for each login, by name, and no summary: right behind the two
  // stands the unlock.
  EXPECT_EQ(audit[0]["detail"], "Forum");
  EXPECT_EQ(audit[1]["detail"], "Mail");
  EXPECT_EQ(audit[2]["action"], "vault.unlocked");

  // An import larger than an item body is still taken.
  std::string big = "name,url,username,password\n";
  while (big.size() < 300 * 1024) big += "Site,https://site.example,user,password\n";
  // Each row is 40 bytes and the loop runs until 300 KiB, which makes 7680 rows. They are all
  // alike, so the count also shows that equal rows are not merged.
  Json large = bob_.ok("POST", "/api/vault/import/csv", Json{{"csv", big}, {"commit", false}});
  EXPECT_GT(large["detected"].get<int>(), 5000);
}

TEST_F(VaultBackupEndToEnd, ShareFromOnePrincipalToAnothersPublicKey) {
  const std::string id =
      create(alice_, {{"kind", "login"},
                      {"name", "Wifi"},
                      {"uris", {"https://router.local"}},
                      {"secret", {{"password", "pw"}, {"notes", "2nd floor"}, {"totpSecret", "GEZDGNBV"}}}});
  bob_.lock();
  // A sender needs the key while the recipient may be away, so it can be read from a locked vault,
  // and unlocking does not change it.
  const std::string bob_key = bob_.ok("GET", "/api/vault/public-key")["publicKey"];
  // 32 bytes in padded base64 take 44 characters.
  EXPECT_EQ(bob_key.size(), 44u);
  bob_.unlock();
  EXPECT_EQ(bob_.ok("GET", "/api/vault/public-key")["publicKey"], bob_key);

  Json envelope = alice_.ok("POST", "/api/vault/share",
                            Json{{"itemId", id}, {"recipientPublicKey", bob_key}, {"scenario", "handover"}});
  EXPECT_EQ(envelope["fromUser"], alice_.principal());
  EXPECT_EQ(envelope["toPublicKeyB64"], bob_key);
  EXPECT_EQ(envelope["scenario"], "handover");
  // The field is left out when no expiry was asked for, instead of being sent as null.
  EXPECT_FALSE(envelope.contains("expiresAt"));

  // Accepting stores a new item in Bob's vault and answers its id there.
  const std::string accepted = bob_.ok("POST", "/api/vault/share/accept", envelope).value("id", "");
  Json items = bob_.ok("GET", "/api/vault/items")["items"];
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], accepted);
  EXPECT_EQ(items[0]["name"], "Wifi");
  // The envelope proves nothing about who made it.
  EXPECT_EQ(items[0]["sharedFrom"], alice_.principal() + " (unverified)");
  // The whole secret travels, not just the password: the notes and the TOTP secret arrive too.
  EXPECT_EQ(bob_.ok("GET", "/api/vault/items/" + accepted),
            (Json{{"password", "pw"}, {"totpSecret", "GEZDGNBV"}, {"notes", "2nd floor"}}));
  EXPECT_EQ(alice_.ok("GET", "/api/vault/audit")["entries"][0]["action"], "share.created");

  // A sender name written into the envelope is no more believed than the one the gateway put there.
  Json forged = envelope;
  forged["fromUser"] = "the operator";
  bob_.ok("POST", "/api/vault/share/accept", forged);
  // Accepting the same share again adds a second item, hence index 1.
  EXPECT_EQ(bob_.ok("GET", "/api/vault/items")["items"][1]["sharedFrom"], "the operator (unverified)");

  // Expiry: checked when the envelope is made, and again when it is accepted.
  auto share = [&](const std::string& expires) {
    return alice_.call("POST", "/api/vault/share",
                       Json{{"itemId", id}, {"recipientPublicKey", bob_key}, {"expiresAt", expires}});
  };
  EXPECT_EQ(api_error(share("tomorrow")), "expiresAt must be an RFC 3339 time");
  EXPECT_EQ(api_error(share("2001-01-01T00:00:00Z")), "expiresAt lies in the past: 2001-01-01T00:00:00Z");
  Json lasting = Json::parse(share("2200-01-01T00:00:00Z").body);
  EXPECT_EQ(lasting["expiresAt"], "2200-01-01T00:00:00Z");
  // Rewriting the time in a finished envelope stands for waiting until it has passed; only the
  // check at acceptance can catch it.
  Json expired = lasting;
  expired["expiresAt"] = "2001-01-01T00:00:00Z";
  HttpReply late = bob_.call("POST", "/api/vault/share/accept", expired);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(api_error(late), "this share expired at 2001-01-01T00:00:00Z");

  // Addressed elsewhere, or made of a bad key.
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/share/accept", envelope)),
            "this share is addressed to a different vault");
  // Both the id and the key are bad; the error shows that the item is looked up before the key is
  // decoded.
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/share",
                                  Json{{"itemId", "none"}, {"recipientPublicKey", "!"}})),
            "item not found: none");
  // One newline after a good key is enough to fail: the decoder does not skip white space.
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/share",
                                  Json{{"itemId", id}, {"recipientPublicKey", bob_key + "\n"}})),
            "decode recipient public key");
  // This one decodes, but to fewer bytes than a key has, so it gets as far as the length check.
  EXPECT_EQ(api_error(alice_.call("POST", "/api/vault/share",
                                  Json{{"itemId", id}, {"recipientPublicKey", "AAAAAAAAAAAAAAAAAAAAAA=="}})),
            "recipient public key must be 32 bytes");
  // Only the two accepted shares are there; the expired one added nothing.
  EXPECT_EQ(bob_.ok("GET", "/api/vault/items")["items"].size(), 2u);
  bob_.lock();
  // The envelope has expired as well, but the lock is reported first.
  EXPECT_EQ(api_error(bob_.call("POST", "/api/vault/share/accept", expired)), "vault is locked");

  // Carol never calls init_vault(), so the gateway knows her as a user but has no key to give.
  VaultUser carol(gw_, "carol");
  EXPECT_EQ(api_error(carol.call("GET", "/api/vault/public-key")), "vault has not been created yet");
}

// The operator, calling with the gateway's own token, is named in a share as the operator, not by the
// token's internal principal.
TEST(VaultShareSender, TheOperatorIsNamedAsTheOperator) {
  test::VaultGateway gw;
  ASSERT_EQ(gw.post("/api/vault/init", Json{{"masterPassword", "correct horse"}}).status, 200);
  test::VaultReply made =
      gw.post("/api/vault/items",
              Json{{"kind", "secure-note"}, {"name", "Door code"}, {"secret", {{"notes", "1234"}}}});
  ASSERT_EQ(made.status, 201) << made.body;
  // The operator shares with its own public key, so one vault plays both sides and ends up with
  // the original and the accepted copy.
  const std::string key = gw.call("GET", "/api/vault/public-key").json()["publicKey"];
  test::VaultReply shared =
      gw.post("/api/vault/share", Json{{"itemId", made.json()["id"]}, {"recipientPublicKey", key}});
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.json()["fromUser"], "the operator") << shared.body;
  test::VaultReply accepted = gw.post("/api/vault/share/accept", shared.json());
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  const test::VaultReply listed = gw.call("GET", "/api/vault/items");
  bool found = false;
  const Json items = listed.json()["items"];
  for (const auto& item : items) {
    // The original was not received from anybody and has no sender's name, so it is passed over.
    if (!item["sharedFrom"].is_string()) continue;
    found = true;
    EXPECT_EQ(item["sharedFrom"], "the operator (unverified)");
  }
  // Without this the loop could pass having compared nothing.
  EXPECT_TRUE(found) << listed.body;
}

}  // namespace
}  // namespace qv::gateway
