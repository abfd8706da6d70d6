#include "gateway/src/state/enrichment.hpp"

#include <algorithm>
#include <array>

#include "common/code_fence.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace qv::gateway {
namespace {

bool contains(const std::string& hay, std::string_view needle) {
  return hay.find(needle) != std::string::npos;
}

}  // namespace

Result<EnrichmentDraft> parse_enrichment_draft(std::string_view answer) {
  const std::string_view text = strip_code_fences(answer);
  auto decoded = json::decode<EnrichmentDraft>(text);
  if (!decoded) return fail("invalid enrichment JSON: {}", decoded.error().render());
  return std::move(*decoded);
}

// Provider texts are not always ASCII: full lower-casing also folds letters such as the Kelvin sign.
bool is_enrichment_immediate_terminal_llm_error(std::string_view error) {
  const auto e = unicode_lower(error);
  if (contains(e, "403") || contains(e, "forbidden") || contains(e, "llm http error 404") ||
      contains(e, "llm http error 422"))
    return true;
  return contains(e, "401") && (contains(e, "unauthorized") || contains(e, "llm error"));
}

std::string_view enrichment_status_for_llm_error_message(std::string_view error) {
  static constexpr std::array<std::string_view, 20> markers = {"401",
                                                               "403",
                                                               "unauthorized",
                                                               "forbidden",
                                                               "llm http error 400",
                                                               "llm http error 401",
                                                               "llm http error 403",
                                                               "llm http error 404",
                                                               "llm http error 422",
                                                               "invalid api key",
                                                               "incorrect api key",
                                                               "failed to call",
                                                               "connection refused",
                                                               "connection reset",
                                                               "host unreachable",
                                                               "dns",
                                                               "timed out",
                                                               "timeout",
                                                               "could not connect",
                                                               "error sending request"};
  const auto e = unicode_lower(error);
  for (auto m : markers) {
    if (contains(e, m)) return enrichment_status::kProviderInvalid;
  }
  if (contains(e, "api key") && (contains(e, "invalid") || contains(e, "missing") || contains(e, "required")))
    return enrichment_status::kProviderInvalid;
  return enrichment_status::kFailed;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::EnrichmentDraft> {
  using T = qv::gateway::EnrichmentDraft;
  static constexpr std::string_view name = "EnrichmentDraft";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      optional("profile", &T::profile), optional("goals", &T::goals),
      optional("activeContext", &T::active_context), optional("operatingRules", &T::operating_rules),
      optional("notes", &T::notes), optional("contentPipeline", &T::content_pipeline));
};

QV_JSON_RECORD_CODEC(qv::gateway::EnrichmentDraft)

template <>
struct qv::json::RecordFields<qv::gateway::EnrichmentInputSnapshot> {
  using T = qv::gateway::EnrichmentInputSnapshot;
  static constexpr std::string_view name = "EnrichmentInputSnapshot";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(optional("name", &T::name), optional("description", &T::description),
                      optional("department", &T::department), optional("owner", &T::owner));
};

QV_JSON_RECORD_CODEC(qv::gateway::EnrichmentInputSnapshot)

template <>
struct qv::json::RecordFields<qv::gateway::EntityEnrichment> {
  using T = qv::gateway::EntityEnrichment;
  static constexpr std::string_view name = "EntityEnrichment";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("status", &T::status), optional("error", &T::error),
                      optional("inputSnapshot", &T::input_snapshot), optional("draft", &T::draft),
                      optional("generatedBy", &T::generated_by), optional("model", &T::model),
                      optional("generatedAt", &T::generated_at), optional("draftVersion", &T::draft_version));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityEnrichment)
