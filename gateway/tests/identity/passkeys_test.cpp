// Passkey records: opaque credential texts per account.
#include <gtest/gtest.h>

#include "gateway/src/identity/auth_store.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

// Runs against a real database, with a fresh store and schema for each test.
class PasskeysTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    // Returning from the base SetUp does not end this one. Without the check a skipped or failed
    // setup would go on to build a store on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<AuthStore>(db_, pools_.cpu(), clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
  }
  std::unique_ptr<AuthStore> store_;
};

TEST_P(PasskeysTest, CredentialsAreKeptByteForByteAndUpdatedInPlace) {
  EXPECT_TRUE(run(store_->list_passkeys("u1"))->empty());
  EXPECT_TRUE(run(store_->list_passkey_json("u1"))->empty());
  // Holds a non-ASCII letter, an escaped NUL and double spaces. Parsing and writing the text again
  // could change its bytes.
  const std::string first = "{\"cred\": \"\u00e9\\u0000 spaced  \"}";
  ASSERT_TRUE(run(store_->add_passkey("u1", first)));
  ASSERT_TRUE(run(store_->add_passkey("u1", "second")));
  ASSERT_TRUE(run(store_->add_passkey("u2", "theirs")));

  auto listed = run(store_->list_passkeys("u1"));
  ASSERT_TRUE(listed && listed->size() == 2u);
  EXPECT_EQ((*listed)[0].passkey_json, first);
  EXPECT_EQ(*run(store_->list_passkey_json("u1")), (std::vector<std::string>{first, "second"}));

  const std::string id = (*listed)[1].passkey_id;
  const std::string created = text("SELECT created_at FROM auth_passkeys WHERE passkey_id = $1", {id});
  // Time has to move, or a created_at rewritten by the update would look the same.
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(run(store_->update_passkey(id, "second, counter 2")));
  // The updated record keeps its place in the list.
  EXPECT_EQ(*run(store_->list_passkey_json("u1")), (std::vector<std::string>{first, "second, counter 2"}));
  EXPECT_EQ(text("SELECT created_at FROM auth_passkeys WHERE passkey_id = $1", {id}), created);
  EXPECT_EQ(text("SELECT user_id FROM auth_passkeys WHERE passkey_id = $1", {id}), "u1");
}

}  // namespace
// The suite runs once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, PasskeysTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
