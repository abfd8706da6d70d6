#include "gateway/src/agent/output_verification.hpp"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::verification {
namespace {

// Shorter than this, an answer cannot be the work a task asked for.
constexpr size_t kMinimumLength = 20;

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string VerificationVerdict::annotate_result(std::string_view text) const {
  if (!needs_review || reason.empty()) return std::string(text);
  return fmt::format("{}\n\n---\n⚠️ Verification flagged this output for review: {}", text, reason);
}

Json VerificationVerdict::to_metadata_value() const {
  Json out = Json::object();
  out["status"] = needs_review ? "needs_review" : "passed";
  out["reason"] = reason;
  out["flags"] = flags;
  return out;
}

bool enabled() {
  const char* raw = std::getenv("QUORVESSAN_WORLD_TASK_VERIFICATION");
  if (!raw) return true;
  const std::string v = ascii_lower(trim_ascii(raw));
  return !(v == "false" || v == "off" || v == "0");
}

VerificationVerdict verify_task_output(std::string_view text) {
  VerificationVerdict verdict;
  const std::string lower = unicode_lower(trim_ascii(text));
  std::vector<std::string> reasons;
  auto flag = [&](const char* name, const char* why) {
    verdict.flags.push_back(name);
    reasons.push_back(why);
  };
  if (lower.empty()) {
    flag("empty", "the output is empty");
  } else if (lower.size() < kMinimumLength) {
    flag("too_short", "the output is too short");
  }
  if (starts_with_any(lower, {"i can't", "i cannot", "i can’t", "i'm unable", "i am unable", "i'm sorry, but",
                              "as an ai"})) {
    flag("refusal", "the output reads as a refusal");
  }
  if (contains_any(lower, {"[todo]", "todo:", "tbd:", "lorem ipsum", "{{", "[insert", "<placeholder>"})) {
    flag("placeholder", "the output contains an unfilled placeholder");
  }
  if (contains_any(lower, {"needs human review", "requires human review", "please review manually",
                           "human review required"})) {
    flag("human_review", "the output asks for human review");
  }
  if (!verdict.flags.empty()) {
    verdict.needs_review = true;
    for (size_t i = 0; i < reasons.size(); ++i) verdict.reason += (i ? "; " : "") + reasons[i];
  }
  return verdict;
}

}  // namespace qv::gateway::verification
