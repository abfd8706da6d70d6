/*
 * Turns the stored result of an interpretation task into one queued follow-up task. The coroutine
 * copies what it needs from the task list, parses the brief, resolves the entity and its
 * automation mode, then checks for duplicates and appends within a single write. Only after that
 * write does it wait for the new task to be kept and announce it in the feed. The helpers above it
 * derive title, kind and entity from the brief without touching shared state.
 */
#include "gateway/src/engine/interpretation_followups.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/world/feed_events.hpp"
#include "gateway/src/world/held_change.hpp"

namespace qv::gateway {

namespace orchestrator {
namespace {

constexpr std::string_view kInterpretationKind = "prompt-interpretation";
constexpr std::string_view kEnrichmentKind = "entity-enrichment";

spdlog::logger& followups_log() {
  static const auto l = logger("quorvessan_world::orchestrator");
  return *l;
}

}  // namespace

std::string build_followup_title(const PromptInterpretationBrief& brief) {
  std::string title(trim_unicode(brief.goal));
  if (title.empty()) title = "Follow-up from interpretation";
  std::string_view constraints = trim_unicode(brief.constraints);
  if (!constraints.empty()) {
    std::string suffix = " | " + std::string(utf8_prefix(constraints, 240));
    // The constraints are added in full or not at all. A 200-byte goal with a 240-byte cut makes
    // 200 + 243 = 443 and fits; a 240-byte goal makes 483 and stays alone. The goal itself is not
    // shortened.
    if (title.size() + suffix.size() < 480) title += suffix;
  }
  return title;
}

std::string followup_kind(const PromptInterpretationBrief& brief) {
  std::string kind = unicode_lower(trim_unicode(brief.task_kind));
  // "Entity Enrichment" becomes "entity-enrichment" and so meets the enrichment checks further
  // down. Two blanks in a row give two dashes.
  std::replace(kind.begin(), kind.end(), ' ', '-');
  // A follow-up that kept the interpretation kind could itself be taken as a source by the
  // coroutine below, and so start a chain.
  if (kind.empty() || kind == kInterpretationKind) return "general";
  return kind;
}

std::optional<std::string> resolve_entity_id_for_followup(const std::vector<Entity>& entities,
                                                          const PromptInterpretationBrief& brief,
                                                          const std::optional<std::string>& task_entity_id) {
  std::string_view wanted = trim_unicode(brief.entity);
  if (wanted.empty() || ascii_iequals(wanted, "unknown")) return task_entity_id;
  // The ids of all entities are tried before any name, so a name that happens to equal another
  // entity's id cannot win. Among equal names the first in the list is taken.
  for (const auto& e : entities) {
    if (e.id == wanted) return e.id;
  }
  const std::string lower = unicode_lower(wanted);
  for (const auto& e : entities) {
    if (unicode_lower(trim_unicode(e.name)) == lower) return e.id;
  }
  return task_entity_id;
}

boost::asio::awaitable<void> maybe_enqueue_followup_after_interpretation(ControlState& world,
                                                                         const WorldServices& services,
                                                                         std::string task_id,
                                                                         const Clock& clock) {
  // Copies of the task's fields, because the list may change once the read is over.
  struct Source {
    std::string result;
    std::string dept;
    std::optional<std::string> entity_id;
  };
  auto source = world.tasks.read([&](const std::vector<Task>& tasks) -> std::optional<Source> {
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](const Task& t) { return t.id == task_id; });
    if (it == tasks.end() || it->task_kind != kInterpretationKind || !it->result) return std::nullopt;
    return Source{*it->result, it->dept, it->entity_id};
  });
  if (!source) co_return;
  auto brief = interpreter::parse_prompt_interpretation_brief(source->result);
  if (!brief) co_return;
  const std::string kind = followup_kind(*brief);

  struct Resolved {
    std::optional<std::string> entity_id;
    bool manual = false;
    bool needs_approval = false;
  };
  auto resolved = world.entities.read([&](const std::vector<Entity>& entities) {
    Resolved r;
    r.entity_id = resolve_entity_id_for_followup(entities, *brief, source->entity_id);
    // With no entity both flags stay false, so the follow-up is queued without approval. The same
    // holds for an id that is no longer in the list or an entity without a runtime.
    if (!r.entity_id) return r;
    auto it =
        std::find_if(entities.begin(), entities.end(), [&](const Entity& e) { return e.id == *r.entity_id; });
    if (it != entities.end() && it->entity_runtime) {
      r.manual = it->entity_runtime->automation_mode == AutomationMode::Manual;
      r.needs_approval = it->entity_runtime->automation_mode == AutomationMode::Suggest;
    }
    return r;
  });
  if (resolved.manual) co_return;

  // The duplicate and enrichment tests share the lock that appends, so two runs cannot both add one.
  // Shown to others once its row answers; it stands, its row refused or not (keep_new_tasks).
  std::vector<HeldMaking<Task>> making;
  auto followup = world.tasks.write([&](std::vector<Task>& tasks) -> std::optional<Task> {
    // A follow-up in any status counts, finished ones too, so calling this again for the same
    // interpretation adds nothing.
    if (std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) { return t.source_task_id == task_id; })) {
      return std::nullopt;
    }
    if (kind == kEnrichmentKind) {
      if (!resolved.entity_id) {
        followups_log().info(
            "director: skip entity-enrichment follow-up (no entity_id resolved) interpret_task_id={}",
            task_id);
        return std::nullopt;
      }
      // Only queued or running enrichments of the same entity block a new one; a completed one
      // does not.
      bool busy = std::any_of(tasks.begin(), tasks.end(), [&](const Task& t) {
        return t.entity_id == resolved.entity_id && t.task_kind == kEnrichmentKind &&
               (t.status == TaskStatus::Queued || t.status == TaskStatus::InProgress);
      });
      if (busy) {
        followups_log().info(
            "director: skip follow-up enrichment (already queued or running) interpret_task_id={} "
            "entity_id={}",
            task_id, *resolved.entity_id);
        return std::nullopt;
      }
    }
    Task t;
    t.id = new_uuid();
    t.title = build_followup_title(*brief);
    t.dept = source->dept;
    t.tries = "0";
    t.created_at = format_rfc3339(clock.now());
    t.entity_id = resolved.entity_id;
    t.result = fmt::format("Spawned from interpretation task {} (suggested_worker={} urgency={})", task_id,
                           brief->suggested_worker, brief->urgency);
    t.task_kind = kind;
    t.source_task_id = task_id;
    // An entity in Suggest mode still gets its task queued, but with the approval flag set.
    t.requires_human_approval = resolved.needs_approval;
    t.status = TaskStatus::Queued;
    t.progress = 0;
    followups_log().info(
        "director: enqueued follow-up from prompt-interpretation interpret_task_id={} follow_task_id={} "
        "task_kind={}",
        task_id, t.id, kind);
    tasks.push_back(t);
    // Done in the same write as the push, so nobody else can use the list between the task's
    // arrival and its hold.
    making.push_back(hold_making(world.pending_tasks, t));
    // Returns a copy, since a reference into the vector could dangle after a later push.
    return t;
  });
  if (!followup) co_return;
  // Comes before the feed event, so the task is announced only after this step has finished.
  co_await keep_new_tasks(world, services, making);
  co_await push_operator_feed(world, services, OperatorFeedKind::TaskCreated, *followup, std::nullopt, clock);
}

}  // namespace orchestrator
}  // namespace qv::gateway
