#pragma once
// How an entity's enrichment moves: created with the entity, regenerated, run, answered, failed,
// applied and discarded. Each function changes only the entity it is given (the caller holds the
// entity collection's write lock); none creates an enrichment except creation and regeneration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

// Whether a model can write drafts for the task kind "entity-enrichment".
enum class EnrichmentModel : uint8_t { Usable, SettingsNotLoaded, RouteNotUsable };

// The entity's name, description, department and owner, as an enrichment remembers them.
EnrichmentInputSnapshot enrichment_input_snapshot(const Entity& entity);

// The first enrichment of a new entity: "pending" with a usable model, otherwise "ai_unavailable"
// with the creation message; version 1. The snapshot holds what the creation request gave.
EntityEnrichment initial_enrichment(EnrichmentInputSnapshot snapshot, EnrichmentModel model);

// A new request for a draft. With a usable model: "pending", a fresh snapshot, an empty draft, no
// error, author, model or time, and the version one higher (1 when there was none; it stays at the
// largest value rather than wrapping). Without one: "ai_unavailable" with the regenerate message and
// everything else kept, or a new version-1 record when the entity had none. The caller first answers
// a conflict when an enrichment task of the entity is already queued or running.
void regenerate_enrichment(Entity& entity, EnrichmentModel model);

// The enrichment task has started: "running".
void mark_enrichment_running(Entity& entity);

// Reads the model's answer as a draft. On success: "ready" with the draft, the model, the time and
// the author (the task's assigned agent), and no error. On failure: "failed" with the error "invalid
// enrichment JSON: …", and the run's error "Enrichment failed: invalid enrichment JSON: …".
Status record_enrichment_answer(Entity& entity, std::string_view answer, std::string_view model,
                                std::string_view generated_at, std::optional<std::string> generated_by);

// The model refused the request outright: "provider_invalid" with the refusal message and the
// client's error text.
void record_enrichment_provider_refusal(Entity& entity, std::string_view client_error);

// A task of the entity failed for good. Only a task of kind "entity-enrichment" touches the
// enrichment (its status classified from the error text): an unrelated task's failure never
// overwrites an applied or ready draft. Answers whether the enrichment changed.
bool record_enrichment_task_failure(Entity& entity, std::optional<std::string_view> task_kind,
                                    std::string_view error);

enum class ApplyEnrichmentOutcome : uint8_t { Applied, NoEnrichment, NotReady, NoDraft, VersionConflict };

// Copies the named draft texts into the entity and sets "applied". `fields` takes "profile", "goals",
// "notes" and the camelCase or snake_case names of the other three; unknown names are skipped; an
// empty list means all six. A text the draft lacks, or holds blank, leaves the entity's text as it
// is. Refuses, changing nothing, an entity without enrichment, a status other than "ready", a missing
// draft (all three a bad request), and a `draft_version` other than the enrichment's (a conflict,
// looked at before the draft).
ApplyEnrichmentOutcome apply_enrichment(Entity& entity, const std::vector<std::string>& fields,
                                        std::optional<uint32_t> draft_version);

// Sets "discarded" whatever the status; an entity without enrichment is left as it is.
void discard_enrichment(Entity& entity);

}  // namespace qv::gateway
