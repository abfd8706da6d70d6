// External identity tokens: real Ed25519 and RSA signatures, the key set served over loopback HTTP.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "common/http_client.hpp"

#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/external_identity.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/tests/identity/identity_fixture.hpp"
#include "testing/fake_http_server.hpp"

namespace qv::gateway::identity {
namespace {

using namespace std::chrono_literals;

// Signs tokens with freshly made keys and checks which ones ExternalVerifier accepts, which error
// refuses the others and how often it asks for the key set. A test publishes keys through serve()
// or serve_raw(), builds claims relative to the fixture's hand-set clock, signs them with a
// SigningKey and passes the result to verify() or error_of(). The published body and status are
// shared with the fake server's handler and guarded by a mutex. Publishing does not reach keys the
// verifier already holds, so a test must also cause a refetch, by an unknown key id or by moving
// the clock. The last test takes verified identities on to AuthStore and the local accounts made
// from them.
constexpr const char* kIssuer = "https://id.example.org";

// A signing key of the fake issuer and its public JSON Web Key.
struct SigningKey {
  // Shared, so a copy of a SigningKey signs with the same key pair. The RSA test relies on this to
  // change only the digest.
  std::shared_ptr<EVP_PKEY> key;
  // The digest must fit the algorithm name given to sign(), which does not check it: EVP_sha256()
  // goes with "RS256", EVP_sha512() with "RS512".
  const EVP_MD* md;  // null for Ed25519
  Json jwk;

  static SigningKey ed25519(const std::string& kid) {
    SigningKey k{std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free),
                 nullptr,
                 {}};
    // A raw Ed25519 public key is exactly 32 bytes; the JWK carries those bytes in base64url as
    // "x".
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(k.key.get(), raw, &len);
    k.jwk = {{"kid", kid},
             {"kty", "OKP"},
             {"crv", "Ed25519"},
             {"x", base64url_encode(std::string_view(reinterpret_cast<char*>(raw), len))}};
    return k;
  }

  // `alg` is optional because a JWK may leave it out, and it is published as given, even where it
  // disagrees with `md`. A test can so publish a key whose stated algorithm is not the one it
  // signs with.
  static SigningKey rsa(const std::string& kid, const EVP_MD* md, std::optional<std::string> alg) {
    SigningKey k{
        std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), EVP_PKEY_free),
        md,
        {}};
    auto part = [&](const char* name) {
      // With a null BIGNUM, OpenSSL allocates the number itself, and the caller has to free it.
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(k.key.get(), name, &bn);
      // Sized by BN_num_bytes, the big-endian number has no leading zero bytes, as a JWK requires
      // of "n" and "e". The usual exponent 65537 becomes the three bytes 01 00 01.
      std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
      BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
      BN_free(bn);
      return base64url_encode(bytes);
    };
    k.jwk = {{"kid", kid},
             {"kty", "RSA"},
             {"use", "sig"},
             {"n", part(OSSL_PKEY_PARAM_RSA_N)},
             {"e", part(OSSL_PKEY_PARAM_RSA_E)}};
    if (alg) k.jwk["alg"] = *alg;
    return k;
  }

  // The algorithm and kid are written into the header as told, not taken from the key, so a test
  // can make a correctly signed token whose header lies about its key.
  std::string sign(const std::string& alg, const std::string& kid, const Json& claims) const {
    Json header = {{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
    // The signature covers the two encoded parts with the dot between them, so changing either
    // part afterwards invalidates it.
    std::string input = base64url_encode(header.dump()) + "." + base64url_encode(claims.dump());
    return input + "." + signature(input);
  }

  std::string signature(const std::string& input) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally and needs a null digest here. For an RSA key, OpenSSL's default
    // padding is PKCS#1 v1.5, which is what the RS algorithms use.
    EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get());
    size_t len = 0;
    // The first call, without a buffer, only reports the room needed; the second signs and sets
    // the real length. The one-shot call is used because Ed25519 does not support feeding the
    // input in pieces.
    EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    sig.resize(len);
    return base64url_encode(sig);
  }
};

