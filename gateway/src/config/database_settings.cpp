#include "gateway/src/config/database_settings.hpp"

#include <array>

#include "common/text.hpp"

namespace qv::gateway::config {
namespace {

bool is_embedded_or_memory(const std::string& lower) {
  if (lower == "memory" || lower.starts_with("mem://")) return true;
  for (std::string_view scheme : {"surrealkv://", "rocksdb://", "file://"}) {
    if (lower.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace

std::optional<DatabaseLogin> database_root_login(const AppConfig& config, const EnvLookup& env) {
  const auto lower = ascii_lower(config.surreal_url);
  if (is_embedded_or_memory(lower)) return std::nullopt;
  const auto env_user = env("SURREAL_USER");
  const auto env_pass = env("SURREAL_PASS");
  auto pick = [](const std::optional<std::string>& var,
                 const std::optional<std::string>& configured) -> std::optional<std::string> {
    if (var && !trim_ascii(*var).empty()) return std::string(trim_ascii(*var));
    return configured;
  };
  auto user = pick(env_user, config.surreal_user);
  auto pass = pick(env_pass, config.surreal_pass);
  if (user && pass) return DatabaseLogin{*user, *pass};
  const bool nothing_given = !config.surreal_user && !config.surreal_pass && !env_user && !env_pass;
  if (nothing_given &&
      (lower.find("127.0.0.1") != std::string::npos || lower.find("localhost") != std::string::npos)) {
    return DatabaseLogin{config.local_fallback_user, config.local_fallback_pass};
  }
  return std::nullopt;
}

std::string redact_url_credentials(std::string_view url) {
  std::string out;
  const auto scheme_end = url.find("://");
  const std::size_t authority = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = url.find_first_of("/?#", authority);
  const auto at = url.rfind('@', authority_end == std::string_view::npos ? url.size() : authority_end);
  if (scheme_end != std::string_view::npos && at != std::string_view::npos && at >= authority) {
    out = std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
  } else {
    out = std::string(url);
  }
  return redact_query_passwords(out);
}

std::string redact_query_passwords(std::string_view url) {
  std::string out(url);
  // Connection strings may also carry the password as a query parameter.
  const auto query = out.find('?');
  if (query == std::string::npos) return out;
  std::string result = out.substr(0, query + 1);
  std::string_view rest = std::string_view(out).substr(query + 1);
  bool first = true;
  while (true) {
    const auto amp = rest.find('&');
    const auto param = rest.substr(0, amp);
    if (!first) result += '&';
    first = false;
    const auto eq = param.find('=');
    const auto name = ascii_lower(param.substr(0, eq));
    if (eq != std::string_view::npos && (name == "password" || name == "pass" || name == "passwd")) {
      result += std::string(param.substr(0, eq + 1)) + "redacted";
    } else {
      result += std::string(param);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return result;
}

}  // namespace qv::gateway::config
