/*
 * Plays the part of browser and passkey together: it takes WebAuthn options as JSON and returns
 * the signed answer as JSON. The constructor makes one key pair, which serves every later call on
 * the object. create registers it, wrapping authenticator data, public key and an attestation
 * statement in CBOR; get proves possession of it by signing authenticator data followed by the
 * hash of the client data. Both build their bytes through auth_data, which reads the public knobs
 * at call time, so a test sets those before the call they should affect.
 */
#include "gateway/tests/support/soft_authenticator.hpp"

#include <stdexcept>

#include <cbor.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "common/crypto.hpp"
#include "gateway/src/identity/identity_support.hpp"

namespace qv::test {
namespace {

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// Gives the number big-endian, filled with leading zeros up to `pad` bytes. An EC coordinate below
// 2^248 would otherwise come out shorter than the 32 bytes its format requires; RSA numbers are
// left at their natural length.
std::string bn_bytes(EVP_PKEY* key, const char* name, size_t pad = 0) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("key parameter");
  const size_t len = std::max(pad, static_cast<size_t>(BN_num_bytes(bn)));
  std::string out(len, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(len));
  BN_free(bn);
  return out;
}

// `digest` is false for Ed25519, which hashes internally and must be set up without a digest. It
// also has no incremental form, so the one-shot EVP_DigestSign is used for all key types.
std::string sign_with(EVP_PKEY* key, const std::string& data, bool digest) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (EVP_DigestSignInit(ctx, nullptr, digest ? EVP_sha256() : nullptr, nullptr, key) != 1) {
    throw std::runtime_error("sign init");
  }
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    throw std::runtime_error("sign");
  }
  // The first call gave an upper bound. A DER-encoded ECDSA signature varies in length, so the
  // string is cut to what was really written.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Consumes the caller's reference to `item`, which must not be used afterwards. The serializer
// allocates the buffer, hence the free.
std::string encode(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  const size_t size = cbor_serialize_alloc(item, &buffer, &capacity);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  free(buffer);
  cbor_decref(&item);
  return out;
}

void put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  // The map takes references of its own, and cbor_move gives up the caller's. The map is thus left
  // as sole owner, and callers can pass freshly built items without releasing them.
  cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}

// Canonical (shortest) integers: authenticators write them so, and verifiers insist.
cbor_item_t* int_item(int64_t v) {
  // CBOR stores a negative v as -1 - v: -7 becomes 6 and fits the 8-bit form, while -257 becomes
  // 256 and needs the 16-bit one. Magnitudes beyond 16 bits would be truncated.
  const uint64_t m = v >= 0 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(-1 - v);
  if (m < 256)
    return v >= 0 ? cbor_build_uint8(static_cast<uint8_t>(m)) : cbor_build_negint8(static_cast<uint8_t>(m));
  return v >= 0 ? cbor_build_uint16(static_cast<uint16_t>(m)) : cbor_build_negint16(static_cast<uint16_t>(m));
}

