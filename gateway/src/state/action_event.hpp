#pragma once
// The audit record of one capability use and what the policy made of it. Created complete and never
// edited. JSON uses the wire strings; mirror notes show enumerator names (`Allowed`, `FsRead`).

#include <array>
#include <optional>
#include <string>

#include "common/capabilities.hpp"
#include "common/conversation.hpp"
#include "common/json/record.hpp"

namespace qv::gateway {

enum class ActionOutcome : uint8_t { Allowed, Denied, ApprovalRequired, Failed };

struct ActionEvent {
  std::string id;
  std::string timestamp;  // format_rfc3339 when the system stamps it; read and written as any text
  ScopeType scopeType = ScopeType::Principal;
  std::string scopeId;
  std::optional<std::string> entityId;
  std::optional<std::string> taskId;
  std::optional<std::string> agentId;
  CapabilityId capability = CapabilityId::FsRead;
  ExecutionLevel executionLevel = ExecutionLevel::Observe;
  std::optional<std::string> target;
  ActionOutcome outcome = ActionOutcome::Allowed;
  std::optional<std::string> reason;

  bool operator==(const ActionEvent&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::ActionEvent);

template <>
struct qv::json::EnumWire<qv::gateway::ActionOutcome> {
  static constexpr std::string_view type_name = "ActionOutcome";
  static constexpr std::array<std::string_view, 4> wire = {"allowed", "denied", "approval_required",
                                                           "failed"};
  static constexpr std::array<std::string_view, 4> names = {"Allowed", "Denied", "ApprovalRequired",
                                                            "Failed"};
};
