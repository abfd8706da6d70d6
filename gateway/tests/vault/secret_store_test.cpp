// Which credential store each `[credentials] backend` gives, with a probe standing in for the
// Secret Service: "auto" stays with a file store that holds secrets, else takes an answering keyring,
// else the file store; an unknown backend is refused with the values it may take.

#include "gateway/src/vault/secret_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "credentials/file_store.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using credentials::SecretString;

SecretServiceProbe answers() {
  return [] { return Status{}; };
}
SecretServiceProbe silent() {
  return [] { return fail("no D-Bus session bus"); };
}
VaultSecretStore::Source no_vault() {
  return [] { return fail("no vault here"); };
}

config::AppConfig with_backend(std::string backend) {
  config::AppConfig c;
  c.credentials_backend = std::move(backend);
  return c;
}

TEST(SecretStoreChoice, EachBackendGivesItsStoreAndSaysWhy) {
  qv::test::TempDir home;
  struct Case {
    std::string backend;
    bool keyring_answers;
    std::string store;
    std::string said;
    std::string warned{};  // part of the start-up warning; empty: none
  };
  // A store that cannot keep a secret now is warned about with the setting that fixes it: a home
  // upgraded from the old template keeps "keyring" on a server without a desktop session.
  const std::string keyring_fix =
      "no secret can be saved or read. Without a desktop session, set `backend = "
      "\"auto\"` in the [credentials] table (it keeps them in the encrypted file store " +
      file_store_folder(home.path()).string() + ")";
  const Case cases[] = {
      {"auto", true, "keyring", "a Secret Service answers"},
      {"auto", false, "file", "no D-Bus session bus"},
      {"keyring", true, "keyring", "(backend = \"keyring\")"},
      {"keyring", false, "keyring", "it does not answer now (no D-Bus session bus)",
       "the Secret Service keyring that `backend = \"keyring\"` names does not answer (no D-Bus session "
       "bus): " +
           keyring_fix},
      {"file", true, "file", "(backend = \"file\")"},
      {"vault", true, "vault", "(backend = \"vault\")",
       "is not set: no secret can be saved or read. Set it, or set `backend = \"auto\"` in the [credentials] "
       "table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend + (c.keyring_answers ? " with a keyring" : " without a keyring"));
    auto chosen = choose_secret_store(with_backend(c.backend), home.path(), no_vault(),
                                      c.keyring_answers ? answers() : silent());
    ASSERT_TRUE(chosen) << chosen.error().joined();
    EXPECT_EQ(chosen->store->backend_name(), c.store);
    EXPECT_NE(chosen->description.find(c.said), std::string::npos) << chosen->description;
    if (c.warned.empty()) {
      EXPECT_EQ(chosen->warning, "");
    } else {
      EXPECT_NE(chosen->warning.find(c.warned), std::string::npos) << chosen->warning;
    }
  }
}

TEST(SecretStoreChoice, AutoStaysWithAFileStoreThatHoldsSecretsAndRefusesUnknownBackends) {
  qv::test::TempDir home;
  credentials::FileSecretStore file(file_store_folder(home.path()));
  ASSERT_TRUE(file.set("entity.connection.c1", SecretString("kept")));
  // A keyring that shows up later does not hide the secrets already kept in the file store.
  auto chosen = choose_secret_store(with_backend("auto"), home.path(), no_vault(), answers());
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->store->backend_name(), "file");
  EXPECT_EQ(chosen->store->get("entity.connection.c1")->view(), "kept");

  for (const char* bad : {"Keyring", "plaintext", ""}) {
    auto refused = choose_secret_store(with_backend(bad), home.path(), no_vault(), answers());
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(
        refused.error().message().find("it must be one of \"auto\", \"keyring\", \"file\" or \"vault\""),
        std::string::npos);
  }
  EXPECT_FALSE(choose_secret_store(with_backend("file"), "", no_vault(), answers()));
}

}  // namespace
}  // namespace qv::gateway
