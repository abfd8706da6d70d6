/*
 * Runs the server side of passkey registration and sign-in, from the challenge to the credential
 * record. A start call makes a state with a fresh challenge, an options call renders it for the
 * browser, a read call decodes the browser's JSON, and a finish call checks that answer against
 * the same state. Both finish calls check the client data, then the authenticator data and its
 * flags, then any signature through libfido2, and the first failure ends the ceremony. Nothing is
 * stored here: the caller keeps the state between the calls and saves the resulting credential.
 */
#include "gateway/src/identity/webauthn.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include <cbor.h>
#include <fido.h>
#include <fido/eddsa.h>
#include <fido/es256.h>
#include <fido/rs256.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <boost/url/parse.hpp>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "gateway/src/identity/identity_support.hpp"

namespace qv::gateway::identity::webauthn {
namespace {

// Bits of the one flags byte in authenticator data. 0x1D means present, verified, eligible for
// backup and backed up; a registration adds the attested-data bit, giving 0x5D.
constexpr uint8_t kFlagUserPresent = 0x01;
constexpr uint8_t kFlagUserVerified = 0x04;
constexpr uint8_t kFlagBackupEligible = 0x08;
constexpr uint8_t kFlagBackupState = 0x10;
constexpr uint8_t kFlagAttestedData = 0x40;
constexpr size_t kAuthDataHeader = 37;  // rp id hash (32), flags (1), counter (4)

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // Fails only when the system has no entropy source; a predictable challenge would be worse.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) std::abort();
  return out;
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void init_fido_once() {
  static std::once_flag once;
  // Concurrent first ceremonies wait here until the single fido_init has returned, so none of them
  // enters libfido2 before it is set up.
  std::call_once(once, [] { fido_init(0); });
}

// ---- CBOR ----

struct CborFree {
  // cbor_decref wants the address of the pointer, so it works on the local parameter. Releasing
  // the root also releases the items it holds, so pointers from map_text_key and map_int_key must
  // not outlive the CborItem they were found in.
  void operator()(cbor_item_t* item) const {
    if (item != nullptr) cbor_decref(&item);
  }
};
using CborItem = std::unique_ptr<cbor_item_t, CborFree>;

// libcbor sets aside the storage of a definite array or map for its declared count before it reads
// one element, so a few bytes declaring 2^37 pairs ask for terabytes. Every element takes at least
// one byte: a count that the bytes left cannot hold is refused before anything is allocated.
struct CountCheck {
  // Bytes from the head about to be decoded to the end of the input, that head included;
  // counts_fit refreshes it before each step.
  size_t left = 0;
  // The libcbor callbacks return nothing, so they report a refusal through this flag.
  bool too_large = false;
};

bool counts_fit(std::string_view bytes) {
  cbor_callbacks callbacks = cbor_empty_callbacks;
  callbacks.array_start = [](void* context, size_t count) {
    auto* check = static_cast<CountCheck*>(context);
    if (count > check->left) check->too_large = true;
  };
  callbacks.map_start = [](void* context, size_t count) {
    auto* check = static_cast<CountCheck*>(context);
    // A pair takes at least two bytes: with 10 bytes left a map may declare 5 pairs, and 6 are
    // refused.
    if (count > check->left / 2) check->too_large = true;
  };
  CountCheck check;
  size_t at = 0;
  while (at < bytes.size()) {
    check.left = bytes.size() - at;
    // The streaming decoder reports one head at a time and builds no tree, so nested containers
    // pass through the same callbacks. The walk covers all of `bytes`, including what follows the
    // first item.
    const auto step = cbor_stream_decode(bytes_of(bytes.substr(at)), bytes.size() - at, &callbacks, &check);
    if (check.too_large) return false;
    if (step.status != CBOR_DECODER_FINISHED || step.read == 0) break;  // cbor_load reports the rest
    at += step.read;
  }
  return true;
}

// Decodes one item at the start of `bytes`; `used` gets the number of bytes it took.
CborItem cbor_decode(std::string_view bytes, size_t* used) {
  if (!counts_fit(bytes)) return nullptr;
  // Bytes after the first item are not an error. parse_auth_data depends on that, because
  // extension data may follow the public key.
  struct cbor_load_result result {};
  cbor_item_t* item = cbor_load(bytes_of(bytes), bytes.size(), &result);
  if (item == nullptr || result.error.code != CBOR_ERR_NONE) {
    if (item != nullptr) cbor_decref(&item);
    return nullptr;
  }
  if (used != nullptr) *used = result.read;
  return CborItem(item);
}

std::optional<std::string> cbor_text(const cbor_item_t* item) {
  // A string of indefinite length is kept as separate chunks, so the handle and length read below
  // would not describe one run of text.
  if (item == nullptr || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
}

std::optional<std::string> cbor_bytes(const cbor_item_t* item) {
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item))
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                     cbor_bytestring_length(item));
}

std::optional<int64_t> cbor_int(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<int64_t>(cbor_get_int(item));
  // CBOR stores a negative number n as -1 - n, and libcbor hands back that stored value: the COSE
  // label -2 arrives as 1, and -1 - 1 gives -2 again.
  if (cbor_isa_negint(item)) return -1 - static_cast<int64_t>(cbor_get_int(item));
  return std::nullopt;
}

