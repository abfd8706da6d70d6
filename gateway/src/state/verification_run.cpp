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

bool is_blank(std::string_view s) { return trim_end(s).empty(); }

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
