// Setting up, unlocking, locking and the ways into a vault, through the real binary.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "credentials/vault.hpp"
#include "credentials/vault_file.hpp"
#include "gateway/tests/vault/vault_e2e_support.hpp"
#include "testing/source_root.hpp"

namespace qv::gateway::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTooMany = "too many attempts; wait 1s before trying again";

Json password(const std::string& pw) {
  return Json{{"masterPassword", pw}};
}

// The top-level and per-method key order of a vault file, as its format fixes them (a method's
// last use is written once it was used; the fixture's never was).
std::vector<std::string> key_layout(const Json& file) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  for (const auto& [k, v] : file["unlock_methods"][0].items()) {
    if (k != "last_used_at") keys.push_back("method." + k);
  }
  return keys;
}

class VaultSessionE2E : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) ADD_FAILURE() << gw_.process().output();
  }
  VaultGateway gw_;
};

TEST_F(VaultSessionE2E, SetUpLockThrottleAndUnlock) {
  // Before set-up: nothing, and unlocks are not guesses.
  VaultReply status = gw_.call("GET", "/api/vault/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.body,
            R"({"initialized":false,"unlocked":false,"idleTimeoutSeconds":900,"unlockMethods":[]})");
  for (int i = 0; i < 7; ++i) {
    VaultReply early = gw_.post("/api/vault/unlock", password("x"));
    EXPECT_EQ(early.status, 404);
    EXPECT_EQ(early.error(), "vault has not been created yet");
  }
  EXPECT_EQ(gw_.call("GET", "/api/vault/audit").error(), "vault is locked");

  // Set-up: unlocked, with the recovery code shown once.
  VaultReply init = gw_.post("/api/vault/init", password("correct horse"));
  ASSERT_EQ(init.status, 200) << init.body;
  Json made = init.json();
  EXPECT_TRUE(made["initialized"].get<bool>());
  EXPECT_TRUE(made["unlocked"].get<bool>());
  EXPECT_GE(made["locksInSeconds"].get<uint64_t>(), 899u);
  ASSERT_EQ(made["unlockMethods"].size(), 2u);
  EXPECT_EQ(made["unlockMethods"][0]["kind"], "master-password");
  EXPECT_EQ(made["unlockMethods"][1]["kind"], "recovery-key");
  const std::string recovery = made["recoveryCode"].get<std::string>();
  EXPECT_TRUE(std::regex_match(recovery, std::regex("([0-9A-Z]{4}-){7}[0-9A-Z]{4}"))) << recovery;
  EXPECT_EQ(init.body.find("recoveryCode"), init.body.rfind("recoveryCode"));
  EXPECT_EQ(gw_.call("GET", "/api/vault/status").body.find("recoveryCode"), std::string::npos);
  EXPECT_EQ(gw_.post("/api/vault/init", password("other")).status, 409);

  // Lock; then five wrong passwords are refused, the sixth blocks, and inside the block even the right
  // password is refused without an attempt.
  EXPECT_EQ(gw_.call("POST", "/api/vault/lock").status, 204);
  EXPECT_FALSE(gw_.call("GET", "/api/vault/status").json()["unlocked"].get<bool>());
  EXPECT_EQ(gw_.call("GET", "/api/vault/audit").status, 423);
  for (int i = 0; i < 5; ++i) {
    VaultReply wrong = gw_.post("/api/vault/unlock", password("wrong"));
    EXPECT_EQ(wrong.status, 401) << i;
    EXPECT_EQ(wrong.error(), "could not unlock the vault");
  }
  VaultReply sixth = gw_.post("/api/vault/unlock", password("wrong"));
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.error(), kTooMany);
  VaultReply right_inside = gw_.post("/api/vault/unlock", password("correct horse"));
  EXPECT_EQ(right_inside.status, 429);
  EXPECT_EQ(right_inside.error(), kTooMany);
  EXPECT_FALSE(gw_.call("GET", "/api/vault/status").json()["unlocked"].get<bool>());

  // After the block the right password opens it and clears the count.
  std::this_thread::sleep_until(right_inside.retry_at);
  VaultReply opened = gw_.post("/api/vault/unlock", password("correct horse"));
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_TRUE(opened.json()["unlocked"].get<bool>());
  // The success cleared the count: five more wrong guesses are free again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gw_.post("/api/vault/unlock", password("wrong")).status, 401) << i;

  // The recovery code opens it too.
  EXPECT_EQ(gw_.call("POST", "/api/vault/lock").status, 204);
  VaultReply by_code = gw_.post("/api/vault/unlock/recovery", Json{{"recoveryCode", recovery}});
  ASSERT_EQ(by_code.status, 200) << by_code.body;
  EXPECT_TRUE(by_code.json()["unlocked"].get<bool>());

  // The audit log, newest first: the unlocks after the creation.
  Json audit = gw_.call("GET", "/api/vault/audit").json();
  ASSERT_GE(audit["entries"].size(), 3u);
  EXPECT_EQ(audit["entries"][0]["action"], "vault.unlocked");
  EXPECT_EQ(audit["entries"].back()["action"], "vault.created");
  EXPECT_FALSE(audit["entries"].back().contains("detail"));
  Json health = gw_.call("GET", "/api/vault/health").json();
  EXPECT_EQ(health.dump(), R"({"totalWithPasswords":0,"weak":[],"reused":[],"stale":[],"score":100})");
}

