// Accounts, passwords and backup codes of the account store on each database engine.
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "gateway/src/identity/auth_store.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

using test::run_together;

// Takes AuthStore through registration, login, backup codes, password changes and the claiming of
// the local operator, once for each database engine the suite is instantiated with. SetUp builds
// the store on the base fixture's database, CPU pool and clock and creates the schema before a
// test body runs. Tests usually get an account from register_ok, act through the store's
// coroutines, then read the row back with stored_codes to see what was really written. Stored
// hashes keep the order of the plain codes, so a test can name a code by its index.
class AccountsTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<AuthStore>(db_, pools_.cpu(), clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
  }
  // Uses EXPECT because a gtest ASSERT cannot appear in a function that returns a value. On
  // failure the caller gets an empty account and its own checks fail in turn.
  NewAccount register_ok(const std::string& name, const std::string& password) {
    auto r = run(store_->register_account(name, password, std::nullopt, std::nullopt));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : NewAccount{};
  }
  // The lookup has two layers: the outer result fails on an error, the inner optional is empty
  // when there is no such user. Both are tested before the row is read.
  std::vector<std::string> stored_codes(const std::string& user_id) {
    auto row = run(store_->get_user_by_id(user_id));
    EXPECT_TRUE(row && *row);
    return (row && *row) ? (*row)->backup_code_hashes : std::vector<std::string>{};
  }

  std::unique_ptr<AuthStore> store_;
};

TEST_P(AccountsTest, RegistrationStoresANormalisedNameAnArgon2idHashAndTenCodes) {
  auto made = run(store_->register_account("  Alice.B ", "correct horse", std::string("  a@example.org "),
                                           std::string("   ")));
  ASSERT_TRUE(made) << made.error().joined();
  // The name is trimmed and lower-cased before it is stored.
  EXPECT_EQ(made->user.username, "alice.b");
  EXPECT_TRUE(std::regex_match(made->user.user_id, std::regex("[0-9a-f]{32}")));
  // A registered account gets a workspace of its own, named by its user id.
  EXPECT_EQ(made->user.workspace_id, made->user.user_id);
  EXPECT_EQ(made->user.email, std::optional<std::string>("a@example.org"));
  // A phone of blanks only counts as not given, rather than being kept as an empty string.
  EXPECT_EQ(made->user.phone, std::nullopt);

  ASSERT_EQ(made->backup_codes.size(), 10u);
  // The set drops duplicates, so a size of 10 proves the codes differ.
  std::set<std::string> distinct(made->backup_codes.begin(), made->backup_codes.end());
  EXPECT_EQ(distinct.size(), 10u);
  for (const auto& code : made->backup_codes)
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-F]{5}-[0-9A-F]{5}")));

  auto row = run(store_->get_user_by_id(made->user.user_id));
  ASSERT_TRUE(row && *row);
  // Pins the cost settings: 19456 KiB of memory, 2 passes, 1 lane. In unpadded base64, 22
  // characters hold a 16-byte salt and 43 a 32-byte hash. Changing the hashing parameters means
  // changing this pattern.
  const std::regex phc(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})");
  EXPECT_TRUE(std::regex_match((*row)->password_hash, phc)) << (*row)->password_hash;
  ASSERT_EQ((*row)->backup_code_hashes.size(), 10u);
  for (const auto& h : (*row)->backup_code_hashes) EXPECT_TRUE(std::regex_match(h, phc));
  // Neither the password nor a plain code is in the table.
  std::string bytes = database_bytes();
  EXPECT_EQ(bytes.find("correct horse"), std::string::npos);
  EXPECT_EQ(bytes.find(made->backup_codes[0]), std::string::npos);
}

TEST_P(AccountsTest, LoginFindsTheAccountInAnyCaseAndRefusesEverythingElseAlike) {
  auto made = register_ok("Bob", "s3cret-pass");
  auto ok = run(store_->login("  BOB ", "s3cret-pass"));
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_EQ(ok->user_id, made.user.user_id);
  // A wrong password and an unknown name must give the same message, so the answer does not tell
  // whether an account exists.
  for (auto [name, password] : {std::pair{"bob", "wrong-pass"}, std::pair{"nobody", "s3cret-pass"}}) {
    auto refused = run(store_->login(name, password));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid credentials");
  }
}

