/*
 * Moves an entity's enrichment through its states and copies an accepted draft into the entity's
 * own texts. A request starts as pending, or as ai_unavailable when no model can be used; it then
 * runs and ends as ready, failed or provider_invalid. Only a ready draft can be applied, and
 * applying or discarding changes the status but keeps the draft. All state lives in the entity
 * passed in, and nothing here locks or saves it, so that is up to the caller.
 */
#include "gateway/src/state/entity_enrichment.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {
namespace {

// The create texts tell the person that the entity exists despite the missing model; the
// regenerate texts below leave that out, since the entity was there already.
constexpr std::string_view kCreateNotLoaded =
    "LLM settings are not loaded yet. The entity was created — open Settings or refresh, then use "
    "“Retry enrichment”. You can also fill in foundation fields manually below.";
constexpr std::string_view kCreateNotUsable =
    "LLM is not configured for enrichment (missing or empty API key, or no keyless local provider). The "
    "entity was created — add a provider key in Settings or fix routing, then “Retry enrichment”, or "
    "continue manually.";
constexpr std::string_view kRegenerateNotLoaded =
    "LLM settings are not loaded yet. Try again after the gateway finishes loading configuration, or open "
    "Settings.";
constexpr std::string_view kRegenerateNotUsable =
    "LLM is not configured for enrichment. Add your provider API key (or a keyless local provider) in "
    "Settings, then retry.";
constexpr std::string_view kProviderRefused =
    "The LLM provider rejected this request (check API key, base URL, and model in Settings).";

// Accepts both the JSON spelling and the snake_case one for the two-word names, and gives null for
// an unknown name. The pointer leads into the entity, so writing through it changes the entity
// itself.
std::optional<std::string>* entity_text(Entity& e, std::string_view name) {
  if (name == "profile") return &e.profile;
  if (name == "goals") return &e.goals;
  if (name == "notes") return &e.notes;
  if (name == "activeContext" || name == "active_context") return &e.active_context;
  if (name == "operatingRules" || name == "operating_rules") return &e.operating_rules;
  if (name == "contentPipeline" || name == "content_pipeline") return &e.content_pipeline;
  return nullptr;
}

// Must know every name that entity_text knows: apply_enrichment checks only that function's result
// for null and then dereferences this one. A name added to just one of them would break that.
const std::optional<std::string>* draft_text(const EnrichmentDraft& d, std::string_view name) {
  if (name == "profile") return &d.profile;
  if (name == "goals") return &d.goals;
  if (name == "notes") return &d.notes;
  if (name == "activeContext" || name == "active_context") return &d.active_context;
  if (name == "operatingRules" || name == "operating_rules") return &d.operating_rules;
  if (name == "contentPipeline" || name == "content_pipeline") return &d.content_pipeline;
  return nullptr;
}

}  // namespace

// The values are copied, so later edits to the entity leave the snapshot as it was at the request.
EnrichmentInputSnapshot enrichment_input_snapshot(const Entity& entity) {
  return {entity.name, entity.description, entity.department, entity.owner};
}

// No draft is set here, whichever state is chosen. The version starts at 1 even without a usable
// model, so the first successful regeneration after that becomes version 2.
EntityEnrichment initial_enrichment(EnrichmentInputSnapshot snapshot, EnrichmentModel model) {
  EntityEnrichment e;
  e.input_snapshot = std::move(snapshot);
  e.draft_version = 1;
  if (model == EnrichmentModel::Usable) {
    e.status = enrichment_status::kPending;
  } else {
    e.status = enrichment_status::kAiUnavailable;
    e.error = std::string(model == EnrichmentModel::SettingsNotLoaded ? kCreateNotLoaded : kCreateNotUsable);
  }
  return e;
}

// Without a usable model, an existing enrichment keeps its draft, version and snapshot, and only
// status and error change. With one, the whole enrichment is replaced, which also clears the old
// error, model and generation details. A ready version 3 thus becomes ai_unavailable at 3, and a
// later usable request makes it pending at 4.
void regenerate_enrichment(Entity& entity, EnrichmentModel model) {
  if (model != EnrichmentModel::Usable) {
    const auto message =
        model == EnrichmentModel::SettingsNotLoaded ? kRegenerateNotLoaded : kRegenerateNotUsable;
    if (!entity.enrichment) {
      EntityEnrichment e;
      e.input_snapshot = enrichment_input_snapshot(entity);
      e.draft_version = 1;
      entity.enrichment = std::move(e);
    }
    entity.enrichment->status = enrichment_status::kAiUnavailable;
    entity.enrichment->error = std::string(message);
    return;
  }
  // Saturates rather than wrapping, so a stale version can never match again.
  uint32_t version = 1;
  if (entity.enrichment && entity.enrichment->draft_version) {
    const uint32_t previous = *entity.enrichment->draft_version;
    // A stored 4 gives 5; the largest 32-bit value stays where it is. An enrichment without a
    // version starts again at 1.
    version = previous == std::numeric_limits<uint32_t>::max() ? previous : previous + 1;
  }
  EntityEnrichment e;
  e.status = enrichment_status::kPending;
  e.input_snapshot = enrichment_input_snapshot(entity);
  e.draft = EnrichmentDraft{};
  e.draft_version = version;
  entity.enrichment = std::move(e);
}

