#pragma once
// The request records of the capture endpoints. Unknown keys are skipped and null counts as absent;
// records that outside programs post may also arrive as a JSON array of their values in order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "gateway/src/state/raw_capture.hpp"

namespace qv::gateway::capture {

// PATCH of a capture: each present member replaces its field (a blank summary removes it).
struct UpdateCaptureRequest {
  std::optional<std::string> summary;
  std::optional<RawCaptureStatus> status;
  std::optional<Json> metadata;
};

struct RouteCaptureRequest {
  std::optional<std::string> selected_entity_id;
  std::optional<bool> auto_apply;
};

struct AttachCaptureRequest {
  std::string entity_id;
};

struct PromoteCaptureTaskRequest {
  std::optional<std::string> title;
  std::optional<std::string> dept;
  std::optional<std::string> priority;
  std::optional<std::string> director_id;
  std::optional<std::string> task_kind;
  std::optional<bool> requires_human_approval;
};

struct PromoteCaptureMemoryRequest {
  std::optional<std::string> title;
  std::optional<std::string> entity_id;
  std::optional<std::string> kind;
  std::optional<std::string> summary;
};

struct UpdateCaptureNarrativeRequest {
  std::optional<std::string> entity_id;
  std::optional<std::string> note;
};

// The query of the capture list.
struct CaptureQuery {
  std::optional<std::string> entity_id;
  std::optional<std::string> status;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> offset;
  std::optional<bool> with_route;
  std::optional<std::string> selected_entity_id;
  // true: only captures filed under an entity; false: only those under none (what is left to file).
  std::optional<bool> filed;
};

// One item an outside program files.
struct ExternalCaptureRequest {
  std::string raw_text;
  std::string source;
  std::optional<std::string> source_ref;
  std::optional<std::string> external_id;
  std::optional<std::string> provider;
  std::optional<std::string> session_id;
  std::optional<std::string> entity_id;
  std::optional<std::string> cwd;
  std::optional<std::string> repo_url;
  std::optional<std::string> url;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<Json> metadata;
  bool auto_route = false;
  std::optional<std::string> selected_entity_id;
};

struct ExternalCaptureBatchRequest {
  std::vector<ExternalCaptureRequest> items;
};

}  // namespace qv::gateway::capture

QV_JSON_CODEC(qv::gateway::capture::UpdateCaptureRequest);
QV_JSON_CODEC(qv::gateway::capture::RouteCaptureRequest);
QV_JSON_CODEC(qv::gateway::capture::AttachCaptureRequest);
QV_JSON_CODEC(qv::gateway::capture::PromoteCaptureTaskRequest);
QV_JSON_CODEC(qv::gateway::capture::PromoteCaptureMemoryRequest);
QV_JSON_CODEC(qv::gateway::capture::UpdateCaptureNarrativeRequest);
QV_JSON_CODEC(qv::gateway::capture::ExternalCaptureRequest);
QV_JSON_CODEC(qv::gateway::capture::ExternalCaptureBatchRequest);

// In the header: the query extractor reads the field table where it is used.
template <>
struct qv::json::RecordFields<qv::gateway::capture::CaptureQuery> {
  using T = qv::gateway::capture::CaptureQuery;
  static constexpr std::string_view name = "CaptureQuery";
  static constexpr auto fields = std::make_tuple(
      optional("entity_id", &T::entity_id), optional("status", &T::status), optional("limit", &T::limit),
      optional("offset", &T::offset), optional("with_route", &T::with_route),
      optional("selected_entity_id", &T::selected_entity_id), optional("filed", &T::filed));
};
