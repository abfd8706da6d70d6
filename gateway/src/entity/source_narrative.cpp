#include "gateway/src/entity/source_narrative.hpp"

#include <vector>

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/unicode.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::SourceNarrative> {
  using T = qv::gateway::SourceNarrative;
  static constexpr std::string_view name = "SourceNarrative";
  static constexpr auto fields = std::make_tuple(
      optional("entityName", &T::entity_name), optional("profile", &T::profile), optional("goals", &T::goals),
      optional("activeContext", &T::active_context), optional("operatingRules", &T::operating_rules),
      optional("entityType", &T::entity_type), optional("primaryDomain", &T::primary_domain),
      optional("repoPath", &T::repo_path), optional("backendStack", &T::backend_stack),
      optional("frontendStack", &T::frontend_stack), optional("databaseStack", &T::database_stack),
      optional("successCriteria", &T::success_criteria), optional("summary", &T::summary));
};

QV_JSON_RECORD_CODEC(qv::gateway::SourceNarrative)

namespace qv::gateway {
namespace {

constexpr size_t kNarrativePromptSourceChars = 9'000;
constexpr size_t kBriefExcerptChars = 1'800;
constexpr size_t kNarrativeFallbackLines = 8;
constexpr size_t kNarrativeFallbackShortestLineBytes = 13;
constexpr size_t kFallbackProfileChars = 420;
constexpr size_t kFallbackSummaryChars = 500;

bool empty_text(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

const std::string& or_text(const std::optional<std::string>& value, const std::string& fallback) {
  return value ? *value : fallback;
}

// The profile choice: the trimmed profile, else the summary as it is (possibly blank), else none.
std::optional<std::string> profile_choice(const SourceNarrative& n) {
  if (auto profile = trimmed_or_none(n.profile)) return profile;
  return n.summary;
}

void fill_absent(std::optional<std::string>& field, std::optional<std::string> value) {
  if (!field) field = std::move(value);
}

}  // namespace

const std::string_view kSourceNarrativeInstruction =
    "Extract a Quorvessan entity foundation from source material. Return strict JSON only. Fields: "
    "entityName, "
    "profile, goals, activeContext, operatingRules, entityType, primaryDomain, repoPath, backendStack, "
    "frontendStack, databaseStack, successCriteria, summary. Keep values concise and useful for long-term "
    "operational memory.";

std::string source_narrative_message(const std::optional<std::string>& name_hint,
                                     const SourceContext& source) {
  return fmt::format("Name hint: {}\nSource URL: {}\nSource kind: {}\nTitle: {}\n\nSource text:\n{}",
                     name_hint.value_or(""), source.url, source.kind, source.title.value_or(""),
                     first_chars(source.text, kNarrativePromptSourceChars));
}

std::optional<SourceNarrative> parse_source_narrative(std::string_view reply) {
  std::string_view text = trim_unicode(reply);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.starts_with("```")) text.remove_prefix(3);
  while (text.ends_with("```")) text.remove_suffix(3);
  text = trim_unicode(text);
  auto read = json::from_json<SourceNarrative>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::optional<std::string> remote_repo_path(const std::optional<std::string>& proposed,
                                            const SourceContext& source) {
  if (auto given = trimmed_or_none(proposed);
      given && (given->starts_with("https://") || given->starts_with("http://"))) {
    return given;
  }
  if (source.kind == "github_repo") return source.url;
  return std::nullopt;
}

std::vector<std::string> substantial_lines(std::string_view text, size_t shortest_bytes, size_t count) {
  std::vector<std::string> kept;
  while (kept.size() < count && !text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode(line);
    if (line.size() >= shortest_bytes) kept.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return kept;
}

SourceNarrative fallback_source_narrative(const SourceContext& source,
                                          const std::optional<std::string>& name_hint) {
  SourceNarrative n;
  if (auto hint = trimmed_or_none(name_hint)) {
    n.entity_name = std::move(hint);
  } else if (source.title) {
    n.entity_name = source.title;
  } else {
    n.entity_name = source_title_from_url(source.url);
  }
  std::string joined;
  for (const std::string& line :
       substantial_lines(source.text, kNarrativeFallbackShortestLineBytes, kNarrativeFallbackLines)) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  const std::string_view profile = trim_unicode(first_chars(joined, kFallbackProfileChars));
  if (!profile.empty()) n.profile = std::string(profile);
  n.goals = "Review the imported source and turn it into clear goals, tasks, and operating context.";
  n.active_context = fmt::format("Imported from {}.", source.url);
  n.operating_rules = "Use imported source context as a draft until confirmed by the operator.";
  if (source.kind == "github_repo") {
    n.entity_type = "product";
    n.repo_path = source.url;
  }
  n.summary = std::string(first_chars(joined, kFallbackSummaryChars));
  return n;
}

std::string source_brief(const SourceNarrative& n, const SourceContext& source) {
  static const std::string kProfile = "Source imported into Quorvessan for entity onboarding.";
  static const std::string kGoals =
      "Clarify the entity goal and convert the source context into actionable work.";
  static const std::string kContext =
      "Imported from an external source. Review and refine the operating narrative.";
  static const std::string kRules =
      "Treat source material as context until Dovrin confirms it as durable truth.";
  const std::string& profile = n.profile ? *n.profile : or_text(n.summary, kProfile);
  return fmt::format(
      "Profile: {}\n\nGoals: {}\n\nActive context: {}\n\nOperating rules: {}\n\nSource: {}\n\nSource "
      "excerpt:\n{}",
      profile, or_text(n.goals, kGoals), or_text(n.active_context, kContext),
      or_text(n.operating_rules, kRules), source.url, first_chars(source.text, kBriefExcerptChars));
}

CreateEntityRequest source_creation_request(const SourceNarrative& n, const SourceContext& source,
                                            const std::optional<std::string>& name_hint) {
  CreateEntityRequest r;
  if (auto hint = trimmed_or_none(name_hint)) {
    r.name = std::move(*hint);
  } else if (auto named = trimmed_or_none(n.entity_name)) {
    r.name = std::move(*named);
  } else if (source.title) {
    r.name = *source.title;
  } else {
    r.name = source_title_from_url(source.url);
  }
  r.description = source_brief(n, source);
  r.department = "General";
  r.status = "Learning";
  r.entity_type = trimmed_or_none(n.entity_type);
  r.stage = trimmed_or_none(n.active_context);
  EntitySetup setup;
  setup.what_it_is = trimmed_or_none(n.profile);
  if (!setup.what_it_is) setup.what_it_is = trimmed_or_none(n.summary);
  setup.primary_goal = trimmed_or_none(n.goals);
  setup.success_criteria = trimmed_or_none(n.success_criteria);
  setup.primary_domain = trimmed_or_none(n.primary_domain);
  setup.repo_path = remote_repo_path(n.repo_path, source);
  setup.backend_stack = trimmed_or_none(n.backend_stack);
  setup.frontend_stack = trimmed_or_none(n.frontend_stack);
  setup.database_stack = trimmed_or_none(n.database_stack);
  r.setup = std::move(setup);
  return r;
}

void merge_source_into_entity(Entity& e, const SourceNarrative& n, const SourceContext& source) {
  const std::optional<std::string> choice = profile_choice(n);
  if (empty_text(e.description)) e.description = choice;
  if (empty_text(e.profile)) e.profile = choice;
  if (empty_text(e.goals)) e.goals = trimmed_or_none(n.goals);
  if (empty_text(e.active_context)) {
    e.active_context = trimmed_or_none(n.active_context);
    if (!e.active_context) e.active_context = fmt::format("Source imported from {}.", source.url);
  }
  if (empty_text(e.operating_rules)) e.operating_rules = trimmed_or_none(n.operating_rules);
  fill_absent(e.type, trimmed_or_none(n.entity_type));
  EntitySetup& s = e.setup;
  fill_absent(s.what_it_is, choice);
  fill_absent(s.primary_goal, trimmed_or_none(n.goals));
  fill_absent(s.success_criteria, trimmed_or_none(n.success_criteria));
  fill_absent(s.primary_domain, trimmed_or_none(n.primary_domain));
  fill_absent(s.repo_path, remote_repo_path(n.repo_path, source));
  fill_absent(s.backend_stack, trimmed_or_none(n.backend_stack));
  fill_absent(s.frontend_stack, trimmed_or_none(n.frontend_stack));
  fill_absent(s.database_stack, trimmed_or_none(n.database_stack));
  bool known = false;
  for (const EntityResource& r : e.resources) known = known || r.root == source.url;
  if (!known) {
    EntityResource resource;
    resource.id = new_uuid();
    resource.kind = source.kind;
    resource.root = source.url;
    resource.read_allowed = true;
    resource.write_allowed = false;
    resource.exec_allowed = false;
    e.resources.push_back(std::move(resource));
  }
  refresh_entity_readiness(e);
}

std::string source_summary(const SourceNarrative& n, std::string_view fallback) {
  if (n.summary) return *n.summary;
  if (n.profile) return *n.profile;
  return std::string(fallback);
}

}  // namespace qv::gateway
