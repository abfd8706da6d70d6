#pragma once
// One attempt to authorise a link before it exists (a device authorisation for GitHub). The
// provider's device code stays in the credential store; the session only refers to it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

struct EntityConnectionSession {
  std::string id;
  std::string entity_id;
  std::string provider;                             // trimmed and lower-cased when made
  std::vector<std::string> requested_capabilities;  // in the provider's own terms
  std::string state;
  std::optional<std::string> pkce_verifier_ref;
  std::optional<std::string> authorization_url;
  std::optional<std::string> verification_uri;
  std::optional<std::string> user_code;
  std::optional<uint64_t> poll_interval_seconds;
  std::optional<std::string> provider_message;
  std::string status;  // "pending", "config_required", "pending_auth", "expired", "completed", …
  std::string expires_at;
  std::optional<std::string> created_by;
  std::string created_at;

  bool operator==(const EntityConnectionSession&) const = default;
};

// "entity.connection.session.<id>": the credential-store entry holding a session's device code.
std::string session_secret_entry(std::string_view session_id);

// The scope asked of GitHub: the requested capabilities trimmed, blanks dropped, joined by spaces;
// "repo read:user" when none is left.
std::string github_device_scope(const std::vector<std::string>& requested_capabilities);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityConnectionSession);
