// A connection's secret and the reference its record keeps: what reaches the credential store, what
// the record shows, and a refused write that leaves nothing behind.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "credentials/keyring.hpp"
#include "gateway/src/api/connections/connection_secrets.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway::api {
namespace {

using credentials::MemoryKeyringBackend;
using credentials::MemoryKeyringStore;
using credentials::SecretString;
using std::nullopt;
using Opt = std::optional<std::string>;

// Calls the secret helpers directly on in-memory keyrings and on a store that fails. A write takes
// an optional reference and an optional value: the value goes to the store under a key made from
// the connection id, and the reference the record should keep is returned. Reading a reference
// back into a key is tested by itself, and then as part of forgetting, where it decides which
// session entries may be removed.
constexpr const char* kEntry = "entity.connection.c1";
// The scheme, the service name and then kEntry. The tests write as connection c1, so both
// constants depend on that id.
constexpr const char* kOwnRef = "keyring://quorvessan-world/entity.connection.c1";

// Fails each operation with the same word, so a test can find that word in the answer, and a call
// that succeeds with this store cannot have depended on it.
class RefusingStore final : public credentials::KeyringStore {
 public:
  RefusingStore() : KeyringStore("quorvessan-world") {}
  Result<SecretString> get(std::string_view) const override { return fail("locked"); }
  Status set(std::string_view, const SecretString&) override { return fail("locked"); }
  Status remove(std::string_view) override { return fail("locked"); }
};

TEST(ConnectionSecret, ReferenceAndStoredValueForEachCombination) {
  struct Case {
    const char* name;
    Opt reference;
    Opt value;
    // An empty want_stored below means that no entry may exist under kEntry.
    Opt want_ref;
    Opt want_stored;
  };
  const Case cases[] = {
      {"value only", nullopt, "tok-123", kOwnRef, "tok-123"},
      {"value with blanks", nullopt, "  tok-123 \n", kOwnRef, "tok-123"},
      {"blank reference, no value", " \t ", nullopt, nullopt, nullopt},
      {"reference only", "  vault://mine  ", nullopt, "vault://mine", nullopt},
      {"reference and value", " vault://mine ", "tok-9", "vault://mine", "tok-9"},
      {"blank value and reference", "vault://mine", "   ", "vault://mine", nullopt},
      {"neither", nullopt, nullopt, nullopt, nullopt},
      {"blank value alone", nullopt, " ", nullopt, nullopt},
  };
  for (const auto& c : cases) {
    // A new backend for each case, or an entry left by one would be found by the next.
    auto backend = std::make_shared<MemoryKeyringBackend>();
    MemoryKeyringStore store(backend);
    auto got = store_connection_secret_and_ref(store, "c1", c.reference, c.value);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.want_ref) << c.name;
    auto stored = store.get(kEntry);
    if (c.want_stored) {
      ASSERT_TRUE(stored) << c.name;
      EXPECT_EQ(stored->view(), *c.want_stored) << c.name;
    } else {
      EXPECT_FALSE(stored) << c.name;
    }
  }
}

TEST(ConnectionSecret, ASecondWriteReplacesTheFirst) {
  MemoryKeyringStore store(std::make_shared<MemoryKeyringBackend>());
  ASSERT_TRUE(store_connection_secret_and_ref(store, "c1", nullopt, Opt("first")));
  ASSERT_TRUE(store_connection_secret_and_ref(store, "c1", nullopt, Opt("second")));
  // The key depends on the id alone, so the second write lands on the same entry and overwrites
  // it.
  EXPECT_EQ(store.get(kEntry)->view(), "second");
}

TEST(ConnectionSecret, ARefusedWriteCarriesTheStoresReasonAndOnlyWhenThereIsSomethingToWrite) {
  RefusingStore store;
  auto refused = store_connection_secret_and_ref(store, "c1", Opt("vault://mine"), Opt("tok"));
  // The usable reference is not returned when the value fails, so a caller cannot record it as if
  // the write had worked.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().joined(), "the connection's secret was not stored: locked");
  const Response answer = secret_store_refusal("connection's secret", refused.error());
  EXPECT_EQ(answer.status, 503);
  // The answer puts its own sentence around the store's reason: "locked" is kept, while the "was
  // not stored" wording of the error is not repeated.
  EXPECT_EQ(answer.body,
            R"({"error":"The connection's secret was not saved: locked. Nothing was changed; try again."})");
  // Nothing to write: the store is never asked.
  auto untouched = store_connection_secret_and_ref(store, "c1", Opt("vault://mine"), Opt("  "));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(*untouched, Opt("vault://mine"));
}

TEST(ConnectionSecret, OnlyReferencesIntoThisServiceNameAKey) {
  EXPECT_EQ(keyring_key_of_ref(kOwnRef), Opt(kEntry));
  EXPECT_EQ(keyring_key_of_ref("keyring://quorvessan-world/x.y"), Opt("x.y"));
  // Near misses, in order: no key after the service, another service, another scheme, an empty
  // string, and a service name that merely begins with the right one.
  for (const char* other : {"keyring://quorvessan-world/", "keyring://other/entity.connection.c1",
                            "vault://quorvessan-world/k", "", "keyring://quorvessan-worldX/k"}) {
    EXPECT_EQ(keyring_key_of_ref(other), nullopt) << other;
  }
}

// What goes with a deleted connection or entity: the connections' own entries and the sessions'
// entries in this service; other entries stay, and a reference into another service or scheme is
// never followed.
TEST(ConnectionSecret, ForgettingRemovesOnlyTheNamedEntriesOfThisService) {
  auto backend = std::make_shared<MemoryKeyringBackend>();
  auto store = std::make_shared<MemoryKeyringStore>(backend);
  // Both stores share one backend and differ in service name, so session.s3 exists but under
  // another service.
  MemoryKeyringStore elsewhere(backend, "another-service");
  for (const char* key :
       {"entity.connection.c-doomed", "entity.connection.c-kept", "session.s1", "session.s2"}) {
    ASSERT_TRUE(store->set(key, "secret"));
  }
  ASSERT_TRUE(elsewhere.set("session.s3", "secret"));

  ConnectionSecretKeys keys;
  keys.connection_ids = {"c-doomed"};
  // Just the first reference leads to a removal. The file reference ends in the name of an entry
  // that does exist, session.s2, so ignoring the scheme would delete it.
  keys.session_refs = {"keyring://quorvessan-world/session.s1", "keyring://another-service/session.s3",
                       "file:///session.s2", "keyring://quorvessan-world/"};
  ConnectionKeyring keyring{store, nullptr};
  // Runs the coroutine to its end, so the checks below see the finished removal. The test keeps
  // its own pointer to the store, as the keyring is moved away.
  qv::test::run_coro(forget_connection_secrets(std::move(keyring), std::move(keys)));

  EXPECT_FALSE(store->get("entity.connection.c-doomed"));
  EXPECT_FALSE(store->get("session.s1"));
  EXPECT_TRUE(store->get("entity.connection.c-kept"));
  EXPECT_TRUE(store->get("session.s2"));
  EXPECT_TRUE(elsewhere.get("session.s3"));
}

}  // namespace
}  // namespace qv::gateway::api
