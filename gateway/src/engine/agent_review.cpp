/*
 * Registers a review run that points at another run, turns the reviewer's reply into a verdict and
 * records that verdict on the run it judged. start_review has to come first, because finish_review
 * finds the judged run through the reviewedRunId stored there. finish_review changes the shared
 * ControlState and hands back the capture and the task mark, which write_review_effects then takes
 * to the stores. The verdict lines requested by review_prompt are the ones parse_review_verdict
 * searches for, so the two must change together.
 */
#include "gateway/src/engine/agent_review.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/ids.hpp"
#include "common/json/value.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/agent/output_verification.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/store/capture_store.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::agent_review {

namespace {

// Counted in characters, not bytes.
constexpr size_t kReasonChars = 200;

// The result is a view into `s`, so it must not outlive the text behind it.
std::string_view trim_ascii_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(first, last - first + 1);
}

// Cuts a one-line reason from the text after the verdict word: " - no tests\r\nMore" becomes "no
// tests". Trimming comes before the cut at the newline, so a reason that starts on the next line
// is still found.
std::string needs_review_reason(std::string_view rest) {
  std::string_view line = trim_unicode(rest);
  if (auto nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Drops any mix of spaces, dashes and colons between the verdict word and the reason. A line
  // made of nothing else becomes empty and ends in the fallback text.
  const auto start = line.find_first_not_of(" -:");
  line = start == std::string_view::npos ? std::string_view{} : line.substr(start);
  const auto chars = utf8_chars(line);
  // The entry at index 200 is the 201st character, so cutting at its byte offset keeps exactly 200
  // whole characters.
  if (chars.size() > kReasonChars) line = line.substr(0, chars[kReasonChars].offset);
  // The cut can leave white space at the end, hence a second trim.
  line = trim_unicode(line);
  return line.empty() ? std::string("reviewer flagged issues") : std::string(line);
}

// The predicate holds a reference to `id`, so it may only be used while that string lives. The
// callers here pass it straight into a search.
auto by_id(const std::string& id) {
  return [&id](const ExternalAgentRun& r) { return r.id == id; };
}

// The shared capture creator's rule: a capture is kept only for an entity its workspace can see.
bool keep_reviewer_capture(ControlState& world, const std::string& workspace_id, const std::string& entity_id,
                           const RawCapture& capture) {
  const bool visible = world.entities.read([&](const std::vector<Entity>& entities) {
    auto it =
        std::find_if(entities.begin(), entities.end(), [&](const Entity& e) { return e.id == entity_id; });
    // An entity that is not in the list counts as not visible, so its capture is dropped.
    return it != entities.end() && is_entity_visible(*it, workspace_id, std::nullopt);
  });
  if (!visible) return false;
  world.raw_captures.write_noted(
      [&](std::vector<RawCapture>& captures, ListEdits&) { captures.push_back(capture); });
  return true;
}

}  // namespace

ReviewPolicy parse_review_policy(const std::optional<std::string>& text) {
  if (!text) return ReviewPolicy::None;
  // " Auto\n" becomes "auto" before the comparison.
  const std::string word = ascii_lower(trim_ascii_space(*text));
  if (word == "auto") return ReviewPolicy::Auto;
  if (word == "manual") return ReviewPolicy::Manual;
  return ReviewPolicy::None;
}

ReviewVerdict parse_review_verdict(std::string_view output) {
  const std::string lower = ascii_lower(output);
  if (lower.find("verdict: needs_review") != std::string::npos ||
      lower.find("verdict:needs_review") != std::string::npos) {
    // Lower-casing ASCII keeps byte positions, so the reason is cut from the reply as written.
    const size_t at = lower.find("needs_review") + std::string_view("needs_review").size();
    return {true, needs_review_reason(output.substr(at))};
  }
  // Both searches accept one space or none after the colon; other spacing falls through to the
  // checks below.
  if (lower.find("verdict: pass") != std::string::npos || lower.find("verdict:pass") != std::string::npos)
    return {false, ""};
  // Consulted only when no verdict was found. A reply this check does not flag still needs review,
  // so silence never counts as a pass.
  if (auto check = verification::verify_task_output(output); check.needs_review) return {true, check.reason};
  return {true, "reviewer did not return a clear PASS verdict"};
}

// The task and the output are passed as format arguments, so braces inside them are copied as they
// are. Neither is shortened.
std::string review_prompt(std::string_view prompt, std::string_view output) {
  return fmt::format(
      "You are a senior reviewer. Another AI agent was given a task and produced the output below. Review it "
      "for correctness, completeness, and obvious problems. Do NOT redo the work.\n"
      "\n"
      "End your reply with exactly one line, either:\n"
      "`VERDICT: PASS` \u2014 if the output looks correct and complete, or\n"
      "`VERDICT: NEEDS_REVIEW <short reason>` \u2014 if it has issues a human should check.\n"
      "\n"
      "## Original task\n"
      "{}\n"
      "\n"
      "## Agent output\n"
      "{}\n",
      prompt, output);
}

