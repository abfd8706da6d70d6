// The password tools of the vault API through the real binary: generator, strength, and the breach
// check against a loopback range service that pads, fails and answers slowly.

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "credentials/breach.hpp"
#include "gateway/tests/vault/vault_user_support.hpp"
#include "testing/fake_http_server.hpp"

namespace qv::gateway {
namespace {

using test::api_error;
using test::AuthGateway;
using test::GatewayOptions;
using test::HttpReply;
using test::VaultUser;

// The fake service picks its answer by this part, which is also the part the gateway sends in the
// request path.
std::string prefix_of(const std::string& password) {
  return credentials::breach_prefix_suffix(password).first;
}
std::string suffix_of(const std::string& password) {
  return credentials::breach_prefix_suffix(password).second;
}

// Defaults come first, then the accepted extremes, then the refusals just past them, and last the
// strength rating.
TEST(VaultToolsEndToEnd, GeneratorKeepsItsBoundsAndStrengthRatesWithContext) {
  AuthGateway gw;
  VaultUser alice(gw, "alice");
  const std::string symbols = "!@#$%^&*()-_=+[]{};:,.?";
  std::string value = alice.ok("POST", "/api/vault/generate", Json::object())["value"];
  ASSERT_EQ(value.size(), 20u);
  EXPECT_NE(value.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(value.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_NE(value.find_first_of("0123456789"), std::string::npos);
  EXPECT_NE(value.find_first_of(symbols), std::string::npos);

  std::string phrase = alice.ok("POST", "/api/vault/generate", Json{{"mode", "passphrase"}})["value"];
  // Four separators mean five words by default.
  EXPECT_EQ(std::count(phrase.begin(), phrase.end(), '-'), 4) << phrase;
  // The cast is needed because isupper is undefined for negative char values.
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>(phrase[0]))) << phrase;
  // With a capital P the length of 12 is met to the character, as for a character password.
  EXPECT_EQ(alice.ok("POST", "/api/vault/generate", Json{{"mode", "Passphrase"}, {"length", 12}})["value"]
                .get<std::string>()
                .size(),
            12u);
  // Only digits stay enabled, and avoiding ambiguous ones removes 0 and 1. At 200 characters a
  // generator that ignored the flag would almost surely show one of them. The null word count must
  // be accepted as if it were absent.
  std::string digits = alice.ok("POST", "/api/vault/generate",
                                Json{{"length", 200},
                                     {"lowercase", false},
                                     {"uppercase", false},
                                     {"symbols", false},
                                     {"avoidAmbiguous", true},
                                     {"words", nullptr}})["value"];
  EXPECT_EQ(digits.find_first_not_of("23456789"), std::string::npos) << digits;
  EXPECT_EQ(
      alice.ok("POST", "/api/vault/generate", Json{{"length", 1024}})["value"].get<std::string>().size(),
      1024u);

  // An empty error means that only the status is compared.
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  // Values of the right type but out of range get 400 with a message, such as length 3 for four
  // classes. A negative or fractional length does not fit the field and gets 422.
  const Case cases[] = {
      {{{"length", 3}}, 400, "length 3 is too short to include all 4 selected character classes"},
      {{{"length", 1025}}, 400, "length 1025 is too long; at most 1024 characters"},
      {{{"lowercase", false}, {"uppercase", false}, {"digits", false}, {"symbols", false}},
       400,
       "at least one character class must be enabled"},
      {{{"mode", "passphrase"}, {"words", 0}}, 400, "passphrase must contain at least one word"},
      {{{"mode", "passphrase"}, {"words", 65}}, 400, "passphrase may have at most 64 words"},
      {{{"length", -1}}, 422, ""},
      {{{"length", 1.5}}, 422, ""},
  };
  for (const auto& c : cases) {
    HttpReply r = alice.call("POST", "/api/vault/generate", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(api_error(r), c.error);
    }
  }
  // The length is valid here, so the refusal comes from the size of the body alone.
  Json huge{{"length", 20}, {"separator", std::string(128 * 1024, '-')}};
  EXPECT_EQ(alice.call("POST", "/api/vault/generate", huge).status, 413);

  Json weak = alice.ok("POST", "/api/vault/password-strength", Json{{"password", "password"}});
  EXPECT_EQ(weak["score"], 0);
  EXPECT_EQ(weak["label"], "Very weak");
  EXPECT_EQ(weak["acceptable"], false);
  Json strong = alice.ok("POST", "/api/vault/password-strength", Json{{"password", "quorvessanzebrafalcon"}});
  // The same password is rated again with itself as context. Comparing the two scores avoids
  // fixing either to an exact number.
  Json known = alice.ok("POST", "/api/vault/password-strength",
                        Json{{"password", "quorvessanzebrafalcon"}, {"context", {"quorvessanzebrafalcon"}}});
  EXPECT_LT(known["score"].get<int>(), strong["score"].get<int>());
  Json plain = alice.ok("POST", "/api/vault/password-strength", Json{{"password", "x8#Kq!2vR@pZ7&mW"}});
  // A strong password's reply leaves these keys out; they are not sent as null.
  EXPECT_FALSE(plain.contains("warning"));
  EXPECT_FALSE(plain.contains("suggestion"));
  EXPECT_EQ(alice.call("POST", "/api/vault/password-strength", Json{{"context", Json::array()}}).status, 422);
}

// A range service: one prefix breached thrice, one with only decoys, one that fails, one that
// answers only when the test lets it.
class BreachRangeFake {
 public:
  BreachRangeFake() : server_([this](const qv::test::FakeRequest& r) { return answer(r); }) {}
  // A held request must not keep the server's thread, and so its destructor, waiting.
  ~BreachRangeFake() { release(); }

