/*
 * Turns a stored browser subscription into the two things a push post needs: an encrypted body and
 * an Authorization value. Parsing yields the endpoint and the browser's raw keys. Encryption makes
 * a sender key pair, agrees a secret with the browser's key, derives a content key and nonce from
 * it and seals one record. Authorization is separate: it signs a short token over the endpoint's
 * origin with the gateway's long-lived key. The functions share no mutable state, and failures
 * come back as a Result.
 */
#include "gateway/src/heartbeat/notifications_webpush.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>

#include <boost/url/parse.hpp>

#include "common/crypto.hpp"
#include "common/json/value.hpp"
#include "gateway/src/identity/identity_support.hpp"

namespace qv::gateway::webpush {
namespace {

// An uncompressed P-256 point: one format byte, then x and y of 32 bytes each. The header of an
// encrypted body also carries this number as its key length.
constexpr size_t kPointSize = 65;
constexpr uint32_t kRecordSize = 4096;
constexpr auto kTokenLifetime = std::chrono::hours(12);

// The free function is a template argument, so these pointers store no deleter and each early
// return releases what was built so far. Bn uses BN_clear_free, which wipes the number, since it
// holds private scalars.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using Sig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The uncompressed public point of a 32-byte private scalar.
Result<std::string> public_of(std::string_view priv) {
  // Multiplies the curve's generator by the scalar. A zero scalar gives the point at infinity,
  // which encodes to one byte instead of 65 and so fails the length test below.
  Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  Bn d(BN_bin2bn(bytes(priv), static_cast<int>(priv.size()), nullptr));
  if (!group || !d) return fail("P-256 unavailable");
  Point p(EC_POINT_new(group.get()));
  if (!p || EC_POINT_mul(group.get(), p.get(), d.get(), nullptr, nullptr, nullptr) != 1) return fail("bad private key");
  std::string out(kPointSize, '\0');
  if (EC_POINT_point2oct(group.get(), p.get(), POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                         out.size(), nullptr) != kPointSize) {
    return fail("bad private key");
  }
  return out;
}

// A P-256 key from its raw parts: the public point alone, or the private scalar with it.
Result<PKey> make_key(std::optional<std::string_view> priv, std::string_view pub) {
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) return fail("key parameters");
  // Declared outside the branch because the builder keeps only a pointer to the number: it has to
  // live until OSSL_PARAM_BLD_to_param has copied it.
  Bn d;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv) {
    d.reset(BN_bin2bn(bytes(*priv), static_cast<int>(priv->size()), nullptr));
    if (!d) return fail("bad private key");
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return fail("not a P-256 key");
  }
  // Ownership is taken before the check, so a refused key is freed too.
  PKey key(raw);
  // A point off the curve must never reach the key agreement.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return fail("not a point on P-256");
  return key;
}

// The first derive call only reports the secret's length; the second writes it. The raw result is
// not used as a key directly: encrypt passes it through hkdf.
Result<std::string> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  PKeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return fail("key agreement failed");
  }
  std::string out(len, '\0');
  if (EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) return fail("key agreement failed");
  out.resize(len);
  return out;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// HKDF with one block of output (all lengths here are at most 32).
std::string hkdf(std::string_view salt, std::string_view ikm, std::string_view info, size_t length) {
  // Extract, then expand: the salt keys the first HMAC, and its result keys the second over info
  // and the block counter 1. One HMAC gives 32 bytes, so a larger length would silently come back
  // as 32.
  const std::string prk = hmac_sha256(salt, ikm);
  std::string block(info);
  block.push_back('\x01');
  return hmac_sha256(prk, block).substr(0, length);
}

// Returns the ciphertext with its 16-byte tag appended. The key must be 16 bytes, as the cipher
// reads that many whatever the view's size.
Result<std::string> aes128gcm(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out(plaintext.size() + 16, '\0');
  int len = 0;
  int total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the nonce itself is loaded.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) {
    return fail("encryption failed");
  }
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return fail("encryption failed");
  total += len;
  // The tag exists only after the final step, and goes right behind the ciphertext, into the 16
  // spare bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + total) != 1) return fail("encryption failed");
  out.resize(static_cast<size_t>(total) + 16);
  return out;
}

}  // namespace

