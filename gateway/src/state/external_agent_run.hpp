#pragma once
// One run of an external coding-agent program in a project folder, with its review bookkeeping.
// Runs are never removed; they live in the world and its snapshot only.

#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway {

struct ExternalAgentRun {
  std::string id;
  std::string workspaceId;
  std::string entityId;
  std::string provider;  // "claude", "opencode" or "cursor-agent"
  std::string prompt;
  std::string cwd;
  // "running", "completed", "failed", "rate_limited", "cancelled", "interrupted", "stale", "queued"
  std::string status;
  std::optional<std::string> taskId;
  std::string output;
  std::optional<std::string> error;
  std::string startedAt;
  std::optional<std::string> completedAt;
  Json metadata;  // free-form; null when nothing was recorded
  std::optional<std::string> reviewPolicy;
  std::optional<std::string> reviewStatus;
  std::optional<std::string> reviewVerdict;
  std::optional<std::string> reviewRunId;
  std::optional<std::string> reviewedRunId;

  bool operator==(const ExternalAgentRun&) const = default;
};

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::ExternalAgentRun> {
  using T = qv::gateway::ExternalAgentRun;
  static constexpr std::string_view name = "ExternalAgentRun";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), required("entityId", &T::entityId),
      required("provider", &T::provider), required("prompt", &T::prompt), required("cwd", &T::cwd),
      required("status", &T::status), optional("taskId", &T::taskId), defaulted("output", &T::output),
      optional("error", &T::error), required("startedAt", &T::startedAt), optional("completedAt", &T::completedAt),
      defaulted("metadata", &T::metadata), optional("reviewPolicy", &T::reviewPolicy),
      optional("reviewStatus", &T::reviewStatus), optional("reviewVerdict", &T::reviewVerdict),
      optional("reviewRunId", &T::reviewRunId), optional("reviewedRunId", &T::reviewedRunId));
};
