/*
 * Turns a signed token from the configured outside issuer into an identity, and that identity into
 * a local account. ExternalVerifier::verify reads the token's header, finds the signing key by its
 * kid in a cached key set, refreshes that set over HTTP when it is old or lacks the kid, and
 * checks the signature before it reads a single claim. The cache is the state that verify and
 * refresh share, and it is replaced as a whole after a successful fetch.
 * AuthStore::ensure_external_user then derives the account id from issuer and subject alone, so
 * one identity reaches the same row at every sign-in.
 */
#include "gateway/src/identity/external_identity.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cmath>

#include <spdlog/logger.h>

#include "common/address_guard.hpp"
#include "common/guarded.hpp"
#include "common/http_client.hpp"
#include "common/logging.hpp"
#include "gateway/src/identity/auth_rows.hpp"
#include "gateway/src/identity/auth_store.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "memory/database.hpp"

namespace qv::gateway::identity {
namespace {

namespace asio = boost::asio;

// After this long the key set is fetched again even for a kid it holds, so a key the issuer has
// withdrawn stops working here within half an hour of the last fetch.
constexpr auto kCacheLifetime = std::chrono::seconds(1800);
// Limits how often tokens with unknown kids can cause a fetch; see the step choice in verify.
constexpr auto kMissRefetchAfter = std::chrono::seconds(60);
// Clock difference tolerated between issuer and gateway, applied to both ends of a token's
// validity.
constexpr int64_t kLeewaySeconds = 30;
constexpr std::chrono::milliseconds kFetchTimeout{10'000};
constexpr size_t kMaxJwksBytes = 1 << 20;

// The function-local static creates the logger on first use rather than during static
// initialisation.
const std::shared_ptr<spdlog::logger>& external_log() {
  static const auto l = logger("quorvessan_world::external_identity");
  return l;
}

// The token's claims this module reads; `exp`, `nbf` and `aud` are checked from the raw payload.
struct Claims {
  std::string sub;
  std::string iss;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
};

// Both fields are optional so that verify can answer a missing kid or alg with its own error
// instead of a parse failure.
struct JwtHeader {
  std::optional<std::string> alg;
  std::optional<std::string> kid;
};

}  // namespace
}  // namespace qv::gateway::identity

// The specialisation has to stand outside the gateway namespace and ahead of the from_json call
// that uses it, which is why the anonymous namespace is closed and reopened around it. Only plain
// string claims are listed: aud may be a string or an array and the dates may be fractional, so
// validate_claims reads those by hand.
template <>
struct qv::json::RecordFields<qv::gateway::identity::Claims> {
  using T = qv::gateway::identity::Claims;
  static constexpr std::string_view name = "Claims";
  static constexpr auto fields =
      std::make_tuple(required("sub", &T::sub), required("iss", &T::iss), optional("name", &T::name),
                      optional("preferred_username", &T::preferred_username));
};

template <>
struct qv::json::RecordFields<qv::gateway::identity::JwtHeader> {
  using T = qv::gateway::identity::JwtHeader;
  static constexpr std::string_view name = "Header";
  static constexpr auto fields = std::make_tuple(optional("alg", &T::alg), optional("kid", &T::kid));
};

namespace qv::gateway::identity {
namespace {

using PkeyPtr = std::shared_ptr<EVP_PKEY>;

// Takes ownership of k; the last copy of the pointer frees the key, so a key copied out of the
// cache outlives the cache entry.
PkeyPtr wrap(EVP_PKEY* k) {
  return PkeyPtr(k, EVP_PKEY_free);
}

// An Ed25519 public key is exactly 32 raw bytes, so any other decoded length is refused before
// OpenSSL sees it.
std::optional<VerifyingKey> ed25519_key(const Jwk& jwk) {
  if (jwk.crv != std::optional<std::string>("Ed25519") || !jwk.x) return std::nullopt;
  auto raw = base64url_decode(*jwk.x);
  if (!raw || raw->size() != 32) return std::nullopt;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(raw->data()), raw->size());
  if (!k) return std::nullopt;
  return VerifyingKey{wrap(k), JwtAlgorithm::EdDSA};
}

// Builds the public key from the modulus n and exponent e, both big-endian numbers in Base64url.
// OpenSSL 3 takes them as a parameter list: the builder collects them, to_param makes the list,
// and fromdata makes the key.
std::optional<VerifyingKey> rsa_key(const Jwk& jwk) {
  if (!jwk.n || !jwk.e) return std::nullopt;
  auto n = base64url_decode(*jwk.n);
  auto e = base64url_decode(*jwk.e);
  if (!n || !e || n->empty() || e->empty()) return std::nullopt;
  // The builder keeps only pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so
  // both BIGNUMs must still be alive at that call.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr),
      BN_free);
  if (!bn_n || !bn_e) return std::nullopt;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return std::nullopt;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), EVP_PKEY_CTX_free);
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return std::nullopt;
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1 || !k) return std::nullopt;
  // The algorithm is fixed here, once per key, and verify later holds the token to it. A key that
  // states no alg counts as RS256, so an RS512 token naming that key is rejected.
  JwtAlgorithm alg = JwtAlgorithm::RS256;
  if (jwk.alg == std::optional<std::string>("RS384")) alg = JwtAlgorithm::RS384;
  if (jwk.alg == std::optional<std::string>("RS512")) alg = JwtAlgorithm::RS512;
  return VerifyingKey{wrap(k), alg};
}

