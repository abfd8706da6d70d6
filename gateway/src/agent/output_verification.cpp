#include "gateway/src/agent/output_verification.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway::verification {
namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

std::string VerificationVerdict::annotate_result(std::string_view text) const {
  if (!needs_review || reason.empty()) return std::string(text);
  return fmt::format("{}\n\n---\n\u26a0\ufe0f Verification flagged this output for review: {}", text, reason);
}

Json VerificationVerdict::to_metadata_value() const {
  Json out = Json::object();
  out["status"] = needs_review ? "needs_review" : "pass";
  out["reason"] = reason;
  out["flags"] = flags;
  return out;
}

bool enabled() {
  const char* raw = std::getenv("QUORVESSAN_WORLD_TASK_VERIFICATION");
  if (!raw) return true;
  const std::string v = ascii_lower(trim_unicode(raw));
  return !(v == "false" || v == "off" || v == "0");
}

VerificationVerdict verify_task_output(std::string_view text) {
  VerificationVerdict verdict;
  const std::string_view trimmed = trim_unicode(text);
  // Only ASCII letters are lower-cased: the phrases are ASCII, and a phrase spelled with other
  // capitals is not the phrase.
  const std::string lower = ascii_lower(trimmed);
  std::vector<std::string_view> reasons;
  auto flag = [&](const char* name, std::string_view why) {
    verdict.flags.emplace_back(name);
    reasons.push_back(why);
  };
  if (utf8_chars(trimmed).size() < 2)
    flag("empty_output", "the output is empty or too short to be a real result");
  if (contains_any(lower, {"i cannot ", "i can't ", "i am unable", "i'm unable", "i do not have access",
                           "i don't have access", "i do not have the ability", "i don't have the ability",
                           "i am not able to", "i'm not able to", "unable to complete", "cannot complete",
                           "as an ai language model"})) {
    flag("capability_refusal", "the agent reported it could not complete the work");
  }
  if (contains_any(lower, {"lorem ipsum", "<insert", "[insert", "insert your "})) {
    flag("unfilled_placeholder", "the output contains unfilled placeholders");
  }
  if (contains_any(lower, {"needs_human_approval", "needs_review"})) {
    flag("explicit_review_marker", "the agent explicitly requested human review");
  }
  if (!verdict.flags.empty()) {
    verdict.needs_review = true;
    for (size_t i = 0; i < reasons.size(); ++i) {
      if (i) verdict.reason += "; ";
      verdict.reason += reasons[i];
    }
  }
  return verdict;
}

std::optional<VerificationKind> parse_verification_kind(std::string_view text) {
  const std::string kind = ascii_lower(trim_unicode(text));
  if (kind == "test" || kind == "shell" || kind == "command") return VerificationKind::Shell;
  if (kind == "url" || kind == "browser") return VerificationKind::Browser;
  return std::nullopt;
}

}  // namespace qv::gateway::verification
