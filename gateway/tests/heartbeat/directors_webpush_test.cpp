// Web Push: the encryption reproduces the published aes128gcm example byte for byte, and the
// dispatcher's posts to a loopback push service carry a body the browser's key decrypts and a VAPID
// token that verifies under the gateway's public key.

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/crypto.hpp"
#include "common/http_client.hpp"
#include "memory/database.hpp"
#include "gateway/src/heartbeat/notifications.hpp"
#include "gateway/src/heartbeat/notifications_webpush.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/identity/push_devices.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using identity::base64url_decode;
using identity::base64url_encode;
using qv::test::run_coro;

// Checks push encryption and dispatch against a receiver built here from plain OpenSSL calls. The
// first test pins the sender key and salt so the sealed body can be compared exactly, then lets
// the gateway pick its own. The last one registers two browser installs that point at a loopback
// server, hands the dispatcher one feed event and reads back the captured requests. key_from
// builds the keys for both checks: browser_decrypt opens the bodies and es256_verifies tests the
// token. The receiver constants feed both the subscriptions and the decryption, so they must
// change together.
std::string b64(std::string_view text) { return *base64url_decode(text); }

// The example of the Web Push encryption standard (its appendix): keys, salt and the final body.
constexpr const char* kPlaintext = "When I grow up, I want to be a watermelon";
// Used in two roles: the fixed sender key of the encryption example, and the VAPID signing key in
// the dispatcher test.
constexpr const char* kSenderPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr const char* kReceiverPrivate = "q1dXpw3UpT5VOmu_cf_v6ih07Aems3njxI-JWgLcM94";
constexpr const char* kReceiverPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr const char* kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
// The body carries its salt in the clear at the front, which is why this text begins with kSalt.
constexpr const char* kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_"
    "yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

// ---- the browser's side, written here independently of the gateway's code ----

EVP_PKEY* key_from(const std::optional<std::string>& priv, const std::string& pub) {
  // Without priv the result is a public-only key, enough to act as a derivation peer or to verify
  // a signature; with priv it is a full pair. The caller owns the returned key and must free it.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  BIGNUM* d = nullptr;
  if (priv) {
    d = BN_bin2bn(reinterpret_cast<const unsigned char*>(priv->data()), static_cast<int>(priv->size()), nullptr);
    // The builder keeps references to d and to the bytes of pub until OSSL_PARAM_BLD_to_param
    // runs, so both must stay alive that long.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // BN_free accepts null, so the public-only path needs no branch.
  BN_free(d);
  return key;
}

// HKDF cut down to a single block: the inner HMAC extracts a key from ikm under the salt, the
// outer one expands it over info and the counter byte 1. One SHA-256 block is 32 bytes, so n must
// not exceed 32; the callers ask for 32, 16 and 12.
std::string hkdf1(const std::string& salt, const std::string& ikm, std::string info, size_t n) {
  info.push_back('\x01');
  return hmac_sha256(hmac_sha256(salt, ikm), info).substr(0, n);
}

// What a browser does with a pushed body: none when it does not decrypt.
std::optional<std::string> browser_decrypt(const std::string& body, const std::string& ua_private,
                                           const std::string& ua_public, const std::string& auth) {
  // The header is 16 bytes of salt, 4 of record size, 1 of key length and 65 of sender key, so the
  // sealed part starts at 21 + 65 = 86. Requiring 16 more bytes for the GCM tag keeps the later
  // sealed.size() - 16 from wrapping below zero.
  if (body.size() < 21 + 65 + 16 || static_cast<unsigned char>(body[20]) != 65) return std::nullopt;
  const std::string salt = body.substr(0, 16);
  const std::string as_public = body.substr(21, 65);
  const std::string sealed = body.substr(86);
  EVP_PKEY* own = key_from(ua_private, ua_public);
  EVP_PKEY* peer = key_from(std::nullopt, as_public);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
  size_t len = 32;
  std::string shared(32, '\0');
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  // The derived secret is the x coordinate of the shared P-256 point, 32 bytes; len carries the
  // buffer size in and the written size out.
  EVP_PKEY_derive(ctx, reinterpret_cast<unsigned char*>(shared.data()), &len);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(own);
  EVP_PKEY_free(peer);
  // The explicit length keeps the zero byte that ends the label: 13 characters plus 1 make 14, and
  // likewise 28 and 24 below. Built from the bare literal, the string would stop before that byte
  // and every derived key would differ. The receiver's key comes before the sender's.
  const std::string ikm = hkdf1(auth, shared, std::string("WebPush: info\0", 14) + ua_public + as_public, 32);
  const std::string cek = hkdf1(salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
  // The nonce is used as derived because only one record is read, and record number zero leaves it
  // unchanged.
  const std::string nonce = hkdf1(salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(sealed.size(), '\0');
  int n = 0;
  int total = 0;
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, u(cek), u(nonce));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n, u(sealed), static_cast<int>(sealed.size() - 16));
  total = n;
  // The tag is the last 16 bytes and has to be set before the final call, which compares it. Until
  // that call succeeds, the bytes in out are unauthenticated.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(sealed.data() + sealed.size() - 16));
  const bool ok = EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + total, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(total));
  // The byte 2 marks the end of the text in the last record. Only unpadded records pass: padding
  // zeros after the marker would make the last byte 0 and give none.
  if (out.empty() || out.back() != '\x02') return std::nullopt;
  out.pop_back();
  return out;
}

