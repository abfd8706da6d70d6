/*
 * Maps the JSON keys of the capture request records to their members and builds the codecs for
 * them from those tables. Each RecordFields specialization is a compile-time list of keys paired
 * with member pointers, and the macros at the end turn the tables into codecs. Decoding checks
 * shape only: blank text, unknown entities and priorities are judged later by the functions that
 * carry out the request.
 */
#include "gateway/src/capture/capture_requests.hpp"

namespace cap = qv::gateway::capture;

template <>
struct qv::json::RecordFields<cap::UpdateCaptureRequest> {
  using T = cap::UpdateCaptureRequest;
  static constexpr std::string_view name = "UpdateCaptureRequest";
  // All three are optional so that update_capture can tell a member that was left out, which keeps
  // its field, from one that was sent.
  static constexpr auto fields = std::make_tuple(
      optional("summary", &T::summary), optional("status", &T::status), optional("metadata", &T::metadata));
};

template <>
struct qv::json::RecordFields<cap::RouteCaptureRequest> {
  using T = cap::RouteCaptureRequest;
  static constexpr std::string_view name = "RouteCaptureRequest";
  // An absent auto_apply is read as false by route_capture, so a bare request only asks for a
  // suggestion and changes nothing.
  static constexpr auto fields = std::make_tuple(optional("selected_entity_id", &T::selected_entity_id),
                                                 optional("auto_apply", &T::auto_apply));
};

template <>
struct qv::json::RecordFields<cap::AttachCaptureRequest> {
  using T = cap::AttachCaptureRequest;
  static constexpr std::string_view name = "AttachCaptureRequest";
  // Required means the key has to be there, not that it names anything: a blank id gets through
  // decoding and is answered with 400 by attach_capture.
  static constexpr auto fields = std::make_tuple(required("entity_id", &T::entity_id));
};

template <>
struct qv::json::RecordFields<cap::PromoteCaptureTaskRequest> {
  using T = cap::PromoteCaptureTaskRequest;
  static constexpr std::string_view name = "PromoteCaptureTaskRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // In array form the order of this tuple is the wire format: two values, "Fix login" and "ops",
  // set title and dept and leave the other four absent. A new field belongs at the end, since one
  // put in between would shift the values of programs that post arrays.
  static constexpr auto fields = std::make_tuple(
      optional("title", &T::title), optional("dept", &T::dept), optional("priority", &T::priority),
      optional("director_id", &T::director_id), optional("task_kind", &T::task_kind),
      optional("requires_human_approval", &T::requires_human_approval));
};

template <>
struct qv::json::RecordFields<cap::PromoteCaptureMemoryRequest> {
  using T = cap::PromoteCaptureMemoryRequest;
  static constexpr std::string_view name = "PromoteCaptureMemoryRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The order counts for arrays here too. A missing or blank title, entity_id or summary falls
  // back to the capture's own in promote_capture_memory.
  static constexpr auto fields =
      std::make_tuple(optional("title", &T::title), optional("entity_id", &T::entity_id),
                      optional("kind", &T::kind), optional("summary", &T::summary));
};

template <>
struct qv::json::RecordFields<cap::UpdateCaptureNarrativeRequest> {
  using T = cap::UpdateCaptureNarrativeRequest;
  static constexpr std::string_view name = "UpdateCaptureNarrativeRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("entity_id", &T::entity_id), optional("note", &T::note));
};

template <>
struct qv::json::RecordFields<cap::ExternalCaptureRequest> {
  using T = cap::ExternalCaptureRequest;
  static constexpr std::string_view name = "ExternalCaptureRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // auto_route is a plain bool, so it is defaulted to false instead of being optional. It stands
  // fourteenth: an array that sets it has to carry thirteen values before it, with null for the
  // optional ones it does not use.
  static constexpr auto fields = std::make_tuple(
      required("raw_text", &T::raw_text), required("source", &T::source),
      optional("source_ref", &T::source_ref), optional("external_id", &T::external_id),
      optional("provider", &T::provider), optional("session_id", &T::session_id),
      optional("entity_id", &T::entity_id), optional("cwd", &T::cwd), optional("repo_url", &T::repo_url),
      optional("url", &T::url), optional("title", &T::title), optional("summary", &T::summary),
      optional("metadata", &T::metadata), defaulted("auto_route", &T::auto_route),
      optional("selected_entity_id", &T::selected_entity_id));
};

template <>
struct qv::json::RecordFields<cap::ExternalCaptureBatchRequest> {
  using T = cap::ExternalCaptureBatchRequest;
  static constexpr std::string_view name = "ExternalCaptureBatchRequest";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the request's form says.
  static constexpr size_t array_min_values = 0;
  // The only value is itself a list, so the array form of a batch is an outer array whose first
  // value is the array of items.
  static constexpr auto fields = std::make_tuple(required("items", &T::items));
};

// These stay below the tables: an explicit specialization has to be declared before anything that
// would instantiate it.
QV_JSON_RECORD_CODEC(cap::UpdateCaptureRequest)
QV_JSON_RECORD_CODEC(cap::RouteCaptureRequest)
QV_JSON_RECORD_CODEC(cap::AttachCaptureRequest)
QV_JSON_RECORD_CODEC(cap::PromoteCaptureTaskRequest)
QV_JSON_RECORD_CODEC(cap::PromoteCaptureMemoryRequest)
QV_JSON_RECORD_CODEC(cap::UpdateCaptureNarrativeRequest)
QV_JSON_RECORD_CODEC(cap::ExternalCaptureRequest)
QV_JSON_RECORD_CODEC(cap::ExternalCaptureBatchRequest)
