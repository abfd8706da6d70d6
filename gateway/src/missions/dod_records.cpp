/*
 * Ties the members of DodAssessment to their camel-case JSON keys, all of them required; a member
 * added to the struct needs an entry in this tuple too.
 */
#include "gateway/src/missions/dod.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::DodAssessment> {
  using T = qv::gateway::DodAssessment;
  static constexpr std::string_view name = "DodAssessment";
  static constexpr auto fields = std::make_tuple(
      required("status", &T::status), required("reason", &T::reason), required("totalTasks", &T::total_tasks),
      required("completed", &T::completed), required("open", &T::open), required("failed", &T::failed),
      required("needsReview", &T::needs_review), required("pendingApproval", &T::pending_approval));
};

QV_JSON_RECORD_CODEC(qv::gateway::DodAssessment)
