#include "gateway/src/capture/route_suggestion.hpp"

namespace qv::gateway::capture {

RouteSuggestion suggest_route(const RawCapture&, const std::vector<Entity>&, const std::optional<std::string>&) {
  RouteSuggestion none;
  none.reason = "No routing signal found. Attach manually or leave in the inbox.";
  return none;
}

}  // namespace qv::gateway::capture
