// The in-memory key-value store the unit tests inject, the self-wiping secret type and the mask.

#include <gtest/gtest.h>

#include "credentials/keyring.hpp"
#include "credentials/secret.hpp"

namespace qv::credentials {
namespace {

TEST(MemoryKeyring, BehavesLikeTheSystemKeychain) {
  auto backend = std::make_shared<MemoryKeyringBackend>();
  MemoryKeyringStore store(backend);
  EXPECT_EQ(store.service(), "quorvessan-world");
  EXPECT_FALSE(store.get("k"));
  ASSERT_TRUE(store.set("k", SecretString("one")));
  EXPECT_EQ(store.get("k")->view(), "one");
  ASSERT_TRUE(store.set("k", SecretString("two")));
  EXPECT_EQ(store.get("k")->view(), "two");
  EXPECT_FALSE(store.get("K"));

  MemoryKeyringStore same(backend);
  EXPECT_EQ(same.get("k")->view(), "two");
  MemoryKeyringStore other(backend, "another-service");
  EXPECT_FALSE(other.get("k"));

  ASSERT_TRUE(other.set("k", SecretString("elsewhere")));
  ASSERT_TRUE(store.remove("k"));
  EXPECT_FALSE(same.get("k"));
  EXPECT_EQ(other.get("k")->view(), "elsewhere");  // only that service's entry goes
  EXPECT_TRUE(store.remove("k"));                  // removing what is not there is no failure
}

TEST(KeyringEntries, NamesOfTheKeysInUse) {
  EXPECT_EQ(kGatewayTokenEntry, "quorvessan_world.gateway.auth_token");
  EXPECT_EQ(llm_api_key_entry("ANTHROPIC_API_KEY"), "llm.api_key.ANTHROPIC_API_KEY");
  EXPECT_EQ(entity_connection_entry("c1"), "entity.connection.c1");
  EXPECT_EQ(keyring_reference("entity.connection.c1"), "keyring://quorvessan-world/entity.connection.c1");
}

TEST(SecretString, CopiesMovesAndCompares) {
  SecretString a("hunter2hunter2hunter2hunter2");  // longer than the short-string buffer
  SecretString b = a;
  EXPECT_TRUE(a == b);
  SecretString c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is wiped and empty by contract
  EXPECT_TRUE(c == b);
  EXPECT_FALSE(c == SecretString("hunter2"));
  std::string source = "moved in";
  SecretString d(std::move(source));
  EXPECT_EQ(d.view(), "moved in");
  EXPECT_TRUE(source.empty());  // NOLINT
  d.wipe();
  EXPECT_TRUE(d.empty());
}

TEST(MaskSecretTail, ShowsTheTailOnlyOfLongSecrets) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" \t\u00a0", std::nullopt},
      {"ab", "\u2026"},
      {"sk-12345678", "\u2026"},  // 11 characters: too short to show any of it
      {"  sk-abcdefghij  ", "\u2026ghij"},
      {"sk-abcdefgh\u00e9\u00e8\u00ea\u20ac", "\u2026\u00e9\u00e8\u00ea\u20ac"},
  };
  for (const auto& [secret, mask] : cases) EXPECT_EQ(mask_secret_tail(secret), mask) << secret;
}

}  // namespace
}  // namespace qv::credentials