class ExternalIdentityTest : public test::IdentityDbTest {
 protected:
  // The handler reads the body and status at the time of each request, so a later serve() changes
  // the next answer without restarting the server.
  ExternalIdentityTest()
      : server_([this](const qv::test::FakeRequest&) {
          std::lock_guard lock(mutex_);
          return qv::test::FakeResponse{status_, "application/json", jwks_};
        }) {}

  void SetUp() override {
    IdentityDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the rest would run for an engine that is not available.
    if (IsSkipped() || HasFatalFailure()) return;
    ed_ = SigningKey::ed25519("k1");
    serve({ed_.jwk});
    verifier_ = make_verifier(std::string("api://quorvessan"));
  }

  // Without an audience the verifier ignores the aud claim. Tests replace verifier_ with the
  // result to switch that rule off.
  std::unique_ptr<ExternalVerifier> make_verifier(std::optional<std::string> audience) {
    config::ExternalIdentityConfig cfg{kIssuer, std::move(audience),
                                       server_.base_url() + "/.well-known/jwks.json"};
    return std::make_unique<ExternalVerifier>(cfg, client_, clock_);
  }

  void serve(const std::vector<Json>& keys, int status = 200) {
    std::lock_guard lock(mutex_);
    jwks_ = Json{{"keys", keys}}.dump();
    status_ = status;
  }
  // For answers that are no proper key set: error pages, broken documents, or keys lacking
  // required fields.
  void serve_raw(std::string body, int status) {
    std::lock_guard lock(mutex_);
    jwks_ = std::move(body);
    status_ = status;
  }
  // Counts the requests that reached the server, which is how the tests tell a cached key set from
  // a refetched one.
  size_t fetches() const { return server_.requests().size(); }

  // Taken from the hand-set clock that the verifier also uses, so advancing it ages tokens and
  // cached keys alike, without waiting.
  int64_t now_s() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now().time_since_epoch()).count();
  }
  // The offset counts from the clock at the moment of the call: at 12:00:00 the default gives an
  // expiry of 12:05:00, and -40 one of 11:59:20. Claims made before a clock advance keep their old
  // expiry.
  Json claims(int64_t exp_offset = 300) const {
    return {{"iss", kIssuer},
            {"sub", "user-42"},
            {"aud", "api://quorvessan"},
            {"exp", now_s() + exp_offset},
            {"preferred_username", "ada"}};
  }
  Result<ExternalIdentity> verify(const std::string& token) { return run(verifier_->verify(token)); }
  // An accepted token yields a text that matches no expected error, so a wrong acceptance shows up
  // as a readable mismatch.
  std::string error_of(const std::string& token) {
    auto r = verify(token);
    return r ? std::string("<accepted>") : r.error().joined();
  }

  // mutex_, jwks_ and status_ stand before server_ because its handler uses them: members are
  // destroyed in reverse order, so they outlive the server.
  std::mutex mutex_;
  std::string jwks_;
  int status_ = 200;
  std::shared_ptr<HttpClient> client_ = std::make_shared<HttpClient>();
  qv::test::FakeHttpServer server_;
  SigningKey ed_;
  std::unique_ptr<ExternalVerifier> verifier_;
};

// Only the shape counts: "a.b.c" passes although none of its parts decodes to anything meaningful.
TEST(JwtShapeTest, ThreeNonEmptyPartsMakeAJwt) {
  const std::vector<std::pair<std::string, bool>> cases{{"a.b.c", true}, {"a..c", false}, {"a.b.c.d", false},
                                                        {".b.c", false}, {"a.b.", false}, {"abc", false}};
  for (const auto& [text, jwt] : cases) EXPECT_EQ(looks_like_jwt(text), jwt) << text;
}

TEST(ExternalUserIdTest, IsStableUnderSurroundingSpaces) {
  EXPECT_EQ(external_user_id(" https://id.example.org ", "\tuser-42 "), external_user_id(kIssuer, "user-42"));
  EXPECT_EQ(external_user_id(kIssuer, "user-42").size(), 32u);
  EXPECT_NE(external_user_id(kIssuer, "user-42"), external_user_id(kIssuer, "user-43"));
  // The separator keeps ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(external_user_id("ab", "c"), external_user_id("a", "bc"));
}

