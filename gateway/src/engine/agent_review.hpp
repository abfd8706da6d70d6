#pragma once
// The books of a second agent's look at a finished coding-agent run: the review run registered beside
// the reviewed one, and, once the reviewer has answered, its verdict on the reviewed run (and on the
// run's task when the answer needs a person). No program is started here: the caller runs the
// reviewer between `start_review` and `finish_review`.

#include <optional>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::agent_review {

enum class ReviewPolicy : uint8_t { None, Manual, Auto };

// "auto" and "manual" in any ASCII case with surrounding blanks; anything else, or nothing, is None.
ReviewPolicy parse_review_policy(const std::optional<std::string>& text);

struct ReviewVerdict {
  bool needs_review = false;
  std::string reason;

  bool operator==(const ReviewVerdict&) const = default;
};

// Reads the reviewer's reply. A needs-review line wins over a pass line anywhere in the reply; a reply
// without either needs review, for the output check's reason when that flags it.
ReviewVerdict parse_review_verdict(std::string_view output);

// The prompt the reviewer gets for a run that was given `prompt` and answered `output`.
std::string review_prompt(std::string_view prompt, std::string_view output);

// Registers the review run of `run_id` and marks that run "review_running". None when the run is
// unknown or already has a review run: a run is reviewed once.
std::optional<ExternalAgentRun> start_review(ControlState& world, const std::string& run_id,
                                             const std::string& provider,
                                             const Clock& clock = *system_clock());

// Records the reviewer's answer on the review run `review_run_id`, keeps a non-blank answer as a raw
// capture of the entity, and marks the reviewed run "reviewed" or "needs_review"; on "needs_review"
// the reviewed run's task gets the outcome needs_review (its status unchanged). A status other than
// "completed" needs review whatever the reviewer wrote. Unknown ids change nothing further.
// Answers what it changed beyond the runs (kept row by row), for `write_review_effects`.
struct ReviewEffects {
  std::optional<RawCapture> capture;   // the reviewer's capture, when one was kept
  std::optional<std::string> task_id;  // the task marked needs_review
  // That mark, held from other readers until `write_review_effects` wrote its row.
  std::optional<HeldChange<Task>> task_mark;
};
ReviewEffects finish_review(ControlState& world, const std::string& review_run_id, const std::string& output,
                            const std::string& status, const Clock& clock = *system_clock());

// Writes the capture's row and the task's row of what `finish_review` changed (each left out when its
// store is missing); a failure is logged. The review's verdict stands whatever the task's row answers
// (keep_held_task): the review has happened.
boost::asio::awaitable<void> write_review_effects(const ControlState& world, const WorldServices& services,
                                                  ReviewEffects effects);

}  // namespace qv::gateway::agent_review
