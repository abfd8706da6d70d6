// Passkeys through the real binary, answered by a software authenticator with real keys.
#include <gtest/gtest.h>

#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"

namespace qv::gateway::test {
namespace {

using qv::test::SoftAuthenticator;
using Att = SoftAuthenticator::Attestation;

// The default relying-party origin: this machine by name, on the port the gateway bound.
std::string default_origin(AuthGateway& gw) {
  // The port is known only once the gateway runs, so the origin is built from the process and
  // cannot be a constant.
  return "http://localhost:" + std::to_string(gw.process().port());
}

// The start of a registration ceremony: {"challenge": options, "stateId": …}, or an empty object
// (with a test failure) when refused.
Json register_start(AuthGateway& gw, const std::string& token) {
  HttpReply start = gw.call("POST", "/api/auth/passkey/register/start", "", token);
  EXPECT_EQ(start.status, 200) << start.body;
  // On a refusal the object is empty, which callers test with empty() before they go on to a
  // finish.
  return start.status == 200 ? Json::parse(start.body) : Json::object();
}

// The finish of a registration ceremony with `device`'s answer at `origin`; the finish's status.
int register_finish(AuthGateway& gw, const Json& started, SoftAuthenticator& device, const std::string& token,
                    std::string origin = "", Att att = Att::None) {
  // An empty origin stands for the default one, so a caller can choose a statement format without
  // spelling out the origin. A default argument could not do this, as the value depends on gw.
  if (origin.empty()) origin = default_origin(gw);
  // The device answers the options under "challenge", while stateId tells the gateway which start
  // the answer belongs to. Both have to come from the same start.
  Json finish{{"stateId", started["stateId"]},
              {"credential", device.create(started["challenge"], origin, att)}};
  return gw.call("POST", "/api/auth/passkey/register/finish", finish.dump(), token).status;
}

// The test framework builds a new fixture for each test, so each one has its own gateway, HOME and
// account "ada", and no passkey or counter carries over.
class PasskeyE2e : public ::testing::Test {
 protected:
  // A fatal failure in here makes the framework skip the test body, so the tests may rely on ada's
  // token. The whole record is kept because some of them also need her userId or recovery codes.
  void SetUp() override {
    ada_ = gw_.register_user("ada", "correct horse battery staple 1");
    ASSERT_TRUE(ada_.contains("token"));
    ada_token_ = ada_["token"].get<std::string>();
  }

  // register/start then register/finish with `device`; the finish's status.
  int register_passkey(SoftAuthenticator& device, Att att, const std::string& token) {
    Json started = register_start(gw_, token);
    // 0 is no HTTP status, so a start that was refused cannot pass for any status a test expects.
    if (started.empty()) return 0;
    return register_finish(gw_, started, device, token, "", att);
  }

  // For starts that should succeed, since a refusal counts as a test failure here. Tests that
  // expect a 404 call the route themselves.
  Json login_start(const std::string& username) {
    HttpReply r = gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", username}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json::object();
  }

  // Sends no bearer: the state and the signed answer are all that identify the caller. The whole
  // reply is returned because some callers need the new token besides the status.
  HttpReply login_finish(const std::string& state_id, const Json& credential) {
    return gw_.call("POST", "/api/auth/passkey/login/finish",
                    Json{{"stateId", state_id}, {"credential", credential}}.dump());
  }

  // The stored passkeys of an account.
  size_t passkey_rows(const std::string& user_id) {
    // Counts in the database itself, so a test sees what was stored whatever the API answered.
    // Rows without text in the column are passed over.
    size_t n = 0;
    for (const auto& row : db_rows(gw_.process().home(), "SELECT user_id FROM auth_passkeys")) {
      if (const std::string* owner = row.text(0); owner != nullptr && *owner == user_id) ++n;
    }
    return n;
  }

  // Joins the stored JSON of all passkeys, whoever owns them. That is enough to search for a
  // fragment such as "counter":41, but does not tell which passkey holds it.
  std::string stored_counter_text() {
    auto rows = db_rows(gw_.process().home(), "SELECT passkey_json FROM auth_passkeys");
    std::string all;
    for (const auto& row : rows)
      if (const std::string* t = row.text(0)) all += *t;
    return all;
  }

