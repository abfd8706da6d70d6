#pragma once
// Which entity a capture most likely belongs to, read from the signals in its text and metadata.
// Pure: it reads the capture and the entities it is handed and changes nothing.

#include <optional>
#include <string>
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

// Always an answer; the suggested id and name are those of one of `entities` (callers pass the
// entities visible to the caller). `selected_entity_id` is the entity the user has open, if any.
RouteSuggestion suggest_route(const RawCapture& capture, const std::vector<Entity>& entities,
                              const std::optional<std::string>& selected_entity_id = std::nullopt);

}  // namespace qv::gateway::capture
