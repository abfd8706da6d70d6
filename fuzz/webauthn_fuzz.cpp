// What a browser answers to a passkey ceremony: client data JSON, the attestation object (CBOR)
// with the credential's COSE key, authenticator data and signatures, in the form the routes take
// them (fuzz/webauthn_input.hpp). Nothing an answer holds may fault the reader, and no answer whose
// signature was not made with the credential's key may sign in.

#include <string>

#include "common/json/value.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/webauthn_input.hpp"
#include "gateway/src/identity/webauthn.hpp"

namespace {

namespace wa = qv::gateway::identity::webauthn;
namespace in = qv::fuzz::webauthn;
using qv::fuzz::require;

const wa::RelyingParty& rp() {
  static const wa::RelyingParty party = [] {
    auto made = wa::make_relying_party(in::kRpId, in::kOrigin);
    require(made.has_value(), "the fuzz relying party does not build");
    return *made;
  }();
  return party;
}

wa::RegistrationState registration_state() {
  wa::RegistrationState state;
  state.challenge = in::kChallenge;
  state.user_handle = in::kUserHandle;
  state.algorithms = {wa::kEs256, wa::kRs256, wa::kEdDsa};
  return state;
}

void registered(const qv::Result<wa::Credential>& credential) {
  if (!credential) return;
  // A credential that registers is kept as text and must read back whole.
  const std::string text = wa::write_credential(*credential);
  auto again = wa::read_credential(text);
  require(again.has_value(), "a registered credential does not read back", text);
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): the require() above stops the run when it is empty.
  require(*again == *credential, "a credential changes on its way through its text", text);
}

void sign_in(const wa::Credential& credential, const wa::AssertionResponse& response) {
  wa::AuthenticationState state;
  state.challenge = in::kChallenge;
  state.allowed = {credential};
  auto result = wa::finish_authentication(rp(), response, state);
  if (!result) return;
  require(result->cred_id == credential.cred_id, "a sign-in for another credential");
  wa::Credential kept = credential;
  wa::update_credential(kept, *result);
  require(kept.counter >= credential.counter, "a sign-in lowered the counter");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  if (input.empty()) return 0;
  const std::string_view rest = input.substr(1);
  switch (static_cast<unsigned char>(input[0]) % 3) {
    case 0: {
      auto f = in::fields(rest, 3);
      if (!f) return 0;
      wa::RegistrationResponse response;
      response.client_data_json = std::string((*f)[0]);
      response.raw_id = std::string((*f)[1]);
      response.attestation_object = std::string((*f)[2]);
      registered(wa::finish_registration(rp(), response, registration_state()));
      break;
    }
    case 1: {
      auto f = in::fields(rest, 4);
      if (!f) return 0;
      auto credential = wa::read_credential((*f)[0]);
      if (!credential) return 0;
      wa::AssertionResponse response;
      response.raw_id = credential->cred_id;
      response.client_data_json = std::string((*f)[1]);
      response.authenticator_data = std::string((*f)[2]);
      response.signature = std::string((*f)[3]);
      sign_in(*credential, response);
      break;
    }
    default: {
      const qv::Json answer = qv::Json::parse(rest, nullptr, false);
      if (answer.is_discarded()) return 0;
      if (auto reg = wa::read_registration_response(answer)) {
        registered(wa::finish_registration(rp(), *reg, registration_state()));
      }
      (void)wa::read_assertion_response(answer);
      break;
    }
  }
  return 0;
}