bool signature_verifies(const VerifyingKey& key, std::string_view signed_part, std::string_view signature) {
  const EVP_MD* md = nullptr;
  switch (key.algorithm) {
    case JwtAlgorithm::EdDSA:
      // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
      md = nullptr;
      break;
    case JwtAlgorithm::RS256:
      md = EVP_sha256();
      break;
    case JwtAlgorithm::RS384:
      md = EVP_sha384();
      break;
    case JwtAlgorithm::RS512:
      md = EVP_sha512();
      break;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.key.get()) != 1) return false;
  // The one-shot call is needed because Ed25519 has no update/final form. It returns 1 for a
  // match, while 0 and negative values mean mismatch or error, so the result is compared with 1
  // and not used as a boolean.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                          signed_part.size()) == 1;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty input gives one empty part, so the
// result always has a front element. The views point into s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A whole number of seconds from a JSON number claim.
std::optional<int64_t> numeric_date(const Json& v) {
  // Fractions round down, so 1000.9 becomes 1000. A number written as a string gives none, which
  // the callers report as an error.
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d)) return static_cast<int64_t>(std::floor(d));
  }
  return std::nullopt;
}

// Checks everything but the signature and the key choice; the error text follows "JWT rejected: ".
Result<Claims> validate_claims(std::string_view payload_text, const config::ExternalIdentityConfig& cfg,
                               Timestamp now) {
  // The text is parsed twice: once into the typed record, which supplies the strings, and once as
  // raw JSON for the claims whose type varies.
  auto claims = json::from_json<Claims>(payload_text);
  if (!claims) return fail(std::move(claims.error()));
  // With exceptions off, bad input yields a discarded value, which has to be ruled out before find
  // is used.
  Json payload = Json::parse(payload_text, nullptr, false);
  if (payload.is_discarded() || !payload.is_object()) return fail("the payload is not a JSON object");
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto exp_it = payload.find("exp");
  if (exp_it == payload.end()) return fail("missing required claim: exp");
  auto exp = numeric_date(*exp_it);
  if (!exp) return fail("exp is not a number");
  // With now at 1000, an exp of 970 still passes and 969 is expired.
  if (*exp < now_s - kLeewaySeconds) return fail("the token has expired");
  if (auto nbf_it = payload.find("nbf"); nbf_it != payload.end()) {
    auto nbf = numeric_date(*nbf_it);
    if (!nbf) return fail("nbf is not a number");
    // With now at 1000, an nbf of 1030 passes and 1031 is too early. Unlike exp, nbf may be
    // absent.
    if (*nbf > now_s + kLeewaySeconds) return fail("the token is not valid yet");
  }
  // Compared byte for byte, so a trailing slash in the configured issuer matters.
  if (claims->iss != cfg.issuer) return fail("wrong issuer");
  // Without a configured audience the aud claim is not looked at. With one, aud must equal it or
  // be an array containing it; a token without aud is refused, and array entries that are not
  // strings are passed over.
  if (cfg.audience) {
    bool found = false;
    if (auto aud_it = payload.find("aud"); aud_it != payload.end()) {
      if (aud_it->is_string()) {
        found = aud_it->get<std::string>() == *cfg.audience;
      } else if (aud_it->is_array()) {
        for (const auto& a : *aud_it)
          found = found || (a.is_string() && a.get<std::string>() == *cfg.audience);
      }
    }
    if (!found) return fail("wrong audience");
  }
  return claims;
}

