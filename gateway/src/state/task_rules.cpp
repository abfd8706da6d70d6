/*
 * Normalises the words that describe a task and settles which entity and mission it belongs to.
 * The functions keep no state and do not call each other, but their results fit together: the feed
 * text is looked up by exact kind, so it expects a kind that has already been canonicalised.
 */
#include "gateway/src/state/task_rules.hpp"

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {

std::optional<std::string> canonicalize_task_kind(const std::optional<std::string>& kind) {
  if (!kind) return std::nullopt;
  std::string folded = ascii_lower(trim_unicode(*kind));
  // Tested after trimming, so a kind of only spaces also becomes none. " Follow-Up " folds to
  // "follow-up" and ends as "reminder".
  if (folded.empty()) return std::nullopt;
  if (folded == "followup" || folded == "follow-up") return std::string("reminder");
  return folded;
}

bool is_valid_priority(std::string_view value) {
  const std::string folded = ascii_lower(value);
  return folded == "low" || folded == "medium" || folded == "high" || folded == "critical";
}

TaskStatus task_status_from_str(std::string_view value) {
  const std::string v = unicode_lower(value);
  if (v == "queued" || v == "in-queue") return TaskStatus::Queued;
  if (v == "in-progress" || v == "in_progress") return TaskStatus::InProgress;
  if (v == "failed" || v == "error") return TaskStatus::Failed;
  if (v == "completed") return TaskStatus::Completed;
  if (v == "cancelled" || v == "canceled") return TaskStatus::Cancelled;
  // Callers cannot tell a typo from a real "backlog": "in progress" with a space lands here too.
  return TaskStatus::Backlog;
}

tl::expected<TaskPlacement, int> resolve_task_entity_and_validate_mission(
    const std::vector<Mission>& missions, std::optional<std::string> entity_id,
    std::optional<std::string> mission_id) {
  // With no mission to check against, the entity id passes through unverified.
  if (!mission_id) return TaskPlacement{std::move(entity_id), std::nullopt};
  const Mission* found = nullptr;
  for (const auto& m : missions) {
    if (m.id == *mission_id) {
      found = &m;
      break;
    }
  }
  if (!found) return tl::unexpected(400);
  if (!entity_id) return TaskPlacement{found->entity_id, std::move(mission_id)};
  // If mission m1 belongs to e1, then m1 alone yields (e1, m1), while e2 with m1 is refused.
  if (*entity_id != found->entity_id) return tl::unexpected(400);
  return TaskPlacement{std::move(entity_id), std::move(mission_id)};
}

std::optional<std::string> task_created_detail(const std::optional<std::string>& kind) {
  // No kind and an unlisted kind both give no detail, and so does "followup" before
  // canonicalising.
  if (!kind) return std::nullopt;
  if (*kind == "note") return std::string("Note captured");
  if (*kind == "task") return std::string("Task created from capture");
  if (*kind == "reminder") return std::string("Reminder scheduled from capture");
  if (*kind == "entity-enrichment") return std::string("Entity enrichment queued");
  return std::nullopt;
}

}  // namespace qv::gateway