  std::string url() const { return server_.base_url(); }
  std::vector<qv::test::FakeRequest> requests() const { return server_.requests(); }
  // Call this before the request is made. One prefix is held at a time, and requests for others
  // are answered at once.
  void hold(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    held_ = prefix;
  }
  // The flag is checked under the lock, so this also returns if the request arrived before the
  // wait began.
  void wait_until_held_request_arrives() {
    std::unique_lock lock(mutex_);
    arrived_cv_.wait(lock, [&] { return arrived_; });
  }
  // Final for this object: released_ is never reset, so later requests for the held prefix pass
  // straight through.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Runs on the server's side while the test thread calls hold() and release(), hence the mutex
  // around the shared flags.
  qv::test::FakeResponse answer(const qv::test::FakeRequest& r) {
    const std::string prefix = r.target.substr(r.target.rfind('/') + 1);
    {
      std::unique_lock lock(mutex_);
      if (prefix == held_) {
        arrived_ = true;
        arrived_cv_.notify_all();
        // Waiting gives up the mutex, which lets release() take it and set the flag.
        cv_.wait(lock, [&] { return released_; });
      }
    }
    // Entries with a count of 0 are decoys that must not be reported as breaches. They precede the
    // real entry in each 200 reply.
    std::string padding =
        "0000000000000000000000000000000000A:0\r\nFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF:0\r\n";
    if (prefix == prefix_of("password")) {
      return {200, "text/plain", padding + suffix_of("password") + ":3861493\r\n"};
    }
    // This last line has no line ending, unlike the one for "password", so both forms must be
    // parsed.
    if (prefix == prefix_of("letmein")) return {200, "text/plain", padding + suffix_of("letmein") + ":5"};
    if (prefix == prefix_of("down for maintenance")) return {500, "text/plain", "oops"};
    return {200, "text/plain", padding};
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable arrived_cv_;
  std::string held_;
  bool arrived_ = false;
  bool released_ = false;
  // Declared last so that the mutex, conditions and flags exist before the first request can reach
  // answer(), and outlive the server on destruction.
  qv::test::FakeHttpServer server_;
};

class VaultBreachEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << gw_.process().output();
  }
  GatewayOptions options() {
    GatewayOptions o;
    // The slash ending the base address must not be doubled: the first test expects targets to
    // begin with "/range/".
    o.env = {{"QUORVESSAN_WORLD_BREACH_RANGE_URL", fake_.url() + "/"}};
    return o;
  }
  std::string login(const std::string& name, const std::string& password) {
    return alice_
        .ok("POST", "/api/vault/items",
            Json{{"kind", "login"}, {"name", name}, {"secret", {{"password", password}}}}, 201)
        .value("id", "");
  }