Result<Subscription> parse_subscription(std::string_view token) {
  // With exceptions turned off, malformed JSON gives a discarded value, so a bad token becomes an
  // error result and not a throw.
  Json doc = Json::parse(token, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("web push subscription is not a JSON object");
  if (!doc.contains("endpoint") || !doc["endpoint"].is_string()) return fail("web push subscription without endpoint");
  const auto keys = doc.find("keys");
  if (keys == doc.end() || !keys->is_object() || !keys->contains("p256dh") || !keys->contains("auth") ||
      !(*keys)["p256dh"].is_string() || !(*keys)["auth"].is_string()) {
    return fail("web push subscription without keys");
  }
  auto p256dh = identity::base64url_decode((*keys)["p256dh"].get<std::string>());
  auto auth = identity::base64url_decode((*keys)["auth"].get<std::string>());
  // Only the length is judged here. A 65-byte value that is not on the curve still parses, and is
  // refused later when encrypt builds the peer key.
  if (!p256dh || p256dh->size() != kPointSize) return fail("web push subscription: p256dh is not a P-256 point");
  if (!auth || auth->size() != 16) return fail("web push subscription: auth is not 16 bytes");
  return Subscription{doc["endpoint"].get<std::string>(), std::move(*p256dh), std::move(*auth)};
}

Result<VapidKey> VapidKey::from_private(std::string_view private_key_b64url) {
  auto raw = identity::base64url_decode(private_key_b64url);
  if (!raw || raw->size() != 32) return fail("VAPID private key: not 32 bytes of base64url");
  // The public half is computed from the private one, so the pair cannot disagree and only one
  // value needs configuring.
  auto pub = public_of(*raw);
  if (!pub) return fail(std::move(pub.error()).context("VAPID private key"));
  VapidKey key;
  key.private_ = std::move(*raw);
  key.public_b64_ = identity::base64url_encode(*pub);
  return key;
}

Result<std::string> VapidKey::authorization(std::string_view endpoint, std::string_view subject, Timestamp now) const {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || url->host().empty()) return fail("web push endpoint is not an absolute URL");
  std::string audience = std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port());
  // Whole seconds since the epoch, fraction cut: a clock at 1000.9 s gives 1000 + 43200 = 44200.
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>((now + kTokenLifetime).time_since_epoch()).count();
  Json claims = Json::object();
  claims["aud"] = audience;
  claims["exp"] = exp;
  claims["sub"] = std::string(subject);
  const std::string signing_input =
      identity::base64url_encode(R"({"typ":"JWT","alg":"ES256"})") + "." + identity::base64url_encode(claims.dump());
  auto pub = identity::base64url_decode(public_b64_);
  auto key = make_key(std::string_view(private_), *pub);
  if (!key) return fail(std::move(key.error()));
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(signing_input), signing_input.size()) != 1) {
    return fail("VAPID signing failed");
  }
  // The queried length is an upper bound, as a DER signature varies in size. The second call sets
  // len to the real size, which is what the decoder below is given.
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(signing_input),
                     signing_input.size()) != 1) {
    return fail("VAPID signing failed");
  }
  // The decoder advances the pointer it is handed, hence a separate variable.
  const unsigned char* p = bytes(der);
  Sig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail("VAPID signing failed");
  // JWS wants r and s as two fixed 32-byte numbers, not DER.
  std::string raw(64, '\0');
  // Padding on the left keeps s at offset 32 even when r has leading zero bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  // The token reuses signing_input as it was signed; serializing the claims again could change
  // bytes and void the signature.
  return "vapid t=" + signing_input + "." + identity::base64url_encode(raw) + ", k=" + public_b64_;
}

Result<std::string> encrypt(const Subscription& to, std::string_view plaintext, std::optional<std::string> sender_private,
                            std::optional<std::string> salt) {
  // Room for the whole body within 4096 bytes: 86 of header (salt 16, record size 4, key length 1,
  // key 65) and 17 of delimiter and tag leave 3993 for the plaintext.
  if (plaintext.size() > kRecordSize - 17 - 86) return fail("web push message too long");
  // A new pair and salt for each message give a new content key and nonce, so the same pair of
  // those is not used for two messages.
  const std::string as_private = sender_private ? *sender_private : random_bytes(32);
  const std::string record_salt = salt ? *salt : random_bytes(16);
  auto as_public = public_of(as_private);
  if (!as_public) return fail(std::move(as_public.error()));
  auto own = make_key(std::string_view(as_private), *as_public);
  if (!own) return fail(std::move(own.error()));
  auto peer = make_key(std::nullopt, to.p256dh);
  if (!peer) return fail(std::move(peer.error()).context("web push subscription"));
  auto shared = ecdh(own->get(), peer->get());
  if (!shared) return fail(std::move(shared.error()));

  // Both public keys are bound into the derivation, the browser's first and the sender's second.
  // The browser builds the same 144 bytes, so another order would make the message undecryptable.
  std::string key_info("WebPush: info");
  key_info.push_back('\0');
  key_info += to.p256dh;
  key_info += *as_public;
  // The subscription's auth secret is the salt here; the record salt takes that place in the next
  // two derivations.
  const std::string ikm = hkdf(to.auth, *shared, key_info, 32);
  // The explicit lengths 28 and 24 count the closing zero byte, which construction from a plain
  // literal would drop.
  const std::string cek = hkdf(record_salt, ikm, std::string("Content-Encoding: aes128gcm\0", 28), 16);
  const std::string nonce = hkdf(record_salt, ikm, std::string("Content-Encoding: nonce\0", 24), 12);
  std::string padded(plaintext);
  padded.push_back('\x02');  // the last (and only) record
  auto sealed = aes128gcm(cek, nonce, padded);
  if (!sealed) return fail(std::move(sealed.error()));

  std::string body = record_salt;
  // Big-endian: 4096 is written as the bytes 00 00 10 00.
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>((kRecordSize >> shift) & 0xFF));
  body.push_back(static_cast<char>(kPointSize));
  body += *as_public;
  // A 5-byte plaintext becomes 6 with its delimiter and 22 with the tag, so the body is 86 + 22 =
  // 108 bytes.
  body += *sealed;
  return body;
}

}  // namespace qv::gateway::webpush
