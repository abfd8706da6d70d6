#pragma once
// Bearer credentials of the gateway's own accounts: sessions (30 days, idle after 14) and API keys
// (ten years, never idle), one row per credential in `auth_sessions`, keyed by the SHA-256 of the
// token so that the token itself is never stored. Operations are methods of `AuthStore`.

#include <chrono>
#include <optional>
#include <string>

#include "common/json/record.hpp"
#include "common/time.hpp"

namespace qv::gateway::identity {

inline constexpr std::chrono::seconds kSessionLifetime{2'592'000};   // 30 days
inline constexpr std::chrono::seconds kSessionIdleLimit{1'209'600};  // 14 days
inline constexpr std::chrono::seconds kApiKeyLifetime{315'360'000};  // 3,650 days
inline constexpr std::chrono::seconds kLastUsedRefresh{60};

struct SessionRow {
  std::string user_id;
  std::string workspace_id;
  std::optional<std::string> device_label;  // API keys: the key's name
  std::optional<std::string> kind;          // "api" for an API key, none for a session
  std::optional<std::string> key_id;        // public id shown in lists
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> last_used_at;
  bool revoked = false;
};

// Who a valid bearer credential speaks for.
struct SessionIdentity {
  std::string user_id;
  std::string workspace_id;
  bool api_key = false;  // the credential is an API key rather than a sign-in session
  bool operator==(const SessionIdentity&) const = default;
};

struct SessionInfo {
  std::string id;
  std::optional<std::string> device_label;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> last_used_at;
  bool current = false;
};

struct ApiKeyInfo {
  std::string id;
  std::string name;
  std::string created_at;
  std::string expires_at;
};

// A new API key: its listing entry and the token, shown once.
struct CreatedApiKey {
  ApiKeyInfo info;
  std::string token;
};

// True when a session (never an API key) has gone unused for 14 days or more, counted from
// `last_used_at`, else from `created_at`; false when neither reads as RFC 3339.
bool session_is_idle_expired(const std::optional<std::string>& kind, const std::string& created_at,
                             const std::optional<std::string>& last_used_at, Timestamp now);

}  // namespace qv::gateway::identity

QV_JSON_CODEC(qv::gateway::identity::SessionInfo);
QV_JSON_CODEC(qv::gateway::identity::ApiKeyInfo);
