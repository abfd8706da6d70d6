#include "gateway/src/state/control_state_snapshot.hpp"

#include "gateway/src/state/control_state_snapshot_fields.hpp"

namespace qv::gateway {

std::string snapshot_to_json(const ControlStateSnapshot& snapshot, bool pretty) {
  return pretty ? json::to_json_pretty(snapshot) : json::to_json(snapshot);
}

Result<ControlStateSnapshot> snapshot_from_json(std::string_view text) {
  return json::from_json<ControlStateSnapshot>(text);
}

}  // namespace qv::gateway

QV_JSON_RECORD_CODEC(qv::gateway::ControlStateSnapshot)