void mark_enrichment_running(Entity& entity) {
  if (entity.enrichment) entity.enrichment->status = enrichment_status::kRunning;
}

// An answer that cannot be parsed leaves any earlier draft in place and changes only status and
// error. The stored error is the parser's message, while the returned one has "Enrichment failed:
// " in front of it.
Status record_enrichment_answer(Entity& entity, std::string_view answer, std::string_view model,
                                std::string_view generated_at, std::optional<std::string> generated_by) {
  auto draft = parse_enrichment_draft(answer);
  if (!draft) {
    const std::string message = draft.error().message();
    if (entity.enrichment) {
      entity.enrichment->status = enrichment_status::kFailed;
      entity.enrichment->error = message;
    }
    return fail("Enrichment failed: {}", message);
  }
  // A valid answer for an entity without an enrichment counts as success, but nothing is stored.
  if (!entity.enrichment) return {};
  auto& e = *entity.enrichment;
  e.status = enrichment_status::kReady;
  e.draft = std::move(*draft);
  e.model = std::string(model);
  e.generated_at = std::string(generated_at);
  e.generated_by = std::move(generated_by);
  // Clears the message of an earlier failure, which would otherwise stay beside a ready draft.
  e.error.reset();
  return {};
}

void record_enrichment_provider_refusal(Entity& entity, std::string_view client_error) {
  if (!entity.enrichment) return;
  entity.enrichment->status = enrichment_status::kProviderInvalid;
  entity.enrichment->error = fmt::format("{} {}", kProviderRefused, client_error);
}

bool record_enrichment_task_failure(Entity& entity, std::optional<std::string_view> task_kind,
                                    std::string_view error) {
  // An absent task kind compares unequal to the constant, so a task without a kind is ignored too.
  // The result tells the caller whether the entity was changed.
  if (!entity.enrichment || task_kind != kEnrichmentTaskKind) return false;
  entity.enrichment->status = std::string(enrichment_status_for_llm_error_message(error));
  entity.enrichment->error = std::string(error);
  return true;
}

// The checks run in order and the first that fails decides the outcome, before any text is
// touched. An empty `fields` means all six texts. Applied is returned even if every name was
// unknown or every draft text blank, so it does not prove that a text changed.
ApplyEnrichmentOutcome apply_enrichment(Entity& entity, const std::vector<std::string>& fields,
                                        std::optional<uint32_t> draft_version) {
  if (!entity.enrichment) return ApplyEnrichmentOutcome::NoEnrichment;
  auto& e = *entity.enrichment;
  if (e.status != enrichment_status::kReady) return ApplyEnrichmentOutcome::NotReady;
  // Giving no version skips this check. Both sides are optionals: a given 2 conflicts with a
  // stored 3, and also with an enrichment that has no version.
  if (draft_version && e.draft_version != draft_version) return ApplyEnrichmentOutcome::VersionConflict;
  if (!e.draft) return ApplyEnrichmentOutcome::NoDraft;
  static const std::vector<std::string> all = {"profile",         "goals", "active_context",
                                               "operating_rules", "notes", "content_pipeline"};
  for (const auto& name : fields.empty() ? all : fields) {
    auto* target = entity_text(entity, name);
    // Unknown names are passed over without an error, and the remaining ones are still applied.
    if (!target) continue;
    // The person's own text is never erased by a draft that says nothing about it.
    const std::optional<std::string>& text = *draft_text(*e.draft, name);
    // Trimming serves only to detect a blank text; the draft is copied with its own spacing.
    if (!text || trim_unicode(*text).empty()) continue;
    *target = text;
  }
  // Leaving the ready state means a second call gets NotReady, so the same draft cannot overwrite
  // edits made after the first one.
  e.status = enrichment_status::kApplied;
  return ApplyEnrichmentOutcome::Applied;
}

// The draft and its version remain, so the next regeneration counts on from that version instead
// of starting over.
void discard_enrichment(Entity& entity) {
  if (entity.enrichment) entity.enrichment->status = enrichment_status::kDiscarded;
}

}  // namespace qv::gateway
