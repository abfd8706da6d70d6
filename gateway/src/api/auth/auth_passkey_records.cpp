// The codecs of the passkey routes' records. Requests also read as arrays of their values in
// declaration order.

#include "gateway/src/api/auth/auth_api_support.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::PasskeyLoginStartRequest> {
  using T = qv::gateway::auth_api::PasskeyLoginStartRequest;
  static constexpr std::string_view name = "PasskeyLoginStartRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(required("username", &T::username));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::PasskeyLoginStartRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::PasskeyFinishRequest> {
  using T = qv::gateway::auth_api::PasskeyFinishRequest;
  static constexpr std::string_view name = "PasskeyFinishRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(required("stateId", &T::state_id), required("credential", &T::credential));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::PasskeyFinishRequest)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::PasskeyChallengeResponse> {
  using T = qv::gateway::auth_api::PasskeyChallengeResponse;
  static constexpr std::string_view name = "PasskeyChallengeResponse";
  static constexpr auto fields =
      std::make_tuple(required("challenge", &T::challenge), required("stateId", &T::state_id));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::PasskeyChallengeResponse)

template <>
struct qv::json::RecordFields<qv::gateway::auth_api::PasskeyInfo> {
  using T = qv::gateway::auth_api::PasskeyInfo;
  static constexpr std::string_view name = "PasskeyInfo";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("createdAt", &T::created_at),
                      optional("credentialId", &T::credential_id));
};
QV_JSON_RECORD_CODEC(qv::gateway::auth_api::PasskeyInfo)
