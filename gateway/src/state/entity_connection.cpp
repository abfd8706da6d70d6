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

Result<std::string> resolve_connection_secret_entry(const EntityConnection& connection) {
  if (!connection.secret_ref) return fail("connection {} has no secret", connection.id);
  if (*connection.secret_ref != connection_secret_ref(connection.id)) {
    return fail("connection {} refers to a secret that was not made for it", connection.id);
  }
  return connection_secret_entry(connection.id);
}

}  // namespace qv::gateway
