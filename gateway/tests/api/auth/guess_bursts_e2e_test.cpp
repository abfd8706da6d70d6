// Guesses fired at once through the real binary: 40 wrong secrets and then the right one, each on a
// connection of its own, at the vault's unlock and password change, at sign-in and at the account's
// password change. The burst must fare as the same guesses sent one by one: five free failures, a
// block, the right secret refused until the block is over, and then accepted.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/tests/support/request_burst.hpp"
#include "gateway/tests/vault/vault_e2e_support.hpp"

namespace qv::gateway::test {
namespace {

using namespace std::chrono_literals;

constexpr int kWrongGuesses = 40;
constexpr const char* kRight = "correct horse battery";
constexpr const char* kChosen = "the sender's own choice";

struct GuessedRoute {
  const char* name;
  // Sets the secret up; the token the guesses are sent with (empty: none).
  std::function<std::string(VaultGateway&)> prepare;
  // The request that guesses `secret`.
  std::function<BurstRequest(const std::string& token, const std::string& secret)> guess;
  // The answers of a guess the route checked and found wrong.
  int wrong_status;
  int right_status;
  // Once the block is over: whatever the burst was after did not happen (the vault still locked, the
  // password not the sender's). The right secret is tried first: a block ending keeps the count, so a
  // wrong one first would start the next block.
  std::function<void(VaultGateway&)> untouched;
};

std::string vault_with_right_password(VaultGateway& gw) {
  EXPECT_EQ(gw.post("/api/vault/init", Json{{"masterPassword", kRight}}).status, 200);
  EXPECT_EQ(gw.call("POST", "/api/vault/lock").status, 204);
  return gw.auth().static_token();
}

void vault_opens_only_with_the_right_password(VaultGateway& gw) {
  EXPECT_FALSE(gw.call("GET", "/api/vault/status").json()["unlocked"].get<bool>());
  EXPECT_EQ(gw.post("/api/vault/unlock", Json{{"masterPassword", kRight}}).status, 200);
  EXPECT_EQ(gw.call("POST", "/api/vault/lock").status, 204);
  EXPECT_EQ(gw.post("/api/vault/unlock", Json{{"masterPassword", kChosen}}).status, 401);
}

std::string account_session(VaultGateway& gw) {
  Json account = gw.auth().register_user("erin", kRight);
  return account.value("token", std::string());
}

void account_signs_in_only_with_the_right_password(VaultGateway& gw) {
  EXPECT_NE(gw.auth().login("erin", kRight), "");
  EXPECT_EQ(gw.auth().login("erin", kChosen), "");
}

const GuessedRoute kRoutes[] = {
    {"VaultUnlock", vault_with_right_password,
     [](const std::string& token, const std::string& secret) {
       return BurstRequest{"POST", "/api/vault/unlock", Json{{"masterPassword", secret}}.dump(), token};
     },
     401, 200, vault_opens_only_with_the_right_password},
    {"VaultChangePassword", vault_with_right_password,
     [](const std::string& token, const std::string& secret) {
       return BurstRequest{"POST", "/api/vault/change-password",
                           Json{{"currentPassword", secret}, {"newPassword", kChosen}}.dump(), token};
     },
     400, 204, vault_opens_only_with_the_right_password},
    {"SignIn", account_session,
     [](const std::string&, const std::string& secret) {
       return BurstRequest{"POST", "/api/auth/login", Json{{"username", "erin"}, {"password", secret}}.dump(),
                           ""};
     },
     401, 200, account_signs_in_only_with_the_right_password},
    {"AccountChangePassword", account_session,
     [](const std::string& token, const std::string& secret) {
       return BurstRequest{"POST", "/api/auth/change-password",
                           Json{{"currentPassword", secret}, {"newPassword", kChosen}}.dump(), token};
     },
     400, 200, account_signs_in_only_with_the_right_password},
};

void PrintTo(const GuessedRoute& route, std::ostream* out) {
  *out << route.name;
}

class GuessBurstE2E : public ::testing::TestWithParam<GuessedRoute> {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << gw_.process().output();
  }
  VaultGateway gw_;
};

TEST_P(GuessBurstE2E, FortyWrongGuessesAtOnceLeaveTheRightOneRefusedUntilTheBlockIsOver) {
  const GuessedRoute& route = GetParam();
  const std::string token = route.prepare(gw_);
  ASSERT_FALSE(token.empty());

  std::vector<BurstRequest> burst;
  for (int i = 0; i < kWrongGuesses; ++i)
    burst.push_back(route.guess(token, "wrong guess " + std::to_string(i)));
  burst.push_back(route.guess(token, kRight));
  const std::vector<HttpReply> replies = send_burst(gw_.process().port(), burst);
  const auto answered = std::chrono::steady_clock::now();

  // Checked one after another: five free failures and the sixth, which starts the block; every other
  // guess is refused unchecked, the right one among them, and says how long to wait.
  std::map<int, int> answers;
  int refused_without_a_wait = 0;
  int longest_wait = 0;  // seconds, the most any refusal asked for
  for (const HttpReply& r : replies) {
    ++answers[r.status];
    const int wait = r.status == 429 ? std::stoi("0" + r.header("Retry-After")) : 0;
    longest_wait = std::max(longest_wait, wait);
    if (r.status == 429 && (wait < 1 || r.body.find("s before trying again") == std::string::npos)) {
      ++refused_without_a_wait;
    }
  }
  EXPECT_EQ(answers[route.right_status], 0);
  EXPECT_LE(answers[route.wrong_status], 6);
  EXPECT_EQ(answers[route.wrong_status] + answers[429], kWrongGuesses + 1);
  EXPECT_EQ(refused_without_a_wait, 0);
  EXPECT_EQ(replies.back().status, 429) << replies.back().body;

  // The block is over once every refusal's wait has passed: each came before the last reply, so
  // counted from then (a whole number of seconds, never less than what was left).
  std::this_thread::sleep_until(answered + std::chrono::seconds(longest_wait));
  route.untouched(gw_);
  const BurstRequest right = route.guess(token, kRight);
  HttpReply after = gw_.auth().call(right.method, right.target, right.body, right.bearer);
  EXPECT_EQ(after.status, route.right_status) << after.body;
}

INSTANTIATE_TEST_SUITE_P(Routes, GuessBurstE2E, ::testing::ValuesIn(kRoutes),
                         [](const ::testing::TestParamInfo<GuessedRoute>& info) { return info.param.name; });

}  // namespace
}  // namespace qv::gateway::test
