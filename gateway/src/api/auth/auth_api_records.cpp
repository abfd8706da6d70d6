// The codecs of the sign-in API's records. Requests also read as arrays of their values in
// declaration order.

#include "gateway/src/api/auth/auth_api_support.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::CheckUsernameRequest> {
  using T = qv::gateway::auth_api::CheckUsernameRequest;
  static constexpr std::string_view name = "CheckUsernameRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("username", &T::username));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::CheckUsernameRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::CheckUsernameResponse> {
  using T = qv::gateway::auth_api::CheckUsernameResponse;
  static constexpr std::string_view name = "CheckUsernameResponse";
  static constexpr auto fields = std::make_tuple(required("available", &T::available));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::CheckUsernameResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::RegisterRequest> {
  using T = qv::gateway::auth_api::RegisterRequest;
  static constexpr std::string_view name = "RegisterRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("username", &T::username), required("password", &T::password), optional("email", &T::email),
      optional("phone", &T::phone), optional("device", &T::device), optional("inviteCode", &T::invite_code));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::RegisterRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::LoginRequest> {
  using T = qv::gateway::auth_api::LoginRequest;
  static constexpr std::string_view name = "LoginRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("username", &T::username), required("password", &T::password), optional("device", &T::device));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::LoginRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::RecoverRequest> {
  using T = qv::gateway::auth_api::RecoverRequest;
  static constexpr std::string_view name = "RecoverRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("username", &T::username), required("code", &T::code),
                      optional("device", &T::device), optional("newPassword", &T::new_password));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::RecoverRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::AuthTokenResponse> {
  using T = qv::gateway::auth_api::AuthTokenResponse;
  static constexpr std::string_view name = "AuthTokenResponse";
  static constexpr auto fields = std::make_tuple(
      required("token", &T::token), required("userId", &T::user_id), required("username", &T::username),
      required("workspaceId", &T::workspace_id), omit_empty("recoveryCodes", &T::recovery_codes));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::AuthTokenResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ApprovalStartRequest> {
  using T = qv::gateway::auth_api::ApprovalStartRequest;
  static constexpr std::string_view name = "ApprovalStartRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("username", &T::username), optional("context", &T::context),
                      optional("codeChallenge", &T::code_challenge));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ApprovalStartRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ApprovalStartResponse> {
  using T = qv::gateway::auth_api::ApprovalStartResponse;
  static constexpr std::string_view name = "ApprovalStartResponse";
  static constexpr auto fields =
      std::make_tuple(required("requestId", &T::request_id), required("code", &T::code),
                      required("expiresAt", &T::expires_at));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ApprovalStartResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ApprovalPollResponse> {
  using T = qv::gateway::auth_api::ApprovalPollResponse;
  static constexpr std::string_view name = "ApprovalPollResponse";
  static constexpr auto fields =
      std::make_tuple(required("status", &T::status), optional("token", &T::token));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ApprovalPollResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ApproveRequest> {
  using T = qv::gateway::auth_api::ApproveRequest;
  static constexpr std::string_view name = "ApproveRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("code", &T::code), optional("device", &T::device));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ApproveRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::CreateApiKeyRequest> {
  using T = qv::gateway::auth_api::CreateApiKeyRequest;
  static constexpr std::string_view name = "CreateApiKeyRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(optional("name", &T::name));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::CreateApiKeyRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::CreateApiKeyResponse> {
  using T = qv::gateway::auth_api::CreateApiKeyResponse;
  static constexpr std::string_view name = "CreateApiKeyResponse";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("createdAt", &T::created_at),
      required("expiresAt", &T::expires_at), required("token", &T::token));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::CreateApiKeyResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::RegisterDeviceRequest> {
  using T = qv::gateway::auth_api::RegisterDeviceRequest;
  static constexpr std::string_view name = "RegisterDeviceRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("label", &T::label), optional("platform", &T::platform));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::RegisterDeviceRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::RegisterDeviceResponse> {
  using T = qv::gateway::auth_api::RegisterDeviceResponse;
  static constexpr std::string_view name = "RegisterDeviceResponse";
  static constexpr auto fields = std::make_tuple(required("deviceId", &T::device_id));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::RegisterDeviceResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::RevokeAllResponse> {
  using T = qv::gateway::auth_api::RevokeAllResponse;
  static constexpr std::string_view name = "RevokeAllResponse";
  static constexpr auto fields = std::make_tuple(required("revokedSessions", &T::revoked_sessions));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::RevokeAllResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ClaimRequest> {
  using T = qv::gateway::auth_api::ClaimRequest;
  static constexpr std::string_view name = "ClaimRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("username", &T::username), required("password", &T::password));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ClaimRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ClaimResponse> {
  using T = qv::gateway::auth_api::ClaimResponse;
  static constexpr std::string_view name = "ClaimResponse";
  static constexpr auto fields =
      std::make_tuple(required("username", &T::username), required("recoveryCodes", &T::recovery_codes));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ClaimResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::AccountStatusResponse> {
  using T = qv::gateway::auth_api::AccountStatusResponse;
  static constexpr std::string_view name = "AccountStatusResponse";
  static constexpr auto fields =
      std::make_tuple(required("hasPassword", &T::has_password), required("username", &T::username));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::AccountStatusResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::MeResponse> {
  using T = qv::gateway::auth_api::MeResponse;
  static constexpr std::string_view name = "MeResponse";
  static constexpr auto fields =
      std::make_tuple(required("userId", &T::user_id), required("username", &T::username),
                      required("workspaceId", &T::workspace_id), optional("email", &T::email),
                      optional("phone", &T::phone), required("profile", &T::profile));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::MeResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::UpdateProfileRequest> {
  using T = qv::gateway::auth_api::UpdateProfileRequest;
  static constexpr std::string_view name = "UpdateProfileRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      optional("displayName", &T::display_name), optional("role", &T::role),
      optional("primaryIntent", &T::primary_intent), optional("workingStyle", &T::working_style),
      optional("showAllNav", &T::show_all_nav), optional("markOnboarded", &T::mark_onboarded));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::UpdateProfileRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::OnboardingRequest> {
  using T = qv::gateway::auth_api::OnboardingRequest;
  static constexpr std::string_view name = "OnboardingRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("displayName", &T::display_name), defaulted("answers", &T::answers));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::OnboardingRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ChangePasswordRequest> {
  using T = qv::gateway::auth_api::ChangePasswordRequest;
  static constexpr std::string_view name = "ChangePasswordRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("currentPassword", &T::current_password),
                                                 required("newPassword", &T::new_password));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ChangePasswordRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::ChangePasswordResponse> {
  using T = qv::gateway::auth_api::ChangePasswordResponse;
  static constexpr std::string_view name = "ChangePasswordResponse";
  static constexpr auto fields = std::make_tuple(required("revokedSessions", &T::revoked_sessions));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::ChangePasswordResponse)