TEST_P(ExternalIdentityTest, AValidTokenVerifiesAndTheKeySetIsFetchedOnce) {
  auto id = verify(ed_.sign("EdDSA", "k1", claims()));
  ASSERT_TRUE(id) << id.error().joined();
  EXPECT_EQ(*id, (ExternalIdentity{kIssuer, "user-42", std::string("ada")}));
  // With both claims present, "name" wins over "preferred_username", which supplied the display
  // name above.
  Json named = claims();
  named["name"] = "Ada Lovelace";
  id = verify(ed_.sign("EdDSA", "k1", named));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->display_name, std::optional<std::string>("Ada Lovelace"));
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(server_.requests().front().target, "/.well-known/jwks.json");

  // The cached set is still good at 1799 s and is refetched at exactly 1800 s. Each check signs a
  // new token, since the first one, valid for 300 s, has long expired by then.
  clock_->advance(1799s);
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", claims())));
  EXPECT_EQ(fetches(), 1u);
  clock_->advance(1s);
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", claims())));
  EXPECT_EQ(fetches(), 2u) << "a cache of 1800 s is refetched";
}

TEST_P(ExternalIdentityTest, ExpiryAllowsThirtySecondsOfLeeway) {
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", claims(-20))));
  // Exactly 30 s past the expiry is still accepted; the bound is inclusive.
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", claims(-30))));
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", claims(-40))), "JWT rejected: the token has expired");
  Json no_exp = claims();
  no_exp.erase("exp");
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", no_exp)), "JWT rejected: missing required claim: exp");
  Json early = claims();
  // 120 s ahead is well beyond the leeway, and the expiry is still in the future, so only nbf can
  // cause the refusal.
  early["nbf"] = now_s() + 120;
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", early)), "JWT rejected: the token is not valid yet");
}

TEST_P(ExternalIdentityTest, AnUnknownKeyIdRefreshesTheKeySetAtMostOnceAMinute) {
  ASSERT_TRUE(verify(ed_.sign("EdDSA", "k1", claims())));
  auto rotated = SigningKey::ed25519("k2");
  const std::string token = rotated.sign("EdDSA", "k2", claims(3600));
  // The clock has not moved since the first fetch, yet this kid causes a second one: the initial
  // load does not start the one-minute limit, the refresh does.
  EXPECT_EQ(error_of(token), "kid k2 is not in the issuer's JWKS");
  EXPECT_EQ(fetches(), 2u) << "the unknown kid caused a refresh";
  EXPECT_EQ(error_of(token), "kid k2 is unknown and the JWKS was refreshed recently");
  EXPECT_EQ(fetches(), 2u);

  // The new key is published now, but the verifier cannot know it until the minute is over:
  // refused at 59 s, fetched and accepted at 60 s.
  serve({ed_.jwk, rotated.jwk});
  clock_->advance(59s);
  EXPECT_EQ(error_of(token), "kid k2 is unknown and the JWKS was refreshed recently");
  clock_->advance(1s);
  auto id = verify(token);
  ASSERT_TRUE(id) << id.error().joined();
  EXPECT_EQ(fetches(), 3u);
}

TEST_P(ExternalIdentityTest, TheAudienceMustBeAmongTheTokensAudiences) {
  // aud may be a single string or a list; one matching entry in the list is enough.
  Json listed = claims();
  listed["aud"] = Json::array({"other", "api://quorvessan"});
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", listed)));
  Json wrong = claims();
  wrong["aud"] = "api://someone-else";
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", wrong)), "JWT rejected: wrong audience");
  Json none = claims();
  none.erase("aud");
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", none)), "JWT rejected: wrong audience");

  verifier_ = make_verifier(std::nullopt);
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", wrong))) << "no audience configured: aud is ignored";
  EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", none)));
}

