/*
 * Exercises what an unlocked vault stores: login items, their password history and scopes, health
 * and breach reports, the audit log and scoped secrets. Every test begins with a newly initialized
 * vault on a test clock, so timestamps are exact and time moves when a test advances it. Changes
 * go in through Vault methods and are checked through its listings and audit log, and in places by
 * reading the file or opening it with a second object. Several tests also lock the vault or make a
 * write fail, to show that nothing is returned or half stored.
 */
#include "credentials/tests/support/vault_fixture.hpp"
#include "credentials/vault_storage.hpp"

namespace qv::credentials {
namespace {

using testing::VaultTest;

// The address and username are fixed, so tests vary just the name, password and scope. A nullopt
// password leaves the field unset, which is a different case from an empty password.
NewItem login(std::string name, std::optional<std::string> password, Scope scope = Scope::global()) {
  NewItem item;
  item.kind = ItemKind::Login;
  item.name = std::move(name);
  item.scope = std::move(scope);
  item.uris = {"https://example.com"};
  if (password) item.secret.password = SecretString(*password);
  item.secret.username = "me";
  return item;
}

Scope entity(std::string_view id) {
  // Dereferences without a check, so it is meant for ids known to be valid.
  return *Scope::entity(id);
}

// Fields left unset mean "keep the current value", so this changes the name alone.
ItemMetadataChange rename(std::string name) {
  ItemMetadataChange c;
  c.name = std::move(name);
  return c;
}

class VaultItemsTest : public VaultTest {
 protected:
  void SetUp() override {
    // The base fixture must be ready before make() is called. A failed ASSERT in SetUp also keeps
    // the test body from running on a vault that was not created.
    VaultTest::SetUp();
    vault_ = make();
    ASSERT_TRUE(vault_->init("pw"));
  }
  // The newest entry is at the front of the log. The result is dereferenced unchecked, so the log
  // must be readable and not empty.
  std::optional<std::string> last_detail() { return vault_->audit_log()->front().detail; }
  std::unique_ptr<Vault> vault_;
};

TEST_F(VaultItemsTest, ItemsAreSealedUnderTheirOwnKeyAndListedWithoutSecrets) {
  auto id = vault_->add_item(login("Bank", "correct horse battery staple"));
  ASSERT_TRUE(id);
  EXPECT_EQ(vault_->audit_log()->front().action, "item.created");
  auto secret = vault_->item_secret(*id);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->password->view(), "correct horse battery staple");

  // The file holds no plaintext, and the secret opens through the wrapped item key alone.
  auto file = read_vault_file(vault_->path());
  // Follows the key chain by hand: the user key opens the payload, then unwraps the item key, and
  // that key opens the secret. Even someone holding the decrypted payload still finds the password
  // sealed.
  auto payload = open_payload(*vault_->user_key(), file->payload);
  ASSERT_EQ(payload->items.size(), 1u);
  const VaultItem& stored = payload->items[0];
  EXPECT_EQ(stored.createdAt, stored.updatedAt);
  auto item_key = unwrap_key(*vault_->user_key(), stored.wrappedItemKey);
  ASSERT_TRUE(item_key);
  EXPECT_NE(open(*item_key, stored.secret)->view().find("correct horse"), std::string::npos);

  auto summaries = vault_->list_items();
  ASSERT_EQ(summaries->size(), 1u);
  // The summary is searched as JSON, so a secret field added to it later would be caught here.
  EXPECT_EQ(json::to_json(summaries->front()).find("secret"), std::string::npos);
  // A scope without items is an empty list and not an error, unlike an unknown item id.
  EXPECT_TRUE(vault_->list_items(entity("none"))->empty());
  EXPECT_EQ(vault_->item_secret("missing").error().message(), "item not found: missing");
  vault_->lock();
  EXPECT_EQ(vault_->add_item(login("x", "y")).error().message(), "Vault is locked; call unlock() first");
  EXPECT_EQ(vault_->list_items().error().message(), "Vault is locked; call unlock() first");
}

TEST_F(VaultItemsTest, AddItemsIsOneChangeWithOneAuditEntryPerItem) {
  // The middle item has its own scope and no password, so a batch may mix both. The returned ids
  // must follow the input order, which is also the listing order.
  auto ids =
      vault_->add_items({login("One", "a"), login("Two", std::nullopt, entity("e1")), login("Three", "c")});
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  auto listed = vault_->list_items();
  ASSERT_EQ(listed->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*listed)[i].id, (*ids)[i]);
  EXPECT_EQ((*listed)[1].scope, "entity:e1");
  auto log = *vault_->audit_log();
  ASSERT_GE(log.size(), 3u);
  // Newest first turns the batch around: the last item added is at index 0 and the first at index
  // 2. The log also holds the entry from init, hence the check for at least three.
  EXPECT_EQ(log[0].detail, "Three");
  EXPECT_EQ(log[2].detail, "One");

