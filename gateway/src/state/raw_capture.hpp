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
  Json metadata;  // any JSON value; null when nothing was recorded
  std::string created_at;  // format_rfc3339; equal to updated_at for a new capture
  std::string updated_at;

  bool operator==(const RawCapture&) const = default;
};

}  // namespace qv::gateway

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
struct qv::json::Codec<qv::gateway::RawCaptureStatus> : qv::gateway::UnitEnumCodec<qv::gateway::RawCaptureStatus> {};

template <>
struct qv::json::RecordFields<qv::gateway::RawCapture> {
  using T = qv::gateway::RawCapture;
  static constexpr std::string_view name = "RawCapture";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("workspace_id", &T::workspace_id), optional("entity_id", &T::entity_id),
      required("source", &T::source), optional("source_ref", &T::source_ref),
      optional("session_id", &T::session_id), optional("provider", &T::provider),
      required("raw_text", &T::raw_text), optional("summary", &T::summary), defaulted("status", &T::status),
      optional("promoted_task_id", &T::promoted_task_id), defaulted("metadata", &T::metadata),
      required("created_at", &T::created_at), required("updated_at", &T::updated_at));
};
