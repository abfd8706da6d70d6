// Passkey ceremonies end to end against a software authenticator with real keys and real CBOR.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/time.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/identity/passkey_service.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"

namespace qv::gateway::identity {
namespace {

using qv::test::SoftAuthenticator;
using Alg = SoftAuthenticator::Algorithm;
using Att = SoftAuthenticator::Attestation;

// The origin carries scheme and port, while the relying party id given beside it in SetUp is the
// bare host. The origin checks compare against this whole text.
constexpr const char* kOrigin = "http://localhost:18800";
// Has the form of an account id, 32 hex digits. OptionsFollowTheProfile depends on that form: such
// an id gets the same user handle on every start, a name like "bearer" does not.
constexpr const char* kUser = "0123456789abcdef0123456789abcdef";

// Each test gets its own service and a clock that moves only by hand. The two helpers run a whole
// ceremony: the service starts it, the software device answers the options, the answer is parsed
// as if it came from a browser, and the service finishes it. Tests that must interfere between
// these steps call the service themselves.
class PasskeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PasskeyService::create("localhost", kOrigin, clock_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use service_
    // without checking it for null.
    ASSERT_TRUE(created) << created.error().joined();
    service_ = *created;
  }

  // An error from any step comes back in the same Result. A test that expects a refusal therefore
  // has to look at the message to know which step refused.
  Result<webauthn::Credential> register_with(SoftAuthenticator& device, Att att = Att::None,
                                             const std::string& origin = kOrigin,
                                             const std::vector<webauthn::Credential>& existing = {}) {
    auto start = service_->start_register(kUser, "ada", existing);
    if (!start) return fail(start.error());
    auto response = webauthn::read_registration_response(device.create(start->second, origin, att));
    if (!response) return fail(response.error());
    // The first half of the start result is the id of the pending state, the second half the
    // options the device answers. The id must come from the same start as the answer, or the
    // challenge will not fit.
    return service_->finish_register(start->first, kUser, *response);
  }

  // On success this yields the account the ceremony was started for and the verified result. The
  // new counter is not written back to `stored`; a caller that wants it kept has to apply
  // update_credential.
  Result<std::pair<std::string, webauthn::AuthenticationResult>> sign_in_with(
      SoftAuthenticator& device, const webauthn::Credential& stored, const std::string& origin = kOrigin) {
    auto start = service_->start_auth(kUser, {stored});
    if (!start) return fail(start.error());
    auto response = webauthn::read_assertion_response(device.get(start->second, origin));
    if (!response) return fail(response.error());
    return service_->finish_auth(start->first, *response);
  }

