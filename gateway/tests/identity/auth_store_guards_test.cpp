// The account store's guards: names held for the built-in operator accounts, the decoy hash that
// makes an unknown user name cost real Argon2 work, the workspace of an approver without an account,
// and signing out everywhere with the API keys.
#include <argon2.h>

#include <gtest/gtest.h>

#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

using test::value_of;

class AuthStoreGuardsTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<AuthStore>(db_, pools_.cpu(), clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
  }
  void add_user(const std::string& id, const std::string& name, const std::string& workspace) {
    exec(
        "INSERT INTO auth_users (user_id, username, password_hash, workspace_id, backup_code_hashes, "
        "created_at) "
        "VALUES ($1, $2, '', $3, '[]', '2026-01-01T00:00:00Z')",
        {id, name, workspace});
  }
  std::unique_ptr<AuthStore> store_;
};

TEST_P(AuthStoreGuardsTest, TheBuiltInNamesCannotBeRegisteredAndStayFreeForTheLocalOperators) {
  for (const char* name : {"bearer", " Bearer ", "ANONYMOUS"}) {
    auto made = run(store_->register_account(name, "long enough password", std::nullopt, std::nullopt));
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().joined(), "username taken") << name;
    auto free = run(store_->username_available(normalise_username(name)));
    ASSERT_TRUE(free) << free.error().joined();
    EXPECT_FALSE(*free) << name;
  }
  // Both local accounts can still be made, under their own names.
  for (const char* principal : {"bearer", "anonymous"}) {
    auto op = run(store_->ensure_local_operator(principal, "default"));
    ASSERT_TRUE(op) << op.error().joined();
    EXPECT_EQ(op->username, principal);
  }
}

TEST_P(AuthStoreGuardsTest, AClaimMayKeepItsOwnBuiltInNameButNotTakeTheOther) {
  ASSERT_TRUE(run(store_->ensure_local_operator("bearer", "default")));
  auto other = run(store_->claim_local_account("bearer", "Anonymous", "long enough password"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().joined(), "username taken");
  // The refused claim wrote nothing: the account is still password-less and can claim its own name.
  auto own = run(store_->claim_local_account("bearer", "bearer", "long enough password"));
  ASSERT_TRUE(own) << own.error().joined();
  EXPECT_EQ(own->user.username, "bearer");
  EXPECT_EQ(own->backup_codes.size(), 10u);
}

TEST(DecoyHashTest, IsAWellFormedHashThatArgonComputesAndNothingMatches) {
  const std::string decoy(decoy_secret_hash());
  // A mismatch (not a decoding error) proves the library did the whole computation.
  EXPECT_EQ(argon2_verify(decoy.c_str(), "guess", 5, Argon2_id), ARGON2_VERIFY_MISMATCH);
  EXPECT_FALSE(verify_secret("", decoy));
  // The same cost parameters as a real hash, so that both take as long.
  auto real = hash_secret("x");
  ASSERT_TRUE(real);
  EXPECT_EQ(decoy.substr(0, decoy.find('$', 15)), real->substr(0, real->find('$', 15)));
}

TEST_P(AuthStoreGuardsTest, AnUnknownNameAndAPasswordLessAccountAreRefusedLikeAWrongPassword) {
  add_user("local", "local", "default");  // no password, like an unclaimed local operator
  for (const char* name : {"nobody", "local"}) {
    auto in = run(store_->login(name, "whatever password"));
    ASSERT_FALSE(in) << name;
    EXPECT_EQ(in.error().joined(), "invalid credentials") << name;
  }
  auto recovered = run(store_->consume_backup_code("nobody", "AAAAA-BBBBB"));
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().joined(), "invalid recovery");
}

TEST_P(AuthStoreGuardsTest, OnlyTheNamedAccountApprovesAndItsSessionWorksInTheAccountsWorkspace) {
  add_user("ua", "alice", "ws-alice");
  // A caller without an account row (the gateway token, an outside identity) approves nothing.
  for (const char* approver : {"bearer", "ext-7"}) {
    auto started = run(store_->start_approval(std::string("alice"), std::nullopt, std::nullopt));
    ASSERT_TRUE(started) << started.error().joined();
    auto outcome = run(store_->approve_approval(started->request_id, approver, started->code, std::nullopt,
                                                std::string("default")));
    ASSERT_TRUE(outcome) << outcome.error().joined();
    EXPECT_EQ(*outcome, ApproveOutcome::NotFound) << approver;
  }
  auto started = run(store_->start_approval(std::string("alice"), std::nullopt, std::nullopt));
  ASSERT_TRUE(started) << started.error().joined();
  auto outcome = run(store_->approve_approval(started->request_id, "ua", started->code, std::nullopt,
                                              std::string("elsewhere")));
  ASSERT_TRUE(outcome) << outcome.error().joined();
  ASSERT_EQ(*outcome, ApproveOutcome::Approved);
  auto polled = run(store_->poll_approval(started->request_id, std::nullopt));
  ASSERT_TRUE(polled && polled->token);
  auto who = run(store_->resolve_session(*polled->token));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->user_id, "ua");
  EXPECT_EQ(who->workspace_id, "ws-alice");  // the account's own workspace
}

TEST_P(AuthStoreGuardsTest, SigningOutEverywhereWithTheKeysKeepsOnlyTheCallersCredential) {
  auto mine = value_of(run(store_->create_session("u1", "ws", std::nullopt)));
  auto other = value_of(run(store_->create_session("u1", "ws", std::nullopt)));
  auto key1 = value_of(run(store_->create_api_key("u1", "ws", std::string("ci")))).token;
  auto key2 = value_of(run(store_->create_api_key("u1", "ws", std::string("laptop")))).token;
  auto strangers = value_of(run(store_->create_session("u2", "ws", std::nullopt)));

  // Called with an API key: that key survives, everything else of the user goes.
  auto count = run(store_->revoke_all_sessions("u1", key1, /*api_keys_too=*/true));
  ASSERT_TRUE(count) << count.error().joined();
  EXPECT_EQ(*count, 3u);
  auto who = run(store_->resolve_session(key1));
  ASSERT_TRUE(who);
  EXPECT_TRUE(who->api_key);
  for (const auto& gone : {mine, other, key2}) EXPECT_FALSE(run(store_->resolve_session(gone)));
  auto stranger = run(store_->resolve_session(strangers));
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(stranger->api_key);
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(Engines, AuthStoreGuardsTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
