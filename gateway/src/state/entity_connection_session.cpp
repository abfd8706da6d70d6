#include "gateway/src/state/entity_connection_session.hpp"

#include <fmt/format.h>

namespace qv::gateway {

std::string session_secret_entry(std::string_view session_id) {
  return fmt::format("entity.connection.session.{}", session_id);
}

std::string github_device_scope(const std::vector<std::string>& requested_capabilities) {
  std::string scope;
  for (const auto& c : requested_capabilities) {
    const auto b = c.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) continue;
    const auto e = c.find_last_not_of(" \t\n\r\f\v");
    if (!scope.empty()) scope += ' ';
    scope.append(c, b, e - b + 1);
  }
  return scope.empty() ? "repo read:user" : scope;
}

}  // namespace qv::gateway