  // Shared with the service, so advancing it here ages the service's pending states. The fixed
  // starting time keeps the expiry tests independent of the real clock.
  std::shared_ptr<ManualClock> clock_ =
      std::make_shared<ManualClock>(Timestamp(std::chrono::seconds(1'800'000'000)));
  std::shared_ptr<PasskeyService> service_;
};

// One combination of key algorithm and attestation statement, with the format name the finished
// credential has to report.
struct Kind {
  Alg alg;
  Att att;
  const char* fmt;
};

TEST_F(PasskeyServiceTest, EveryAlgorithmAndStatementRegistersAndSignsIn) {
  // U2F keys are P-256 by definition, so that statement is paired with ES256 alone, while the
  // other two run with both offered algorithms.
  const Kind kinds[] = {
      {Alg::Es256, Att::None, "none"},         {Alg::Rs256, Att::None, "none"},
      {Alg::Es256, Att::PackedSelf, "packed"}, {Alg::Rs256, Att::PackedSelf, "packed"},
      {Alg::Es256, Att::FidoU2f, "fido-u2f"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.fmt);
    SoftAuthenticator device(kind.alg);
    auto credential = register_with(device, kind.att);
    ASSERT_TRUE(credential) << credential.error().joined();
    EXPECT_EQ(credential->cred_id, device.cred_id());
    EXPECT_EQ(credential->attestation_format, kind.fmt);
    EXPECT_EQ(credential->transports, std::vector<std::string>{"internal"});

    // What the store keeps reads back as the same record.
    const std::string stored = webauthn::write_credential(*credential);
    auto read = webauthn::read_credential(stored);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, *credential);

    // Signs in with the record that was read back, not the one registration returned. A key or id
    // damaged by writing and reading would show here as a failed signature or an unknown
    // credential.
    auto signed_in = sign_in_with(device, *read);
    ASSERT_TRUE(signed_in) << signed_in.error().joined();
    EXPECT_EQ(signed_in->first, kUser);
    // The device counts its assertions, so the first sign-in reports 1.
    EXPECT_EQ(signed_in->second.counter, 1u);
    EXPECT_TRUE(signed_in->second.user_verified);
    webauthn::Credential updated = *read;
    // True means the record changed and has to be stored again.
    // AuthenticatorsWithoutACounterKeepSigningIn covers the opposite answer.
    EXPECT_TRUE(webauthn::update_credential(updated, signed_in->second));
    EXPECT_EQ(updated.counter, 1u);
  }
}

TEST_F(PasskeyServiceTest, RegistrationRefusals) {
  // A row describes one deviation from a good registration. `tweak` alters the device before it
  // answers, and the defaulted algorithm and statement let a row name them only where they matter.
  struct Case {
    const char* name;
    std::function<void(SoftAuthenticator&)> tweak;
    std::string origin;
    // Part of the expected error text; the check searches for it, so the wording around it is free
    // to differ.
    const char* message_part;
    Alg alg = Alg::Es256;
    Att att = Att::PackedSelf;
  };
  const Case cases[] = {
      {"wrong origin", [](SoftAuthenticator&) {}, "http://evil.example:18800", "origin does not match"},
      {"no user verification", [](SoftAuthenticator& d) { d.user_verified = false; }, kOrigin,
       "user not verified"},
      {"other relying party", [](SoftAuthenticator& d) { d.rp_id_override = "example.com"; }, kOrigin,
       "relying party id hash"},
      // The options offer ES256 and RS256 only; a valid Ed25519 key is still not what was asked for.
      {"algorithm not offered", [](SoftAuthenticator&) {}, kOrigin, "credential algorithm -8 was not offered",
       Alg::EdDsa, Att::None},
      {"algorithm not offered, self-signed", [](SoftAuthenticator&) {}, kOrigin,
       "credential algorithm -8 was not offered", Alg::EdDsa, Att::PackedSelf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SoftAuthenticator device(c.alg);
    // Has to run before register_with, because the device builds its answer inside that call.
    c.tweak(device);
    auto credential = register_with(device, c.att, c.origin);
    ASSERT_FALSE(credential);
    // The prefix shows that starting and parsing went well and that finishing refused. Without
    // this check a malformed answer could pass for the intended refusal.
    EXPECT_NE(credential.error().joined().find("finish registration: "), std::string::npos);
    EXPECT_NE(credential.error().joined().find(c.message_part), std::string::npos)
        << credential.error().joined();
  }
}

// Ed25519 passkeys stored before registration kept to the offered algorithms still sign in.
TEST_F(PasskeyServiceTest, AStoredEd25519CredentialStillSignsIn) {
  // The service offers no Ed25519, so the record is made by calling the webauthn functions
  // directly, and only the sign-in goes through the service.
  SoftAuthenticator device(Alg::EdDsa);
  auto rp = webauthn::make_relying_party("localhost", kOrigin);
  ASSERT_TRUE(rp);
  webauthn::RegistrationState state = webauthn::start_registration(std::string(16, 'h'), {});
  // The same state feeds the options and the later check of the answer. Adding the algorithm here
  // therefore both offers it to the device and lets finish_registration accept it.
  state.algorithms.push_back(webauthn::kEdDsa);
  auto response = webauthn::read_registration_response(
      device.create(webauthn::creation_options(*rp, state, "ada"), kOrigin, Att::PackedSelf));
  ASSERT_TRUE(response);
  auto credential = webauthn::finish_registration(*rp, *response, state);
  ASSERT_TRUE(credential) << credential.error().joined();
  auto read = webauthn::read_credential(webauthn::write_credential(*credential));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->key.alg, webauthn::kEdDsa);
  // The relying party above was built from the same id and origin as the service, so the
  // credential fits it. The algorithm now comes from the stored key and not from a list of offers.
  auto signed_in = sign_in_with(device, *read);
  ASSERT_TRUE(signed_in) << signed_in.error().joined();
  EXPECT_EQ(signed_in->second.counter, 1u);
}

TEST_F(PasskeyServiceTest, AForgedAttestationSignatureIsRefused) {
  SoftAuthenticator device;
  auto start = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(start);
  // A packed statement is needed here, because the "none" format carries no signature that could
  // fail.
  Json answer = device.create(start->second, kOrigin, Att::PackedSelf);
  // Another challenge in the client data than the one the statement signed.
  const auto client_text = base64url_decode(answer["response"]["clientDataJSON"].get<std::string>());
  ASSERT_TRUE(client_text);
  auto client = Json::parse(*client_text);
  // Type, challenge and origin stay as they were, so the checks on them still pass. The bytes of
  // the client data do change, and a packed signature covers their SHA-256 hash, so the signature
  // no longer fits.
  client["crossOrigin"] = nullptr;
  answer["response"]["clientDataJSON"] = qv::test::b64url(client.dump());
  auto response = webauthn::read_registration_response(answer);
  // The altered answer must still parse, so that the refusal comes from verifying the statement.
  ASSERT_TRUE(response);
  auto credential = service_->finish_register(start->first, kUser, *response);
  ASSERT_FALSE(credential);
  EXPECT_NE(credential.error().joined().find("attestation signature invalid"), std::string::npos)
      << credential.error().joined();
}

TEST_F(PasskeyServiceTest, ARegistrationFinishedByAnotherAccountFailsAndIsConsumed) {
  SoftAuthenticator device;
  auto start = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(start);
  auto response = webauthn::read_registration_response(device.create(start->second, kOrigin));
  ASSERT_TRUE(response);
  // The state id and the answer are genuine and only the account differs, so the mismatch of
  // accounts is the one possible reason for the refusal.
  auto stolen = service_->finish_register(start->first, "ffffffffffffffffffffffffffffffff", *response);
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().joined(), "registration was started by another account");
  // The failed attempt has used up the state, so even the rightful account has to start over. The
  // message is the one for an id that never existed.
  auto owner = service_->finish_register(start->first, kUser, *response);
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().joined(), "unknown or expired registration state");
}

TEST_F(PasskeyServiceTest, AnAlreadyRegisteredCredentialIsExcluded) {
  SoftAuthenticator device;
  auto first = register_with(device);
  ASSERT_TRUE(first);
  // It is the same device and thus the same credential id. Handing in the first credential as an
  // existing one is what makes the second registration clash.
  auto again = register_with(device, Att::None, kOrigin, {*first});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().joined().find("already registered"), std::string::npos);
}