  AuthGateway gw_;
  Json ada_;
  std::string ada_token_;
};

TEST_F(PasskeyE2e, RegisterEachStatementSignInListAndDelete) {
  // One device for each statement format, each with a credential id of its own, because an id that
  // is already registered is refused.
  SoftAuthenticator none;
  SoftAuthenticator packed;
  SoftAuthenticator u2f;
  EXPECT_EQ(register_passkey(none, Att::None, ada_token_), 204);
  EXPECT_EQ(register_passkey(packed, Att::PackedSelf, ada_token_), 204);
  EXPECT_EQ(register_passkey(u2f, Att::FidoU2f, ada_token_), 204);

  HttpReply listed = gw_.call("GET", "/api/auth/passkeys", "", ada_token_);
  ASSERT_EQ(listed.status, 200);
  Json items = Json::parse(listed.body);
  // The size has to be right before the entries are indexed. They are listed in the order of
  // registration: items[1] is packed and items[2] is u2f.
  ASSERT_EQ(items.size(), 3u);
  // This id is the gateway's own and is what the delete route takes. The credentialId on the next
  // line is the authenticator's, in base64url.
  EXPECT_EQ(items[0]["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(items[1]["credentialId"], qv::test::b64url(packed.cred_id()));

  // The user name is trimmed and lower-cased; every stored passkey is allowed.
  Json challenge = login_start("  ADA ");
  ASSERT_EQ(challenge["stateId"].get<std::string>().size(), 32u);
  ASSERT_EQ(challenge["challenge"]["publicKey"]["allowCredentials"].size(), 3u);
  // Any of the three allowed passkeys may answer; this is the one registered last and deleted
  // further down.
  HttpReply signed_in =
      login_finish(challenge["stateId"], u2f.get(challenge["challenge"], default_origin(gw_)));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  Json token = Json::parse(signed_in.body);
  EXPECT_EQ(token["token"].get<std::string>().size(), 64u);
  // The token is tried out as well as measured: a passkey sign-in has to give a session that
  // authenticates like any other.
  EXPECT_EQ(gw_.me_status(token["token"].get<std::string>()), 200);
  // The authenticator raises its counter with each answer, so the first sign-in leaves 1 in the
  // store.
  EXPECT_NE(stored_counter_text().find("\"counter\":1"), std::string::npos);

  // Only the owner may remove a passkey; once removed it no longer signs in.
  Json bob = gw_.register_user("bob", "another fine passphrase 2");
  const std::string lost = items[2]["id"].get<std::string>();
  // Bob gets the 404 of an unknown id, not a 403 that would confirm the passkey exists. Ada's 204
  // right after shows that his attempt removed nothing.
  EXPECT_EQ(gw_.call("DELETE", "/api/auth/passkeys/" + lost, "", bob["token"].get<std::string>()).status,
            404);
  EXPECT_EQ(gw_.call("DELETE", "/api/auth/passkeys/" + lost, "", ada_token_).status, 204);
  challenge = login_start("ada");
  ASSERT_EQ(challenge["challenge"]["publicKey"]["allowCredentials"].size(), 2u);
  // The device answers although its credential is no longer among the two allowed ones, so the
  // refusal has to come from the gateway.
  EXPECT_EQ(login_finish(challenge["stateId"], u2f.get(challenge["challenge"], default_origin(gw_))).status,
            401);
}

TEST_F(PasskeyE2e, ReplayWrongOriginAndCounterRegressionAreRefused) {
  SoftAuthenticator device;
  ASSERT_EQ(register_passkey(device, Att::None, ada_token_), 204);

  Json challenge = login_start("ada");
  // Kept in a variable because the same signed answer is sent three times: once for a valid
  // sign-in and twice as a repeat.
  Json assertion = device.get(challenge["challenge"], default_origin(gw_));
  ASSERT_EQ(login_finish(challenge["stateId"], assertion).status, 200);
  // The same answer again, under its own consumed state and under a fresh one.
  EXPECT_EQ(login_finish(challenge["stateId"], assertion).status, 401);
  // A new start brings a new challenge, and the old answer is signed over the earlier one. A live
  // state is therefore not enough to make it count.
  Json fresh = login_start("ada");
  EXPECT_EQ(login_finish(fresh["stateId"], assertion).status, 401);

  // Only the origin is wrong here: the state is fresh and the registered key signs the right
  // challenge.
  Json other = login_start("ada");
  EXPECT_EQ(login_finish(other["stateId"], device.get(other["challenge"], "https://evil.example")).status,
            401);

  // Moves the stored counter ahead, then answers with a counter behind it.
  device.counter = 40;
  // get() raises the counter before it answers, so 40 on the device becomes 41 in the answer and
  // in the store.
  Json ahead = login_start("ada");
  ASSERT_EQ(login_finish(ahead["stateId"], device.get(ahead["challenge"], default_origin(gw_))).status, 200);
  EXPECT_NE(stored_counter_text().find("\"counter\":41"), std::string::npos);
  // The next answer carries 6, which is behind the stored 41, as it would be if a copy of the key
  // had been in use elsewhere.
  device.counter = 5;
  Json behind = login_start("ada");
  EXPECT_EQ(login_finish(behind["stateId"], device.get(behind["challenge"], default_origin(gw_))).status,
            401);
  // A refused sign-in must not write its counter back. If 6 were stored, later answers from the
  // lagging device would be accepted.
  EXPECT_NE(stored_counter_text().find("\"counter\":41"), std::string::npos);

  // Not a credential form at all: 400, and the state stays for a proper answer.
  Json kept = login_start("ada");
  EXPECT_EQ(login_finish(kept["stateId"], Json{{"id", 1}}).status, 400);
  // Brings the device ahead of the stored 41 again. Without this the last sign-in would be refused
  // for its counter and would say nothing about whether the state was kept.
  device.counter = 50;
  EXPECT_EQ(login_finish(kept["stateId"], device.get(kept["challenge"], default_origin(gw_))).status, 200);
}

TEST_F(PasskeyE2e, RecoveryRemovesTheAccountsPasskeys) {
  SoftAuthenticator device;
  ASSERT_EQ(register_passkey(device, Att::None, ada_token_), 204);
  // The codes are handed out with the registration, and one of them stands in for the forgotten
  // password.
  const std::string code = ada_["recoveryCodes"][0].get<std::string>();
  HttpReply recovered =
      gw_.call("POST", "/api/auth/recover",
               Json{{"username", "ada"}, {"code", code}, {"newPassword", "a brand new passphrase 3"}}.dump());
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  // The account still exists under its new password, so the 404 means that it has no passkey left
  // to sign in with.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "ada"}}.dump()).status, 404);
}

TEST_F(PasskeyE2e, RegistrationIsBoundToItsAccountAndNeedsASignIn) {
  Json bob = gw_.register_user("bob", "another fine passphrase 2");
  SoftAuthenticator device;
  // Started by ada, finished by bob: refused, and the state is gone for ada too.
  HttpReply start = gw_.call("POST", "/api/auth/passkey/register/start", "", ada_token_);
  ASSERT_EQ(start.status, 200);
  Json challenge = Json::parse(start.body);
  // One answer, built for ada's ceremony, is sent twice unchanged. Since it is valid for her, the
  // second 400 shows that bob's attempt used up the state.
  Json finish{{"stateId", challenge["stateId"]},
              {"credential", device.create(challenge["challenge"], default_origin(gw_))}};
  EXPECT_EQ(
      gw_.call("POST", "/api/auth/passkey/register/finish", finish.dump(), bob["token"].get<std::string>())
          .status,
      400);
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/finish", finish.dump(), ada_token_).status, 400);
  // The query names no account, so it covers both: neither bob nor ada ended up with a passkey.
  EXPECT_TRUE(db_rows(gw_.process().home(), "SELECT passkey_id FROM auth_passkeys").empty());

  // An API key may not add a passkey.
  HttpReply key = gw_.call("POST", "/api/auth/api-keys", Json{{"name", "ci"}}.dump(), ada_token_);
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string api_key = Json::parse(key.body)["token"].get<std::string>();
  // The key belongs to ada, who may add passkeys with her session, so the 403 is about the kind of
  // credential and not the account.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/start", "", api_key).status, 403);

  // The static gateway token names no account.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/start", "", gw_.static_token()).status, 404);
  // No token at all.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/register/start").status, 401);
  EXPECT_EQ(gw_.call("GET", "/api/auth/passkeys").status, 401);

  // Sign-in starts: unknown user and a user without passkeys are both 404.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "nobody"}}.dump()).status,
            404);
  // Bob does have an account, registered at the top of this test, but no passkey.
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "bob"}}.dump()).status, 404);
}

