#include "gateway/src/state/uploads.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::UploadedEntityFile> {
  using T = qv::gateway::UploadedEntityFile;
  static constexpr std::string_view name = "UploadedEntityFile";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("entity_id", &T::entity_id), required("filename", &T::filename),
      required("content_type", &T::content_type), required("size_bytes", &T::size_bytes),
      required("uploaded_at", &T::uploaded_at), required("path", &T::path));
};

QV_JSON_RECORD_CODEC(qv::gateway::UploadedEntityFile)

template <>
struct qv::json::RecordFields<qv::gateway::ChatAttachment> {
  using T = qv::gateway::ChatAttachment;
  static constexpr std::string_view name = "ChatAttachment";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("filename", &T::filename), required("content_type", &T::content_type),
      required("size_bytes", &T::size_bytes), required("session_id", &T::session_id),
      required("uploaded_at", &T::uploaded_at), required("path", &T::path));
};

QV_JSON_RECORD_CODEC(qv::gateway::ChatAttachment)