TEST_F(PasskeyServiceTest, SignInRefusals) {
  SoftAuthenticator device;
  auto credential = register_with(device);
  ASSERT_TRUE(credential);

  // A host that merely begins with the relying party's name is another origin. A comparison by
  // prefix would be too weak.
  auto wrong_origin = sign_in_with(device, *credential, "https://localhost.evil");
  ASSERT_FALSE(wrong_origin);
  EXPECT_NE(wrong_origin.error().joined().find("origin does not match"), std::string::npos);

  // A counter behind the stored one is the clone signal.
  webauthn::Credential ahead = *credential;
  // The stored counter is set to 50 and the device to 10, so the next assertion reports a number
  // well below the stored one although its signature is valid.
  ahead.counter = 50;
  device.counter = 10;
  auto cloned = sign_in_with(device, ahead);
  ASSERT_FALSE(cloned);
  EXPECT_NE(cloned.error().joined().find("counter"), std::string::npos);

  // A credential the ceremony did not allow.
  SoftAuthenticator stranger;
  auto start = service_->start_auth(kUser, {*credential});
  ASSERT_TRUE(start);
  // The stranger answers the right challenge for the right origin with its own key and id, so what
  // is wrong is that its credential is not on the allowed list.
  auto response = webauthn::read_assertion_response(stranger.get(start->second, kOrigin));
  ASSERT_TRUE(response);
  EXPECT_FALSE(service_->finish_auth(start->first, *response));

  // A tampered signature.
  start = service_->start_auth(kUser, {*credential});
  // A ceremony of its own gives this answer a live state and a matching challenge, which leaves
  // the signature as the only thing wrong with it.
  ASSERT_TRUE(start);
  Json answer = device.get(start->second, kOrigin);
  const auto signature = base64url_decode(answer["response"]["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  std::string sig = *signature;
  // Flipping one bit keeps the length, so the answer still parses and the refusal has to come from
  // verifying the signature.
  sig[sig.size() / 2] ^= 0x01;
  answer["response"]["signature"] = qv::test::b64url(sig);
  response = webauthn::read_assertion_response(answer);
  ASSERT_TRUE(response);
  auto forged = service_->finish_auth(start->first, *response);
  ASSERT_FALSE(forged);
  EXPECT_NE(forged.error().joined().find("signature invalid"), std::string::npos) << forged.error().joined();
}

TEST_F(PasskeyServiceTest, AReplayedAssertionIsRefused) {
  SoftAuthenticator device;
  auto credential = register_with(device);
  ASSERT_TRUE(credential);
  auto start = service_->start_auth(kUser, {*credential});
  ASSERT_TRUE(start);
  auto response = webauthn::read_assertion_response(device.get(start->second, kOrigin));
  ASSERT_TRUE(response);
  // The first use must succeed. It proves that the answer is valid, so the two refusals below are
  // due to its reuse.
  ASSERT_TRUE(service_->finish_auth(start->first, *response));

  // The same answer again: its state is consumed ...
  auto again = service_->finish_auth(start->first, *response);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().joined(), "unknown or expired authentication state");
  // ... and under a fresh ceremony its challenge is stale.
  auto fresh = service_->start_auth(kUser, {*credential});
  ASSERT_TRUE(fresh);
  // The state id is live this time, so the lookup succeeds and the comparison of challenges has to
  // catch the old answer. Both barriers are needed, since this one alone would not stop a second
  // use under the same state.
  auto replay = service_->finish_auth(fresh->first, *response);
  ASSERT_FALSE(replay);
  EXPECT_NE(replay.error().joined().find("challenge does not match"), std::string::npos);
}

TEST_F(PasskeyServiceTest, AuthenticatorsWithoutACounterKeepSigningIn) {
  SoftAuthenticator device;
  // WebAuthn lets an authenticator without a signature counter report zero each time. A rule that
  // the counter must grow would lock such devices out after registration.
  device.keep_counter_at_zero = true;
  auto credential = register_with(device);
  ASSERT_TRUE(credential);
  // Two rounds against the same stored record: zero follows zero both times, and neither may be
  // taken for a clone.
  for (int i = 0; i < 2; ++i) {
    auto signed_in = sign_in_with(device, *credential);
    ASSERT_TRUE(signed_in) << signed_in.error().joined();
    webauthn::Credential copy = *credential;
    // False because the counter did not move, so there is nothing to write back to the store.
    EXPECT_FALSE(webauthn::update_credential(copy, signed_in->second));
  }
}

TEST_F(PasskeyServiceTest, StatesExpireAfterFiveMinutesAndAreConsumedOnce) {
  SoftAuthenticator device;
  auto start = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(start);
  auto response = webauthn::read_registration_response(device.create(start->second, kOrigin));
  ASSERT_TRUE(response);
  // One second past the lifetime of 300 seconds.
  clock_->advance(std::chrono::seconds(301));
  auto late = service_->finish_register(start->first, kUser, *response);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().joined(), "registration challenge expired");
  // The late attempt found the state, reported it as expired and removed it. The second attempt
  // finds nothing, hence the other message.
  auto retry = service_->finish_register(start->first, kUser, *response);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().joined(), "unknown or expired registration state");

  start = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(start);
  response = webauthn::read_registration_response(device.create(start->second, kOrigin));
  ASSERT_TRUE(response);
  // Exactly 300 seconds after the second start is still in time, so the limit is inclusive: an age
  // of 300 passes and 301 fails.
  clock_->advance(std::chrono::seconds(300));
  EXPECT_TRUE(service_->finish_register(start->first, kUser, *response));
}