cbor_item_t* bytes_item(const std::string& b) {
  return cbor_build_bytestring(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

// A self-signed P-256 certificate for the fido-u2f statement.
std::string self_signed_cert(EVP_PKEY* key) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600 * 24);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("soft u2f"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing comes last.
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

std::string host_of(const std::string& rp_id) {
  return rp_id;
}

}  // namespace

std::string b64url(const std::string& bytes) {
  return gateway::identity::base64url_encode(bytes);
}

// Kept out of the header so that its users need no OpenSSL. EVP_PKEY_free accepts null, so this
// also unwinds when key generation fails.
struct SoftAuthenticator::Keys {
  EVP_PKEY* credential = nullptr;
  ~Keys() { EVP_PKEY_free(credential); }
};

SoftAuthenticator::SoftAuthenticator(Algorithm alg, std::string cred_id)
    : alg_(alg),
      cred_id_(cred_id.empty() ? random_bytes(32) : std::move(cred_id)),
      keys_(std::make_unique<Keys>()) {
  switch (alg_) {
    case Algorithm::Es256:
      keys_->credential = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case Algorithm::Rs256:
      // The function is variadic and reads the key size as a size_t; a plain int would be
      // undefined behaviour.
      keys_->credential = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case Algorithm::EdDsa:
      keys_->credential = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (keys_->credential == nullptr) throw std::runtime_error("keygen");
}

// Defaulted here because unique_ptr needs the complete Keys type to delete it.
SoftAuthenticator::~SoftAuthenticator() = default;

std::string SoftAuthenticator::cose_key() const {
  // Five is the largest number of pairs, reached by ES256; the other two add four. Labels 1 and 3
  // mean the same for every key type, while the negative ones depend on it: -2 is the x coordinate
  // for ES256 but the exponent for RS256.
  cbor_item_t* map = cbor_new_definite_map(5);
  switch (alg_) {
    case Algorithm::Es256:
      put(map, int_item(1), int_item(2));
      put(map, int_item(3), int_item(-7));
      put(map, int_item(-1), int_item(1));
      put(map, int_item(-2), bytes_item(bn_bytes(keys_->credential, OSSL_PKEY_PARAM_EC_PUB_X, 32)));
      put(map, int_item(-3), bytes_item(bn_bytes(keys_->credential, OSSL_PKEY_PARAM_EC_PUB_Y, 32)));
      break;
    case Algorithm::Rs256:
      put(map, int_item(1), int_item(3));
      put(map, int_item(3), int_item(-257));
      put(map, int_item(-1), bytes_item(bn_bytes(keys_->credential, OSSL_PKEY_PARAM_RSA_N)));
      put(map, int_item(-2), bytes_item(bn_bytes(keys_->credential, OSSL_PKEY_PARAM_RSA_E)));
      break;
    case Algorithm::EdDsa: {
      std::string raw(32, '\0');
      size_t len = raw.size();
      EVP_PKEY_get_raw_public_key(keys_->credential, reinterpret_cast<unsigned char*>(raw.data()), &len);
      put(map, int_item(1), int_item(1));
      put(map, int_item(3), int_item(-8));
      put(map, int_item(-1), int_item(6));
      put(map, int_item(-2), bytes_item(raw));
      break;
    }
  }
  return encode(map);
}

// Lays out a 32-byte hash, one flag byte and a 4-byte big-endian counter, 37 bytes in all; a
// counter of 258 is written as 00 00 01 02. With `attested`, 16 zero bytes, the id's 2-byte
// length, the id and the COSE key follow. The flag byte is then 0x45 for a verified user, against
// 0x05 without attested data.
std::string SoftAuthenticator::auth_data(const std::string& rp_id, bool attested) const {
  std::string out = sha256(rp_id_override.empty() ? host_of(rp_id) : rp_id_override);
  uint8_t flags = 0x01;
  if (user_verified) flags |= 0x04;
  if (attested) flags |= 0x40;
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((counter >> shift) & 0xFF);
  if (attested) {
    out += std::string(16, '\0');
    out += static_cast<char>(cred_id_.size() >> 8);
    out += static_cast<char>(cred_id_.size() & 0xFF);
    out += cred_id_;
    out += cose_key();
  }
  return out;
}

std::string SoftAuthenticator::sign(const std::string& data) const {
  return sign_with(keys_->credential, data, alg_ != Algorithm::EdDsa);
}

Json SoftAuthenticator::create(const Json& options, const std::string& origin, Attestation attestation) {
  const Json& pk = options.at("publicKey");
  const std::string rp_id = pk.at("rp").at("id").get<std::string>();
  Json client = {{"type", "webauthn.create"},
                 {"challenge", pk.at("challenge")},
                 {"origin", origin},
                 {"crossOrigin", false}};
  // Serialized once, since the bytes that are hashed must be the very bytes returned; another dump
  // could differ and break the signature.
  const std::string client_data = client.dump();
  const std::string cdh = sha256(client_data);
  const std::string auth = auth_data(rp_id, true);

  cbor_item_t* stmt = nullptr;
  std::string fmt = "none";
  if (attestation == Attestation::None) {
    stmt = cbor_new_definite_map(0);
  } else if (attestation == Attestation::PackedSelf) {
    fmt = "packed";
    stmt = cbor_new_definite_map(2);
    const int alg = alg_ == Algorithm::Es256 ? -7 : alg_ == Algorithm::Rs256 ? -257 : -8;
    put(stmt, cbor_build_string("alg"), int_item(alg));
    // Self attestation: the credential's own key signs, so no certificate goes along.
    put(stmt, cbor_build_string("sig"), bytes_item(sign(auth + cdh)));
  } else {
    fmt = "fido-u2f";
    // Here a separate, freshly made key signs, and its certificate travels in x5c. The credential
    // must be ES256, because its EC coordinates are read next and bn_bytes throws for keys without
    // them.
    EVP_PKEY* att_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    const std::string x = bn_bytes(keys_->credential, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    const std::string y = bn_bytes(keys_->credential, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    // The first 32 bytes of `auth` are the relying party hash, so an override reaches this
    // signature too. The 0x04 marks an uncompressed point, x followed by y.
    const std::string signed_data =
        std::string(1, '\0') + auth.substr(0, 32) + cdh + cred_id_ + std::string(1, '\x04') + x + y;
    stmt = cbor_new_definite_map(2);
    put(stmt, cbor_build_string("sig"), bytes_item(sign_with(att_key, signed_data, true)));
    cbor_item_t* chain = cbor_new_definite_array(1);
    cbor_array_push(chain, cbor_move(bytes_item(self_signed_cert(att_key))));
    put(stmt, cbor_build_string("x5c"), chain);
    EVP_PKEY_free(att_key);
  }
  cbor_item_t* object = cbor_new_definite_map(3);
  // Shorter keys come first, as canonical CBOR orders them.
  put(object, cbor_build_string("fmt"), cbor_build_string(fmt.c_str()));
  put(object, cbor_build_string("attStmt"), stmt);
  put(object, cbor_build_string("authData"), bytes_item(auth));
  const std::string attestation_object = encode(object);

  return Json{{"id", b64url(cred_id_)},
              {"rawId", b64url(cred_id_)},
              {"type", "public-key"},
              {"response",
               {{"clientDataJSON", b64url(client_data)},
                {"attestationObject", b64url(attestation_object)},
                {"transports", Json::array({"internal"})}}},
              {"clientExtensionResults", Json::object()}};
}

Json SoftAuthenticator::get(const Json& options, const std::string& origin) {
  const Json& pk = options.at("publicKey");
  const std::string rp_id = pk.at("rpId").get<std::string>();
  // Raised before auth_data runs, so the signed bytes carry the new value: a fresh object reports
  // 1 on its first get.
  if (!keep_counter_at_zero) ++counter;
  Json client = {{"type", "webauthn.get"},
                 {"challenge", pk.at("challenge")},
                 {"origin", origin},
                 {"crossOrigin", false}};
  const std::string client_data = client.dump();
  const std::string auth = auth_data(rp_id, false);
  const std::string sig = sign(auth + sha256(client_data));
  return Json{{"id", b64url(cred_id_)},
              {"rawId", b64url(cred_id_)},
              {"type", "public-key"},
              {"response",
               {{"clientDataJSON", b64url(client_data)},
                {"authenticatorData", b64url(auth)},
                {"signature", b64url(sig)},
                {"userHandle", nullptr}}},
              {"clientExtensionResults", Json::object()}};
}

}  // namespace qv::test
