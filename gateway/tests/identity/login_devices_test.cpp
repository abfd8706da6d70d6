// Device-login approvals (code, PKCE, attempts, one-time token) and login devices.
#include <chrono>
#include <regex>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"

namespace qv::gateway::identity {
namespace {

using namespace std::chrono_literals;
using test::run_together;

// RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// Belongs to kVerifier: the base64url form, without padding, of its SHA-256. The new device sends
// the challenge when it starts a login and shows the verifier when it polls, so the two constants
// can only change together.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Plays both sides of a device login against one store: start() and poll() act as the new device,
// approve() as the signed-in account. "alice" (ua) and "bob" (ub) exist beforehand, so each test
// can also try the wrong account.
class ApprovalsTest : public test::IdentityDbTest {
 protected:
  void SetUp() override {
    IdentityDbTest::SetUp();
    // The base SetUp may have skipped or failed and then leaves db_ unset, which the store would
    // need.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<AuthStore>(db_, pools_.cpu(), clock_);
    auto s = run(store_->init_schema());
    ASSERT_TRUE(s) << s.error().joined();
    // Accounts are written directly: hashing is not what these tests are about.
    for (auto [id, name] : {std::pair{"ua", "alice"}, std::pair{"ub", "bob"}}) {
      // The empty password hash is enough, as no test here signs in by password. User "ua" gets
      // the workspace "ws-ua", which the session checks expect back.
      exec(
          "INSERT INTO auth_users (user_id, username, password_hash, workspace_id, backup_code_hashes, "
          "created_at) "
          "VALUES ($1, $2, '', $3, '[]', '2026-01-01T00:00:00Z')",
          {std::string(id), std::string(name), std::string("ws-") + id});
    }
  }
  // The default name is "Alice" while the row holds "alice", so each plain start() also depends on
  // the name being normalised.
  StartedApproval start(std::optional<std::string> user = std::string("Alice"),
                        std::optional<std::string> challenge = std::nullopt) {
    auto r =
        run(store_->start_approval(std::move(user), std::string("Firefox on Linux"), std::move(challenge)));
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failure the caller gets an empty default and the test is
    // already marked as failed.
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : StartedApproval{};
  }
  // Passes the label "new laptop", which the session later carries as its device label.
  ApproveOutcome approve(const std::string& id, const std::string& user, const std::string& code) {
    auto r = run(store_->approve_approval(id, user, code, std::string("new laptop")));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : ApproveOutcome::NotFound;
  }
  // Leave the verifier out only for approvals started without a challenge; otherwise the answer is
  // "unknown".
  PollResult poll(const std::string& id, std::optional<std::string> verifier = std::nullopt) {
    auto r = run(store_->poll_approval(id, std::move(verifier)));
    EXPECT_TRUE(r) << r.error().joined();
    return r ? *r : PollResult{};
  }
  // Differs from the right code in each case: 000000 gives 000001, any other code gives 000000. A
  // fixed guess would be right once in a million runs.
  std::string wrong(const std::string& code) { return code == "000000" ? "000001" : "000000"; }

  std::unique_ptr<AuthStore> store_;
};

TEST(PkceTest, MatchesTheRfcExample) {
  EXPECT_EQ(pkce_challenge(kVerifier), kChallenge);
}

TEST_P(ApprovalsTest, AnApprovedLoginHandsItsSessionToThePollingDeviceOnce) {
  auto started = start(std::string("  ALICE "), std::string(kChallenge));
  EXPECT_TRUE(std::regex_match(started.request_id, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(started.code, std::regex("[0-9]{6}")));
  const auto expires = parse_rfc3339(started.expires_at);
  ASSERT_TRUE(expires) << started.expires_at;
  EXPECT_EQ(*expires - clock_->now(), 120s);

  // The approver sees the request but must read the code off the new device.
  auto pending = run(store_->list_pending_approvals("ua"));
  // The size is checked along with success because front() below needs an element.
  ASSERT_TRUE(pending && pending->size() == 1u);
  std::string listed = json::to_json(pending->front());
  // Searches the serialised form, since that is what would leave the gateway: neither the digits
  // nor a field named "code" may be in it.
  EXPECT_EQ(listed.find(started.code), std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"code\""), std::string::npos) << listed;
  EXPECT_EQ(pending->front().context, std::optional<std::string>("Firefox on Linux"));
  EXPECT_TRUE(run(store_->list_pending_approvals("ub"))->empty());

  // Even the correct verifier gets no token before the approval.
  EXPECT_EQ(poll(started.request_id, std::string(kVerifier)), (PollResult{"pending", std::nullopt}));
  EXPECT_EQ(approve(started.request_id, "ub", started.code), ApproveOutcome::NotFound) << "another account";
  // The code is trimmed, so one pasted with a space and a line break still counts.
  EXPECT_EQ(approve(started.request_id, "ua", " " + started.code + "\n"), ApproveOutcome::Approved);
  EXPECT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::NotPending);