TEST_P(ExternalIdentityTest, ForgedOrForeignTokensAreRejected) {
  const std::string good = ed_.sign("EdDSA", "k1", claims());
  // Base64url text contains no dots, so the two dots found are the separators.
  auto parts_of = [](const std::string& t) {
    auto a = t.find('.');
    auto b = t.find('.', a + 1);
    return std::tuple{t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)};
  };
  auto [h, p, s] = parts_of(good);
  Json other = claims();
  other["sub"] = "admin";
  // Header and signature come from the valid token and only the payload differs, so nothing but
  // the signature check can catch the new subject.
  const std::string swapped = h + "." + base64url_encode(other.dump()) + "." + s;
  EXPECT_EQ(error_of(swapped), "JWT rejected: the signature does not verify");

  Json foreign = claims();
  foreign["iss"] = "https://evil.example";
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", foreign)), "JWT rejected: wrong issuer");
  Json blank = claims();
  // The subject is trimmed before the check, so spaces alone count as empty. The signature is
  // valid here.
  blank["sub"] = "   ";
  EXPECT_EQ(error_of(ed_.sign("EdDSA", "k1", blank)), "JWT has an empty subject");
  // The Ed25519 signature is correct for this header; the refusal comes from comparing the
  // header's algorithm with the one known for the key.
  EXPECT_EQ(error_of(ed_.sign("RS256", "k1", claims())),
            "JWT rejected: the header's algorithm is not the key's");
}

TEST_P(ExternalIdentityTest, HeadersWithoutAUsableKidFailBeforeAnyFetch) {
  const std::string no_kid =
      base64url_encode(R"({"alg":"EdDSA"})") + "." + base64url_encode(claims().dump()) + ".c2ln";
  EXPECT_EQ(error_of(no_kid), "JWT has no kid; cannot choose a signing key");
  // The text after the prefix is the decoder's own, so only the start is compared: rfind(x, 0)
  // returns 0 just when the string begins with x.
  EXPECT_EQ(error_of("%%%.e30.c2ln").rfind("bad JWT header: ", 0), 0u);
  // This header decodes and is valid JSON, but it is an array instead of an object.
  EXPECT_EQ(error_of(base64url_encode("[1]") + ".e30.c2ln").rfind("bad JWT header: ", 0), 0u);
  // The header is checked before the key set is needed, so malformed tokens cause no traffic to
  // the issuer.
  EXPECT_EQ(fetches(), 0u);
}

TEST_P(ExternalIdentityTest, RsaKeysVerifyTheAlgorithmTheirAlgNames) {
  auto rs256 = SigningKey::rsa("r1", EVP_sha256(), std::string("PS256"));  // indexed as RS256
  auto rs512 = SigningKey::rsa("r2", EVP_sha512(), std::string("RS512"));
  // The EC entry is of a kind the verifier cannot use. It is left out without spoiling the two RSA
  // keys beside it, and its kid is later reported as missing.
  serve({rs256.jwk, rs512.jwk, Json{{"kid", "ec"}, {"kty", "EC"}, {"crv", "P-256"}}});
  EXPECT_TRUE(verify(rs256.sign("RS256", "r1", claims())));
  EXPECT_TRUE(verify(rs512.sign("RS512", "r2", claims())));
  // The same key pair with another digest: the RS384 signature is genuine, but r1 is held for
  // RS256 alone.
  auto as384 = rs256;
  as384.md = EVP_sha384();
  EXPECT_EQ(error_of(as384.sign("RS384", "r1", claims())),
            "JWT rejected: the header's algorithm is not the key's");
  EXPECT_EQ(error_of(rs256.sign("RS256", "ec", claims())), "kid ec is not in the issuer's JWKS");
}

