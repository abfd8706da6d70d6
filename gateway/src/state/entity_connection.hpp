#pragma once
// A link from an entity to an outside account or service. The record never holds a secret: it
// refers to the credential-store entry made for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::gateway {

struct EntityConnection {
  std::string id;
  std::string entity_id;
  std::string kind;  // "social_account", "email_account", "domain", "api_service", "storage", "website", …
  std::string provider;  // free text
  std::string label;
  std::string
      status;  // "disconnected", "connected", "limited", "reauth_required", "verification_required", …
  Json capability_state;  // any JSON value; null when read without it
  Json config;            // any JSON value; null when read without it
  std::optional<std::string> secret_ref;
  std::optional<std::string> external_account_id;
  std::optional<std::string> external_handle;
  std::vector<std::string> scopes;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;
  std::optional<std::string> created_by;
  std::string created_at;
  std::string updated_at;
  // The token a domain must serve to prove it is the user's, issued by the gateway on the first
  // verification request and kept for every later check. It is never taken from a caller: a token of
  // the caller's choosing proves nothing, since any page already holds some text the caller can pick.
  std::optional<std::string> verification_token;

  bool operator==(const EntityConnection&) const = default;
};

// The credential-store service every connection secret lives under.
inline constexpr std::string_view kConnectionSecretService = "quorvessan-world";

// "entity.connection.<id>": the credential-store entry that holds the secret of connection `id`.
std::string connection_secret_entry(std::string_view connection_id);

// "keyring://quorvessan-world/entity.connection.<id>": the reference a connection stores.
std::string connection_secret_ref(std::string_view connection_id);

// The `secretRef` to store for a caller-supplied reference: trimmed, blank meaning none. Only the
// connection's own reference is accepted; a reference to any other stored secret (the gateway token,
// another connection's key, …) is refused, so a connection can never be pointed at a secret that
// was not made for it.
Result<std::optional<std::string>> accept_connection_secret_ref(std::string_view connection_id,
                                                                std::string_view given);

// The credential-store entry to read for `connection`'s secret. Fails when it has no reference or
// when the reference is not the one made for this connection.
Result<std::string> resolve_connection_secret_entry(const EntityConnection& connection);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityConnection);
