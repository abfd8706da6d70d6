#pragma once
// Login devices of an account (`auth_devices`) and device-login approvals (`auth_approvals`): a device
// without a credential starts an approval, shows its six-digit code, and polls; a signed-in device
// of the account types the code within 120 s. The session is minted when the new device's poll
// claims it, so no bearer token is ever parked in the table; only its hash is kept, for a later
// denial to revoke it. Operations are methods of `AuthStore`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/time.hpp"

namespace qv::gateway::identity {

inline constexpr std::chrono::seconds kApprovalLifetime{120};
inline constexpr uint32_t kApprovalMaxAttempts = 5;

struct ApprovalRow {
  std::string request_id;
  std::optional<std::string> user_id;  // owner of the username at start; the approver once approved
  std::string username;                // normalised; empty when none was given
  std::string code;                    // six decimal digits
  std::string status;                  // "pending", "approved" or "denied"
  std::optional<std::string> context;
  std::string created_at;
  std::string expires_at;
  std::optional<std::string> workspace_id;  // the approver's workspace, set on approval
  std::optional<std::string> device_label;  // label of the session to mint, set on approval
  std::optional<std::string> session_token_hash;
  std::optional<std::string> code_challenge;  // PKCE S256 challenge, as sent
  uint32_t attempts = 0;
  bool consumed = false;
};

// An entry of the approver's pending list. The code is not in it: the approver must read it off the
// new device.
struct PendingApproval {
  std::string request_id;
  std::optional<std::string> context;
  std::string created_at;
  std::string expires_at;
};

// The approver's view of one approval; status "expired" for a pending one past its expiry.
struct ApprovalDetail {
  std::string request_id;
  std::string status;
  std::optional<std::string> context;
  std::string expires_at;
};

enum class ApproveOutcome { Approved, NotFound, NotPending, Expired, WrongCode, Burned };

struct StartedApproval {
  std::string request_id;
  std::string code;
  std::string expires_at;
};

// What a poll answers: "pending", "approved", "denied", "expired" or "unknown", and the new session's
// token exactly once.
struct PollResult {
  std::string status;
  std::optional<std::string> token;
  bool operator==(const PollResult&) const = default;
};

struct DeviceInfo {
  std::string device_id;
  std::string label;
  std::string platform;
  std::string created_at;
};

// Base64url (no padding) of the SHA-256 of the verifier: the S256 PKCE challenge.
std::string pkce_challenge(std::string_view verifier);
// True when `expires_at` reads as RFC 3339 and lies strictly before `now`.
bool approval_expired(const ApprovalRow& row, Timestamp now);
// Control characters dropped, cut to 160 characters, then trimmed; none when nothing is left.
std::optional<std::string> sanitize_context(std::string_view text);
ApprovalDetail approval_detail(const ApprovalRow& row, Timestamp now);

}  // namespace qv::gateway::identity

QV_JSON_CODEC(qv::gateway::identity::PendingApproval);
QV_JSON_CODEC(qv::gateway::identity::ApprovalDetail);
QV_JSON_CODEC(qv::gateway::identity::DeviceInfo);
