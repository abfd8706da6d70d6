#pragma once
// A captured note or message, kept as it arrived together with what later became of it. Its status
// shows as the wire string everywhere, mirror notes included.

#include <array>
#include <optional>
#include <string>

#include "common/json/record.hpp"
#include "gateway/src/state/unit_enum.hpp"

namespace qv::gateway {

enum class RawCaptureStatus : uint8_t { Raw, Dismissed, PromotedToTask, PromotedToMemory, NarrativeUpdated };

struct RawCapture {
  // The world's list of these keeps an index by id (common/guarded.hpp).
  using indexed_by_id = void;
  std::string id;
  std::string workspace_id;
  std::optional<std::string> entity_id;
  std::string source;  // "chat" when the producer named none
  std::optional<std::string> source_ref;
  std::optional<std::string> session_id;
  std::optional<std::string> provider;
  std::string raw_text;
  std::optional<std::string> summary;
  RawCaptureStatus status = RawCaptureStatus::Raw;
  std::optional<std::string> promoted_task_id;
  Json metadata;           // any JSON value; null when nothing was recorded
  std::string created_at;  // format_rfc3339; equal to updated_at for a new capture
  std::string updated_at;

  bool operator==(const RawCapture&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::RawCapture);

template <>
struct qv::json::EnumWire<qv::gateway::RawCaptureStatus> {
  static constexpr std::string_view type_name = "RawCaptureStatus";
  static constexpr std::array<std::string_view, 5> wire = {"raw", "dismissed", "promoted_to_task",
                                                           "promoted_to_memory", "narrative_updated"};
  static constexpr std::array<std::string_view, 5> names = {"Raw", "Dismissed", "PromotedToTask",
                                                            "PromotedToMemory", "NarrativeUpdated"};
};

// The wire string, or the tagged unit form {"dismissed": null}; null never falls back to raw.
template <>
struct qv::json::Codec<qv::gateway::RawCaptureStatus>
    : qv::gateway::UnitEnumCodec<qv::gateway::RawCaptureStatus> {};
