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
  std::string
      path;  // below the data folder ("uploads/…"); older records: the whole path, perhaps of another home

  bool operator==(const UploadedEntityFile&) const = default;
};

struct ChatAttachment {
  std::string id;
  std::string filename;
  std::string content_type;
  uint64_t size_bytes = 0;
  std::string session_id;
  std::string uploaded_at;
  std::string
      path;  // below the data folder ("uploads/…"); older records: the whole path, perhaps of another home

  bool operator==(const ChatAttachment&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::UploadedEntityFile);
QV_JSON_CODEC(qv::gateway::ChatAttachment);