TEST_F(PasskeyServiceTest, StateIdsOfOneKindAreUnknownToTheOther) {
  SoftAuthenticator device;
  auto start = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(start);
  EXPECT_EQ(start->first.size(), 32u);
  // 37 bytes is the shortest authenticator data there is: 32 for the hash, 1 for the flags, 4 for
  // the counter. The content plays no part, since the lookup of the state refuses before it
  // matters.
  webauthn::AssertionResponse bogus{device.cred_id(), "{}", std::string(37, '\0'), "sig", std::nullopt};
  auto wrong_kind = service_->finish_auth(start->first, bogus);
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().joined(), "unknown or expired authentication state");
  auto response = webauthn::read_registration_response(device.create(start->second, kOrigin));
  ASSERT_TRUE(response);
  // The lookup under the wrong kind must not consume the registration, so its real answer still
  // succeeds afterwards.
  EXPECT_TRUE(service_->finish_register(start->first, kUser, *response));
}

TEST_F(PasskeyServiceTest, AStartPrunesStaleStatesOfBothKinds) {
  SoftAuthenticator device;
  auto reg = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(reg);
  auto response = webauthn::read_registration_response(device.create(reg->second, kOrigin));
  ASSERT_TRUE(response);
  clock_->advance(std::chrono::seconds(301));
  // The account has no credentials here, and the start still succeeds. It is called for its side
  // effect of dropping stale states, among them the registration begun above.
  ASSERT_TRUE(service_->start_auth(kUser, {}));
  auto pruned = service_->finish_register(reg->first, kUser, *response);
  ASSERT_FALSE(pruned);
  // The wording is the proof. A stale state still present would answer "registration challenge
  // expired", as in the expiry test, so this text shows it was already gone before the finish.
  EXPECT_EQ(pruned.error().joined(), "unknown or expired registration state");
}

