/*
 * Checks the two ways secrets travel between vaults: a share, which seals one item for one
 * recipient's public key, and an export, which seals a vault's contents under a passphrase. The
 * tests start from two initialised vaults, a sender holding one item and a receiver holding none.
 * The sender produces an envelope or backup, a copy is altered where a refusal is wanted, and the
 * receiver's items, log or file are then compared with what it should hold. Exact error messages
 * also pin down the order of some checks.
 */
#include "credentials/tests/support/vault_fixture.hpp"
#include "credentials/vault_storage.hpp"

namespace qv::credentials {
namespace {

using testing::VaultTest;

class VaultShareTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    alice_ = make("alice.json");
    bob_ = make("bob.json");
    ASSERT_TRUE(alice_->init("alice pw"));
    ASSERT_TRUE(bob_->init("bob pw"));
    NewItem item;
    item.kind = ItemKind::ApiCredential;
    item.name = "Stripe";
    item.scope = *Scope::entity("acme");
    item.folder = "Work";
    item.uris = {"https://stripe.com"};
    item.favorite = true;
    item.secret.password = SecretString("sk_live_123");
    item.secret.customFields = {CustomField{"account", "acct_1", true}};
    item_id_ = *alice_->add_item(item);
  }

  // The expiry goes in as text, so a test can choose its UTC offset. ASSERT macros need a void
  // function, hence the EXPECT in a helper that returns a value.
  ShareEnvelope share_to_bob(std::optional<std::string> expires = std::nullopt) {
    auto envelope =
        alice_->create_share(item_id_, *bob_->public_key_b64(), "alice", "handover", std::move(expires));
    EXPECT_TRUE(envelope) << envelope.error().joined();
    return *envelope;
  }

  std::unique_ptr<Vault> alice_;
  std::unique_ptr<Vault> bob_;
  std::string item_id_;
};

TEST_F(VaultShareTest, AcceptedShareOpensToTheSameSecret) {
  ShareEnvelope envelope = share_to_bob();
  EXPECT_EQ(alice_->audit_log()->front().action, "share.created");
  EXPECT_EQ(json::to_json(envelope).find("sk_live"), std::string::npos);

  auto id = bob_->accept_share(envelope);
  ASSERT_TRUE(id) << id.error().joined();
  auto items = *bob_->list_items();
  ASSERT_EQ(items.size(), 1u);
  // The sender's filing does not travel: entity:acme, Work and the favorite mark become global, no
  // folder and no mark.
  EXPECT_EQ(items[0].scope, "global");
  EXPECT_FALSE(items[0].folder);
  EXPECT_FALSE(items[0].favorite);
  EXPECT_EQ(items[0].sharedFrom, "alice");
  EXPECT_EQ(bob_->item_secret(*id)->password->view(), "sk_live_123");
  EXPECT_EQ(bob_->audit_log()->front().detail, "Stripe from alice");
  // Accepting is not idempotent: the same envelope adds a second item instead of being matched to
  // the first.
  ASSERT_TRUE(bob_->accept_share(envelope));
  EXPECT_EQ(bob_->list_items()->size(), 2u);
}

