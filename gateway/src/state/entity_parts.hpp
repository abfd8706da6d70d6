#pragma once
// Small records an entity carries as they are: its listed files, its relationships and its three
// flow diagrams. The gateway gives none of their texts a meaning of its own.

#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway {

struct EntityFile {
  std::string name;
  std::string size;  // display text, never parsed

  bool operator==(const EntityFile&) const = default;
};

struct Relationship {
  std::string type;
  std::string target;
  std::string status;
  std::optional<std::string> notes;

  bool operator==(const Relationship&) const = default;
};

// Mermaid sources, kept as opaque text.
struct EntityFlowDiagrams {
  std::optional<std::string> previous;
  std::optional<std::string> current;
  std::optional<std::string> future;
  std::optional<std::string> updated_at;  // as the client wrote it

  bool operator==(const EntityFlowDiagrams&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::EntityFile);
QV_JSON_CODEC(qv::gateway::Relationship);
QV_JSON_CODEC(qv::gateway::EntityFlowDiagrams);