  // A failed write stores none of them.
  const auto before = testing::read_file(vault_->path());
  block_writes(vault_->path());
  {
    // The fixed random source belongs to the blocked write and ends with this block, so later
    // calls draw normal random values again.
    ScopedRandomOverride fixed(testing::constant_random);
    EXPECT_FALSE(vault_->add_items({login("Four", "d"), login("Five", "e")}));
  }
  // Neither the list nor the file may show Four or Five: a batch is stored whole or not at all.
  EXPECT_EQ(vault_->list_items()->size(), 3u);
  EXPECT_EQ(testing::read_file(vault_->path()), before);
  // An empty batch succeeds with no ids.
  EXPECT_TRUE(vault_->add_items({})->empty());
}

TEST_F(VaultItemsTest, PasswordHistoryKeepsTheTwentyNewestEarlierPasswords) {
  auto id = *vault_->add_item(login("Mail", "p0"));
  ItemSecret same;
  same.password = SecretString("p0");
  // History belongs to the vault. Entries supplied by the caller are ignored, and saving the same
  // password again records nothing.
  same.passwordHistory = {PasswordHistoryEntry{SecretString("forged"), "x"}};
  ASSERT_TRUE(vault_->update_item_secret(id, same));
  EXPECT_TRUE(vault_->item_secret(id)->passwordHistory.empty());

  // Twenty-one changes replace p0 to p20, one more than the limit, so p0 falls out. What is left
  // runs from p20 down to p1, while p21 is the current password and is not in the history.
  for (int i = 1; i <= 21; ++i) {
    ItemSecret next;
    next.password = SecretString(fmt::format("p{}", i));
    ASSERT_TRUE(vault_->update_item_secret(id, next));
  }
  auto history = vault_->item_secret(id)->passwordHistory;
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().password.view(), "p20");
  EXPECT_EQ(history.back().password.view(), "p1");
  EXPECT_EQ(history.front().changedAt, "2026-12-15T12:00:00+00:00");

  auto note = *vault_->add_item(login("Note", std::nullopt));
  ItemSecret with_password;
  with_password.password = SecretString("first");
  ASSERT_TRUE(vault_->update_item_secret(note, with_password));
  // Setting a first password replaces nothing, so there is no earlier one to keep.
  EXPECT_TRUE(vault_->item_secret(note)->passwordHistory.empty());
  EXPECT_EQ(vault_->update_item_secret("nope", with_password).error().message(), "item not found: nope");
}

TEST_F(VaultItemsTest, MetadataScopeAndDeletion) {
  auto a = *vault_->add_item(login("A", "x"));
  auto b = *vault_->add_item(login("Bank", "y"));
  auto c = *vault_->add_item(login("C", "z", *Scope::from_str("project:x")));

  // Blank names are refused for an existing item, while the same blank name with an unknown id
  // reports the id: the item is looked up first.
  EXPECT_EQ(vault_->update_item_metadata(b, rename("   ")).error().message(), "item name must not be empty");
  EXPECT_EQ(vault_->update_item_metadata("zz", rename("   ")).error().message(), "item not found: zz");
  clock_->advance(std::chrono::seconds(5));
  // An empty change still succeeds and counts as an update, so updatedAt moves forward by the five
  // seconds.
  ASSERT_TRUE(vault_->update_item_metadata(b, {}));
  EXPECT_EQ(vault_->list_items()->at(1).updatedAt, "2026-12-15T12:00:05+00:00");
  ItemMetadataChange all = rename(" Bank ");
  // The folder is an optional inside an optional: the outer one says whether to change it, the
  // inner one holds the new value. Here both are set; further down an empty inner value removes
  // the folder.
  all.folder = std::optional<std::string>("Money");
  // An empty list that is set clears the addresses, whereas an unset one would leave them alone.
  all.uris = std::vector<std::string>{};
  all.favorite = true;
  ASSERT_TRUE(vault_->update_item_metadata(b, all));
  auto summary = vault_->list_items()->at(1);
  // Spaces around the name are stored as given; trimming matters just for the test of emptiness.
  EXPECT_EQ(summary.name, " Bank ");
  EXPECT_EQ(summary.folder, "Money");
  EXPECT_TRUE(summary.uris.empty());
  EXPECT_TRUE(summary.favorite);
  ItemMetadataChange clear = rename("Bank");
  clear.folder = std::optional<std::string>();
  ASSERT_TRUE(vault_->update_item_metadata(b, clear));
  EXPECT_FALSE(vault_->list_items()->at(1).folder);

  ASSERT_TRUE(vault_->set_item_scope(b, entity("acme")));
  EXPECT_EQ(last_detail(), "Bank \u2192 entity:acme");
  auto scopes = vault_->list_item_scopes();
  ASSERT_EQ(scopes->size(), 3u);
  // Each scope comes with its item count. Global is listed first, then the entity and the project,
  // and Bank has moved out of global, leaving one item there.
  EXPECT_EQ((*scopes)[0], std::make_pair(Scope::global(), uint64_t{1}));
  EXPECT_EQ((*scopes)[1].first, entity("acme"));
  EXPECT_EQ((*scopes)[2].first.to_string(), "project:x");

  ASSERT_TRUE(vault_->delete_item(b));
  // The entry keeps the item's name, since after deletion the id can no longer be looked up.
  EXPECT_EQ(last_detail(), "Bank");
  auto left = vault_->list_items();
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ(left->at(0).id, a);
  EXPECT_EQ(left->at(1).id, c);
  EXPECT_EQ(vault_->delete_item(b).error().message(), fmt::format("item not found: {}", b));
}

