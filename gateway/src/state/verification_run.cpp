#include "gateway/src/state/verification_run.hpp"

#include "common/text.hpp"

namespace qv::gateway {

namespace {

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_blank(std::string_view s) {
  return trim_end(s).empty();
}

}  // namespace

std::string truncate_verification_logs(std::string logs) {
  if (logs.size() <= kVerificationLogLimit) return logs;
  std::string out(utf8_prefix(logs, kVerificationLogLimit));
  out += "\n\xE2\x80\xA6 (truncated)";
  return out;
}

std::string shell_check_logs(std::string_view stdout_text, std::string_view stderr_text) {
  std::string logs;
  if (!is_blank(stdout_text)) logs += lossy_utf8(trim_end(stdout_text));
  if (!is_blank(stderr_text)) {
    if (!logs.empty()) logs += "\n--- stderr ---\n";
    logs += lossy_utf8(trim_end(stderr_text));
  }
  return truncate_verification_logs(std::move(logs));
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::VerificationRun> {
  using T = qv::gateway::VerificationRun;
  static constexpr std::string_view name = "VerificationRun";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspaceId", &T::workspaceId), optional("entityId", &T::entityId),
      optional("taskId", &T::taskId), optional("missionId", &T::missionId), required("kind", &T::kind),
      optional("command", &T::command), optional("url", &T::url), required("status", &T::status),
      optional("exitCode", &T::exitCode), defaulted("logs", &T::logs), defaulted("artifacts", &T::artifacts),
      optional("followUpTaskId", &T::followUpTaskId), required("createdAt", &T::createdAt),
      optional("completedAt", &T::completedAt));
};

QV_JSON_RECORD_CODEC(qv::gateway::VerificationRun)
