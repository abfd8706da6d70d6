#pragma once
// The entity foundation drawn from a fetched source: what the operations model is asked for, the
// rule-based stand-in when no usable answer comes back, the onboarding brief of a new entity, and
// the merge that fills an existing entity's gaps without touching what the person wrote.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/entity/source_fetch.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

struct SourceNarrative {
  std::optional<std::string> entity_name;
  std::optional<std::string> profile;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  std::optional<std::string> entity_type;
  std::optional<std::string> primary_domain;
  std::optional<std::string> repo_path;
  std::optional<std::string> backend_stack;
  std::optional<std::string> frontend_stack;
  std::optional<std::string> database_stack;
  std::optional<std::string> success_criteria;
  std::optional<std::string> summary;
  bool operator==(const SourceNarrative&) const = default;
};

// The system message of the narrative request.
extern const std::string_view kSourceNarrativeInstruction;

// "Name hint: …\nSource URL: …\nSource kind: …\nTitle: …\n\nSource text:\n<first 9,000 characters>".
std::string source_narrative_message(const std::optional<std::string>& name_hint,
                                     const SourceContext& source);

// The narrative in a model's reply: the reply trimmed, leading "```json" and "```" fences and
// trailing "```" fences removed, then one JSON object. None when that does not read.
std::optional<SourceNarrative> parse_source_narrative(std::string_view reply);

// The rule-based narrative: name from the hint, the title or the address; profile and summary from
// the source's first substantial lines; fixed goals, context and rules.
SourceNarrative fallback_source_narrative(const SourceContext& source,
                                          const std::optional<std::string>& name_hint);

// The onboarding brief that becomes a new entity's description.
std::string source_brief(const SourceNarrative& narrative, const SourceContext& source);

// The shared creator's request for a new entity from the source (status "Learning").
CreateEntityRequest source_creation_request(const SourceNarrative& narrative, const SourceContext& source,
                                            const std::optional<std::string>& name_hint);

// Fills the entity's empty texts and absent setup answers from the narrative, adds the source as a
// read-only resource unless one with the same root is there, and refreshes readiness. Never changes
// the name, status, department, owner or `localPath`.
void merge_source_into_entity(Entity& entity, const SourceNarrative& narrative, const SourceContext& source);

// The repository address to record from a model's proposal: a proposal that is an http(s) address
// as given (trimmed); anything else (a folder path the model made up) never picks a folder: the
// source address for a GitHub source, none for a web site.
std::optional<std::string> remote_repo_path(const std::optional<std::string>& proposed,
                                            const SourceContext& source);

// The first `count` lines of `text` (split at line feeds, a carriage return before one dropped) that
// are at least `shortest_bytes` long once trimmed, trimmed.
std::vector<std::string> substantial_lines(std::string_view text, size_t shortest_bytes, size_t count);

// The answer's summary: the narrative's summary when present (even blank), else its profile, else
// `fallback`.
std::string source_summary(const SourceNarrative& narrative, std::string_view fallback);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::SourceNarrative);
