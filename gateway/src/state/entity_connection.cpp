/*
 * Derives the name and reference of a connection's secret from the connection id alone, and checks
 * given references against that derivation. A reference is compared once when a caller supplies it
 * and again before the entry name is handed out for reading. The field table at the end maps the
 * record to JSON.
 */
#include "gateway/src/state/entity_connection.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace qv::gateway {

std::string connection_secret_entry(std::string_view connection_id) {
  return fmt::format("entity.connection.{}", connection_id);
}

std::string connection_secret_ref(std::string_view connection_id) {
  return fmt::format("keyring://{}/{}", kConnectionSecretService, connection_secret_entry(connection_id));
}

Result<std::optional<std::string>> accept_connection_secret_ref(std::string_view connection_id,
                                                                std::string_view given) {
  const auto ref = trim_ascii(given);
  if (ref.empty()) return std::optional<std::string>{};
  if (ref != connection_secret_ref(connection_id)) {
    return fail("secretRef must be {} (a connection may only refer to its own secret)",
                connection_secret_ref(connection_id));
  }
  return std::optional<std::string>(std::string(ref));
}

// The JSON codec fills `secretRef` without comparing it to the id, so the comparison is made again
// here. It is exact, with no trimming: a stored reference with a stray space fails.
Result<std::string> resolve_connection_secret_entry(const EntityConnection& connection) {
  if (!connection.secret_ref) return fail("connection {} has no secret", connection.id);
  if (*connection.secret_ref != connection_secret_ref(connection.id)) {
    return fail("connection {} refers to a secret that was not made for it", connection.id);
  }
  // The entry name is rebuilt from the id rather than cut out of the reference text, so no parsing
  // of the reference is needed.
  return connection_secret_entry(connection.id);
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::EntityConnection> {
  using T = qv::gateway::EntityConnection;
  static constexpr std::string_view name = "EntityConnection";
  static constexpr bool array_form = true;
  // Its form holds seventeen values; the verification token kept after them may be left off.
  static constexpr size_t array_min_values = 17;
  // `verificationToken` has to stay last: the minimum of 17 counts the entries before it, from
  // `id` to `updatedAt`. A field added ahead of it would shift the positions that the array form
  // relies on.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("entityId", &T::entity_id), required("kind", &T::kind),
      required("provider", &T::provider), required("label", &T::label), required("status", &T::status),
      defaulted("capabilityState", &T::capability_state), defaulted("config", &T::config),
      optional("secretRef", &T::secret_ref), optional("externalAccountId", &T::external_account_id),
      optional("externalHandle", &T::external_handle), defaulted("scopes", &T::scopes),
      optional("lastCheckedAt", &T::last_checked_at), optional("lastError", &T::last_error),
      optional("createdBy", &T::created_by), required("createdAt", &T::created_at),
      required("updatedAt", &T::updated_at), optional("verificationToken", &T::verification_token));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityConnection)