TEST_F(PasskeyServiceTest, OptionsFollowTheProfile) {
  SoftAuthenticator a;
  SoftAuthenticator b;
  auto first = register_with(a);
  auto second = register_with(b);
  ASSERT_TRUE(first && second);

  auto none = service_->start_register(kUser, "ada", {});
  ASSERT_TRUE(none);
  const Json& pk = none->second["publicKey"];
  // With nothing to exclude the key is left out, not sent as an empty array.
  EXPECT_FALSE(pk.contains("excludeCredentials"));
  EXPECT_EQ(pk["rp"], (Json{{"id", "localhost"}, {"name", "Quorvessan"}}));
  EXPECT_EQ(pk["user"]["name"], "ada");
  EXPECT_EQ(pk["user"]["displayName"], "ada");
  const auto challenge = base64url_decode(pk["challenge"].get<std::string>());
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 32u);
  // The order states a preference: ES256 (-7) comes first, then RS256 (-257).
  EXPECT_EQ(pk["pubKeyCredParams"][0]["alg"], -7);
  EXPECT_EQ(pk["pubKeyCredParams"][1]["alg"], -257);
  EXPECT_EQ(pk["authenticatorSelection"]["userVerification"], "required");
  EXPECT_EQ(pk["attestation"], "none");
  // In milliseconds, so 300000 is the same five minutes for which the service keeps the state. If
  // one changes, the other should follow, or a browser waits for an answer the service will
  // refuse.
  EXPECT_EQ(pk["timeout"], 300000);

  auto two = service_->start_register(kUser, "ada", {*first, *second});
  ASSERT_TRUE(two);
  const Json& excluded = two->second["publicKey"]["excludeCredentials"];
  ASSERT_EQ(excluded.size(), 2u);
  // The excluded ids keep the order in which the credentials were passed in.
  EXPECT_EQ(excluded[0]["id"], qv::test::b64url(a.cred_id()));
  EXPECT_EQ(excluded[1]["id"], qv::test::b64url(b.cred_id()));

  // One user handle for an account id, a fresh one for a principal that is no UUID.
  EXPECT_EQ(two->second["publicKey"]["user"]["id"], pk["user"]["id"]);
  // "bearer" is not an account id, so no stable handle can be derived from it and two starts must
  // differ.
  auto bearer1 = service_->start_register("bearer", "bearer", {});
  auto bearer2 = service_->start_register("bearer", "bearer", {});
  EXPECT_NE(bearer1->second["publicKey"]["user"]["id"], bearer2->second["publicKey"]["user"]["id"]);

  auto auth = service_->start_auth(kUser, {*first, *second});
  ASSERT_TRUE(auth);
  const Json& request = auth->second["publicKey"];
  EXPECT_EQ(request["rpId"], "localhost");
  EXPECT_EQ(request["userVerification"], "required");
  ASSERT_EQ(request["allowCredentials"].size(), 2u);
  EXPECT_EQ(request["allowCredentials"][1]["id"], qv::test::b64url(b.cred_id()));
}

