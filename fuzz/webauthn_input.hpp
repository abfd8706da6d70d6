#pragma once
// The layout of a WebAuthn fuzz input, shared by the target and the program that writes its seeds.
// The first byte picks the ceremony; the fields follow, each but the last behind a two-byte
// big-endian length:
//   0  registration: client data JSON, raw id, attestation object (CBOR, with the COSE key)
//   1  sign-in: stored credential text, client data JSON, authenticator data, signature
//   2  either answer in the JSON form a browser posts
// The ceremonies run against a fixed relying party and challenge.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz::webauthn {

inline constexpr std::string_view kRpId = "localhost";
inline constexpr std::string_view kOrigin = "http://localhost:8080";
inline const std::string kChallenge(32, '\x5a');
inline const std::string kUserHandle(16, '\x07');

inline std::string field(std::string_view bytes) {
  std::string out;
  out.push_back(static_cast<char>((bytes.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(bytes.size() & 0xff));
  out.append(bytes);
  return out;
}

// `count` fields (the last one the rest of the input), or none when the input is shorter.
inline std::optional<std::vector<std::string_view>> fields(std::string_view input, size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    if (input.size() < 2) return std::nullopt;
    const size_t n =
        (size_t{static_cast<unsigned char>(input[0])} << 8) | static_cast<unsigned char>(input[1]);
    if (input.size() < 2 + n) return std::nullopt;
    out.push_back(input.substr(2, n));
    input.remove_prefix(2 + n);
  }
  out.push_back(input);
  return out;
}

}  // namespace qv::fuzz::webauthn