// An empty answer means an unlisted status, and refresh then reports the bare number, as in "JWKS
// endpoint returned 418".
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

// The spellings must match the JWT header's alg values exactly, since verify compares the two as
// strings.
std::string_view jwt_algorithm_name(JwtAlgorithm alg) {
  switch (alg) {
    case JwtAlgorithm::EdDSA:
      return "EdDSA";
    case JwtAlgorithm::RS256:
      return "RS256";
    case JwtAlgorithm::RS384:
      return "RS384";
    case JwtAlgorithm::RS512:
      return "RS512";
  }
  return "";
}

// Answers none for other key types and for malformed keys, so one odd entry does not spoil the
// whole set.
std::optional<VerifyingKey> to_verifying_key(const Jwk& jwk) {
  if (jwk.kty == "OKP") return ed25519_key(jwk);
  if (jwk.kty == "RSA") return rsa_key(jwk);
  return std::nullopt;
}

std::map<std::string, VerifyingKey> index_jwks(const Jwks& jwks) {
  std::map<std::string, VerifyingKey> out;
  for (const auto& jwk : jwks.keys) {
    auto key = to_verifying_key(jwk);
    if (!key) {
      external_log()->debug("skipping unusable JWK kid={} kty={}", jwk.kid, jwk.kty);
      continue;
    }
    // When two usable keys share a kid, the later one in the list wins.
    out.insert_or_assign(jwk.kid, std::move(*key));
  }
  return out;
}

// Judges the shape only: three non-empty parts, nothing decoded. A true answer says nothing about
// whether the token is valid; verify decides that.
bool looks_like_jwt(std::string_view bearer) {
  auto parts = split_dots(bearer);
  if (parts.size() != 3) return false;
  for (auto p : parts) {
    if (p.empty()) return false;
  }
  return true;
}

// The zero byte keeps the boundary between the two values: without it, issuer "ab" with subject
// "c" and issuer "a" with subject "bc" would hash alike. Stored accounts are found by this id, so
// any change to the trimming, the separator or the length would cut existing users off from their
// rows. The 32 hex digits kept are 128 bits of the hash.
std::string external_user_id(std::string_view issuer, std::string_view subject) {
  std::string input(trim(issuer));
  input += '\0';
  input.append(trim(subject));
  return sha256_hex(input).substr(0, 32);
}

// ---- the verifier ----

struct ExternalVerifier::State {
  struct Cache {
    std::map<std::string, VerifyingKey> keys;
    Timestamp fetched;
    // When the last fetch failed to bring the kid it was made for; none when it did bring it.
    std::optional<Timestamp> miss;
  };

  config::ExternalIdentityConfig config;
  std::shared_ptr<Clock> clock;
  Guarded<std::optional<Cache>> cache;  // never held across a co_await
  std::shared_ptr<HttpClient> client;   // never null
};

ExternalVerifier::ExternalVerifier(config::ExternalIdentityConfig config, std::shared_ptr<HttpClient> client,
                                   std::shared_ptr<Clock> clock)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->clock = std::move(clock);
  state_->client = std::move(client);
}

// Defined here because destroying state_ needs the complete State type.
ExternalVerifier::~ExternalVerifier() = default;

