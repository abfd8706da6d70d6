#include "gateway/src/state/enrichment.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace qv::gateway {
namespace {

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

Result<EnrichmentDraft> parse_enrichment_draft(std::string_view answer) {
  std::string_view text = trim_ascii(answer);
  constexpr std::string_view fence = "```";
  std::string_view rest;
  bool fenced = false;
  if (text.starts_with("```json")) {
    rest = text.substr(7);
    fenced = true;
  } else if (text.starts_with(fence)) {
    rest = text.substr(3);
    fenced = true;
  }
  if (fenced && rest.ends_with(fence)) text = trim_ascii(rest.substr(0, rest.size() - fence.size()));
  auto decoded = json::decode<EnrichmentDraft>(text);
  if (!decoded) return fail("invalid enrichment JSON: {}", decoded.error().render());
  return std::move(*decoded);
}

bool is_enrichment_immediate_terminal_llm_error(std::string_view error) {
  const auto e = ascii_lower(error);
  if (contains(e, "403") || contains(e, "forbidden") || contains(e, "llm http error 404") ||
      contains(e, "llm http error 422"))
    return true;
  return contains(e, "401") && (contains(e, "unauthorized") || contains(e, "llm error"));
}

std::string_view enrichment_status_for_llm_error_message(std::string_view error) {
  static constexpr std::array<std::string_view, 20> markers = {
      "401",          "403",          "unauthorized",        "forbidden",          "llm http error 400",
      "llm http error 401", "llm http error 403", "llm http error 404", "llm http error 422", "invalid api key",
      "incorrect api key",  "failed to call",     "connection refused", "connection reset",  "host unreachable",
      "dns",          "timed out",    "timeout",             "could not connect", "error sending request"};
  const auto e = ascii_lower(error);
  for (auto m : markers) {
    if (contains(e, m)) return enrichment_status::kProviderInvalid;
  }
  if (contains(e, "api key") && (contains(e, "invalid") || contains(e, "missing") || contains(e, "required")))
    return enrichment_status::kProviderInvalid;
  return enrichment_status::kFailed;
}

}  // namespace qv::gateway