// The value under a text key of a map; null when absent.
const cbor_item_t* map_text_key(const cbor_item_t* map, std::string_view key) {
  // The caller must have checked that the item is a map. Keys that are not definite text come out
  // as none and match nothing, the first of several equal keys wins, and the result is borrowed
  // from the map.
  const size_t n = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < n; ++i) {
    if (cbor_text(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}

const cbor_item_t* map_int_key(const cbor_item_t* map, int64_t key) {
  const size_t n = cbor_map_size(map);
  const cbor_pair* pairs = cbor_map_handle(map);
  for (size_t i = 0; i < n; ++i) {
    if (cbor_int(pairs[i].key) == key) return pairs[i].value;
  }
  return nullptr;
}

std::optional<std::string> cbor_encode(const cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  size_t capacity = 0;
  // libcbor allocates the buffer and leaves it to the caller, hence the free on both paths; the
  // bytes are copied out before it.
  const size_t size = cbor_serialize_alloc(item, &buffer, &capacity);
  if (size == 0 || buffer == nullptr) {
    free(buffer);
    return std::nullopt;
  }
  std::string out(reinterpret_cast<const char*>(buffer), size);
  free(buffer);
  return out;
}

// ---- authenticator data ----

struct AuthData {
  // The raw 32-byte hash, which check_flags compares with the SHA-256 of the relying party id.
  std::string rp_id_hash;
  uint8_t flags = 0;
  uint32_t counter = 0;
  std::string cred_id;   // attested data only
  std::string cose_key;  // attested data only, CBOR
};

Result<AuthData> parse_auth_data(std::string_view raw, bool attested) {
  // The fixed header must be complete before any byte of it is read; the reads up to index 36
  // below rest on this test.
  if (raw.size() < kAuthDataHeader) return fail("authenticator data too short");
  AuthData out;
  out.rp_id_hash = std::string(raw.substr(0, 32));
  out.flags = static_cast<uint8_t>(raw[32]);
  // The counter is big-endian: bytes 00 00 01 02 give 258. Each byte passes through uint8_t
  // because char may be signed, and a byte from 0x80 up would otherwise spread ones over the
  // higher bits.
  out.counter = (uint32_t{static_cast<uint8_t>(raw[33])} << 24) |
                (uint32_t{static_cast<uint8_t>(raw[34])} << 16) |
                (uint32_t{static_cast<uint8_t>(raw[35])} << 8) | uint32_t{static_cast<uint8_t>(raw[36])};
  // A sign-in stops here. Whatever follows the header is not interpreted, but it is still covered
  // by the signature, since finish_authentication passes the raw bytes on whole.
  if (!attested) return out;
  if ((out.flags & kFlagAttestedData) == 0) return fail("authenticator data carries no credential");
  // 37 + 16 = 53: the id length sits at 53 and 54 and the id starts at 55, so with a 16-byte id
  // the key starts at 71.
  size_t at = kAuthDataHeader + 16;  // after the authenticator model id
  if (raw.size() < at + 2) return fail("authenticator data too short");
  const size_t id_len =
      (size_t{static_cast<uint8_t>(raw[at])} << 8) | size_t{static_cast<uint8_t>(raw[at + 1])};
  at += 2;
  // WebAuthn limits a credential id to 1023 bytes. The size test must come before the substr
  // calls; when the id ends exactly at the end of the data, the key part is empty and fails to
  // decode.
  if (id_len == 0 || id_len > 1023 || raw.size() < at + id_len) return fail("credential id out of range");
  out.cred_id = std::string(raw.substr(at, id_len));
  at += id_len;
  size_t used = 0;
  CborItem key = cbor_decode(raw.substr(at), &used);
  if (!key || !cbor_isa_map(key.get())) return fail("credential public key is not a COSE key");
  // `used` cuts the key off from any extension data behind it.
  out.cose_key = std::string(raw.substr(at, used));
  return out;
}

Result<PublicKey> parse_cose_key(std::string_view cose) {
  CborItem map = cbor_decode(cose, nullptr);
  if (!map || !cbor_isa_map(map.get())) return fail("credential public key is not a COSE key");
  // COSE label 1 is the key type and 3 the algorithm. A missing label gives a null item, which
  // cbor_int turns into none, so a missing value and one of the wrong type are refused together.
  const auto kty = cbor_int(map_int_key(map.get(), 1));
  const auto alg = cbor_int(map_int_key(map.get(), 3));
  if (!kty || !alg) return fail("COSE key without type or algorithm");
  PublicKey key;
  key.alg = static_cast<int>(*alg);
  // Algorithm and key type must agree; a mismatched pair falls past all three branches to the
  // final failure. The negative labels depend on the key type: -1 is the curve for EC2 and OKP
  // keys but the modulus for RSA.
  if (*alg == kEs256 && *kty == COSE_KTY_EC2) {
    const auto crv = cbor_int(map_int_key(map.get(), -1));
    auto x = cbor_bytes(map_int_key(map.get(), -2));
    auto y = cbor_bytes(map_int_key(map.get(), -3));
    // An absent curve compares unequal and is refused as well. Both coordinates must have their
    // full 32 bytes because with_fido_key joins them without a separator.
    if (crv != COSE_P256 || !x || !y || x->size() != 32 || y->size() != 32) return fail("invalid P-256 key");
    key.x = std::move(*x);
    key.y = std::move(*y);
    return key;
  }
  if (*alg == kEdDsa && *kty == COSE_KTY_OKP) {
    const auto crv = cbor_int(map_int_key(map.get(), -1));
    auto x = cbor_bytes(map_int_key(map.get(), -2));
    if (crv != COSE_ED25519 || !x || x->size() != 32) return fail("invalid Ed25519 key");
    key.x = std::move(*x);
    return key;
  }
  if (*alg == kRs256 && *kty == COSE_KTY_RSA) {
    auto n = cbor_bytes(map_int_key(map.get(), -1));
    auto e = cbor_bytes(map_int_key(map.get(), -2));
    // 256 bytes is a 2048-bit modulus. The usual exponent 65537 takes 3 of the 8 bytes allowed.
    if (!n || !e || n->size() < 256 || e->empty() || e->size() > 8) return fail("invalid RSA key");
    key.n = std::move(*n);
    key.e = std::move(*e);
    return key;
  }
  return fail("unsupported credential algorithm {}", *alg);
}

// ---- client data ----

Status check_client_data(const RelyingParty& rp, std::string_view client_data_json, std::string_view type,
                         std::string_view challenge) {
  // With false as the last argument a syntax error yields a discarded value instead of an
  // exception.
  const Json data = Json::parse(client_data_json, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return fail("client data is not a JSON object");
  // Missing and non-string members both come out as none, which equals no expected value, so one
  // comparison covers absence and mismatch.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("type") != type) return fail("client data type is not {}", type);
  const auto sent = text("challenge");
  const auto decoded = sent ? base64url_decode(*sent) : std::nullopt;
  // The comparison is on decoded bytes, as the state holds the raw challenge and not its base64url
  // text.
  if (!decoded || !constant_time_equal(*decoded, challenge)) return fail("challenge does not match");
  // An exact string comparison, which works because make_relying_party has already brought the
  // configured origin to the form browsers send.
  if (text("origin") != rp.origin) return fail("origin does not match");
  auto cross = data.find("crossOrigin");
  // Browsers may leave this member out; absence counts as same-origin.
  if (cross != data.end() && cross->is_boolean() && cross->get<bool>())
    return fail("cross-origin ceremony refused");
  return {};
}

Status check_flags(const RelyingParty& rp, const AuthData& auth) {
  // The authenticator supplies this hash itself, so it ties the answer to this relying party
  // separately from the origin in the client data.
  if (auth.rp_id_hash != sha256(rp.id)) return fail("relying party id hash does not match");
  if ((auth.flags & kFlagUserPresent) == 0) return fail("user not present");
  if ((auth.flags & kFlagUserVerified) == 0) return fail("user not verified");
  // A credential that is backed up must be eligible for it: flags 0x1D pass, while 0x15, the same
  // without the eligibility bit, is refused.
  if ((auth.flags & kFlagBackupState) != 0 && (auth.flags & kFlagBackupEligible) == 0) {
    return fail("backup state without backup eligibility");
  }
  return {};
}

// ---- libfido2 keys ----

struct Es256Free {
  // The libfido2 free functions take the address of the pointer and clear it, so the deleters pass
  // their own parameter's address.
  void operator()(es256_pk_t* k) const { es256_pk_free(&k); }
};
struct Rs256Free {
  void operator()(rs256_pk_t* k) const { rs256_pk_free(&k); }
};
struct EddsaFree {
  void operator()(eddsa_pk_t* k) const { eddsa_pk_free(&k); }
};
struct EvpFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

Result<EVP_PKEY*> rsa_public_key(const PublicKey& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // BN_bin2bn reads big-endian bytes, the order in which COSE stores the modulus and exponent.
  BIGNUM* n = BN_bin2bn(bytes_of(key.n), static_cast<int>(key.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(bytes_of(key.e), static_cast<int>(key.e.size()), nullptr);
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  // The builder refers to the two numbers until OSSL_PARAM_BLD_to_param has run, so they are freed
  // at the end and not right after the push.
  if (bld != nullptr && n != nullptr && e != nullptr &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1) {
    params = OSSL_PARAM_BLD_to_param(bld);
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      pkey = nullptr;
    }
  }
  // All of these accept null, so success and every partial failure share one clean-up path.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  BN_free(n);
  BN_free(e);
  OSSL_PARAM_BLD_free(bld);
  if (pkey == nullptr) return fail("invalid RSA key");
  // Ownership passes to the caller; with_fido_key wraps the pointer at once.
  return pkey;
}

// Verifies with the key in the form libfido2 wants; `verify` gets the algorithm and the key.
template <class F>
Status with_fido_key(const PublicKey& key, F&& verify) {
  if (key.alg == kEs256) {
    std::unique_ptr<es256_pk_t, Es256Free> pk(es256_pk_new());
    // es256_pk_from_ptr takes the raw point as x followed by y, here 64 bytes.
    const std::string point = key.x + key.y;
    if (!pk || es256_pk_from_ptr(pk.get(), point.data(), point.size()) != FIDO_OK)
      return fail("invalid P-256 key");
    // The key is freed when this function returns, so `verify` must finish with the pointer during
    // the call.
    return verify(COSE_ES256, pk.get());
  }
  if (key.alg == kEdDsa) {
    std::unique_ptr<eddsa_pk_t, EddsaFree> pk(eddsa_pk_new());
    if (!pk || eddsa_pk_from_ptr(pk.get(), key.x.data(), key.x.size()) != FIDO_OK)
      return fail("invalid Ed25519 key");
    return verify(COSE_EDDSA, pk.get());
  }
  if (key.alg == kRs256) {
    auto evp = rsa_public_key(key);
    if (!evp) return fail(evp.error());
    // The OpenSSL key is needed just until libfido2 has taken over its modulus and exponent; both
    // are released on return.
    std::unique_ptr<EVP_PKEY, EvpFree> owned(*evp);
    std::unique_ptr<rs256_pk_t, Rs256Free> pk(rs256_pk_new());
    if (!pk || rs256_pk_from_EVP_PKEY(pk.get(), owned.get()) != FIDO_OK) return fail("invalid RSA key");
    return verify(COSE_RS256, pk.get());
  }
  return fail("unsupported credential algorithm {}", key.alg);
}

struct CredFree {
  void operator()(fido_cred_t* c) const { fido_cred_free(&c); }
};
struct AssertFree {
  void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};

Status verify_attestation(const RelyingParty& rp, std::string_view fmt, const cbor_item_t* att_stmt,
                          std::string_view auth_data, std::string_view client_data_hash, int alg) {
  // creation_options asks for exactly this format, so it is the expected case. It has no signature
  // to check, and a statement that is not empty contradicts the format.
  if (fmt == "none") {
    if (cbor_map_size(att_stmt) != 0) return fail("attestation \"none\" carries a statement");
    return {};
  }
  if (fmt != "packed" && fmt != "fido-u2f") return fail("unsupported attestation format \"{}\"", fmt);
  // libfido2 takes the statement as CBOR bytes, so the decoded item is encoded again.
  const auto stmt = cbor_encode(att_stmt);
  if (!stmt) return fail("attestation statement unreadable");
  init_fido_once();
  std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
  if (!cred) return fail("out of memory");
  const std::string fmt_text(fmt);
  // Each step runs only while r is FIDO_OK, so r ends up holding the first error. The type goes in
  // before the authenticator data because libfido2 checks the key in that data against it.
  int r = fido_cred_set_type(cred.get(), alg);
  if (r == FIDO_OK) r = fido_cred_set_fmt(cred.get(), fmt_text.c_str());
  if (r == FIDO_OK) r = fido_cred_set_rp(cred.get(), rp.id.c_str(), rp.name.c_str());
  if (r == FIDO_OK)
    r = fido_cred_set_clientdata_hash(cred.get(), bytes_of(client_data_hash), client_data_hash.size());
  // The raw variant is right here, as the CBOR byte string around the authenticator data was
  // already removed by cbor_bytes.
  if (r == FIDO_OK) r = fido_cred_set_authdata_raw(cred.get(), bytes_of(auth_data), auth_data.size());
  if (r == FIDO_OK) r = fido_cred_set_attstmt(cred.get(), bytes_of(*stmt), stmt->size());
  if (r != FIDO_OK) return fail("attestation unreadable: {}", fido_strerr(r));
  // A packed statement without a certificate is signed by the credential's own key.
  const bool self = fmt == "packed" && map_text_key(att_stmt, "x5c") == nullptr;
  r = self ? fido_cred_verify_self(cred.get()) : fido_cred_verify(cred.get());
  if (r != FIDO_OK) return fail("attestation signature invalid: {}", fido_strerr(r));
  return {};
}

std::optional<std::vector<std::string>> string_list(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  // One element of the wrong type rejects the whole list, and an empty array gives an empty list,
  // which stays distinct from none.
  std::vector<std::string> out;
  for (const auto& v : value) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

// A base64url member of `object`, decoded.
Result<std::string> b64_member(const Json& object, const char* key, const char* where) {
  auto it = object.find(key);
  // `where` serves the messages alone: with "response." and "signature" the text begins
  // "response.signature".
  if (it == object.end() || !it->is_string()) return fail("{}{} is missing or not a string", where, key);
  auto bytes = base64url_decode(it->get<std::string>());
  if (!bytes) return fail("{}{} is not base64url", where, key);
  return std::move(*bytes);
}

// The shared outer members of both credential forms; answers the raw id and the `response` object.
Result<std::pair<std::string, const Json*>> read_outer(const Json& credential) {
  if (!credential.is_object()) return fail("credential is not an object");
  auto raw_id = b64_member(credential, "rawId", "");
  if (!raw_id) return fail(raw_id.error());
  auto id = b64_member(credential, "id", "");
  // Both members are decoded before the comparison, so what must agree is the bytes they stand
  // for.
  if (!id || *id != *raw_id) return fail("id does not match rawId");
  auto type = credential.find("type");
  if (type == credential.end() || !type->is_string() || *type != "public-key")
    return fail("type is not public-key");
  auto response = credential.find("response");
  if (response == credential.end() || !response->is_object())
    return fail("response is missing or not an object");
  // The pointer leads into `credential`, which must outlive it; the two readers copy what they
  // need before they return.
  return std::make_pair(std::move(*raw_id), &*response);
}

// These names go into the stored record and alg_from_name must map each back. The empty name for
// an unknown algorithm is one that read_credential refuses.
std::string alg_name(int alg) {
  switch (alg) {
    case kEs256:
      return "ES256";
    case kRs256:
      return "RS256";
    case kEdDsa:
      return "EDDSA";
    default:
      return "";
  }
}

std::optional<int> alg_from_name(std::string_view name) {
  if (name == "ES256") return kEs256;
  if (name == "RS256") return kRs256;
  if (name == "EDDSA") return kEdDsa;
  return std::nullopt;
}

struct Origin {
  std::string host;        // lower-cased domain name
  std::string serialised;  // what a browser puts in client data
};

// Browsers compare origins in their serialised form, so the configured one is brought to that form
// once; anything a browser would never send as an origin is refused here, where the operator sees
// why, instead of failing every ceremony later.
Result<Origin> normalise_origin(std::string_view text) {
  // The parsed view refers to `text`, so the parts that are kept are copied into Origin.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("invalid PASSKEY_RP_ORIGIN: {}", parsed.error().message());
  const auto& url = *parsed;
  const std::string scheme = ascii_lower(url.scheme());
  if (scheme != "https" && scheme != "http") {
    return fail("invalid PASSKEY_RP_ORIGIN: scheme \"{}\" is neither https nor http",
                std::string(url.scheme()));
  }
  if (!url.has_authority() || url.encoded_host().empty())
    return fail("invalid PASSKEY_RP_ORIGIN: origin has no host");
  if (url.has_userinfo())
    return fail("invalid PASSKEY_RP_ORIGIN: an origin carries no user name or password");
  // A lone "/" is tolerated and dropped, since a serialised origin ends after host and port.
  if (!url.encoded_path().empty() && url.encoded_path() != "/") {
    return fail("invalid PASSKEY_RP_ORIGIN: an origin has no path (\"{}\")", std::string(url.encoded_path()));
  }
  if (url.has_query()) return fail("invalid PASSKEY_RP_ORIGIN: an origin has no query");
  if (url.has_fragment()) return fail("invalid PASSKEY_RP_ORIGIN: an origin has no fragment");
  // A relying party id is a domain name, so an origin whose host is an IP address could not match
  // one.
  if (url.host_type() != boost::urls::host_type::name) {
    return fail("webauthn builder: the origin's host must be a domain name");
  }
  if (url.encoded_host().find('%') != std::string_view::npos) {
    return fail("invalid PASSKEY_RP_ORIGIN: the host is percent-encoded");
  }
  Origin out;
  out.host = ascii_lower(url.encoded_host());
  out.serialised = scheme + "://" + out.host;
  const std::string_view port_text = url.port();
  if (!port_text.empty()) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // All characters must be consumed and the number must fit. Going through a number also drops
    // leading zeros, so 0443 is read as 443.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
      return fail("invalid PASSKEY_RP_ORIGIN: port {} is out of range", std::string(port_text));
    }
    const unsigned default_port = scheme == "https" ? 443 : 80;
    // Browsers leave out the default port: https with 443 is written without a port, while 8443 is
    // appended as ":8443".
    if (port != default_port) out.serialised += ":" + std::to_string(port);
  }
  return out;
}

}  // namespace

Result<RelyingParty> make_relying_party(std::string_view id, std::string_view origin_text) {
  auto origin = normalise_origin(origin_text);
  if (!origin) return fail(origin.error());
  const std::string& host = origin->host;
  const std::string rp_id(id);
  // With id "b" the host "a.b" matches and "ab" does not, for want of the dot; the length test
  // also demands something in front of that dot. The host is in lower case by now and the id is
  // compared as given, so it must be configured in lower case.
  const bool matches =
      !rp_id.empty() && (host == rp_id || (host.size() > rp_id.size() + 1 && host.ends_with("." + rp_id)));
  if (!matches)
    return fail("webauthn builder: relying party id \"{}\" is not the origin's host or its parent", rp_id);
  RelyingParty rp;
  rp.id = rp_id;
  rp.origin = std::move(origin->serialised);
  rp.name = "Quorvessan";
  return rp;
}

std::string write_credential(const Credential& c) {
  Json key = Json::object();
  if (c.key.alg == kEs256) {
    key["EC_EC2"] =
        Json{{"curve", "SECP256R1"}, {"x", base64url_encode(c.key.x)}, {"y", base64url_encode(c.key.y)}};
  } else if (c.key.alg == kEdDsa) {
    key["EC_OKP"] = Json{{"curve", "ED25519"}, {"x", base64url_encode(c.key.x)}};
  } else {
    // Everything that is not ES256 or EdDSA is written as RSA; parse_cose_key and read_credential
    // let just these three algorithms through.
    key["RSA"] = Json{{"n", base64url_encode(c.key.n)}, {"e", base64url_encode(c.key.e)}};
  }
  Json inner = Json::object();
  inner["cred_id"] = base64url_encode(c.cred_id);
  inner["cred"] = Json{{"type_", alg_name(c.key.alg)}, {"key", std::move(key)}};
  inner["counter"] = c.counter;
  // Null records that the browser reported no transports, which read_credential keeps apart from
  // an empty list.
  inner["transports"] = c.transports ? Json(*c.transports) : Json(nullptr);
  inner["user_verified"] = c.user_verified;
  inner["backup_eligible"] = c.backup_eligible;
  inner["backup_state"] = c.backup_state;
  // The policy, the extensions and the attestation block are constants that read_credential does
  // not look at; the format name after them is read back.
  inner["registration_policy"] = "required";
  inner["extensions"] = Json{{"cred_protect", "Ignored"},
                             {"hmac_create_secret", "NotRequested"},
                             {"appid", "NotRequested"},
                             {"cred_props", "Ignored"}};
  inner["attestation"] = Json{{"data", "None"}, {"metadata", "None"}};
  inner["attestation_format"] = c.attestation_format;
  Json out = Json::object();
  out["cred"] = std::move(inner);
  return out.dump();
}

std::optional<Credential> read_credential(std::string_view text) {
  const Json doc = Json::parse(text, nullptr, false);
  // Reading is all or nothing: a required member that is missing or malformed makes the whole
  // record none, so a caller gets no half-filled credential.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("cred") || !doc["cred"].is_object())
    return std::nullopt;
  const Json& c = doc["cred"];
  const auto b64 = [](const Json& obj, const char* k) -> std::optional<std::string> {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return base64url_decode(it->get<std::string>());
  };
  const auto flag = [&](const char* k) -> std::optional<bool> {
    auto it = c.find(k);
    if (it == c.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  Credential out;
  auto id = b64(c, "cred_id");
  if (!id || id->empty()) return std::nullopt;
  out.cred_id = std::move(*id);
  auto pk = c.find("cred");
  if (pk == c.end() || !pk->is_object() || !pk->contains("type_") || !(*pk)["type_"].is_string() ||
      !pk->contains("key") || !(*pk)["key"].is_object()) {
    return std::nullopt;
  }
  const auto alg = alg_from_name((*pk)["type_"].get<std::string>());
  if (!alg) return std::nullopt;
  out.key.alg = *alg;
  const Json& key = (*pk)["key"];
  if (*alg == kEs256) {
    // operator[] on a const object requires the key to exist, so each branch tests contains first.
    if (!key.contains("EC_EC2")) return std::nullopt;
    auto x = b64(key["EC_EC2"], "x");
    auto y = b64(key["EC_EC2"], "y");
    if (!x || !y || x->size() != 32 || y->size() != 32) return std::nullopt;
    out.key.x = std::move(*x);
    out.key.y = std::move(*y);
  } else if (*alg == kEdDsa) {
    if (!key.contains("EC_OKP")) return std::nullopt;
    auto x = b64(key["EC_OKP"], "x");
    if (!x || x->size() != 32) return std::nullopt;
    out.key.x = std::move(*x);
  } else {
    if (!key.contains("RSA")) return std::nullopt;
    auto n = b64(key["RSA"], "n");
    auto e = b64(key["RSA"], "e");
    if (!n || !e) return std::nullopt;
    out.key.n = std::move(*n);
    out.key.e = std::move(*e);
  }
  auto counter = c.find("counter");
  // Negative numbers and fractions are not unsigned and are refused, and the upper bound keeps the
  // cast to 32 bits from cutting the value.
  if (counter == c.end() || !counter->is_number_unsigned() || counter->get<uint64_t>() > UINT32_MAX)
    return std::nullopt;
  out.counter = counter->get<uint32_t>();
  if (auto t = c.find("transports"); t != c.end() && !t->is_null()) {
    out.transports = string_list(*t);
    if (!out.transports) return std::nullopt;
  }
  const auto uv = flag("user_verified");
  const auto be = flag("backup_eligible");
  const auto bs = flag("backup_state");
  if (!uv || !be || !bs) return std::nullopt;
  out.user_verified = *uv;
  out.backup_eligible = *be;
  out.backup_state = *bs;
  auto fmt = c.find("attestation_format");
  if (fmt == c.end() || !fmt->is_string()) return std::nullopt;
  out.attestation_format = fmt->get<std::string>();
  return out;
}

Result<RegistrationResponse> read_registration_response(const Json& credential) {
  auto outer = read_outer(credential);
  if (!outer) return fail(outer.error());
  const Json& response = *outer->second;
  RegistrationResponse out;
  out.raw_id = std::move(outer->first);
  auto client_data = b64_member(response, "clientDataJSON", "response.");
  if (!client_data) return fail(client_data.error());
  // Kept byte for byte, because signatures cover the SHA-256 of exactly these bytes; parsing and
  // writing the JSON again could change them.
  out.client_data_json = std::move(*client_data);
  auto attestation = b64_member(response, "attestationObject", "response.");
  if (!attestation) return fail(attestation.error());
  out.attestation_object = std::move(*attestation);
  if (auto t = response.find("transports"); t != response.end() && !t->is_null()) {
    out.transports = string_list(*t);
    if (!out.transports) return fail("response.transports is not a list of strings");
  }
  return out;
}

Result<AssertionResponse> read_assertion_response(const Json& credential) {
  auto outer = read_outer(credential);
  if (!outer) return fail(outer.error());
  const Json& response = *outer->second;
  AssertionResponse out;
  out.raw_id = std::move(outer->first);
  auto client_data = b64_member(response, "clientDataJSON", "response.");
  if (!client_data) return fail(client_data.error());
  out.client_data_json = std::move(*client_data);
  auto auth_data = b64_member(response, "authenticatorData", "response.");
  if (!auth_data) return fail(auth_data.error());
  out.authenticator_data = std::move(*auth_data);
  auto signature = b64_member(response, "signature", "response.");
  if (!signature) return fail(signature.error());
  out.signature = std::move(*signature);
  // Null and absence mean the same, that no handle was sent; a value that is present must decode.
  if (auto h = response.find("userHandle"); h != response.end() && !h->is_null()) {
    auto handle = b64_member(response, "userHandle", "response.");
    if (!handle) return fail(handle.error());
    out.user_handle = std::move(*handle);
  }
  return out;
}

RegistrationState start_registration(std::string user_handle, const std::vector<Credential>& existing) {
  RegistrationState state;
  // The finish call must get this same state back, since check_client_data compares the browser's
  // challenge with these bytes.
  state.challenge = random_bytes(32);
  state.user_handle = std::move(user_handle);
  // Used twice: creation_options sends the ids to the browser, and finish_registration tests the
  // new credential against them again.
  for (const auto& c : existing) state.excluded_ids.push_back(c.cred_id);
  return state;
}

AuthenticationState start_authentication(std::vector<Credential> allowed) {
  AuthenticationState state;
  state.challenge = random_bytes(32);
  // finish_authentication takes the public key and the previous counter from this list.
  state.allowed = std::move(allowed);
  return state;
}

Json creation_options(const RelyingParty& rp, const RegistrationState& state, std::string_view user_name) {
  Json pk = Json::object();
  pk["rp"] = Json{{"id", rp.id}, {"name", rp.name}};
  pk["user"] =
      Json{{"id", base64url_encode(state.user_handle)}, {"name", user_name}, {"displayName", user_name}};
  pk["challenge"] = base64url_encode(state.challenge);
  Json params = Json::array();
  // The same list is consulted at the finish, so what is offered and what is accepted cannot drift
  // apart.
  for (int alg : state.algorithms) params.push_back(Json{{"type", "public-key"}, {"alg", alg}});
  pk["pubKeyCredParams"] = std::move(params);
  // Milliseconds, so five minutes.
  pk["timeout"] = 300000;
  if (!state.excluded_ids.empty()) {
    Json excluded = Json::array();
    for (const auto& id : state.excluded_ids)
      excluded.push_back(Json{{"type", "public-key"}, {"id", base64url_encode(id)}});
    pk["excludeCredentials"] = std::move(excluded);
  }
  // requireResidentKey is the older form of residentKey, and the two must agree. Required user
  // verification matches check_flags, which refuses an answer without that flag.
  pk["authenticatorSelection"] =
      Json{{"requireResidentKey", false}, {"residentKey", "discouraged"}, {"userVerification", "required"}};
  pk["attestation"] = "none";
  pk["extensions"] = Json{{"credentialProtectionPolicy", "userVerificationRequired"},
                          {"enforceCredentialProtectionPolicy", false},
                          {"uvm", true},
                          {"credProps", true}};
  Json out = Json::object();
  out["publicKey"] = std::move(pk);
  return out;
}

Json request_options(const RelyingParty& rp, const AuthenticationState& state) {
  Json pk = Json::object();
  pk["challenge"] = base64url_encode(state.challenge);
  pk["timeout"] = 300000;
  pk["rpId"] = rp.id;
  Json allowed = Json::array();
  for (const auto& c : state.allowed)
    allowed.push_back(Json{{"type", "public-key"}, {"id", base64url_encode(c.cred_id)}});
  // Only these ids can succeed: with an empty list finish_authentication refuses every answer.
  pk["allowCredentials"] = std::move(allowed);
  pk["userVerification"] = "required";
  Json out = Json::object();
  out["publicKey"] = std::move(pk);
  return out;
}

Result<Credential> finish_registration(const RelyingParty& rp, const RegistrationResponse& response,
                                       const RegistrationState& state) {
  if (auto ok = check_client_data(rp, response.client_data_json, "webauthn.create", state.challenge); !ok) {
    return fail(ok.error());
  }
  // `object` owns the whole tree and att_stmt points into it, so it must stay alive until
  // verify_attestation has returned.
  CborItem object = cbor_decode(response.attestation_object, nullptr);
  if (!object || !cbor_isa_map(object.get())) return fail("attestation object is not a CBOR map");
  const auto fmt = cbor_text(map_text_key(object.get(), "fmt"));
  const cbor_item_t* att_stmt = map_text_key(object.get(), "attStmt");
  const auto raw_auth = cbor_bytes(map_text_key(object.get(), "authData"));
  if (!fmt || att_stmt == nullptr || !cbor_isa_map(att_stmt) || !raw_auth) {
    return fail("attestation object lacks fmt, attStmt or authData");
  }
  auto auth = parse_auth_data(*raw_auth, true);
  if (!auth) return fail(auth.error());
  if (auto ok = check_flags(rp, *auth); !ok) return fail(ok.error());
  // rawId comes from the outer JSON, while the id in the authenticator data belongs to the key
  // being registered; the latter is stored.
  if (auth->cred_id != response.raw_id) return fail("credential id does not match rawId");
  for (const auto& excluded : state.excluded_ids) {
    // The exclusion list in the options is a request to the browser, so it is enforced here.
    if (excluded == auth->cred_id) return fail("credential is already registered");
  }
  auto key = parse_cose_key(auth->cose_key);
  if (!key) return fail(key.error());
  // An authenticator must pick one of the offered algorithms; a client that answers with another
  // is not following the ceremony, whatever the key would be worth.
  if (std::find(state.algorithms.begin(), state.algorithms.end(), key->alg) == state.algorithms.end()) {
    return fail("credential algorithm {} was not offered", key->alg);
  }
  if (auto ok =
          verify_attestation(rp, *fmt, att_stmt, *raw_auth, sha256(response.client_data_json), key->alg);
      !ok) {
    return fail(ok.error());
  }
  Credential out;
  out.cred_id = auth->cred_id;
  out.key = std::move(*key);
  // The starting point for the counter comparison at the first sign-in.
  out.counter = auth->counter;
  out.transports = response.transports;
  // A constant is enough, as check_flags has refused any answer without the user-verified flag.
  out.user_verified = true;
  out.backup_eligible = (auth->flags & kFlagBackupEligible) != 0;
  out.backup_state = (auth->flags & kFlagBackupState) != 0;
  out.attestation_format = *fmt;
  return out;
}

Result<AuthenticationResult> finish_authentication(const RelyingParty& rp, const AssertionResponse& response,
                                                   const AuthenticationState& state) {
  const Credential* credential = nullptr;
  for (const auto& c : state.allowed) {
    // The pointer leads into state.allowed, so the key and counter used below are the ones the
    // caller put into the state, not anything from the response.
    if (c.cred_id == response.raw_id) credential = &c;
  }
  if (credential == nullptr) return fail("credential is not allowed in this ceremony");
  if (auto ok = check_client_data(rp, response.client_data_json, "webauthn.get", state.challenge); !ok) {
    return fail(ok.error());
  }
  auto auth = parse_auth_data(response.authenticator_data, false);
  if (!auth) return fail(auth.error());
  if (auto ok = check_flags(rp, *auth); !ok) return fail(ok.error());
  const std::string client_data_hash = sha256(response.client_data_json);
  init_fido_once();
  // with_fido_key supplies one of three unrelated key types, hence the untyped pointer;
  // fido_assert_verify interprets it by cose_alg.
  auto verified = with_fido_key(credential->key, [&](int cose_alg, const void* pk) -> Status {
    std::unique_ptr<fido_assert_t, AssertFree> a(fido_assert_new());
    if (!a) return fail("out of memory");
    int r = fido_assert_set_rp(a.get(), rp.id.c_str());
    if (r == FIDO_OK)
      r = fido_assert_set_clientdata_hash(a.get(), bytes_of(client_data_hash), client_data_hash.size());
    // The count must be set first: it creates the slot 0 that the authenticator data and the
    // signature go into.
    if (r == FIDO_OK) r = fido_assert_set_count(a.get(), 1);
    if (r == FIDO_OK) {
      r = fido_assert_set_authdata_raw(a.get(), 0, bytes_of(response.authenticator_data),
                                       response.authenticator_data.size());
    }
    if (r == FIDO_OK)
      r = fido_assert_set_sig(a.get(), 0, bytes_of(response.signature), response.signature.size());
    // These two make fido_assert_verify itself demand the presence and verification flags, in
    // addition to check_flags.
    if (r == FIDO_OK) r = fido_assert_set_up(a.get(), FIDO_OPT_TRUE);
    if (r == FIDO_OK) r = fido_assert_set_uv(a.get(), FIDO_OPT_TRUE);
    if (r != FIDO_OK) return fail("assertion unreadable: {}", fido_strerr(r));
    r = fido_assert_verify(a.get(), 0, cose_alg, pk);
    if (r != FIDO_OK) return fail("assertion signature invalid: {}", fido_strerr(r));
    return {};
  });
  // The signature result comes before the counter test, because the counter is read from the data
  // that signature covers.
  if (!verified) return fail(verified.error());
  // Authenticators that keep a counter must move it forward on every use; one that stands still or
  // goes back while either side counts points to a copied key.
  if ((auth->counter != 0 || credential->counter != 0) && auth->counter <= credential->counter) {
    // With 7 stored, a received 7 or 0 ends here and 8 passes. With 0 on both sides the test does
    // not apply, as with authenticators that keep no counter.
    return fail("signature counter did not increase: the authenticator may be cloned");
  }
  // The state is left untouched; the caller applies this result to its record through
  // update_credential.
  AuthenticationResult out;
  out.cred_id = credential->cred_id;
  out.counter = auth->counter;
  out.backup_eligible = (auth->flags & kFlagBackupEligible) != 0;
  out.backup_state = (auth->flags & kFlagBackupState) != 0;
  out.user_verified = (auth->flags & kFlagUserVerified) != 0;
  return out;
}

bool update_credential(Credential& credential, const AuthenticationResult& result) {
  bool changed = false;
  // The counter can only rise, so a result applied late does not take it back: with 9 stored, a
  // result of 8 leaves 9.
  if (result.counter > credential.counter) {
    credential.counter = result.counter;
    changed = true;
  }
  if (result.backup_state != credential.backup_state) {
    credential.backup_state = result.backup_state;
    changed = true;
  }
  // Eligibility goes from false to true and not back, whereas the backup state above follows the
  // latest result in both directions.
  if (result.backup_eligible && !credential.backup_eligible) {
    credential.backup_eligible = true;
    changed = true;
  }
  // False means that the record equals what it was before, so the caller has nothing new to save.
  return changed;
}

}  // namespace qv::gateway::identity::webauthn