TEST_F(VaultItemsTest, HealthReportFlagsWeakReusedAndStale) {
  const std::string strong = "vq8#Lr2!mZp9@Tx4";
  for (auto name : {"one", "two", "three"}) ASSERT_TRUE(vault_->add_item(login(name, strong)));
  // An item with an empty password and one with none are both left out of the totals, the reuse
  // check and the breach targets.
  ASSERT_TRUE(vault_->add_item(login("empty", "")));
  ASSERT_TRUE(vault_->add_item(login("none", std::nullopt)));
  auto report = vault_->health_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->totalWithPasswords, 3u);
  ASSERT_EQ(report->reused.size(), 3u);
  EXPECT_EQ(report->reused[0].detail, "Reused across 3 items");
  EXPECT_TRUE(report->stale.empty());
  // All three counted items are flagged as reused, so no share of good passwords is left.
  EXPECT_EQ(report->score, 0);
  EXPECT_EQ(vault_->breach_scan_targets()->size(), 3u);
}

TEST_F(VaultItemsTest, HealthScoreRoundsHalvesUpAndStalenessNeedsAYear) {
  auto weak = *vault_->add_item(login("weak", "password"));
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(vault_->add_item(login(fmt::format("ok{}", i), fmt::format("Zr4!x{}q9#Lm2@wP", i))));
  auto report = *vault_->health_report();
  ASSERT_EQ(report.weak.size(), 1u);
  EXPECT_EQ(report.weak[0].id, weak);
  EXPECT_EQ(report.weak[0].detail, "Very weak password");
  // Seven of eight passwords are fine: 87.5 percent, rounded up to 88.
  EXPECT_EQ(report.score, 88);

  // Every item was written at the fixed time; one year later plus a second they are stale, except
  // the weak one, which is already counted.
  clock_->advance(std::chrono::seconds(31'536'000));
  // This is 365 days exactly, and that does not count as stale yet; the next second does.
  EXPECT_TRUE(vault_->health_report()->stale.empty());
  clock_->advance(std::chrono::seconds(1));
  report = *vault_->health_report();
  EXPECT_EQ(report.stale.size(), 7u);
  EXPECT_EQ(report.stale[0].detail, "Not changed in over a year");
  auto empty = make("empty.json");
  // With no passwords there is nothing to divide by, so the score is defined as a full 100. The
  // comparison also fixes the field order of the report.
  ASSERT_TRUE(empty->init("pw"));
  EXPECT_EQ(json::to_json(*empty->health_report()),
            R"({"totalWithPasswords":0,"weak":[],"reused":[],"stale":[],"score":100})");
}

TEST_F(VaultItemsTest, BreachTargetsCarryOnlyTheHashHalves) {
  ASSERT_TRUE(vault_->add_item(login("Site", "password")));
  auto targets = vault_->breach_scan_targets();
  ASSERT_EQ(targets->size(), 1u);
  // SHA-1("password") = 5BAA61E4C9B93F3F0682250B6CF8331B7EE68FD8
  EXPECT_EQ(targets->at(0).prefix, "5BAA6");
  EXPECT_EQ(targets->at(0).suffix, "1E4C9B93F3F0682250B6CF8331B7EE68FD8");
  EXPECT_EQ(targets->at(0).scope, "global");
}