TEST_F(PasskeyE2e, RefusalsSayWhyWithoutTellingWhichNamesHaveAccounts) {
  SoftAuthenticator device;
  ASSERT_EQ(register_passkey(device, Att::None, ada_token_), 204);
  // Bob is the name with an account but no passkey, to be held against "nobody", which has no
  // account at all.
  gw_.register_user("bob", "another fine passphrase 2");
  HttpReply key = gw_.call("POST", "/api/auth/api-keys", "{}", ada_token_);
  ASSERT_EQ(key.status, 200) << key.body;
  const std::string api_key = Json::parse(key.body)["token"].get<std::string>();
  Json challenge = login_start("ada");
  ASSERT_FALSE(challenge.empty());
  // A genuine answer, so that the row with the made-up stateId gets past the check of the
  // credential's form and is refused for its state.
  const Json answer = device.get(challenge["challenge"], default_origin(gw_));
  const std::string login_start_route = "/api/auth/passkey/login/start";
  // The rows also fix the order of the checks. Registration with both an unknown state and a
  // malformed credential complains of the credential, so the form is looked at before the state.
  expect_refusals(
      gw_,
      {
          {"POST", login_start_route, Json{{"username", "nobody"}}.dump(), "", 404,
           "No passkey is registered"},
          {"POST", login_start_route, Json{{"username", "bob"}}.dump(), "", 404, "No passkey is registered"},
          {"POST", "/api/auth/passkey/login/finish",
           Json{{"stateId", challenge["stateId"]}, {"credential", "no"}}.dump(), "", 400,
           "credential is not a passkey sign-in answer"},
          {"POST", "/api/auth/passkey/login/finish",
           Json{{"stateId", "not-a-ceremony"}, {"credential", answer}}.dump(), "", 401,
           "The passkey sign-in was not accepted"},
          {"POST", "/api/auth/passkey/register/finish", Json{{"stateId", "x"}, {"credential", "no"}}.dump(),
           ada_token_, 400, "credential is not a passkey registration answer"},
          {"POST", "/api/auth/passkey/register/start", "", api_key, 403, "An API key cannot add a passkey"},
          {"POST", "/api/auth/passkey/register/start", "", gw_.static_token(), 404, "No account was found"},
          {"DELETE", "/api/auth/passkeys/no-such-passkey", "", ada_token_, 404, "No passkey with this id"},
      });
  // An unknown name and a name without passkeys are answered alike.
  EXPECT_EQ(gw_.call("POST", login_start_route, Json{{"username", "nobody"}}.dump()).body,
            gw_.call("POST", login_start_route, Json{{"username", "bob"}}.dump()).body);
}

