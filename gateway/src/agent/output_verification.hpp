#pragma once
// A light check of an in-process run's final text before it becomes a task's result: an empty or
// very short answer, a refusal, an unfilled placeholder or a call for human review flags it for review.

#include <string>
#include <string_view>
#include <vector>

#include "common/json/value.hpp"

namespace qv::gateway::verification {

struct VerificationVerdict {
  bool needs_review = false;
  std::string reason;               // empty when the output passes
  std::vector<std::string> flags;   // "empty", "too_short", "refusal", "placeholder", "human_review"

  // The text with a review note appended when the verdict flags it and has a reason.
  std::string annotate_result(std::string_view text) const;
  // {"status":"passed"|"needs_review","reason":…,"flags":[…]}.
  Json to_metadata_value() const;
};

// QUORVESSAN_WORLD_TASK_VERIFICATION: on unless it reads "false", "off" or "0" (trimmed, any case).
bool enabled();

VerificationVerdict verify_task_output(std::string_view text);

}  // namespace qv::gateway::verification
