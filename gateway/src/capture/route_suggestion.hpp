#pragma once
// Which entity a capture most likely belongs to, read from the signals in its text and metadata.
// Pure: it reads the capture and the entities it is handed and changes nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/raw_capture.hpp"

namespace qv::gateway::capture {

struct RouteSuggestion {
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  double confidence = 0.0;  // 0 to 1
  std::string reason;
  std::vector<std::string> signals;

  bool operator==(const RouteSuggestion&) const = default;
};

// What a capture's text says about where it belongs: forge repository slugs ("owner/repo") and web
// hosts, lower-case, each once, in order of first occurrence.
struct TextSignals {
  std::vector<std::string> slugs;
  std::vector<std::string> hosts;
};
TextSignals text_signals(std::string_view text);

// The bare lower-case host a text names ("https://www.Shop.example:8080/x" gives "shop.example"), or
// none when it does not look like one (no dot, a numeric address, a last label that is not letters).
std::optional<std::string> normalize_host(std::string_view text);

// Adds `value`, trimmed and ASCII lower-cased, to an entity's repository fields when it has content.
void entity_repo_fields(std::vector<std::string>& fields, const std::optional<std::string>& value);
void entity_repo_fields(std::vector<std::string>& fields, const std::string& value);

// The string values with content of a capture's metadata under the keys producers use for where it
// came from ("repoUrl", "repo_url", "repo", "url", "sourceUrl", "source_url", "cwd", in this order).
std::vector<std::string> metadata_hints(const Json& metadata);

// Always an answer; the suggested id and name are those of one of `entities` (callers pass the
// entities visible to the caller). `selected_entity_id` is the entity the user has open, if any.
RouteSuggestion suggest_route(const RawCapture& capture, const std::vector<Entity>& entities,
                              const std::optional<std::string>& selected_entity_id = std::nullopt);

}  // namespace qv::gateway::capture

// All five keys, always: `entityId` and `entityName` are null without a suggestion.
QV_JSON_CODEC(qv::gateway::capture::RouteSuggestion);
