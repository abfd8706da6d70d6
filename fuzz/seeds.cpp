// Writes seeds that only a program can make, from the helpers the tests use:
//   webauthn FOLDER  the software authenticator of the gateway's tests registering and signing in
//                    with each of its algorithms and attestation formats, in the WebAuthn target's
//                    layout (fuzz/webauthn_input.hpp)
//   whisper FOLDER   the tiny speech model the whisper tests write, whole

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/json/value.hpp"
#include "desktop/whisper/testing/tiny_model.hpp"
#include "fuzz/webauthn_input.hpp"
#include "gateway/src/identity/identity_support.hpp"
#include "gateway/src/identity/webauthn.hpp"
#include "gateway/tests/support/soft_authenticator.hpp"

namespace {

namespace wa = qv::gateway::identity::webauthn;
namespace in = qv::fuzz::webauthn;
using qv::test::SoftAuthenticator;

// The authenticator's answers carry their binary parts as base64url text, while the ceremony seeds
// hold them as raw bytes.
std::string unb64(const qv::Json& value) {
  // NOLINTNEXTLINE(bugprone-unchecked-optional-access): value() throws on a bad seed and stops the program.
  return qv::gateway::identity::base64url_decode(value.get<std::string>()).value();
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Registers and then signs in once for each usable pairing of algorithm and attestation. The
// relying party, challenge and user handle come from the header the fuzz target also uses, so the
// target checks a seed against the same values. The first failed registration ends the run with 1;
// files written before it stay.
int webauthn_seeds(const std::filesystem::path& dir) {
  auto rp = wa::make_relying_party(in::kRpId, in::kOrigin).value();
  wa::RegistrationState state;
  state.challenge = in::kChallenge;
  state.user_handle = in::kUserHandle;
  state.algorithms = {wa::kEs256, wa::kRs256, wa::kEdDsa};
  const qv::Json creation = wa::creation_options(rp, state, "alice");

  // One number names the four files of a pairing. ES256 runs with three attestations and the other
  // two algorithms with two each, so the numbers go from 1 to 7.
  int n = 0;
  using Alg = SoftAuthenticator::Algorithm;
  using Att = SoftAuthenticator::Attestation;
  for (Alg alg : {Alg::Es256, Alg::Rs256, Alg::EdDsa}) {
    for (Att att : {Att::None, Att::PackedSelf, Att::FidoU2f}) {
      if (att == Att::FidoU2f && alg != Alg::Es256) continue;  // U2F keys are P-256 only
      // The same object must answer both ceremonies, since the sign-in is made for the credential
      // it registered.
      SoftAuthenticator authenticator(alg);
      const qv::Json created = authenticator.create(creation, std::string(in::kOrigin), att);
      const qv::Json& r = created.at("response");
      const std::string client_data = unb64(r.at("clientDataJSON"));
      const std::string raw_id = unb64(created.at("rawId"));
      ++n;
      // Byte 0 picks the target's registration case. The attestation object goes last without a
      // length, because fields() takes the rest of the input as its final field.
      write(dir / ("register-" + std::to_string(n)), std::string(1, '\0') + in::field(client_data) +
                                                         in::field(raw_id) +
                                                         unb64(r.at("attestationObject")));
      write(dir / ("register-json-" + std::to_string(n)), std::string(1, '\2') + created.dump());

      // The sign-in seed needs a stored credential, so the registration is really finished here.
      // An unreadable answer becomes a failed result, and both failures share the branch below.
      auto reg = wa::read_registration_response(created);
      auto credential =
          reg ? wa::finish_registration(rp, *reg, state) : qv::Result<wa::Credential>(qv::fail("unread"));
      if (!credential) {
        std::fprintf(stderr, "webauthn seeds: the test authenticator did not register: %s\n",
                     credential.error().joined().c_str());
        return 1;
      }
      wa::AuthenticationState sign_in;
      sign_in.challenge = in::kChallenge;
      sign_in.allowed = {*credential};
      const qv::Json got = authenticator.get(wa::request_options(rp, sign_in), std::string(in::kOrigin));
      const qv::Json& g = got.at("response");
      // The raw id is not written: the target takes it from the credential text in the first
      // field.
      write(dir / ("sign-in-" + std::to_string(n)),
            std::string(1, '\1') + in::field(wa::write_credential(*credential)) +
                in::field(unb64(g.at("clientDataJSON"))) + in::field(unb64(g.at("authenticatorData"))) +
                unb64(g.at("signature")));
      write(dir / ("sign-in-json-" + std::to_string(n)), std::string(1, '\2') + got.dump());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count becomes an empty word, which the next test refuses, so argv[2] is read
  // only when it exists.
  const std::string what = argc == 3 ? argv[1] : "";
  if (what != "webauthn" && what != "whisper") {
    std::fprintf(stderr, "usage: %s webauthn|whisper FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[2];
  std::filesystem::create_directories(dir);
  if (what == "webauthn") return webauthn_seeds(dir);
  qv::test::write_tiny_speech_model(dir / "tiny-model.bin", " hello");
  return 0;
}
