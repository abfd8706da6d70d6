/*
 * Gives ExternalAgentRun its JSON form through a single table of keys and members.
 */
#include "gateway/src/state/external_agent_run.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::ExternalAgentRun> {
  using T = qv::gateway::ExternalAgentRun;
  static constexpr std::string_view name = "ExternalAgentRun";
  // A run that has just started fits this table: completedAt, error and the review fields may be
  // absent, and a missing output or metadata reads as empty text or null. The required keys are
  // those already known at the start.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), required("entityId", &T::entityId),
      required("provider", &T::provider), required("prompt", &T::prompt), required("cwd", &T::cwd),
      required("status", &T::status), optional("taskId", &T::taskId), defaulted("output", &T::output),
      optional("error", &T::error), required("startedAt", &T::startedAt),
      optional("completedAt", &T::completedAt), defaulted("metadata", &T::metadata),
      optional("reviewPolicy", &T::reviewPolicy), optional("reviewStatus", &T::reviewStatus),
      optional("reviewVerdict", &T::reviewVerdict), optional("reviewRunId", &T::reviewRunId),
      optional("reviewedRunId", &T::reviewedRunId));
};

QV_JSON_RECORD_CODEC(qv::gateway::ExternalAgentRun)