// Whether `jwt` carries an ES256 signature by the public key `k` (both base64url).
bool es256_verifies(const std::string& jwt, const std::string& k) {
  // The signature covers header and claims with the dot between them, so everything before the
  // last dot is the signed input.
  const auto last_dot = jwt.rfind('.');
  const std::string input = jwt.substr(0, last_dot);
  const std::string raw = b64(jwt.substr(last_dot + 1));
  // A token signature is r and s as two 32-byte numbers side by side. OpenSSL verifies the DER
  // form, so the halves are re-encoded below.
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // With der null on entry, OpenSSL allocates the buffer itself, hence the OPENSSL_free at the
  // end.
  const int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_PKEY* key = key_from(std::nullopt, b64(k));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
  const bool ok = EVP_DigestVerify(md, der, static_cast<size_t>(der_len), reinterpret_cast<const unsigned char*>(input.data()),
                                   input.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  OPENSSL_free(der);
  return ok;
}

TEST(DirectorsWebPush, EncryptionReproducesThePublishedExample) {
  webpush::Subscription to{"https://push.example.net/x", b64(kReceiverPublic), b64(kAuth)};
  // Passing the sender key and the salt makes the output repeatable; the two-argument calls below
  // leave both to the gateway.
  auto body = webpush::encrypt(to, kPlaintext, b64(kSenderPrivate), b64(kSalt));
  ASSERT_TRUE(body) << body.error().joined();
  EXPECT_EQ(base64url_encode(*body), kBody);
  EXPECT_EQ(browser_decrypt(*body, b64(kReceiverPrivate), b64(kReceiverPublic), b64(kAuth)), kPlaintext);
  // Fresh keys and salt each time: two bodies of one message differ, and both decrypt.
  auto a = *webpush::encrypt(to, "hi");
  auto b = *webpush::encrypt(to, "hi");
  EXPECT_NE(a, b);
  EXPECT_EQ(browser_decrypt(b, b64(kReceiverPrivate), b64(kReceiverPublic), b64(kAuth)), "hi");
  // A key that is not on the curve is refused.
  webpush::Subscription bad = to;
  // Byte 10 lies inside the x coordinate, so the length and the leading format byte stay valid and
  // only the point itself is wrong.
  bad.p256dh[10] ^= 0x55;
  EXPECT_FALSE(webpush::encrypt(bad, "hi"));
}

TEST(DirectorsWebPush, SubscriptionsAreReadStrictly) {
  const std::string good = std::string(R"({"endpoint":"https://p.example/1","keys":{"p256dh":")") + kReceiverPublic +
                           R"(","auth":")" + kAuth + R"("}})";
  EXPECT_TRUE(webpush::parse_subscription(good));
  // In turn: empty text, a token that is not JSON, a subscription without keys, and a p256dh of
  // the wrong length beside a well-formed auth.
  for (const char* bad : {"", "tok-expo", R"({"endpoint":"https://p.example/1"})",
                          R"({"endpoint":"https://p.example/1","keys":{"p256dh":"AAAA","auth":"BTBZMqHH6r4Tts7J_aSIgg"}})"}) {
    EXPECT_FALSE(webpush::parse_subscription(bad)) << bad;
  }
}