TEST_F(VaultShareTest, SharesAreCheckedWhenAccepted) {
  ShareEnvelope envelope = share_to_bob();
  EXPECT_EQ(alice_->accept_share(envelope).error().message(), "this share is addressed to a different vault");

  // A damaged secret is refused now, not when the item is first opened.
  ShareEnvelope damaged = envelope;
  Bytes ct = *base64_decode(damaged.secret.ciphertext_b64);
  // One flipped bit is enough, because the authenticated cipher refuses the whole text. The item
  // key still unseals, so the error names the secret.
  ct[2] ^= 0x40;
  damaged.secret.ciphertext_b64 = base64_encode(ct);
  auto refused = bob_->accept_share(damaged);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "open shared item secret");
  ShareEnvelope bad_key = envelope;
  // A freshly generated key is well formed, so the failure comes at the unsealing, which happens
  // before the secret is opened.
  bad_key.sealedItemKey.ephemeral_public_b64 = KeyPair::generate().public_key_b64();
  EXPECT_EQ(bob_->accept_share(bad_key).error().message(), "unseal shared item key");
  EXPECT_TRUE(bob_->list_items()->empty());

  const auto noon = parse_rfc3339("2026-12-15T12:00:00+00:00");
  ASSERT_TRUE(noon.has_value());
  clock_->set(*noon);
  // 13:00 at +01:00 is 12:00 UTC, exactly the clock's time. The share is still accepted at that
  // instant and refused one nanosecond later.
  ShareEnvelope expiring = share_to_bob("2026-12-15T13:00:00+01:00");
  EXPECT_TRUE(bob_->accept_share(expiring));
  clock_->advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(bob_->accept_share(expiring).error().message(),
            "this share expired at 2026-12-15T13:00:00+01:00");
  // Address and expiry are now both wrong; the message shows that expiry is tested first.
  expiring.toPublicKeyB64 = "elsewhere";
  EXPECT_EQ(bob_->accept_share(expiring).error().message(),
            "this share expired at 2026-12-15T13:00:00+01:00");
  // An unreadable expiry is a refusal, not a share without a limit.
  expiring.expiresAt = "tomorrow";
  EXPECT_EQ(bob_->accept_share(expiring).error().message(), "parse share expiry");

  EXPECT_EQ(alice_->create_share("missing", *bob_->public_key_b64(), "alice", {}, {}).error().message(),
            "item not found: missing");
  EXPECT_EQ(alice_->create_share(item_id_, "AAAA", "alice", {}, {}).error().message(),
            "recipient public key must be 32 bytes");
}

TEST_F(VaultShareTest, ExportThenImportGivesEqualSecretsUnderNewIds) {
  ASSERT_TRUE(alice_->set_scoped(Scope::global(), "OPENAI_API_KEY", "sk-a"));
  ASSERT_TRUE(alice_->set_scoped(*Scope::entity("acme"), "TOKEN", "t"));
  ASSERT_TRUE(alice_->mutate([](Payload& p) -> Status {
    p.folders = {"Work", "Home"};
    return {};
  }));
  EXPECT_EQ(alice_->export_vault("1234567").error().message(),
            "export passphrase must be at least 8 characters");
  EXPECT_EQ(alice_->export_vault("").error().message(), "export passphrase must be at least 8 characters");
  auto backup = alice_->export_vault("\xC3\xA9t\xC3\xA9 \xC3\xA0 Par");  // 8 characters, 11 bytes
  ASSERT_TRUE(backup) << backup.error().joined();
  EXPECT_EQ(backup->format, "quorvessan/vault-export");
  EXPECT_EQ(backup->itemCount, 1u);
  EXPECT_EQ(alice_->audit_log()->front().action, "vault.exported");

  ASSERT_TRUE(bob_->set_scoped(Scope::global(), "OPENAI_API_KEY", "bob's own"));
  EXPECT_EQ(bob_->import_vault(*backup, "wrong passphrase").error().message(),
            "could not decrypt the backup with that passphrase");
  // The backup passes through JSON and back, so the import can depend on nothing that the written
  // form would lose.
  auto counts = bob_->import_vault(*json::from_json<VaultExport>(json::to_json(*backup)),
                                   "\xC3\xA9t\xC3\xA9 \xC3\xA0 Par");
  ASSERT_TRUE(counts) << counts.error().joined();
  EXPECT_EQ(counts->items, 1u);
  // Two variables were exported but one is counted: the receiver's own OPENAI_API_KEY wins, and
  // TOKEN alone is added.
  EXPECT_EQ(counts->variables, 1u);
  EXPECT_EQ(bob_->audit_log()->front().detail, "1 items, 1 variables");
  EXPECT_EQ(*bob_->get("OPENAI_API_KEY"), "bob's own");
  EXPECT_EQ(*bob_->get_scoped(*Scope::entity("acme"), "TOKEN"), "t");

  auto items = *bob_->list_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].id, item_id_);
  EXPECT_EQ(items[0].scope, "entity:acme");
  EXPECT_EQ(items[0].folder, "Work");
  EXPECT_EQ(json::to_json(*bob_->item_secret(items[0].id)), json::to_json(*alice_->item_secret(item_id_)));

  // Items get fresh ids and are added again, making two; both variables exist by now, so none is
  // added.
  auto twice = bob_->import_vault(*backup, "\xC3\xA9t\xC3\xA9 \xC3\xA0 Par");
  EXPECT_EQ(twice->items, 1u);
  EXPECT_EQ(twice->variables, 0u);
  EXPECT_EQ(bob_->list_items()->size(), 2u);
}