TEST_P(AccountsTest, UsernameAndPasswordRules) {
  struct Case {
    std::string name;
    std::string password;
    std::string error;  // empty: accepted
  };
  // The names probe both sides of the limits: 2 and 33 characters are refused, 32 are accepted.
  // The fourth name has 4 characters, so it fails for its letter and not for its length. Password
  // length is counted in characters, not bytes.
  const std::vector<Case> cases{
      {"ab", "long enough", "username must be 3\u201332 characters"},
      {std::string(33, 'a'), "long enough", "username must be 3\u201332 characters"},
      {"a b", "long enough", "username may only contain letters, numbers, and . _ -"},
      {"j\u00fcrg", "long enough", "username may only contain letters, numbers, and . _ -"},
      {"carol", "p\u00e4ssw\u00f6r", "password must be at least 8 characters"},  // 7 characters, 9 bytes
      {"dave", "p\u00e4ssw\u00f6rt", ""},                                        // 8 characters
      {std::string(32, 'e'), "long enough", ""},
  };
  for (const auto& c : cases) {
    auto r = run(store_->register_account(c.name, c.password, std::nullopt, std::nullopt));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().joined();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
  // The loop above registered "dave", so this clashes only if names are compared without regard to
  // case.
  auto again = run(store_->register_account("DAVE", "another pass", std::nullopt, std::nullopt));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "username taken");
  EXPECT_EQ(test::value_of(run(store_->username_available("Dave"))), false);
  EXPECT_EQ(test::value_of(run(store_->username_available("erin"))), true);
}

TEST_P(AccountsTest, ABackupCodeWorksOnceAndTheOthersStayInOrder) {
  auto made = register_ok("frank", "first password");
  auto before = stored_codes(made.user.user_id);
  // The code is retyped in lower case with blanks and a newline around it, so it is accepted only
  // if the store normalises input before checking it.
  std::string typed = "  " + made.backup_codes[3] + "\n";
  // The cast to unsigned char is needed because tolower is undefined for negative values.
  for (auto& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto used = run(store_->consume_backup_code("Frank", typed));
  ASSERT_TRUE(used) << used.error().joined();
  auto after = stored_codes(made.user.user_id);
  auto expected = before;
  // Only the entry at index 3 may go; the other nine must keep their order.
  expected.erase(expected.begin() + 3);
  EXPECT_EQ(after, expected);

  auto again = run(store_->consume_backup_code("frank", made.backup_codes[3]));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid recovery");
  // The code is one of frank's unused ones, so the name alone is wrong, yet the message matches
  // that of a spent code.
  auto unknown = run(store_->consume_backup_code("nobody", made.backup_codes[4]));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "invalid recovery");
}

TEST_P(AccountsTest, ResetWithACodeChecksTheNewPasswordBeforeUsingTheCode) {
  auto made = register_ok("grace", "first password");
  // The password is refused first, so all 10 codes remain and the same code still works in the
  // next call.
  auto short_pw = run(store_->reset_password_with_code("grace", made.backup_codes[0], "short"));
  ASSERT_FALSE(short_pw);
  EXPECT_EQ(short_pw.error().message(), "password must be at least 8 characters");
  EXPECT_EQ(stored_codes(made.user.user_id).size(), 10u);

  auto reset = run(store_->reset_password_with_code("grace", made.backup_codes[0], "second password"));
  ASSERT_TRUE(reset) << reset.error().joined();
  EXPECT_EQ(stored_codes(made.user.user_id).size(), 9u);
  EXPECT_TRUE(run(store_->login("grace", "second password")));
  // The reset replaces the old password; it does not add a second one.
  EXPECT_FALSE(run(store_->login("grace", "first password")));
}

TEST_P(AccountsTest, TwoRacingUsesOfOneCodeLetOnlyOneThrough) {
  auto made = register_ok("heidi", "first password");
  // Both calls present the same code at once. If checking and removing it were separate steps,
  // both could find it still there.
  auto [a, b] = run_together(store_->consume_backup_code("heidi", made.backup_codes[0]),
                             store_->consume_backup_code("heidi", made.backup_codes[0]));
  EXPECT_EQ(static_cast<int>(a.has_value()) + static_cast<int>(b.has_value()), 1);
  // Picks whichever call failed, since either may win the race.
  const auto& loser = a ? b : a;
  EXPECT_EQ(loser.error().message(), "invalid recovery");
  EXPECT_EQ(stored_codes(made.user.user_id).size(), 9u);
}

// Guards against a lost update: if each call wrote back the whole list from its own earlier read,
// the later write would restore the other's code and leave 9 instead of 10 - 2 = 8.
TEST_P(AccountsTest, TwoRacingUsesOfDifferentCodesBothLand) {
  auto made = register_ok("ivan", "first password");
  auto [a, b] = run_together(store_->consume_backup_code("ivan", made.backup_codes[1]),
                             store_->consume_backup_code("ivan", made.backup_codes[2]));
  ASSERT_TRUE(a) << a.error().joined();
  ASSERT_TRUE(b) << b.error().joined();
  // Neither write brought back the code the other removed.
  EXPECT_EQ(stored_codes(made.user.user_id).size(), 8u);
  // The count alone does not show which codes went; trying both again does.
  EXPECT_FALSE(run(store_->consume_backup_code("ivan", made.backup_codes[1])));
  EXPECT_FALSE(run(store_->consume_backup_code("ivan", made.backup_codes[2])));
}