TEST_F(PasskeyE2e, AnAlgorithmTheOptionsDidNotOfferIsRefused) {
  Json started = register_start(gw_, ada_token_);
  ASSERT_FALSE(started.empty());
  // The algorithms are collected in the order they are offered and compared as a list, because
  // WebAuthn reads that order as the preference.
  Json offered = Json::array();
  for (const auto& p : started["challenge"]["publicKey"]["pubKeyCredParams"]) offered.push_back(p["alg"]);
  ASSERT_EQ(offered, Json::array({-7, -257}));
  // An Ed25519 key, with and without a self-signed statement: a client that ignores the offer.
  SoftAuthenticator eddsa(SoftAuthenticator::Algorithm::EdDsa);
  EXPECT_EQ(register_finish(gw_, started, eddsa, ada_token_), 400);
  // Starts a new ceremony instead of reusing the first, whose state went with the refused finish;
  // otherwise the 400 could come from the state and not from the key.
  EXPECT_EQ(register_finish(gw_, register_start(gw_, ada_token_), eddsa, ada_token_, "", Att::PackedSelf),
            400);
  EXPECT_EQ(passkey_rows(ada_["userId"].get<std::string>()), 0u);
  // An offered one still registers.
  SoftAuthenticator rsa(SoftAuthenticator::Algorithm::Rs256);
  // The same statement format that was refused with the Ed25519 key passes with an offered
  // algorithm, so the algorithm made the difference.
  EXPECT_EQ(register_passkey(rsa, Att::PackedSelf, ada_token_), 204);
  EXPECT_EQ(passkey_rows(ada_["userId"].get<std::string>()), 1u);
}

