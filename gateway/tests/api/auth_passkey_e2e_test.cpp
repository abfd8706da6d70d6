// Passkeys through the real binary, answered by a software authenticator with real keys.
#include <gtest/gtest.h>

#include "gateway/tests/api/auth_e2e_support.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"

namespace qv::gateway::test {
namespace {

using qv::test::SoftAuthenticator;
using Att = SoftAuthenticator::Attestation;

// Runs a passkey's life over HTTP against a running gateway. Each test starts with ada registered
// by password, and her token authorises adding passkeys. Registration and sign-in have the same
// two steps: start hands out a stateId and a challenge, the software authenticator answers the
// challenge for an origin, and finish sends that answer back under the same stateId. A sign-in
// start needs a stored passkey, so tests register a device first. Stored signature counters are
// read straight from the gateway's database.
constexpr const char* kOrigin = "http://localhost:18800";

// GoogleTest builds a new fixture for each test, so each has its own gateway and accounts; two
// tests can both register "bob".
class PasskeyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ada_ = gw_.register_user("ada", "correct horse battery staple 1");
    // A fatal failure in SetUp skips the test body, so no test runs without ada's token.
    ASSERT_TRUE(ada_.contains("token"));
    ada_token_ = ada_["token"].get<std::string>();
  }

  // register/start then register/finish with `device`; the finish's status.
  int register_passkey(SoftAuthenticator& device, Att att, const std::string& token,
                       const std::string& finisher_token = "") {
    HttpReply start = gw_.call("POST", "/api/auth/passkey/register/start", "", token);
    EXPECT_EQ(start.status, 200) << start.body;
    // Stops before an error body is parsed as a challenge; callers that expect 204 fail on the
    // returned status as well.
    if (start.status != 200) return start.status;
    Json challenge = Json::parse(start.body);
    Json finish{{"stateId", challenge["stateId"]}, {"credential", device.create(challenge["challenge"], kOrigin, att)}};
    // An empty finisher_token means the account that started the registration also finishes it.
    return gw_.call("POST", "/api/auth/passkey/register/finish", finish.dump(),
                    finisher_token.empty() ? token : finisher_token)
        .status;
  }

