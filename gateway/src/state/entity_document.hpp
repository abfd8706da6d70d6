#pragma once
// One knowledge document of an entity, as the rows of the `entity_docs` table hold it. The gateway
// only reads and deletes these rows; it never writes one.

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

// The source of a document that names none.
inline std::string default_doc_source() {
  return "manual";
}

struct EntityDoc {
  std::string id;
  std::string entity_id;
  std::string title;
  std::string content;
  std::string source = default_doc_source();
  std::optional<std::string> url;
  bool enabled = true;
  std::optional<std::vector<float>> embedding;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> created_by;

  bool operator==(const EntityDoc&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityDoc);