TEST(DirectorsWebPush, TheDispatcherPushesToBrowsersAndForgetsGoneSubscriptions) {
  qv::test::TempDir dir;
  BlockingPools pools;
  auto db = *memory::open_database("file://" + (dir.path() / "db").string(), pools.io());
  auto devices = std::make_shared<identity::DeviceStore>(db);
  ASSERT_TRUE(run_coro(devices->init_schema()));
  qv::test::FakeHttpServer push([](const qv::test::FakeRequest& r) {
    // 410 is the answer for a subscription that no longer exists; any other path gets 201, as for
    // an accepted message.
    return qv::test::FakeResponse{r.target == "/gone" ? 410 : 201, "text/plain", ""};
  });
  auto subscription = [&](const std::string& path) {
    return std::string(R"({"endpoint":")") + push.base_url() + path + R"(","keys":{"p256dh":")" + kReceiverPublic +
           R"(","auth":")" + kAuth + R"("}})";
  };
  auto live = *run_coro(devices->register_install({"w1", "browser-1", "web", std::nullopt, subscription("/live")}));
  auto gone = *run_coro(devices->register_install({"w1", "browser-2", "web", std::nullopt, subscription("/gone")}));

  NotificationSettings settings;
  settings.mobile_push = true;
  settings.vapid = *webpush::VapidKey::from_private(kSenderPrivate);
  settings.vapid_subject = "mailto:ops@example.org";
  // The port is only known once the fake server runs, so the allowed endpoint is filled in from
  // it.
  settings.web_push_addresses.allowed_endpoints.emplace_back("127.0.0.1", push.port());
  auto d = std::make_shared<NotificationDispatcher>(devices, nullptr, std::make_shared<HttpClient>(), settings);
  OperatorFeedEvent e;
  e.id = "ev-9";
  e.kind = OperatorFeedKind::HeartbeatResult;
  e.title = "Weekly review";
  e.detail = "All good";
  // The dispatcher and the signal are parameters, not captures, so they live in the coroutine's
  // own frame for as long as it runs.
  auto work = [](std::shared_ptr<NotificationDispatcher> d, NotificationSignal s) -> boost::asio::awaitable<int> {
    co_await d->handle(std::move(s));
    co_return 0;
  };
  run_coro(work(d, NotificationSignal{e, "w1"}));

  auto requests = push.requests();
  // One post per install: the gone subscription is tried as well, since only the push service's
  // answer reveals its state.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.headers.at("content-encoding"), "aes128gcm");
    EXPECT_EQ(r.headers.at("ttl"), "86400");
    const std::string auth = r.headers.at("authorization");
    // Searching backwards from position 0 is a prefix test. The prefix is 8 characters long, so
    // the token runs from 8 to the comma, and the key starts 4 characters after it.
    ASSERT_EQ(auth.rfind("vapid t=", 0), 0u);
    const auto comma = auth.find(", k=");
    const std::string jwt = auth.substr(8, comma - 8);
    EXPECT_EQ(auth.substr(comma + 4), settings.vapid->public_key_b64url());
    EXPECT_TRUE(es256_verifies(jwt, settings.vapid->public_key_b64url()));
    // The claims are the middle segment, between the first and the last dot.
    Json claims = Json::parse(b64(jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1)));
    // The audience is the push service's origin, without the /live or /gone path.
    EXPECT_EQ(claims["aud"], push.base_url());
    EXPECT_EQ(claims["sub"], "mailto:ops@example.org");
    auto message = browser_decrypt(r.body, b64(kReceiverPrivate), b64(kReceiverPublic), b64(kAuth));
    ASSERT_TRUE(message);
    Json payload = Json::parse(*message);
    EXPECT_EQ(payload["title"], "Heartbeat \u00B7 Weekly review");
    EXPECT_EQ(payload["body"], "All good");
    EXPECT_EQ(payload["data"]["feedEventId"], "ev-9");
  }
  // A delivered push records the event id on the install.
  auto after_live = run_coro(devices->get(live.id))->value();
  EXPECT_EQ(after_live.last_seen_feed_event_id, std::optional<std::string>("ev-9"));
  auto after_gone = run_coro(devices->get(gone.id))->value();
  // The refused install keeps its row but is switched off and loses its token.
  EXPECT_FALSE(after_gone.enabled);
  EXPECT_EQ(after_gone.push_token, std::nullopt);
}

}  // namespace
}  // namespace qv::gateway
