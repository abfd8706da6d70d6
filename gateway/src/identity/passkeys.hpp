#pragma once
// Passkey records (`auth_passkeys`): each registered WebAuthn credential kept as the relying-party
// library's own serialized text, which the store never reads. Operations are methods of `AuthStore`.

#include <string>

namespace qv::gateway::identity {

struct StoredPasskey {
  std::string passkey_id;
  std::string passkey_json;
  std::string created_at{};
  bool operator==(const StoredPasskey&) const = default;
};

}  // namespace qv::gateway::identity