  // A missing or wrong verifier gets the same answer as an approval that does not exist. These
  // failed polls do not use up the token either: the poll with the right verifier still receives
  // it.
  EXPECT_EQ(poll(started.request_id), (PollResult{"unknown", std::nullopt})) << "no verifier";
  EXPECT_EQ(poll(started.request_id, std::string("not-the-verifier")), (PollResult{"unknown", std::nullopt}));
  auto first = poll(started.request_id, std::string(kVerifier));
  EXPECT_EQ(first.status, "approved");
  ASSERT_TRUE(first.token);
  auto who = run(store_->resolve_session(*first.token));
  ASSERT_TRUE(who);
  EXPECT_EQ(*who, (SessionIdentity{"ua", "ws-ua"}));
  auto sessions = run(store_->list_sessions("ua", *first.token));
  ASSERT_TRUE(sessions && sessions->size() == 1u);
  EXPECT_EQ(sessions->front().device_label, std::optional<std::string>("new laptop"));
  // The status stays "approved" but the token is gone, so a repeated poll cannot fetch a second
  // copy.
  EXPECT_EQ(poll(started.request_id, std::string(kVerifier)), (PollResult{"approved", std::nullopt}));
}

TEST_P(ApprovalsTest, FiveWrongCodesBurnTheApproval) {
  auto started = start();
  // Four wrong codes leave the approval pending; the fifth denies it for good and answers Burned
  // instead of WrongCode.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(approve(started.request_id, "ua", wrong(started.code)), ApproveOutcome::WrongCode) << i;
  }
  auto row = run(store_->get_approval(started.request_id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->attempts, 4u);
  EXPECT_EQ((*row)->status, "pending");

  EXPECT_EQ(approve(started.request_id, "ua", wrong(started.code)), ApproveOutcome::Burned);
  row = run(store_->get_approval(started.request_id));
  EXPECT_EQ((*row)->status, "denied");
  EXPECT_EQ((*row)->attempts, 5u);
  EXPECT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::NotPending)
      << "even the right code";
  EXPECT_EQ(poll(started.request_id), (PollResult{"denied", std::nullopt}));
}

TEST_P(ApprovalsTest, RacingGuessesCannotShareAnAttempt) {
  auto started = start();
  // Three attempts are spent, so the two simultaneous guesses must become the fourth and the
  // fifth. If both read a count of 3 and wrote 4, both would answer WrongCode and a guess would be
  // free.
  for (int i = 0; i < 3; ++i) approve(started.request_id, "ua", wrong(started.code));
  auto [a, b] =
      run_together(store_->approve_approval(started.request_id, "ua", wrong(started.code), std::nullopt),
                   store_->approve_approval(started.request_id, "ua", wrong(started.code), std::nullopt));
  ASSERT_TRUE(a && b);
  // Which of the two comes first is not fixed, so the outcomes are compared without order.
  std::multiset<ApproveOutcome> outcomes{*a, *b};
  EXPECT_EQ(outcomes, (std::multiset<ApproveOutcome>{ApproveOutcome::WrongCode, ApproveOutcome::Burned}));
  EXPECT_EQ((*run(store_->get_approval(started.request_id)))->attempts, 5u);
}

TEST_P(ApprovalsTest, RacingPollsGetOneTokenBetweenThem) {
  auto started = start();
  ASSERT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::Approved);
  auto [a, b] = run_together(store_->poll_approval(started.request_id, std::nullopt),
                             store_->poll_approval(started.request_id, std::nullopt));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, "approved");
  EXPECT_EQ(b->status, "approved");
  // Both polls may see "approved", but exactly one may carry the token.
  EXPECT_EQ(static_cast<int>(a->token.has_value()) + static_cast<int>(b->token.has_value()), 1);
  // The poll that loses must not leave behind a session whose token nobody received.
  EXPECT_EQ(rows("SELECT token_hash FROM auth_sessions").size(), 1u) << "no orphaned session";
}

