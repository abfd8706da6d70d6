// The vault file reader: the plain part of the file (unlock methods, key derivation settings, the
// sealed keys and payload) as it is read before any password is asked for, and the sealed payload's
// JSON. A file that reads must write back to a text that reads the same; each sealed value is opened
// with a wrong key, which must fail cleanly whatever its encoding holds.

#include <string>

#include "credentials/vault_crypto.hpp"
#include "credentials/vault_file.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace qv::credentials;
using qv::fuzz::require;

// Only canonical Base64 is accepted, so whatever decodes encodes back to the same text.
void check_base64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (decoded) require(base64_encode(*decoded) == text, "Base64 that is not canonical was accepted", text);
}

void open_with_wrong_key(const Sealed& sealed) {
  static const SecretKey wrong = SecretKey::random();
  check_base64(sealed.nonce_b64);
  check_base64(sealed.ciphertext_b64);
  require(!open(wrong, sealed).has_value(), "a sealed value opens under a wrong key");
}

void vault_file(std::string_view input) {
  auto file = parse_vault_file(input);
  if (!file) return;
  const std::string text = serialize_vault_file(*file);
  auto again = parse_vault_file(text);
  require(again.has_value(), "a written vault file does not read back", text);
  require(serialize_vault_file(*again) == text, "a vault file changes on its way through its text", text);

  check_base64(file->public_key_b64);
  open_with_wrong_key(file->wrapped_private_key);
  open_with_wrong_key(file->payload);
  for (const auto& method : file->unlock_methods) {
    open_with_wrong_key(method.wrapped_user_key);
    if (method.kdf) check_base64(method.kdf->salt_b64);
  }
}

// What a sealed payload holds once opened.
void payload(std::string_view input) {
  auto read = qv::json::decode<Payload>(input);
  if (!read) return;
  const std::string text = qv::json::to_json(*read);
  auto again = qv::json::decode<Payload>(text);
  require(again.has_value(), "a written payload does not read back", text);
  require(qv::json::to_json(*again) == text, "a payload changes on its way through its text", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = qv::fuzz::bytes(data, size);
  vault_file(input);
  payload(input);
  return 0;
}