  // For starts that should succeed: any other status is recorded as a failure here and gives an
  // empty object. Tests that expect a 404 use gw_.call directly.
  Json login_start(const std::string& username) {
    HttpReply r = gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", username}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }

  HttpReply login_finish(const std::string& state_id, const Json& credential) {
    return gw_.call("POST", "/api/auth/passkey/login/finish",
                    Json{{"stateId", state_id}, {"credential", credential}}.dump());
  }

  // Joins the stored documents of all passkeys, so a search shows that some passkey has a counter,
  // not which one.
  std::string stored_counter_text() {
    auto rows = db_rows(gw_.process().home(), "SELECT passkey_json FROM auth_passkeys");
    std::string all;
    for (const auto& row : rows) if (const std::string* t = row.text(0)) all += *t;
    return all;
  }

  AuthGateway gw_;
  Json ada_;
  std::string ada_token_;
};

// The list keeps registration order: items[1] is the packed device and items[2] the u2f one, which
// is the one that signs in and is later deleted.
TEST_F(PasskeyE2e, RegisterEachStatementSignInListAndDelete) {
  SoftAuthenticator none;
  SoftAuthenticator packed;
  SoftAuthenticator u2f;
  EXPECT_EQ(register_passkey(none, Att::None, ada_token_), 204);
  EXPECT_EQ(register_passkey(packed, Att::PackedSelf, ada_token_), 204);
  EXPECT_EQ(register_passkey(u2f, Att::FidoU2f, ada_token_), 204);

  HttpReply listed = gw_.call("GET", "/api/auth/passkeys", "", ada_token_);
  ASSERT_EQ(listed.status, 200);
  Json items = Json::parse(listed.body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(items[1]["credentialId"], qv::test::b64url(packed.cred_id()));

  // The user name is trimmed and lower-cased; every stored passkey is allowed.
  Json challenge = login_start("  ADA ");
  ASSERT_EQ(challenge["stateId"].get<std::string>().size(), 32u);
  ASSERT_EQ(challenge["challenge"]["publicKey"]["allowCredentials"].size(), 3u);
  HttpReply signed_in = login_finish(challenge["stateId"], u2f.get(challenge["challenge"], kOrigin));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  Json token = Json::parse(signed_in.body);
  EXPECT_EQ(token["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(gw_.me_status(token["token"].get<std::string>()), 200);
  // The counter sent with the u2f sign-in has been written back to its stored passkey.
  EXPECT_NE(stored_counter_text().find("\"counter\":1"), std::string::npos);

  // Only the owner may remove a passkey; once removed it no longer signs in.
  Json bob = gw_.register_user("bob", "another fine passphrase 2");
  const std::string lost = items[2]["id"].get<std::string>();
  // Another account's passkey answers 404 rather than 403, and ada's 204 on the next call shows
  // that bob's attempt removed nothing.
  EXPECT_EQ(gw_.call("DELETE", "/api/auth/passkeys/" + lost, "", bob["token"].get<std::string>()).status, 404);
  EXPECT_EQ(gw_.call("DELETE", "/api/auth/passkeys/" + lost, "", ada_token_).status, 204);
  challenge = login_start("ada");
  ASSERT_EQ(challenge["challenge"]["publicKey"]["allowCredentials"].size(), 2u);
  // The device still has its key and signed in earlier in this test, so the refusal comes from the
  // deletion.
  EXPECT_EQ(login_finish(challenge["stateId"], u2f.get(challenge["challenge"], kOrigin)).status, 401);
}

TEST_F(PasskeyE2e, ReplayWrongOriginAndCounterRegressionAreRefused) {
  SoftAuthenticator device;
  ASSERT_EQ(register_passkey(device, Att::None, ada_token_), 204);

  Json challenge = login_start("ada");
  Json assertion = device.get(challenge["challenge"], kOrigin);
  // This must succeed first, because it uses up the state that the next call replays.
  ASSERT_EQ(login_finish(challenge["stateId"], assertion).status, 200);
  // The same answer again, under its own consumed state and under a fresh one.
  EXPECT_EQ(login_finish(challenge["stateId"], assertion).status, 401);
  Json fresh = login_start("ada");
  // Here the state is unused, but the assertion still answers the earlier challenge.
  EXPECT_EQ(login_finish(fresh["stateId"], assertion).status, 401);

  Json other = login_start("ada");
  // The key, the state and the challenge are the right ones; only the origin differs.
  EXPECT_EQ(login_finish(other["stateId"], device.get(other["challenge"], "https://evil.example")).status, 401);

  // Moves the stored counter ahead, then answers with a counter behind it.
  device.counter = 40;
  Json ahead = login_start("ada");
  // The device raises its counter before it signs, so 40 is sent and stored as 41. Setting it to 5
  // below sends 6, which is behind 41 and refused.
  ASSERT_EQ(login_finish(ahead["stateId"], device.get(ahead["challenge"], kOrigin)).status, 200);
  EXPECT_NE(stored_counter_text().find("\"counter\":41"), std::string::npos);
  device.counter = 5;
  Json behind = login_start("ada");
  EXPECT_EQ(login_finish(behind["stateId"], device.get(behind["challenge"], kOrigin)).status, 401);
  // A refused sign-in must leave the stored counter at 41, not pull it back.
  EXPECT_NE(stored_counter_text().find("\"counter\":41"), std::string::npos);

  // Not a credential form at all: 400, and the state stays for a proper answer.
  Json kept = login_start("ada");
  EXPECT_EQ(login_finish(kept["stateId"], Json{{"id", 1}}).status, 400);
  device.counter = 50;
  // Sends 51, ahead of the stored 41, so the result depends only on the state having survived the
  // 400. Without the reset to 50 the counter alone would cause a refusal.
  EXPECT_EQ(login_finish(kept["stateId"], device.get(kept["challenge"], kOrigin)).status, 200);
}

TEST_F(PasskeyE2e, RecoveryRemovesTheAccountsPasskeys) {
  SoftAuthenticator device;
  // Without a stored passkey the closing 404 would prove nothing, since an account that never had
  // one gets the same answer.
  ASSERT_EQ(register_passkey(device, Att::None, ada_token_), 204);
  const std::string code = ada_["recoveryCodes"][0].get<std::string>();
  HttpReply recovered = gw_.call("POST", "/api/auth/recover",
                                 Json{{"username", "ada"}, {"code", code}, {"newPassword", "a brand new passphrase 3"}}.dump());
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "ada"}}.dump()).status, 404);
}

TEST_F(PasskeyE2e, RegistrationIsBoundToItsAccountAndNeedsASignIn) {
  Json bob = gw_.register_user("bob", "another fine passphrase 2");
  SoftAuthenticator device;
  // Started by ada, finished by bob: refused, and the state is gone for ada too.
  HttpReply start = gw_.call("POST", "/api/auth/passkey/register/start", "", ada_token_);
  ASSERT_EQ(start.status, 200);
  Json challenge = Json::parse(start.body);
  Json finish{{"stateId", challenge["stateId"]}, {"credential", device.create(challenge["challenge"], kOrigin)}};
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/finish", finish.dump(), bob["token"].get<std::string>()).status,
            400);
  // Sends exactly the body bob sent. The failure shows that his attempt used up the state, even
  // though ada started it.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/finish", finish.dump(), ada_token_).status, 400);
  // Neither refused finish may have stored a passkey.
  EXPECT_TRUE(db_rows(gw_.process().home(), "SELECT passkey_id FROM auth_passkeys").empty());

  // An API key may not add a passkey.
  HttpReply key = gw_.call("POST", "/api/auth/api-keys", Json{{"name", "ci"}}.dump(), ada_token_);
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string api_key = Json::parse(key.body)["token"].get<std::string>();
  // The key is recognised but not permitted, hence 403 here and 401 only when no token is sent.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/start", "", api_key).status, 403);

  // The static gateway token names no account.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/start", "", gw_.static_token()).status, 404);
  // No token at all.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/start").status, 401);
  EXPECT_EQ(gw_.call("GET", "/api/auth/passkeys").status, 401);

  // Sign-in starts: unknown user and a user without passkeys are both 404.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "nobody"}}.dump()).status, 404);
  // Bob is registered but has no passkey; the same 404 as for "nobody" keeps this endpoint from
  // telling which names exist.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "bob"}}.dump()).status, 404);
}

}  // namespace
}  // namespace qv::gateway::test