TEST_P(ApprovalsTest, AnApprovalForAnUnknownNameOrAnotherAccountIsApprovedAndDeniedByNoOne) {
  // Starting for an unknown name succeeds like any other start, so the new device cannot tell from
  // it whether the account exists. The row keeps the name but has no user id.
  auto stray = start(std::string("nobody-here"));
  auto row = run(store_->get_approval(stray.request_id));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->user_id, std::nullopt);
  EXPECT_EQ((*row)->username, "nobody-here");
  auto alices = start();
  // The approvers are the two other accounts and "bearer", which has no account row. Each one uses
  // the right code, so a refusal can only be due to who is asking.
  for (const auto& [id, code, approver] :
       {std::tuple{stray.request_id, stray.code, std::string("ua")},
        std::tuple{stray.request_id, stray.code, std::string("ub")},
        std::tuple{stray.request_id, stray.code, std::string("bearer")},
        std::tuple{alices.request_id, alices.code, std::string("ub")},
        std::tuple{alices.request_id, alices.code, std::string("bearer")}}) {
    // Denying is tried as well, because otherwise a stranger could cancel someone's login; both
    // approvals must still be pending afterwards.
    EXPECT_EQ(test::value_of(run(store_->deny_approval(id, approver))), false) << approver;
    EXPECT_EQ(approve(id, approver, code), ApproveOutcome::NotFound) << approver;
  }
  EXPECT_EQ(poll(stray.request_id), (PollResult{"pending", std::nullopt}));
  EXPECT_EQ(poll(alices.request_id), (PollResult{"pending", std::nullopt}));
  // Two approvals by the account itself at once: one wins.
  auto [a, b] = run_together(store_->approve_approval(alices.request_id, "ua", alices.code, std::nullopt),
                             store_->approve_approval(alices.request_id, "ua", alices.code, std::nullopt));
  ASSERT_TRUE(a && b);
  // Only the number of winners is fixed; what the losing call answers is left open.
  EXPECT_EQ(
      static_cast<int>(*a == ApproveOutcome::Approved) + static_cast<int>(*b == ApproveOutcome::Approved), 1);
  auto token = poll(alices.request_id).token;
  ASSERT_TRUE(token);
  auto who = run(store_->resolve_session(*token));
  ASSERT_TRUE(who);
  EXPECT_EQ(who->user_id, "ua");
}

TEST_P(ApprovalsTest, DenyingAfterTheHandOverRevokesTheSession) {
  auto started = start();
  ASSERT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::Approved);
  auto token = poll(started.request_id).token;
  ASSERT_TRUE(token);
  // A denial by another account reports false and must leave the session alone, which the owner's
  // denial then ends.
  EXPECT_EQ(test::value_of(run(store_->deny_approval(started.request_id, "ub"))), false);
  EXPECT_EQ(test::value_of(run(store_->deny_approval(started.request_id, "ua"))), true);
  EXPECT_FALSE(run(store_->resolve_session(*token)));
  auto row = run(store_->get_approval(started.request_id));
  // The denial replaces the "approved" status and clears the link to the session, so the row no
  // longer refers to a revoked token.
  EXPECT_EQ((*row)->status, "denied");
  EXPECT_EQ((*row)->session_token_hash, std::nullopt);
}

TEST_P(ApprovalsTest, ADenialBeforeThePollLeavesNothingToHandOver) {
  auto started = start();
  ASSERT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::Approved);
  EXPECT_EQ(test::value_of(run(store_->deny_approval(started.request_id, "ua"))), true);
  EXPECT_EQ(poll(started.request_id), (PollResult{"denied", std::nullopt}));
  // Approved but not yet polled: after the denial no session row may exist that a later poll could
  // hand over.
  EXPECT_TRUE(rows("SELECT token_hash FROM auth_sessions").empty());
}

TEST_P(ApprovalsTest, AnApprovalLapsesAfterTwoMinutesAndIsSweptByTheNextStart) {
  auto started = start();
  // The limit is inclusive: at 120 s the approval is still pending, at 121 s it has expired.
  clock_->advance(120s);
  EXPECT_EQ(poll(started.request_id).status, "pending") << "exactly at expiry";
  clock_->advance(1s);
  EXPECT_EQ(poll(started.request_id), (PollResult{"expired", std::nullopt}));
  EXPECT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::Expired);
  EXPECT_TRUE(run(store_->list_pending_approvals("ua"))->empty());
  // approval_detail works out the status for the time it is given, so a lapsed approval reads
  // "expired" while its row is still stored. The two asterisks open the result and then the
  // optional row in it.
  EXPECT_EQ(approval_detail(**run(store_->get_approval(started.request_id)), clock_->now()).status,
            "expired");
  ASSERT_TRUE(*run(store_->get_approval(started.request_id))) << "still stored until the next start";

  auto next = start();
  // start() removes lapsed approvals before or while adding its own, so the old row is gone and
  // the new one stays.
  EXPECT_FALSE(*run(store_->get_approval(started.request_id)));
  EXPECT_TRUE(*run(store_->get_approval(next.request_id)));
}