TEST_F(VaultSessionE2E, ChangingThePasswordIsThrottledLikeAnUnlock) {
  ASSERT_EQ(gw_.post("/api/vault/init", password("first")).status, 200);
  EXPECT_EQ(gw_.call("POST", "/api/vault/lock").status, 204);
  Json wrong{{"currentPassword", "nope"}, {"newPassword", "second"}};
  // An empty new password is refused before the current one is tried, and is no guess.
  for (int i = 0; i < 6; ++i) {
    VaultReply empty =
        gw_.post("/api/vault/change-password", Json{{"currentPassword", "nope"}, {"newPassword", ""}});
    EXPECT_EQ(empty.error(), "master password must not be empty");
  }
  for (int i = 0; i < 5; ++i) {
    VaultReply r = gw_.post("/api/vault/change-password", wrong);
    EXPECT_EQ(r.status, 400) << i;
    EXPECT_EQ(r.error(), "current master password is incorrect");
  }
  // The wrong guesses on this route and on the unlock routes add up.
  VaultReply blocked = gw_.post("/api/vault/unlock", password("nope"));
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.error(), kTooMany);
  VaultReply right_inside =
      gw_.post("/api/vault/change-password", Json{{"currentPassword", "first"}, {"newPassword", "second"}});
  EXPECT_EQ(right_inside.status, 429);
  std::this_thread::sleep_until(right_inside.retry_at);
  EXPECT_EQ(
      gw_.post("/api/vault/change-password", Json{{"currentPassword", "first"}, {"newPassword", "second"}})
          .status,
      204);
  // Left unlocked by the check of the current password.
  EXPECT_TRUE(gw_.call("GET", "/api/vault/status").json()["unlocked"].get<bool>());
  EXPECT_EQ(gw_.call("POST", "/api/vault/lock").status, 204);
  EXPECT_EQ(gw_.post("/api/vault/unlock", password("first")).status, 401);
  EXPECT_EQ(gw_.post("/api/vault/unlock", password("second")).status, 200);

  // The file the API wrote keeps the layout of the format's golden fixture and opens with the
  // library's reader.
  const auto path = gw_.vault_dir() / "bearer.json";
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::ifstream golden_in(qv::test::source_path("credentials/tests/fixtures/vault_v3_golden.json"));
  std::stringstream golden;
  golden << golden_in.rdbuf();
  EXPECT_EQ(key_layout(Json::parse(text.str())), key_layout(Json::parse(golden.str())));
  credentials::Vault reader(path);
  ASSERT_TRUE(reader.unlock("second"));
  auto methods = reader.unlock_methods();
  ASSERT_TRUE(methods);
  EXPECT_EQ(methods->size(), 2u);
}

