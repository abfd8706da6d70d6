#pragma once
// The database settings start-up derives from the configuration: the root login for a database
// server, and the URL as it may be shown.

#include <optional>
#include <string>
#include <string_view>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/config/load.hpp"

namespace qv::gateway::config {

struct DatabaseLogin {
  std::string user;
  std::string password;
  bool operator==(const DatabaseLogin&) const = default;
};

// The root login for `surreal_url`: none for the in-memory and embedded file URLs. Otherwise
// SURREAL_USER / SURREAL_PASS (trimmed, when set and not blank) beat `surreal_user` / `surreal_pass`
// (as written); both must be found. When neither key is configured and neither variable is set at
// all, a server on 127.0.0.1 or localhost gets the configured local fallback login. A half login
// is never given.
std::optional<DatabaseLogin> database_root_login(const AppConfig& config,
                                                 const EnvLookup& env = process_env());

// `url` without credentials, for logs and mirrored files: the user-info part before "@" is removed
// and the values of password-like query parameters are replaced by "redacted".
std::string redact_url_credentials(std::string_view url);

// `url` with only the values of password-like query parameters ("password", "pass", "passwd", any
// case) replaced by "redacted".
std::string redact_query_passwords(std::string_view url);

}  // namespace qv::gateway::config