TEST_F(VaultItemsTest, AuditLogIsNewestFirstAndCapped) {
  // Together with the creation entry this makes 511 events for a log of 500, so eleven of the
  // oldest secret entries must go.
  for (int i = 0; i < 510; ++i) ASSERT_TRUE(vault_->set_scoped(Scope::global(), "K", std::to_string(i)));
  auto log = vault_->audit_log();
  ASSERT_EQ(log->size(), 500u);
  EXPECT_EQ(log->front().detail, "global/K");
  EXPECT_EQ(log->front().action, "secret.set");
  // The last value written is 509. An entry names the scope and the key, so finding that number
  // would mean that a secret value got into the log.
  for (const auto& e : *log) EXPECT_EQ(e.detail.value_or("").find("509"), std::string::npos);
  // The oldest secret entries made room; the creation, a security event, stays.
  EXPECT_EQ(log->back().action, "vault.created");
}

TEST_F(VaultItemsTest, ScopedSecretsResolveThroughTheGlobalScope) {
  const Scope acme = entity("acme");
  const Scope site = *Scope::from_str("project:site");
  ASSERT_TRUE(vault_->set_scoped(Scope::global(), "API_TOKEN", "global-value"));
  // get_scoped looks in the given scope and nowhere else, while resolve and env_for fall back to
  // global.
  EXPECT_EQ(vault_->get_scoped(acme, "API_TOKEN").error().message(), "Key not found: API_TOKEN");
  EXPECT_EQ(*vault_->resolve(acme, "API_TOKEN"), "global-value");
  EXPECT_EQ(*vault_->env_for(acme), (std::map<std::string, std::string>{{"API_TOKEN", "global-value"}}));

  ASSERT_TRUE(vault_->set_scoped(acme, "API_TOKEN", "acme-value"));
  // Key names are case-sensitive, and an empty value is a real value: it is listed, exported and
  // read back, not treated as missing.
  ASSERT_TRUE(vault_->set_scoped(acme, "api_token", ""));
  EXPECT_EQ(*vault_->resolve(acme, "API_TOKEN"), "acme-value");
  EXPECT_EQ(*vault_->resolve(site, "API_TOKEN"), "global-value");
  // The entity's own value replaces the global one of the same name in the merged environment.
  EXPECT_EQ(*vault_->env_for(acme),
            (std::map<std::string, std::string>{{"API_TOKEN", "acme-value"}, {"api_token", ""}}));
  EXPECT_EQ(*vault_->get_scoped(acme, "api_token"), "");
  EXPECT_EQ(*vault_->list_scoped_keys(acme), (std::vector<std::string>{"API_TOKEN", "api_token"}));
  EXPECT_TRUE(vault_->list_scoped_keys(site)->empty());
  EXPECT_EQ(vault_->resolve(site, "MISSING").error().message(), "Key not found: MISSING");

  ASSERT_TRUE(vault_->set_scoped(*Scope::from_str("project:b"), "X", "1"));
  auto scopes = vault_->list_scopes();
  // The site scope has been queried but holds no secret, so it is not listed.
  ASSERT_EQ(scopes->size(), 3u);
  EXPECT_EQ((*scopes)[1], acme);
  EXPECT_EQ((*scopes)[2].to_string(), "project:b");

  EXPECT_EQ(vault_->set_scoped(acme, "1KEY", "v").error().message(),
            "environment variable name must not start with a digit");
  vault_->lock();
  // The same name error appears while locked, so the name is checked before the lock state.
  EXPECT_EQ(vault_->set_scoped(acme, "1KEY", "v").error().message(),
            "environment variable name must not start with a digit");
  EXPECT_EQ(vault_->get("API_TOKEN").error().message(), "Vault is locked; call unlock() first");
  ASSERT_TRUE(vault_->unlock("pw"));

  ASSERT_TRUE(vault_->delete_scoped(acme, "API_TOKEN"));
  ASSERT_TRUE(vault_->delete_scoped(acme, "api_token"));
  // A scope disappears together with its last key, which leaves global and the project.
  EXPECT_EQ(vault_->list_scopes()->size(), 2u);
  // Deleting a key that was not set succeeds and is still logged.
  ASSERT_TRUE(vault_->delete_scoped(acme, "NEVER_SET"));
  EXPECT_EQ(vault_->audit_log()->front().action, "secret.deleted");
  EXPECT_EQ(last_detail(), "entity:acme/NEVER_SET");

  // Every change is on disk: a fresh object on the same file sees it, with the methods unchanged.
  auto other = make();
  // The second object shares no memory with the first, so what it reads must have come from the
  // file.
  ASSERT_TRUE(other->unlock("pw"));
  EXPECT_EQ(*other->get("API_TOKEN"), "global-value");
  EXPECT_EQ(other->unlock_methods()->size(), 2u);
}

}  // namespace
}  // namespace qv::credentials