TEST_F(VaultSessionE2E, KeyMethodsAndRecoveryCodes) {
  ASSERT_EQ(gw_.post("/api/vault/init", password("pw")).status, 200);
  Json random = gw_.call("GET", "/api/vault/random-key").json();
  const std::string key = random["keyB64"].get<std::string>();
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(random["saltB64"].get<std::string>().size(), 44u);
  EXPECT_NE(random["saltB64"], random["keyB64"]);
  EXPECT_NE(gw_.call("GET", "/api/vault/random-key").json()["keyB64"], random["keyB64"]);

  // Key checks come before the guard; a malformed key is never a guess.
  const std::string short_key = "AAAAAAAAAAAAAAAAAAAAAA==";
  struct Case {
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"kind", "passkey"}, {"label", "Laptop"}, {"key", "not base64!"}}, 400, "key must be base64"},
      {{{"kind", "passkey"}, {"label", "Laptop"}, {"key", key.substr(0, 43)}}, 400, "key must be base64"},
      {{{"kind", "passkey"}, {"label", "Laptop"}, {"key", short_key}}, 400, "key must be 32 bytes"},
      {{{"kind", "master-password"}, {"label", "Laptop"}, {"key", key}},
       400,
       "MasterPassword is a password method; it cannot be added from a raw key"},
      {{{"kind", "passkey"}, {"label", "   "}, {"key", key}}, 400, "unlock method label must not be empty"},
  };
  for (const auto& c : cases) {
    VaultReply r = gw_.post("/api/vault/unlock-methods", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.error(), c.error) << c.body.dump();
  }
  VaultReply added =
      gw_.post("/api/vault/unlock-methods",
               Json{{"kind", "passkey"},
                    {"label", " Laptop "},
                    {"key", "\n " + key + " "},
                    {"params", {{"prfSaltB64", random["saltB64"]}, {"credentialIdB64", "Y3JlZA=="}}}});
  ASSERT_EQ(added.status, 201) << added.body;
  const std::string method_id = added.json()["id"].get<std::string>();

  VaultReply code = gw_.call("POST", "/api/vault/recovery-code");
  ASSERT_EQ(code.status, 201);
  const std::string second_code = code.json()["recoveryCode"].get<std::string>();
  EXPECT_EQ(second_code.size(), 39u);

  // Locked: the list still answers, with the passkey's parameters; adding needs the vault open.
  EXPECT_EQ(gw_.call("POST", "/api/vault/lock").status, 204);
  Json methods = gw_.call("GET", "/api/vault/unlock-methods").json()["methods"];
  ASSERT_EQ(methods.size(), 4u);
  EXPECT_EQ(methods[2]["label"], " Laptop ");
  EXPECT_EQ(methods[2]["params"]["credentialIdB64"], "Y3JlZA==");
  EXPECT_FALSE(methods[2].contains("lastUsedAt"));
  EXPECT_FALSE(methods[1].contains("params"));
  EXPECT_EQ(gw_.post("/api/vault/unlock-methods", Json{{"kind", "device-key"}, {"label", "x"}, {"key", key}})
                .status,
            423);
  EXPECT_EQ(gw_.call("POST", "/api/vault/recovery-code").status, 423);

  // A bad key on the key route is refused without counting; a wrong method counts.
  for (int i = 0; i < 6; ++i) {
    VaultReply bad = gw_.post("/api/vault/unlock/key", Json{{"methodId", method_id}, {"key", short_key}});
    EXPECT_EQ(bad.status, 400);
  }
  EXPECT_EQ(gw_.post("/api/vault/unlock/key", Json{{"methodId", "no-such"}, {"key", key}}).status, 401);
  VaultReply by_key = gw_.post("/api/vault/unlock/key", Json{{"methodId", method_id}, {"key", key}});
  ASSERT_EQ(by_key.status, 200) << by_key.body;
  EXPECT_TRUE(gw_.call("GET", "/api/vault/unlock-methods").json()["methods"][2].contains("lastUsedAt"));

  // The second recovery code opens it as well.
  EXPECT_EQ(gw_.call("POST", "/api/vault/lock").status, 204);
  EXPECT_EQ(gw_.post("/api/vault/unlock/recovery", Json{{"recoveryCode", second_code}}).status, 200);

  // Removing: unknown id 404, then methods one by one until the last refuses.
  VaultReply unknown = gw_.call("DELETE", "/api/vault/unlock-methods/nope");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.error(), "unlock method not found: nope");
  for (int i = 0; i < 3; ++i) {
    std::string id =
        gw_.call("GET", "/api/vault/unlock-methods").json()["methods"][0]["id"].get<std::string>();
    EXPECT_EQ(gw_.call("DELETE", "/api/vault/unlock-methods/" + id).status, 204);
  }
  VaultReply last = gw_.call("DELETE", "/api/vault/unlock-methods/whatever");
  EXPECT_EQ(last.status, 400);
  EXPECT_EQ(last.error(), "this is the only way into the vault; add another before removing it");

  Json audit = gw_.call("GET", "/api/vault/audit").json()["entries"];
  EXPECT_EQ(audit[0]["action"], "unlock-method.removed");
}

TEST_F(VaultSessionE2E, FrameRefusals) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
  };
  const std::string big(100 * 1024, 'a');
  const std::vector<Case> cases = {
      {"GET", "/api/vault/unlock", "", 405},
      {"POST", "/api/vault/unlock", "{", 400},
      {"POST", "/api/vault/unlock", "{}", 422},
      {"POST", "/api/vault/unlock", R"({"masterPassword":"a","masterPassword":"b"})", 422},
      {"POST", "/api/vault/unlock", R"({"masterPassword":")" + big + R"("})", 413},
      {"POST", "/api/vault/init", R"(["pw", 1])", 400},
  };
  for (const auto& c : cases) {
    VaultReply r = gw_.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body.substr(0, 200);
  }
  // A body in array form holds the values in field order.
  EXPECT_EQ(gw_.call("POST", "/api/vault/init", R"(["pw"])").status, 200);
  // Without credentials the bearer layer answers; no vault handler runs.
  HttpReply anonymous = gw_.auth().call("GET", "/api/vault/status");
  EXPECT_EQ(anonymous.status, 401);
}

}  // namespace
}  // namespace qv::gateway::test
