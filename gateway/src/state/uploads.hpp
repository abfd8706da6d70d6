#pragma once
// Records of files the user uploaded: to an entity, or for a chat session. Made once, after the
// file is on disk, and never changed; they carry where the file is, never its content.

#include <cstdint>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway {

struct UploadedEntityFile {
  std::string id;
  std::string entity_id;
  std::string filename;
  std::string content_type;
  uint64_t size_bytes = 0;
  std::string uploaded_at;
  std::string path;  // absolute, as text

  bool operator==(const UploadedEntityFile&) const = default;
};

struct ChatAttachment {
  std::string id;
  std::string filename;
  std::string content_type;
  uint64_t size_bytes = 0;
  std::string session_id;
  std::string uploaded_at;
  std::string path;  // absolute, as text

  bool operator==(const ChatAttachment&) const = default;
};

}  // namespace qv::gateway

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
