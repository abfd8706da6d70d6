#pragma once
// A request for the user's approval of something that is to happen on one of their entities. Only a
// client moves its status; nothing expires it with time.

#include <array>
#include <optional>
#include <string>

#include "common/json/record.hpp"
#include "gateway/src/state/unit_enum.hpp"

namespace qv::gateway {

enum class ApprovalStatus : uint8_t { Pending, Approved, Rejected, Expired };

struct ApprovalRequest {
  std::string id;
  std::string createdAt;  // format_rfc3339
  std::string updatedAt;  // equal to createdAt when created; refreshed on every status change
  std::string entityId;
  std::optional<std::string> connectionId;
  std::optional<std::string> taskId;
  std::string action;
  ApprovalStatus status = ApprovalStatus::Pending;
  std::optional<std::string> detail;
  std::optional<std::string> createdBy;

  bool operator==(const ApprovalRequest&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::ApprovalRequest);

template <>
struct qv::json::EnumWire<qv::gateway::ApprovalStatus> {
  static constexpr std::string_view type_name = "ApprovalStatus";
  static constexpr std::array<std::string_view, 4> wire = {"pending", "approved", "rejected", "expired"};
  static constexpr std::array<std::string_view, 4> names = {"Pending", "Approved", "Rejected", "Expired"};
};

// The wire string, or the tagged unit form {"approved": null}.
template <>
struct qv::json::Codec<qv::gateway::ApprovalStatus>
    : qv::gateway::UnitEnumCodec<qv::gateway::ApprovalStatus> {};
