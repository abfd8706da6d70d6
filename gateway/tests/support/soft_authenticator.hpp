#pragma once
// A software passkey authenticator for tests: real keys (OpenSSL), real authenticator data and CBOR
// attestation objects, answers in the standard WebAuthn JSON forms a browser posts.

#include <cstdint>
#include <memory>
#include <string>

#include "common/json/value.hpp"

namespace qv::test {

class SoftAuthenticator {
 public:
  enum class Algorithm { Es256, Rs256, EdDsa };
  enum class Attestation { None, PackedSelf, FidoU2f };

  explicit SoftAuthenticator(Algorithm alg = Algorithm::Es256, std::string cred_id = "");
  ~SoftAuthenticator();
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const std::string& cred_id() const { return cred_id_; }

  // What the browser answers to creation options ({"publicKey": …}) at `origin`.
  Json create(const Json& options, const std::string& origin, Attestation attestation = Attestation::None);
  // What the browser answers to request options at `origin`; the counter goes up by one first
  // (unless it is kept at zero).
  Json get(const Json& options, const std::string& origin);

  // Knobs for refusal cases.
  uint32_t counter = 0;
  bool keep_counter_at_zero = false;
  bool user_verified = true;
  std::string rp_id_override;  // signs for another relying party when set

 private:
  std::string auth_data(const std::string& rp_id, bool attested) const;
  std::string cose_key() const;
  std::string sign(const std::string& data) const;

  Algorithm alg_;
  std::string cred_id_;
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// base64url without padding.
std::string b64url(const std::string& bytes);

}  // namespace qv::test