// Fetches and indexes the key set for the token's kid. Each failure returns before the cache is
// written, so the previous entry stays as it was. A set that lacks the kid still counts as
// success; verify finds that out when it looks the key up.
asio::awaitable<Status> ExternalVerifier::refresh(std::string kid) {
  std::string url = state_->config.jwks_url;
  HttpRequest request;
  request.url = url;
  HttpLimits limits;
  limits.total_timeout = kFetchTimeout;
  limits.max_body_bytes = kMaxJwksBytes;  // a key set is small; refuse to buffer more
  // The issuer is the operator's to name, one on the local network included; the cloud's metadata
  // and the other special addresses are no one's, also as a redirect's target.
  limits.address_policy = address_guard({.allow_private = true, .allow_loopback = true});
  auto answer = co_await state_->client->send(std::move(request), std::move(limits));
  if (!answer) co_return fail("fetch JWKS: {}", answer.error().joined());
  if (answer->status < 200 || answer->status > 299) {
    auto reason = reason_phrase(answer->status);
    if (reason.empty()) co_return fail("JWKS endpoint returned {}", answer->status);
    co_return fail("JWKS endpoint returned {} {}", answer->status, reason);
  }
  auto jwks = json::from_json<Jwks>(answer->body);
  if (!jwks) co_return fail("parse JWKS: {}", jwks.error().joined());
  auto keys = index_jwks(*jwks);
  // An empty set is treated as a failure so that it cannot replace keys that are already cached.
  if (keys.empty()) co_return fail("issuer's JWKS has no key this gateway can use");
  external_log()->info("loaded external identity signing keys keys={} url={}", keys.size(), url);
  const Timestamp now = state_->clock->now();
  // Must be worked out before keys is moved into the cache below.
  const bool has_kid = keys.count(kid) > 0;
  state_->cache.write([&](std::optional<State::Cache>& c) {
    c = State::Cache{std::move(keys), now, has_kid ? std::nullopt : std::optional<Timestamp>(now)};
  });
  co_return Status{};
}

// The token is taken by value because parts holds views into it, and they are used again after the
// co_await on refresh.
asio::awaitable<Result<ExternalIdentity>> ExternalVerifier::verify(std::string token) {
  auto parts = split_dots(token);
  auto header_bytes = base64url_decode(parts.front());
  if (!header_bytes) co_return fail("bad JWT header: the header is not Base64url");
  auto header = json::from_json<JwtHeader>(*header_bytes);
  if (!header) co_return fail("bad JWT header: {}", header.error().joined());
  // Checked after the header, so text that is no JWT at all is usually reported as a bad header.
  // It must come before parts[1] and parts[2] are used.
  if (parts.size() != 3) co_return fail("JWT rejected: a JWT has three parts");
  if (!header->kid) co_return fail("JWT has no kid; cannot choose a signing key");
  const std::string kid = *header->kid;

  enum class Step { Use, RecentMiss, Refresh };
  const Timestamp now = state_->clock->now();
  auto young = [&](Timestamp since, std::chrono::seconds limit) {
    // A negative age, from a clock set back, counts as not young and leads to a refetch rather
    // than to an entry that seems fresh for too long.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - since);
    return age >= std::chrono::seconds(0) && age < limit;
  };
  // An expired set is refetched even if it holds the kid. The miss time applies to all unknown
  // kids, not just the one that set it. Say a fetch at second 100 does not bring its kid: another
  // unknown kid at 130 is refused without a fetch, and one at 160 fetches again. Known kids are
  // served throughout.
  Step step = state_->cache.read([&](const std::optional<State::Cache>& c) {
    if (!c || !young(c->fetched, kCacheLifetime)) return Step::Refresh;
    if (c->keys.count(kid)) return Step::Use;
    if (c->miss && young(*c->miss, kMissRefetchAfter)) return Step::RecentMiss;
    return Step::Refresh;
  });
  if (step == Step::RecentMiss) co_return fail("kid {} is unknown and the JWKS was refreshed recently", kid);
  if (step == Step::Refresh) {
    auto refreshed = co_await refresh(kid);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
  }
  // Looks again even after a refresh, since the new set may lack the kid. The key is copied out
  // under the lock, so a refresh by another request cannot take it away during the signature
  // check.
  auto key = state_->cache.read([&](const std::optional<State::Cache>& c) -> Result<VerifyingKey> {
    if (!c) return fail("no JWKS loaded");
    auto it = c->keys.find(kid);
    if (it == c->keys.end()) return fail("kid {} is not in the issuer's JWKS", kid);
    return it->second;
  });
  if (!key) co_return fail(std::move(key.error()));

  // The key dictates the algorithm and the token only has to agree, so a header cannot pick a
  // weaker one. A header without alg fails here too.
  if (header->alg != std::optional<std::string>(std::string(jwt_algorithm_name(key->algorithm)))) {
    co_return fail("JWT rejected: the header's algorithm is not the key's");
  }
  auto signature = base64url_decode(parts[2]);
  // The signature covers the encoded header and payload with the dot between them, exactly as
  // received: for "aaa.bb.cc" that is the first 3 + 1 + 2 = 6 characters.
  const std::string_view signed_part(token.data(), parts[0].size() + 1 + parts[1].size());
  if (!signature || !signature_verifies(*key, signed_part, *signature)) {
    co_return fail("JWT rejected: the signature does not verify");
  }
  auto payload = base64url_decode(parts[1]);
  if (!payload) co_return fail("JWT rejected: the payload is not Base64url");
  // The clock is read anew because a refresh may have taken seconds since now was set.
  auto claims = validate_claims(*payload, state_->config, state_->clock->now());
  if (!claims) co_return fail("JWT rejected: {}", claims.error().joined());
  // A blank subject would give all such tokens of the issuer the same account id.
  if (trim(claims->sub).empty()) co_return fail("JWT has an empty subject");
  // Chosen by presence, so a name that is present but empty still wins over preferred_username.
  std::optional<std::string> display = claims->name ? claims->name : claims->preferred_username;
  co_return ExternalIdentity{claims->iss, claims->sub, display};
}

