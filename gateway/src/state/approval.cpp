/*
 * Ties each JSON key of an ApprovalRequest to its member for the record codec. The optional keys
 * are exactly the std::optional members, and the specialization stands before the macro that uses
 * it.
 */
#include "gateway/src/state/approval.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::ApprovalRequest> {
  using T = qv::gateway::ApprovalRequest;
  static constexpr std::string_view name = "ApprovalRequest";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("createdAt", &T::createdAt), required("updatedAt", &T::updatedAt),
      required("entityId", &T::entityId), optional("connectionId", &T::connectionId),
      optional("taskId", &T::taskId), required("action", &T::action), required("status", &T::status),
      optional("detail", &T::detail), optional("createdBy", &T::createdBy));
};

QV_JSON_RECORD_CODEC(qv::gateway::ApprovalRequest)