TEST(PasskeyRelyingParty, OriginAndIdRules) {
  // An accepted row compares `result` with the whole origin kept. A refused row treats it as the
  // beginning of the error, so the rest of the message stays free.
  struct Case {
    const char* id;
    const char* origin;
    const char* result;  // the origin kept, or the start of the error
    bool accepted = true;
  };
  // A port is dropped when it is the default of its own scheme: 443 goes with https and stays with
  // http. Refusals fall in two groups by prefix: a text that is no origin names the setting, while
  // a proper origin that does not fit the id is refused by the builder. "ample.com" is in the
  // second group because an id must match whole labels of the host, not just its last letters.
  const Case cases[] = {
      {"localhost", "http://localhost:18800", "http://localhost:18800"},
      {"example.com", "https://app.example.com", "https://app.example.com"},
      {"example.com", "https://example.com", "https://example.com"},
      // Written as an operator might; kept as a browser sends it.
      {"example.com", "https://example.com:443", "https://example.com"},
      {"example.com", "http://example.com:80", "http://example.com"},
      {"example.com", "https://example.com/", "https://example.com"},
      {"example.com", "HTTPS://Example.COM:443/", "https://example.com"},
      {"example.com", "https://example.com:0443", "https://example.com"},
      {"example.com", "https://example.com:", "https://example.com"},
      {"example.com", "https://example.com:8443/", "https://example.com:8443"},
      {"example.com", "http://example.com:443", "http://example.com:443"},
      {"example.com", "https://example.com:80", "https://example.com:80"},
      // Nothing a browser could send as an origin.
      {"localhost", "localhost", "invalid PASSKEY_RP_ORIGIN: ", false},
      {"localhost", "localhost:18800", "invalid PASSKEY_RP_ORIGIN: scheme \"localhost\"", false},
      {"example.com", "ftp://example.com", "invalid PASSKEY_RP_ORIGIN: scheme \"ftp\"", false},
      {"example.com", "https://example.com/app", "invalid PASSKEY_RP_ORIGIN: an origin has no path", false},
      {"example.com", "https://example.com//", "invalid PASSKEY_RP_ORIGIN: an origin has no path", false},
      {"example.com", "https://example.com?next=1", "invalid PASSKEY_RP_ORIGIN: an origin has no query",
       false},
      {"example.com", "https://example.com#top", "invalid PASSKEY_RP_ORIGIN: an origin has no fragment",
       false},
      {"example.com", "https://ada:pw@example.com", "invalid PASSKEY_RP_ORIGIN: an origin carries no user",
       false},
      {"example.com", "https://example.com:65536", "invalid PASSKEY_RP_ORIGIN: port 65536 is out of range",
       false},
      {"example.com", "https://exa%6Dple.com", "invalid PASSKEY_RP_ORIGIN: the host is percent-encoded",
       false},
      {"example.com", "https://", "invalid PASSKEY_RP_ORIGIN: origin has no host", false},
      {"127.0.0.1", "http://127.0.0.1:18800", "webauthn builder: ", false},
      {"localhost", "http://[::1]:18800", "webauthn builder: ", false},
      {"other.com", "https://example.com", "webauthn builder: ", false},
      {"ample.com", "https://example.com", "webauthn builder: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.origin);
    // No clock is passed, since nothing here depends on time.
    auto service = PasskeyService::create(c.id, c.origin);
    if (c.accepted) {
      ASSERT_TRUE(service) << service.error().joined();
      EXPECT_EQ((*service)->relying_party().origin, c.result);
    } else {
      // The streamed text is evaluated only if the assertion fails, and in that case service holds
      // a value, so the dereference is valid.
      ASSERT_FALSE(service) << (*service)->relying_party().origin;
      EXPECT_TRUE(service.error().joined().starts_with(c.result)) << service.error().joined();
    }
  }
}

TEST(PasskeyCredentialText, UnreadableTextsAreSkipped) {
  // The texts go from no JSON at all, through objects lacking fields, to JSON of the wrong type.
  // Each has to yield an empty result and not an exception, so one bad record cannot keep the
  // others from loading.
  const char* texts[] = {"", "not json", "{}", "{\"cred\":{}}", "{\"cred\":{\"cred_id\":\"AA\"}}", "[1,2]"};
  for (const char* t : texts) EXPECT_FALSE(webauthn::read_credential(t)) << t;
}

// An attestation object whose CBOR declares more elements than it has bytes (a COSE key of 2^37
// pairs in 9 bytes, or an attestation statement of 2^40 entries) is refused as unreadable; libcbor
// would have set aside storage for the declared count first, terabytes the fuzzer ran into.
TEST(PasskeyCbor, ACountBeyondTheBytesIsRefusedBeforeAnythingIsAllocated) {
  auto rp = webauthn::make_relying_party("localhost", kOrigin);
  ASSERT_TRUE(rp) << rp.error().joined();
  const auto state = webauthn::start_registration(std::string(16, '\x07'), {});
  // Type, challenge and origin are all correct, which leaves the CBOR as the only reason for a
  // refusal.
  const std::string client_data = R"({"type":"webauthn.create","challenge":")" +
                                  base64url_encode(state.challenge) + R"(","origin":")" + kOrigin + R"("})";
  // The length is passed explicitly because the literal contains zero bytes, and the constructor
  // without a length would stop at the first one.
  const std::string huge_map("\xbb\x00\x00\x00\x20\x00\x00\x00\x00", 9);  // map of 2^37 pairs
  // Each row puts the oversized count in one place and something small in the other. In the key it
  // is noticed when the credential data is read; in the statement it makes the whole object
  // unreadable, hence the two messages.
  struct Case {
    std::string cose_key, att_stmt;
    const char* error;
  } cases[] = {
      {huge_map, std::string("\xa0", 1), "credential public key is not a COSE key"},
      {std::string("\xa1\x01\x02", 3), std::string("\xbb\x00\x00\x01\x00\x00\x00\x00\x00", 9),
       "attestation object is not a CBOR map"},
  };
  for (const auto& c : cases) {
    // The fixed part is 32 + 1 + 4 + 16 + 3 = 56 bytes. With the key of 9 or 3 bytes the data
    // comes to 65 or 59 bytes.
    std::string auth = sha256("localhost");
    auth += '\x45';                          // user present, verified, attested credential data
    auth += std::string(4, '\0');            // counter
    auth += std::string(16, '\0');           // authenticator model
    auth += std::string("\x00\x01\x2a", 3);  // a credential id of one byte
    auth += c.cose_key;
    // The literal is split because a hex escape takes in every hex digit that follows, so the "f"
    // of "fmt" would become part of the length byte. The 18 counts the bytes of the joined pieces:
    // 1 + 1 + 3 + 1 + 4 + 1 + 7.
    std::string object(
        "\xa3\x63"
        "fmt"
        "\x64"
        "none"
        "\x67"
        "attStmt",
        18);
    object += c.att_stmt;
    object += std::string(
        "\x68"
        "authData"
        "\x58",
        10);
    // The header written just before announces a length of one byte, so the data may not exceed
    // 255 bytes. Both rows stay far below that.
    object += static_cast<char>(auth.size());
    object += auth;
    // The id equals the one-byte credential id inside the authenticator data, so the two agree.
    webauthn::RegistrationResponse response{"\x2a", client_data, object, std::nullopt};
    auto finished = webauthn::finish_registration(*rp, response, state);
    ASSERT_FALSE(finished);
    // The whole text is compared, without the "finish registration: " prefix, because the library
    // function is called directly and not through the service.
    EXPECT_EQ(finished.error().joined(), c.error);
  }
}

}  // namespace
}  // namespace qv::gateway::identity