TEST_F(PasskeyE2e, ACredentialIdIsRegisteredToOneAccountOnce) {
  const std::string ada_id = ada_["userId"].get<std::string>();
  SoftAuthenticator device;
  ASSERT_EQ(register_passkey(device, Att::None, ada_token_), 204);

  // Another account, with the same authenticator or another key under the same credential id.
  Json bob = gw_.register_user("bob", "another fine passphrase 2");
  const std::string bob_token = bob["token"].get<std::string>();
  // A different key under ada's credential id. It shows that the id alone decides, whether or not
  // the key matches the stored one.
  SoftAuthenticator copy(SoftAuthenticator::Algorithm::Es256, device.cred_id());
  EXPECT_EQ(register_passkey(device, Att::None, bob_token), 400);
  EXPECT_EQ(register_passkey(copy, Att::PackedSelf, bob_token), 400);
  // The rows are counted besides the statuses, so a refusal that had stored something all the same
  // would show.
  EXPECT_EQ(passkey_rows(bob["userId"].get<std::string>()), 0u);
  EXPECT_EQ(gw_.call("POST", "/api/auth/passkey/login/start", Json{{"username", "bob"}}.dump()).status, 404);

  // The same account, in two ceremonies started before either finished: the exclusion list of the
  // second knew nothing of the first, the store does.
  SoftAuthenticator second;
  // Both starts have to come before the first finish. With the second start moved below it, the
  // new passkey would already be on the exclusion list and the store's own check would go
  // untested.
  Json one = register_start(gw_, ada_token_);
  Json two = register_start(gw_, ada_token_);
  EXPECT_EQ(register_finish(gw_, one, second, ada_token_), 204);
  EXPECT_EQ(register_finish(gw_, two, second, ada_token_), 400);
  // Two rows: the device registered at the top and one for the second authenticator, although that
  // one finished two ceremonies.
  EXPECT_EQ(passkey_rows(ada_id), 2u);

  // Ada's passkey still signs her in, and only her.
  Json challenge = login_start("ada");
  HttpReply signed_in =
      login_finish(challenge["stateId"], device.get(challenge["challenge"], default_origin(gw_)));
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(Json::parse(signed_in.body)["userId"], ada_id);
}

// The relying-party origin as the operator may write it, against what a browser sends.
TEST(PasskeyOriginE2e, AnOriginWithItsDefaultPortMatchesWhatBrowsersSend) {
  // Uses no fixture, because the environment has to be set before the gateway starts. The origin
  // is brought to the form browsers send: scheme and host in lower case, without the default port
  // 443 and the trailing slash.
  AuthGateway gw(GatewayOptions{
      .env = {{"PASSKEY_RP_ID", "localhost"}, {"PASSKEY_RP_ORIGIN", "HTTPS://LocalHost:443/"}}});
  const std::string token =
      gw.register_user("ada", "correct horse battery staple 1")["token"].get<std::string>();
  // The newline belongs to the expected text: it proves that nothing follows the host, neither a
  // port nor a slash.
  EXPECT_NE(
      gw.process().output().find("Passkey (WebAuthn) enabled rp_id=localhost origin=https://localhost\n"),
      std::string::npos)
      << gw.process().output();

  SoftAuthenticator device;
  // The leniency is for the operator's setting, not for the client's answer. A browser leaves out
  // the default port, so an answer that spells it out does not match.
  EXPECT_EQ(register_finish(gw, register_start(gw, token), device, token, "https://localhost:443"), 400);
  // Registers through a start of its own, since the one before was spent on the refused answer.
  ASSERT_EQ(register_finish(gw, register_start(gw, token), device, token, "https://localhost"), 204);
  HttpReply start = gw.call("POST", "/api/auth/passkey/login/start", Json{{"username", "ada"}}.dump());
  ASSERT_EQ(start.status, 200);
  Json challenge = Json::parse(start.body);
  Json finish{{"stateId", challenge["stateId"]},
              {"credential", device.get(challenge["challenge"], "https://localhost")}};
  EXPECT_EQ(gw.call("POST", "/api/auth/passkey/login/finish", finish.dump()).status, 200);
}

TEST(PasskeyOriginE2e, AnOriginNoBrowserCouldSendDisablesPasskeysWithTheReason) {
  AuthGateway gw(GatewayOptions{
      .env = {{"PASSKEY_RP_ID", "localhost"}, {"PASSKEY_RP_ORIGIN", "https://localhost/app"}}});
  // The bad setting turns off passkeys alone: the gateway still starts and registers accounts with
  // a password.
  const std::string token =
      gw.register_user("ada", "correct horse battery staple 1")["token"].get<std::string>();
  const std::string output = gw.process().output();
  EXPECT_NE(
      output.find(
          "Passkey disabled (invalid RP config) error=invalid PASSKEY_RP_ORIGIN: an origin has no path"),
      std::string::npos)
      << output;
  // The two start-up messages exclude each other, so the log cannot claim both states.
  EXPECT_EQ(output.find("Passkey (WebAuthn) enabled"), std::string::npos);
  // The token is a valid session of an account that could add a passkey, so the 503 speaks of the
  // gateway's set-up and not of the caller.
  HttpReply off = gw.call("POST", "/api/auth/passkey/register/start", "", token);
  EXPECT_EQ(off.status, 503);
  EXPECT_EQ(reason_of(off), "Passkeys are not set up on this gateway");
}

}  // namespace
}  // namespace qv::gateway::test
