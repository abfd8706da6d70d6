// Imports are one change of the vault: a write that fails part-way leaves nothing imported, and the
// retry adds each item once. In-process, where the test can make the vault's file write fail.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credentials/tests/support/vault_fixture.hpp"
#include "gateway/src/api/vault/vault_api.hpp"
#include "gateway/src/vault/vault_manager.hpp"
#include "gateway/tests/api/api_test_support.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::body_json;

// Proves that an import which cannot be saved changes neither the vault file nor what the API then
// serves. One manager over a temporary folder holds a vault each for alice and bob, and requests
// reach it through the real routes. To make a save fail, a test puts a folder where bob's
// temporary file would go and fixes the random bytes so that the writer picks exactly that name;
// both are needed at once. With the folder removed and the randomness restored, the same request
// has to succeed in full.
class VaultImportFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    credentials::VaultOptions options;
    // Password key derivation is costly on purpose; the cheap parameters keep the set-up of two
    // vaults per test short.
    options.password_kdf = credentials::testing::cheap_kdf();
    manager_ = std::make_shared<VaultManager>(dir_.path(), options);
    api::vault_api::vault_routes(router_, ServerState::initial("sqlite").with_vault_manager(manager_));
    for (const char* who : {"alice", "bob"}) {
      // The tests call the item routes with no unlock step, so they rely on init leaving the vault
      // open.
      ASSERT_TRUE(manager_->handle(who)->init("pw"));
      manager_->touch(who);
    }
  }

  Response call(const std::string& who, std::string method, std::string_view target,
                std::optional<std::string> body = {}) {
    return test::call(router_, test::account_in("default", who), std::move(method), target, std::move(body));
  }
  // Counts through the API, so it also notices items left in the open vault in memory after its
  // write failed.
  size_t item_count(const std::string& who) {
    return body_json(call(who, "GET", "/api/vault/items"))["items"].size();
  }
  // Under constant random bytes every write of `who`'s vault uses one temporary name; a folder there
  // makes the write fail for any user, root included, until it is removed.
  std::filesystem::path blocker(const std::string& who) {
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access): every principal but "" has a path.
    const auto file = *manager_->path_for(who);
    // For a vault file bob.json this is ".bob.json.<constant uuid>.tmp" in the same folder. It
    // must match the name the writer builds, or the write goes through and the expected 503 does
    // not come.
    return file.parent_path() /
           fmt::format(".{}.{}.tmp", file.filename().string(), credentials::testing::kConstantUuid);
  }

  // Declared first and so destroyed last, after the router and the manager that work inside the
  // folder.
  qv::test::TempDir dir_;
  std::shared_ptr<VaultManager> manager_;
  Router router_;
};

TEST_F(VaultImportFailure, ABackupImportThatCannotBeWrittenAddsNothing) {
  for (const char* name : {"one", "two", "three"}) {
    ASSERT_EQ(
        call("alice", "POST", "/api/vault/items", Json{{"kind", "login"}, {"name", name}}.dump()).status,
        201);
  }
  ASSERT_EQ(call("alice", "POST", "/api/vault/secrets", Json{{"key", "K"}, {"value", "v"}}.dump()).status,
            204);
  Response exported = call("alice", "POST", "/api/vault/export", Json{{"passphrase", "long enough"}}.dump());
  ASSERT_EQ(exported.status, 200) << exported.body;
  const std::string request = Json{{"passphrase", "long enough"}, {"backup", body_json(exported)}}.dump();

  const std::string before = qv::test::read_text_file(*manager_->path_for("bob"));
  std::filesystem::create_directories(blocker("bob"));
  {
    // The override ends with this block, so the retry below draws its random bytes normally.
    credentials::ScopedRandomOverride fixed(credentials::testing::constant_random);
    EXPECT_EQ(call("bob", "POST", "/api/vault/import", request).status, 503);
  }
  // Items, file bytes and variables are each checked, since a rollback could restore one and miss
  // another.
  EXPECT_EQ(item_count("bob"), 0u);
  EXPECT_EQ(qv::test::read_text_file(*manager_->path_for("bob")), before);
  EXPECT_EQ(body_json(call("bob", "GET", "/api/vault/env"))["env"], Json::object());

  // Plain remove takes only an empty folder, so it also relies on the failed write having left
  // nothing inside.
  std::filesystem::remove(blocker("bob"));
  Response retried = call("bob", "POST", "/api/vault/import", request);
  // The three items and one secret of alice, each counted as added: nothing from the first try is
  // there to be skipped or doubled.
  EXPECT_EQ(body_json(retried), (Json{{"itemsAdded", 3}, {"variablesAdded", 1}}));
  EXPECT_EQ(item_count("bob"), 3u);
}

TEST_F(VaultImportFailure, ACsvCommitThatCannotBeWrittenAddsNothing) {
  // One header line and two rows, which is why the retry reports 2 imported.
  const std::string request =
      Json{{"csv", "name,url,username,password\na,https://a,u,p\nb,https://b,u,p\n"}}.dump();
  std::filesystem::create_directories(blocker("bob"));
  {
    credentials::ScopedRandomOverride fixed(credentials::testing::constant_random);
    EXPECT_EQ(call("bob", "POST", "/api/vault/import/csv", request).status, 503);
  }
  EXPECT_EQ(item_count("bob"), 0u);
  std::filesystem::remove(blocker("bob"));
  Response committed = call("bob", "POST", "/api/vault/import/csv", request);
  EXPECT_EQ(body_json(committed)["imported"], 2);
  EXPECT_EQ(item_count("bob"), 2u);
}

}  // namespace
}  // namespace qv::gateway