// ---- the local account of an external identity ----

asio::awaitable<Result<AuthUser>> AuthStore::ensure_external_user(ExternalIdentity identity) {
  if (trim(identity.issuer).empty() || trim(identity.subject).empty()) {
    co_return fail("external identity needs both an issuer and a subject");
  }
  const std::string id = external_user_id(identity.issuer, identity.subject);
  auto found = co_await get_user_by_id(id);
  if (!found) co_return fail(std::move(found.error()));
  if (*found) co_return to_auth_user(**found);

  UserRow row;
  row.user_id = id;
  row.username = "ext-" + id.substr(0, 12);
  // The workspace is the account's own id, as for a registered account.
  row.workspace_id = id;
  row.created_at = now_rfc3339(*clock_);
  if (identity.display_name) {
    if (auto name = tidy_answer(*identity.display_name, 64)) {
      UserProfile profile;
      profile.display_name = std::move(name);
      row.profile = std::move(profile);
    }
  }
  // Two first sign-ins may race: the second insert does nothing and both read the one row back.
  std::string sql = rows::user_insert_sql(true);
  memory::DbParams params = rows::user_params(row);
  auto written = co_await db_->execute(std::move(sql), std::move(params));
  if (!written) co_return fail("provision external user: {}", written.error().joined());
  // One row written means this call created the account, so the row in hand is answered without
  // another read. Zero means the insert met a conflict, and the stored row is read back instead.
  if (*written == 1) {
    external_log()->info("mapped an external identity onto a local account user_id={} issuer={}", id,
                         identity.issuer);
    co_return to_auth_user(row);
  }
  auto again = co_await get_user_by_id(id);
  if (!again) co_return fail(std::move(again.error()));
  if (!*again) co_return fail("provision external user: the row was not stored");
  co_return to_auth_user(**again);
}

}  // namespace qv::gateway::identity

template <>
struct qv::json::RecordFields<qv::gateway::identity::Jwk> {
  using T = qv::gateway::identity::Jwk;
  // Only kid and kty are common to both key kinds. The rest is optional because OKP keys use crv
  // and x while RSA keys use n and e; ed25519_key and rsa_key check for the ones they need.
  static constexpr std::string_view name = "Jwk";
  static constexpr auto fields = std::make_tuple(
      required("kid", &T::kid), required("kty", &T::kty), optional("alg", &T::alg), optional("crv", &T::crv),
      optional("x", &T::x), optional("n", &T::n), optional("e", &T::e));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::Jwk)

template <>
struct qv::json::RecordFields<qv::gateway::identity::Jwks> {
  using T = qv::gateway::identity::Jwks;
  static constexpr std::string_view name = "Jwks";
  static constexpr auto fields = std::make_tuple(required("keys", &T::keys));
};

QV_JSON_RECORD_CODEC(qv::gateway::identity::Jwks)