TEST_P(ExternalIdentityTest, AFailedRefreshKeepsThePreviousKeys) {
  // Two hours of validity outlast the four clock steps below, so expiry cannot be the reason for
  // an error.
  ASSERT_TRUE(verify(ed_.sign("EdDSA", "k1", claims(7200))));
  const std::string unknown = SigningKey::ed25519("k9").sign("EdDSA", "k9", claims(7200));
  struct Case {
    std::string body;
    int status;
    // The beginning of the expected message; for "parse JWKS: " the parser's own text follows.
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"keys":[{"kid":"ec","kty":"EC","crv":"P-256","x":"AA","y":"AA"}]})", 200,
       "issuer's JWKS has no key this gateway can use"},
      {"not found", 404, "JWKS endpoint returned 404 Not Found"},
      {"{}", 200, "parse JWKS: "},
      {R"({"keys":[{"kty":"OKP"}]})", 200, "parse JWKS: "},
  };
  for (const auto& c : cases) {
    serve_raw(c.body, c.status);
    // One second more than the refresh limit, so the unknown kid reaches the server in each round.
    // Four rounds add up to 244 s, well below the 1800 s after which the cached keys would be
    // refetched anyway.
    clock_->advance(61s);
    std::string err = error_of(unknown);
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_TRUE(verify(ed_.sign("EdDSA", "k1", claims(7200)))) << "the old keys still serve: " << c.error;
  }
}

TEST_P(ExternalIdentityTest, AnUnreachableKeySetFailsTheFetch) {
  // Port 1 on loopback normally has no listener, so the connection is refused at once, without a
  // timeout.
  config::ExternalIdentityConfig cfg{kIssuer, std::nullopt, "http://127.0.0.1:1/jwks.json"};
  ExternalVerifier verifier(cfg, client_, clock_);
  auto r = run(verifier.verify(ed_.sign("EdDSA", "k1", claims())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().joined().rfind("fetch JWKS: ", 0), 0u) << r.error().joined();

  // The cloud's metadata address is never asked, whatever the configuration names.
  config::ExternalIdentityConfig metadata{kIssuer, std::nullopt, "http://169.254.169.254/latest/jwks.json"};
  ExternalVerifier refused(metadata, client_, clock_);
  auto m = run(refused.verify(ed_.sign("EdDSA", "k1", claims())));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().joined().find("is not allowed"), std::string::npos) << m.error().joined();
}

TEST_P(ExternalIdentityTest, AnExternalIdentityGetsOneLocalAccountForGood) {
  AuthStore store(db_, pools_.cpu(), clock_);
  ASSERT_TRUE(run(store.init_schema()));
  const std::string long_name(100, 'n');
  auto first = run(store.ensure_external_user(ExternalIdentity{kIssuer, "user-42", long_name}));
  ASSERT_TRUE(first) << first.error().joined();
  const std::string id = external_user_id(kIssuer, "user-42");
  EXPECT_EQ(first->user_id, id);
  // The name is built from the id and not from the display name: "ext-" and 12 characters make 16,
  // however long the issuer's name for the user is.
  EXPECT_EQ(first->username, "ext-" + id.substr(0, 12));
  EXPECT_EQ(first->workspace_id, id);
  ASSERT_TRUE(first->profile);
  // The 100-character display name is cut to 64, not refused.
  EXPECT_EQ(first->profile->display_name, std::optional<std::string>(std::string(64, 'n')));

  auto again = run(store.ensure_external_user(ExternalIdentity{kIssuer, "user-42", std::string("Renamed")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "later sign-ins change nothing";
  // The account has no password to sign in with, and an empty one does not open it either.
  EXPECT_FALSE(run(store.login(first->username, "")));

  auto nameless = run(store.ensure_external_user(ExternalIdentity{kIssuer, "user-43", std::nullopt}));
  ASSERT_TRUE(nameless);
  // Without a display name no profile is stored at all, as opposed to one with an empty name.
  EXPECT_EQ(nameless->profile, std::nullopt);
  // The issuer is blank once trimmed. A good subject does not make up for it, as the account id is
  // derived from both.
  auto blank = run(store.ensure_external_user(ExternalIdentity{" ", "user-44", std::nullopt}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "external identity needs both an issuer and a subject");
}

}  // namespace
// Runs the TEST_P cases once for each database engine; the plain TEST cases above need no database
// and run once.
INSTANTIATE_TEST_SUITE_P(Engines, ExternalIdentityTest, qv::test::database_engines(), qv::test::engine_name);

}  // namespace qv::gateway::identity
