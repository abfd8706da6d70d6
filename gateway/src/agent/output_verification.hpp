#pragma once
// A cheap, deterministic check of an agent's final answer before it becomes a task's result: an
// answer that is empty or one character long, says it cannot do the work, still holds template
// placeholders, or itself asks for human review is flagged for review. Also the kinds of
// verification actions (a shell command check or a URL check).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace qv::gateway::verification {

struct VerificationVerdict {
  bool needs_review = false;  // at least one flag raised
  std::string reason;         // the raised flags' reasons joined by "; "; empty for a pass
  // In check order: "empty_output", "capability_refusal", "unfilled_placeholder",
  // "explicit_review_marker".
  std::vector<std::string> flags;

  // The text with a review note appended when the verdict flags it and has a reason.
  std::string annotate_result(std::string_view text) const;
  // {"status":"pass"|"needs_review","reason":…,"flags":[…]}.
  Json to_metadata_value() const;
};

// QUORVESSAN_WORLD_TASK_VERIFICATION: on unless it reads "false", "off" or "0" (trimmed, any ASCII
// case). Read anew on every call.
bool enabled();

VerificationVerdict verify_task_output(std::string_view text);

enum class VerificationKind { Shell, Browser };

// "test", "shell" and "command" are a shell check, "url" and "browser" a URL check (trimmed, any
// ASCII case); anything else is none.
std::optional<VerificationKind> parse_verification_kind(std::string_view text);

}  // namespace qv::gateway::verification
