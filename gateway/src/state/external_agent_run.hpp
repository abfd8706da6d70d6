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

QV_JSON_CODEC(qv::gateway::ExternalAgentRun);
