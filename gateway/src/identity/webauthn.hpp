#pragma once
// The WebAuthn relying party: the passkey profile's options, and the checks of what an
// authenticator answers (client data, relying-party id hash, flags, attestation and assertion
// signatures, signature counter). Signatures are verified by libfido2; the ceremony is ours.
// Byte strings in records are raw bytes; on the wire they are unpadded base64url.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::gateway::identity::webauthn {

// COSE algorithm numbers.
inline constexpr int kEs256 = -7;
inline constexpr int kEdDsa = -8;
inline constexpr int kRs256 = -257;

struct RelyingParty {
  std::string id;      // a host name, e.g. "localhost"
  std::string origin;  // serialised origin: scheme "://" host [":" port]
  std::string name;
};

// The relying party for `id` and `origin_text`. The origin is kept in the form browsers send it:
// scheme and host lower-cased, the scheme's default port (443, 80) and a lone trailing slash dropped,
// a port written with leading zeros as its number. Errors: "invalid PASSKEY_RP_ORIGIN: …" when the
// text is no http or https origin (not an absolute URL, no host, user info, a path, a query or a
// fragment, a port out of range, a percent-encoded host); "webauthn builder: …" when its host is an
// IP address or neither `id` nor a subdomain of it.
Result<RelyingParty> make_relying_party(std::string_view id, std::string_view origin_text);

// A credential's public key as the authenticator declared it.
struct PublicKey {
  int alg = 0;       // kEs256, kRs256 or kEdDsa
  std::string x, y;  // EC2: P-256 coordinates; OKP: the Ed25519 key in x
  std::string n, e;  // RSA modulus and exponent

  bool operator==(const PublicKey&) const = default;
};

// A registered credential: what the account keeps per passkey.
struct Credential {
  std::string cred_id;
  PublicKey key;
  uint32_t counter = 0;
  std::optional<std::vector<std::string>> transports;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
  std::string attestation_format;  // "none", "packed" or "fido-u2f"

  bool operator==(const Credential&) const = default;
};

// The stored text of a credential ({"cred": {...}}), and its reverse (none for any text this
// version did not write).
std::string write_credential(const Credential& credential);
std::optional<Credential> read_credential(std::string_view text);

// What a client answers, decoded from the standard JSON forms.
struct RegistrationResponse {
  std::string raw_id;
  std::string client_data_json;
  std::string attestation_object;
  std::optional<std::vector<std::string>> transports;
};
struct AssertionResponse {
  std::string raw_id;
  std::string client_data_json;
  std::string authenticator_data;
  std::string signature;
  std::optional<std::string> user_handle;
};
// Errors name the member that is missing or not of its form.
Result<RegistrationResponse> read_registration_response(const Json& credential);
Result<AssertionResponse> read_assertion_response(const Json& credential);

// Per-ceremony data between start and finish.
struct RegistrationState {
  std::string challenge;    // 32 random bytes
  std::string user_handle;  // 16 bytes
  std::vector<std::string> excluded_ids;
  // The COSE algorithms the options offer, in order of preference; a credential of any other is refused.
  std::vector<int> algorithms{kEs256, kRs256};
};
struct AuthenticationState {
  std::string challenge;
  std::vector<Credential> allowed;
};

RegistrationState start_registration(std::string user_handle, const std::vector<Credential>& existing);
AuthenticationState start_authentication(std::vector<Credential> allowed);

// {"publicKey": PublicKeyCredentialCreationOptions} and {"publicKey": PublicKeyCredentialRequestOptions}.
Json creation_options(const RelyingParty& rp, const RegistrationState& state, std::string_view user_name);
Json request_options(const RelyingParty& rp, const AuthenticationState& state);

// The new credential when the answer holds to the state's challenge, the relying party's origin and
// id hash, user presence and verification, an offered algorithm and a valid attestation statement.
Result<Credential> finish_registration(const RelyingParty& rp, const RegistrationResponse& response,
                                       const RegistrationState& state);

struct AuthenticationResult {
  std::string cred_id;
  uint32_t counter = 0;
  bool backup_eligible = false;
  bool backup_state = false;
  bool user_verified = false;
};

// The result when the assertion holds to the state and one of its allowed credentials signed it. A
// counter that does not move forward while either side counts is refused: the authenticator may
// have been cloned.
Result<AuthenticationResult> finish_authentication(const RelyingParty& rp, const AssertionResponse& response,
                                                   const AuthenticationState& state);

// Applies a sign-in to the stored record: raises the counter (never lowers it), takes the backup
// state, sets backup eligibility once reported. True when the record changed.
bool update_credential(Credential& credential, const AuthenticationResult& result);

}  // namespace qv::gateway::identity::webauthn
