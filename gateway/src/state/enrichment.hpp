#pragma once
// The model-written proposal for an entity's six profile texts, and the state of that proposal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "common/result.hpp"

namespace qv::gateway {

struct EnrichmentDraft {
  std::optional<std::string> profile;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  std::optional<std::string> notes;
  std::optional<std::string> content_pipeline;

  bool operator==(const EnrichmentDraft&) const = default;
};

// The entity's values when the enrichment was last requested.
struct EnrichmentInputSnapshot {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> department;
  std::optional<std::string> owner;

  bool operator==(const EnrichmentInputSnapshot&) const = default;
};

struct EntityEnrichment {
  std::string status;  // "pending", "ai_unavailable", "running", "ready", "failed", "provider_invalid", ...
  std::optional<std::string> error;
  std::optional<EnrichmentInputSnapshot> input_snapshot;
  std::optional<EnrichmentDraft> draft;
  std::optional<std::string> generated_by;
  std::optional<std::string> model;
  std::optional<std::string> generated_at;
  std::optional<uint32_t> draft_version;

  bool operator==(const EntityEnrichment&) const = default;
};

namespace enrichment_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAiUnavailable = "ai_unavailable";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kProviderInvalid = "provider_invalid";
inline constexpr std::string_view kApplied = "applied";
inline constexpr std::string_view kDiscarded = "discarded";
}  // namespace enrichment_status

// The task kind whose runs produce drafts.
inline constexpr std::string_view kEnrichmentTaskKind = "entity-enrichment";

// Turns a model's answer into a draft. The answer is trimmed; a "```json" (else "```") fence whose
// rest ends in "```" is unwrapped and trimmed again; anything else is read whole. The text must be
// exactly one draft document. On failure the error reads "invalid enrichment JSON: " followed by the
// reader's message with its line and column.
Result<EnrichmentDraft> parse_enrichment_draft(std::string_view answer);

// Whether a model client's error is a refusal that ends an enrichment at once (status
// "provider_invalid").
bool is_enrichment_immediate_terminal_llm_error(std::string_view error);

// The status a finally failed enrichment task leaves: "provider_invalid" for authentication,
// configuration and connection failures, otherwise "failed".
std::string_view enrichment_status_for_llm_error_message(std::string_view error);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EnrichmentDraft);
QV_JSON_CODEC(qv::gateway::EnrichmentInputSnapshot);
QV_JSON_CODEC(qv::gateway::EntityEnrichment);
