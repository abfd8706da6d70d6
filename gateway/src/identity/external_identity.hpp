#pragma once
// Bearer tokens of an outside identity provider: a JWT is verified against the issuer's published key
// set (EdDSA for Ed25519 keys, RS256/384/512 for RSA keys), and the identity it carries is mapped onto
// a local account (`AuthStore::ensure_external_user`). Keys are cached for 30 minutes; a token naming
// an unknown key refreshes the set, at most once a minute for such misses.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"

namespace qv {
class HttpClient;
}  // namespace qv

struct evp_pkey_st;

namespace qv::gateway::identity {

struct ExternalIdentity {
  std::string issuer;
  std::string subject;
  std::optional<std::string> display_name;  // `name`, else `preferred_username`
  bool operator==(const ExternalIdentity&) const = default;
};

enum class JwtAlgorithm { EdDSA, RS256, RS384, RS512 };
std::string_view jwt_algorithm_name(JwtAlgorithm alg);

struct Jwk {
  std::string kid;
  std::string kty;
  std::optional<std::string> alg;
  std::optional<std::string> crv;
  std::optional<std::string> x;
  std::optional<std::string> n;
  std::optional<std::string> e;
};

struct Jwks {
  std::vector<Jwk> keys;
};

// A public key and the one algorithm it verifies.
struct VerifyingKey {
  std::shared_ptr<evp_pkey_st> key;
  JwtAlgorithm algorithm;
};

// OKP/Ed25519 keys verify EdDSA; RSA keys RS384 or RS512 when `alg` says so, else RS256. None for
// other key types, missing members or values that make no key.
std::optional<VerifyingKey> to_verifying_key(const Jwk& jwk);
// The usable keys by kid (a later duplicate wins); unusable ones skipped with a debug line.
std::map<std::string, VerifyingKey> index_jwks(const Jwks& jwks);

// Exactly three non-empty parts separated by '.'.
bool looks_like_jwt(std::string_view bearer);
// First 32 hex digits of SHA-256(trimmed issuer, 0x00, trimmed subject): the local account id.
std::string external_user_id(std::string_view issuer, std::string_view subject);

class ExternalVerifier {
 public:
  // The key set is fetched through `client`, the gateway's one outgoing client.
  ExternalVerifier(config::ExternalIdentityConfig config, std::shared_ptr<HttpClient> client,
                   std::shared_ptr<Clock> clock = system_clock());
  ~ExternalVerifier();
  ExternalVerifier(const ExternalVerifier&) = delete;
  ExternalVerifier& operator=(const ExternalVerifier&) = delete;

  // The identity of a token signed by a key of the issuer's set, with the header's algorithm equal to
  // the key's, `exp` present and not more than 30 s past, `nbf` (when present) not more than 30 s
  // ahead, `iss` equal to the issuer and, with an audience configured, `aud` containing it. Errors:
  // "bad JWT header: …", "JWT has no kid; cannot choose a signing key", "kid <kid> is unknown and
  // the JWKS was refreshed recently", "kid <kid> is not in the issuer's JWKS", "JWT rejected: …",
  // "JWT has an empty subject", and those of `refresh`.
  boost::asio::awaitable<Result<ExternalIdentity>> verify(std::string token);

  // Fetches the key set (GET, 10 s in all) and replaces the cache; the old cache stays on error.
  // Errors: "fetch JWKS: …", "JWKS endpoint returned <code> <reason>", "parse JWKS: …",
  // "issuer's JWKS has no key this gateway can use".
  boost::asio::awaitable<Status> refresh(std::string kid);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::gateway::identity

QV_JSON_CODEC(qv::gateway::identity::Jwk);
QV_JSON_CODEC(qv::gateway::identity::Jwks);
