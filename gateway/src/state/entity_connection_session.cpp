/*
 * Names the credential entry of an authorisation session, builds the scope text for a GitHub
 * device authorisation and maps the session record to JSON.
 */
#include "gateway/src/state/entity_connection_session.hpp"

#include <fmt/format.h>

namespace qv::gateway {

std::string session_secret_entry(std::string_view session_id) {
  return fmt::format("entity.connection.session.{}", session_id);
}

// Capabilities keep their order, and repeats are not removed: " repo ", "  " and "gist" give "repo
// gist". Spaces inside one capability stay, so "repo gist" as a single item reads as two scopes.
std::string github_device_scope(const std::vector<std::string>& requested_capabilities) {
  std::string scope;
  for (const auto& c : requested_capabilities) {
    const auto b = c.find_first_not_of(" \t\n\r\f\v");
    // A blank item has no first character to copy from, so it must be skipped before the length is
    // worked out below.
    if (b == std::string::npos) continue;
    const auto e = c.find_last_not_of(" \t\n\r\f\v");
    if (!scope.empty()) scope += ' ';
    // Both ends are inclusive, hence the + 1: in " repo " b is 1 and e is 4, which copies 4
    // characters.
    scope.append(c, b, e - b + 1);
  }
  return scope.empty() ? "repo read:user" : scope;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::EntityConnectionSession> {
  using T = qv::gateway::EntityConnectionSession;
  static constexpr std::string_view name = "EntityConnectionSession";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("entityId", &T::entity_id), required("provider", &T::provider),
      defaulted("requestedCapabilities", &T::requested_capabilities), required("state", &T::state),
      optional("pkceVerifierRef", &T::pkce_verifier_ref), optional("authorizationUrl", &T::authorization_url),
      optional("verificationUri", &T::verification_uri), optional("userCode", &T::user_code),
      optional("pollIntervalSeconds", &T::poll_interval_seconds),
      optional("providerMessage", &T::provider_message), required("status", &T::status),
      required("expiresAt", &T::expires_at), optional("createdBy", &T::created_by),
      required("createdAt", &T::created_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityConnectionSession)