  // The order matters: options() reads the address of fake_ while gw_ is being built, and alice_
  // needs a running gateway.
  BreachRangeFake fake_;
  AuthGateway gw_{options()};
  VaultUser alice_{gw_, "alice"};
};

TEST_F(VaultBreachEndToEnd, OneRequestPerPrefixPaddingIgnoredFailuresReported) {
  alice_.init_vault();
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/breach-check"),
            (Json{{"checked", 0}, {"breached", Json::array()}, {"unreachable", false}}));
  EXPECT_TRUE(fake_.requests().empty());

  // Saved first but with the lowest count, so it must move to the end of the report.
  const std::string forum = login("Forum", "letmein");
  const std::string a = login("A", "password");
  login("Unique", "a password no list has ever held");
  const std::string b = login("B", "password");
  login("Broken", "down for maintenance");
  alice_.ok("POST", "/api/vault/items", Json{{"kind", "secure-note"}, {"name", "Note"}}, 201);
  const std::string c = login("C", "password");

  Json report = alice_.ok("GET", "/api/vault/breach-check");
  // Six logins were saved. The one whose lookup fails is left out of the count and sets
  // unreachable instead, and the note has no password to check.
  EXPECT_EQ(report["checked"], 5);
  EXPECT_EQ(report["unreachable"], true);
  ASSERT_EQ(report["breached"].size(), 4u);
  // Highest count first; equal counts in vault order.
  const std::string order[] = {a, b, c, forum};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(report["breached"][i]["id"], order[i]) << i;
  EXPECT_EQ(report["breached"][0], (Json{{"id", a}, {"name", "A"}, {"scope", "global"}, {"count", 3861493}}));
  EXPECT_EQ(report["breached"][3]["count"], 5);

  auto requests = fake_.requests();
  // Three logins share "password" and so share one request. The other three passwords add one
  // each, the failing one included.
  ASSERT_EQ(requests.size(), 4u) << "one request per distinct prefix";
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target.rfind("/range/", 0), 0u) << r.target;
    // "/range/" has 7 characters and the prefix 5.
    EXPECT_EQ(r.target.size(), 7u + 5u) << "only the prefix leaves the machine";
    EXPECT_EQ(r.headers.at("add-padding"), "true");
    EXPECT_EQ(r.headers.at("user-agent"), "Quorvessan-Vault");
  }
  alice_.lock();
  EXPECT_EQ(api_error(alice_.call("GET", "/api/vault/breach-check")), "vault is locked");
}

TEST_F(VaultBreachEndToEnd, ASlowRangeServiceHoldsNeitherTheServerNorTheVault) {
  alice_.init_vault();
  login("A", "password");
  fake_.hold(prefix_of("password"));
  // The check blocks until release(), so it needs its own thread. Leaving the test before that
  // call would hang in the future's destructor, which waits for the task.
  std::future<HttpReply> check =
      std::async(std::launch::async, [&] { return alice_.call("GET", "/api/vault/breach-check"); });
  fake_.wait_until_held_request_arrives();
  // While the range request waits: the gateway answers, and the same vault takes a change.
  EXPECT_EQ(gw_.call("GET", "/health").status, 200);
  EXPECT_EQ(alice_.call("POST", "/api/vault/secrets", Json{{"key", "K"}, {"value", "v"}}).status, 204);
  // The secret stored just above is not listed as an item, so only the login counts.
  EXPECT_EQ(alice_.ok("GET", "/api/vault/items")["items"].size(), 1u);
  fake_.release();
  HttpReply done = check.get();
  ASSERT_EQ(done.status, 200) << done.body;
  // The held lookup still delivers its result after the vault was changed in the meantime.
  EXPECT_EQ(Json::parse(done.body)["breached"].size(), 1u);
}

}  // namespace
}  // namespace qv::gateway