std::optional<ExternalAgentRun> start_review(ControlState& world, const std::string& run_id,
                                             const std::string& provider, const Clock& clock) {
  // Works on a copy, so the prompt is built without keeping the run list locked. The copy can be
  // out of date by the time of the write below.
  auto reviewed = world.external_agent_runs.read([&](const std::vector<ExternalAgentRun>& runs) {
    auto it = std::find_if(runs.begin(), runs.end(), by_id(run_id));
    return it == runs.end() ? std::nullopt : std::optional<ExternalAgentRun>(*it);
  });
  if (!reviewed || reviewed->reviewRunId) return std::nullopt;

  ExternalAgentRun review;
  review.id = new_uuid();
  review.workspaceId = reviewed->workspaceId;
  review.entityId = reviewed->entityId;
  review.provider = provider;
  review.prompt = review_prompt(reviewed->prompt, reviewed->output);
  review.cwd = reviewed->cwd;
  review.status = "running";
  review.taskId = reviewed->taskId;
  review.startedAt = now_rfc3339(clock);
  review.metadata = Json::object();
  json::set_member(review.metadata, "kind", "review");
  json::set_member(review.metadata, "reviewedRunId", reviewed->id);
  // The review run itself asks for no review, as "none" parses to ReviewPolicy::None.
  review.reviewPolicy = "none";
  // This field is the link finish_review follows; the same id in the metadata is not read there.
  review.reviewedRunId = reviewed->id;

  bool claimed = false;
  // The repeated check, the insertion and the mark share one write, so two callers cannot both
  // claim the run.
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    // Another caller may have started a review since the copy was taken: the run is reviewed once.
    const ExternalAgentRun* seen = runs.find_if(by_id(run_id));
    if (seen && seen->reviewRunId) return;
    runs.push_back(review);
    // Looked up again after the insertion, so no pointer obtained before push_back is used here.
    if (ExternalAgentRun* it = runs.find_if(by_id(run_id))) {
      it->reviewRunId = review.id;
      it->reviewStatus = "review_running";
    }
    claimed = true;
  });
  // The callback left early, so the prepared review run is discarded without having been
  // registered.
  if (!claimed) return std::nullopt;
  return review;
}

ReviewEffects finish_review(ControlState& world, const std::string& review_run_id, const std::string& output,
                            const std::string& status, const Clock& clock) {
  // Copied out of the write below, because the row pointer must not be used once the callback has
  // returned.
  std::optional<std::string> reviewed_id;
  std::string entity_id;
  std::string workspace_id;
  bool found = false;
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* it = runs.find_if(by_id(review_run_id));
    if (!it) return;
    found = true;
    it->output = output;
    it->status = status;
    it->completedAt = now_rfc3339(clock);
    reviewed_id = it->reviewedRunId;
    entity_id = it->entityId;
    workspace_id = it->workspaceId;
  });
  ReviewEffects effects;
  // A run without reviewedRunId keeps the output, status and completion time recorded above, but
  // yields no capture or verdict.
  if (!found || !reviewed_id) return effects;

  if (!trim_unicode(output).empty()) {
    RawCapture capture;
    capture.id = new_uuid();
    capture.workspace_id = workspace_id;
    capture.entity_id = entity_id;
    capture.source = "agent_review";
    capture.source_ref = review_run_id;
    capture.raw_text = output;
    capture.summary = "Reviewer output";
    capture.metadata = Json::object();
    json::set_member(capture.metadata, "kind", "review");
    json::set_member(capture.metadata, "reviewedRunId", *reviewed_id);
    json::set_member(capture.metadata, "reviewerRunId", review_run_id);
    capture.created_at = format_rfc3339(clock.now());
    // Taken from created_at rather than from a second clock reading, so the two stamps are equal.
    capture.updated_at = capture.created_at;
    // The list receives a copy before the capture is moved into the effects. When it is not kept,
    // effects.capture stays empty and no row is written for it later.
    if (keep_reviewer_capture(world, workspace_id, entity_id, capture)) effects.capture = std::move(capture);
  }

  const ReviewVerdict verdict = status == "completed"
                                    ? parse_review_verdict(output)
                                    : ReviewVerdict{true, fmt::format("review run {}", status)};

  std::optional<std::string> task_id;
  world.external_agent_runs.write([&](RowEditor<ExternalAgentRun>& runs) {
    ExternalAgentRun* it = runs.find_if(by_id(*reviewed_id));
    // When the reviewed run is gone, task_id stays empty and the function returns with at most the
    // capture.
    if (!it) return;
    // The two fields use different words for a good result: status "reviewed" goes with verdict
    // "pass". For a bad one both say "needs_review".
    it->reviewStatus = verdict.needs_review ? "needs_review" : "reviewed";
    it->reviewVerdict = verdict.needs_review ? "needs_review" : "pass";
    task_id = it->taskId;
  });
  // A pass leaves the task untouched, and so does a run that belongs to no task.
  if (!verdict.needs_review || !task_id) return effects;
  effects.task_mark = change_held_task(world, *task_id, [](Task& t) {
    t.outcome = TaskOutcome::NeedsReview;
    return true;
  });
  effects.task_id = task_id;
  return effects;
}

// `effects` is taken by value, so the coroutine owns it across its suspensions. `world` and
// `services` are references and must outlive the awaited call.
boost::asio::awaitable<void> write_review_effects(const ControlState& world, const WorldServices& services,
                                                  ReviewEffects effects) {
  if (effects.capture && services.captures) {
    Status written = co_await services.captures->upsert(*effects.capture, services.captures->next_revision());
    // A failed capture write is only logged, and the task's mark below is still handled. The
    // capture remains in the in-memory list.
    if (!written) {
      state_log()->warn("reviewer capture write-through failed capture_id={} error={}", effects.capture->id,
                        written.error().joined());
    }
  }
  if (effects.task_mark) co_await keep_held_task(world, services, *effects.task_mark);
}

}  // namespace qv::gateway::agent_review