TEST_P(ApprovalsTest, ConsumedApprovalsAreSweptAndUnreadableExpiriesNeverLapse) {
  auto handed = start();
  approve(handed.request_id, "ua", handed.code);
  ASSERT_TRUE(poll(handed.request_id).token);
  auto odd = start();
  // A text that does not parse as a time stands for a damaged row. It counts as not lapsed, so the
  // sweep keeps it even a day later.
  exec("UPDATE auth_approvals SET expires_at = 'soon' WHERE request_id = $1", {odd.request_id});
  clock_->advance(std::chrono::hours(24));
  // Called only for its sweep; the approval it creates is not used.
  start();
  EXPECT_FALSE(*run(store_->get_approval(handed.request_id)));
  EXPECT_TRUE(*run(store_->get_approval(odd.request_id)));
}

TEST_P(ApprovalsTest, NoBearerTokenEverReachesTheDatabaseFile) {
  auto session = run(store_->create_session("ua", "ws-ua", std::nullopt));
  auto key = run(store_->create_api_key("ua", "ws-ua", std::string("ci")));
  ASSERT_TRUE(session && key);
  auto started = start();
  ASSERT_EQ(approve(started.request_id, "ua", started.code), ApproveOutcome::Approved);
  auto handed = poll(started.request_id).token;
  ASSERT_TRUE(handed);
  ASSERT_TRUE(run(store_->resolve_session(*handed)));

  const std::string bytes = database_bytes();
  // Covers the three ways a token comes into being: a direct session, an API key and the hand-over
  // to a polling device.
  for (const std::string& token : {*session, key->token, *handed}) {
    EXPECT_EQ(bytes.find(token), std::string::npos) << "token in the database file";
    // Also proves that the search works: if database_bytes() returned nothing, the check above
    // would pass for no reason, but this one would fail.
    EXPECT_NE(bytes.find(token_hash(token)), std::string::npos) << "its hash is what identifies it";
  }
}

TEST(SanitizeContextTest, DropsControlsCutsThenTrims) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // Control characters are removed, not replaced by spaces, so "on\tLinux" becomes "onLinux". The
  // cut to 160 comes before the trim: 159 letters and two spaces are cut to 159 letters and one
  // space, which the trim then removes. In the other order that space would stay. A text with
  // nothing left becomes nullopt, and accented letters pass unchanged.
  const std::vector<Case> cases{
      {"Firefox\n on\tLinux\x7f", "Firefox onLinux"},
      {" \x01\x02\n  ", std::nullopt},
      {std::string(500, 'x'), std::string(160, 'x')},
      {std::string(159, 'y') + "  tail", std::string(159, 'y')},
      {"caf\u00e9 \u00e9t\u00e9", "caf\u00e9 \u00e9t\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_context(c.in), c.out) << c.in;
}

TEST_P(ApprovalsTest, LoginDevicesAreListedAndRemovedOnlyByTheirOwner) {
  auto id = run(store_->register_device("ua", "  Work laptop ", " linux "));
  ASSERT_TRUE(id) << id.error().joined();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}")));
  auto listed = run(store_->list_devices("ua"));
  ASSERT_TRUE(listed && listed->size() == 1u);
  // Compares the whole JSON text, so a renamed, reordered or added field fails here. Label and
  // platform appear without the spaces they were registered with.
  EXPECT_EQ(json::to_json(listed->front()),
            R"({"deviceId":")" + *id + R"(","label":"Work laptop","platform":"linux","createdAt":")" +
                format_rfc3339(clock_->now()) + R"("})");
  // Another account's attempt reports false, and the device must still be listed for its owner.
  EXPECT_EQ(test::value_of(run(store_->revoke_device("ub", *id))), false);
  EXPECT_EQ(run(store_->list_devices("ua"))->size(), 1u);
  EXPECT_EQ(test::value_of(run(store_->revoke_device("ua", *id))), true);
  EXPECT_TRUE(run(store_->list_devices("ua"))->empty());
}

}  // namespace
// Each approval and device test runs once per engine, which matters most for the racing ones, as
// engines differ in how they lock rows.
INSTANTIATE_TEST_SUITE_P(Engines, ApprovalsTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