TEST_P(AccountsTest, ChangePasswordNeedsTheCurrentOne) {
  auto made = register_ok("judy", "first password");
  auto wrong = run(store_->change_password(made.user.user_id, "not it", "second password"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "current password is incorrect");
  // The account is addressed by user id here, and an unknown id gets a message of its own, unlike
  // in login.
  auto unknown = run(store_->change_password("nobody", "first password", "second password"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown user");
  EXPECT_TRUE(run(store_->change_password(made.user.user_id, "first password", "second password")));
  EXPECT_TRUE(run(store_->login("judy", "second password")));
}

TEST_P(AccountsTest, TheLocalOperatorIsProvisionedOnceAndClaimedOnce) {
  auto first = run(store_->ensure_local_operator("bearer", "default"));
  ASSERT_TRUE(first) << first.error().joined();
  EXPECT_EQ(first->username, "bearer");
  EXPECT_EQ(first->workspace_id, "default");
  // The second call asks for another workspace but gets the first row back unchanged, so the
  // workspace stays "default".
  auto second = run(store_->ensure_local_operator("bearer", "other"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // This count has to come before register_ok adds a second account below.
  EXPECT_EQ(rows("SELECT user_id FROM auth_users").size(), 1u);
  EXPECT_EQ(test::value_of(run(store_->has_password("bearer"))), false);
  // The empty hash is no PHC string: the operator cannot log in by name before claiming.
  EXPECT_FALSE(run(store_->login("bearer", "")));

  register_ok("taken-name", "other password");
  // "Taken-Name" folds to the name just registered. The failed claim leaves the operator
  // unclaimed, which is why the next claim can succeed.
  auto clash = run(store_->claim_local_account("bearer", "Taken-Name", "owner password"));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message(), "username taken");

  auto claimed = run(store_->claim_local_account("bearer", " Owner ", "owner password"));
  ASSERT_TRUE(claimed) << claimed.error().joined();
  EXPECT_EQ(claimed->user.username, "owner");
  // Claiming sets a name and a password and issues codes, but keeps the operator's workspace.
  EXPECT_EQ(claimed->user.workspace_id, "default");
  EXPECT_EQ(claimed->backup_codes.size(), 10u);
  EXPECT_TRUE(run(store_->login("owner", "owner password")));

  // Name and password are both empty, yet the error is about the existing password, so that check
  // comes before the input rules.
  auto twice = run(store_->claim_local_account("bearer", "", ""));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "this account already has a password");
  auto missing = run(store_->claim_local_account("anonymous", "someone", "owner password"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown account");
  // Provisioning again leaves the claimed account as it is.
  auto after = run(store_->ensure_local_operator("bearer", "default"));
  ASSERT_TRUE(after);
  // The claimed name survives; provisioning does not put "bearer" back.
  EXPECT_EQ(after->username, "owner");
}

TEST_P(AccountsTest, TheProfileIsStoredOnTheAccountRowAndReadBack) {
  auto made = register_ok("kim", "first password");
  UserProfile profile;
  profile.display_name = "Kim";
  profile.working_style = WorkingStyle::Linear;
  profile.answers.intent = "ship it";
  ASSERT_TRUE(run(store_->set_user_profile(made.user.user_id, profile)));
  auto user = run(store_->get_auth_user(made.user.user_id));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->profile, std::optional<UserProfile>(profile));
  // Compares the stored text exactly, so key order and spelling are fixed too. The working style
  // is written as a word, and showAllNav appears with its default although the test never sets it.
  EXPECT_EQ(
      text("SELECT profile FROM auth_users WHERE user_id = $1", {made.user.user_id}),
      R"({"displayName":"Kim","workingStyle":"linear","showAllNav":false,"answers":{"intent":"ship it"}})");
  // Saving a profile for an unknown user reports success but creates no account, as the next line
  // confirms.
  EXPECT_TRUE(run(store_->set_user_profile("nobody", profile)));
  EXPECT_EQ(run(store_->get_auth_user("nobody")), std::nullopt);
}

}  // namespace
// The TEST_P bodies run only through this instantiation, once per engine, with engine_name
// supplying the suffix of each test's name.
INSTANTIATE_TEST_SUITE_P(Engines, AccountsTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