TEST_F(VaultShareTest, ImportRefusesForeignOrNewerBackupsAndIsAllOrNothing) {
  auto backup = *alice_->export_vault("long enough");
  VaultExport foreign = backup;
  foreign.format = "x";
  EXPECT_EQ(bob_->import_vault(foreign, "long enough").error().message(), "not a Quorvessan vault export");
  VaultExport newer = backup;
  newer.version = 2;
  EXPECT_EQ(bob_->import_vault(newer, "long enough").error().message(),
            "this backup was written by a newer version (2); upgrade before restoring");

  // Costs no export of ours would use are refused before any derivation runs.
  struct Costs {
    uint32_t m, t, p;
    std::string salt_b64;
  };
  // Each row puts one value out of range: memory one above 1024 * 1024, 11 passes, 17 lanes, then
  // salts of 8 bytes, 65 bytes and invalid Base64. The lane row has 1024 for memory because Argon2
  // needs at least 8 per lane, here 136, and a smaller figure would be wrong twice over.
  const Costs refused[] = {{1024 * 1024 + 1, 1, 1, backup.kdf.salt_b64}, {64, 11, 1, backup.kdf.salt_b64},
                           {1024, 1, 17, backup.kdf.salt_b64},           {64, 1, 1, "AAAAAAAAAAA="},
                           {64, 1, 1, base64_encode(Bytes(65, 1))},      {64, 1, 1, "not base64"}};
  for (const auto& c : refused) {
    VaultExport costly = backup;
    costly.kdf.m_cost = c.m;
    costly.kdf.t_cost = c.t;
    costly.kdf.p_cost = c.p;
    costly.kdf.salt_b64 = c.salt_b64;
    EXPECT_EQ(bob_->import_vault(costly, "long enough").error().message(),
              "unsupported key-derivation parameters")
        << c.m << " " << c.t << " " << c.p << " " << c.salt_b64;
  }

  // A failed write adds nothing at all: no item, no secret.
  const auto before = testing::read_file(bob_->path());
  block_writes(bob_->path());
  {
    // Constant random bytes make the temporary file's name predictable. The override ends with
    // this block, so the vault made below does not draw its keys from it.
    ScopedRandomOverride fixed(testing::constant_random);
    EXPECT_FALSE(bob_->import_vault(backup, "long enough"));
  }
  EXPECT_TRUE(bob_->list_items()->empty());
  EXPECT_EQ(testing::read_file(bob_->path()), before);

  // Plain contents "{}" import nothing.
  const KdfParams kdf = testing::cheap_kdf();
  // Built by hand with the steps import has to repeat: derive a key from the passphrase, then take
  // the export subkey. The cheap costs must lie within the accepted limits, or the refusal above
  // would come first.
  VaultExport empty{"quorvessan/vault-export",
                    1,
                    "t",
                    0,
                    kdf,
                    *seal(kdf.derive("long enough")->derive_subkey(kLabelExport), std::string_view("{}"))};
  auto fresh = make("carol.json");
  ASSERT_TRUE(fresh->init("pw"));
  auto counts = fresh->import_vault(empty, "long enough");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->items, 0u);
  EXPECT_EQ(counts->variables, 0u);
}

}  // namespace
}  // namespace qv::credentials
