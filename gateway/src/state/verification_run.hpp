#pragma once
// One verification: a shell command or a URL check run for a workspace, with its outcome.

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

struct VerificationRun {
  std::string id;
  std::string workspaceId;
  std::optional<std::string> entityId;
  std::optional<std::string> taskId;
  std::optional<std::string> missionId;
  std::string kind;  // "shell" or "browser"
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::string status;  // "running", "passed" or "failed"
  std::optional<int64_t> exitCode;
  std::string logs;
  std::vector<std::string> artifacts;
  std::optional<std::string> followUpTaskId;
  std::string createdAt;
  std::optional<std::string> completedAt;

  bool operator==(const VerificationRun&) const = default;
};

// Most output bytes a run keeps before the truncation marker.
inline constexpr size_t kVerificationLogLimit = 16000;

// The logs of a shell check that ran to its end: standard output and standard error, each with
// trailing white space removed and left out when blank, joined by "\n--- stderr ---\n"; invalid UTF-8
// replaced; cut to `kVerificationLogLimit` bytes on a character boundary and marked when cut.
std::string shell_check_logs(std::string_view stdout_text, std::string_view stderr_text);

// Cuts `logs` to `kVerificationLogLimit` bytes on a character boundary and appends "\n… (truncated)"
// when anything was cut.
std::string truncate_verification_logs(std::string logs);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::VerificationRun);
