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

template <>
struct qv::json::RecordFields<qv::gateway::EntityFile> {
  using T = qv::gateway::EntityFile;
  static constexpr std::string_view name = "EntityFile";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("size", &T::size));
};

template <>
struct qv::json::RecordFields<qv::gateway::Relationship> {
  using T = qv::gateway::Relationship;
  static constexpr std::string_view name = "Relationship";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("type", &T::type), required("target", &T::target),
                                                 required("status", &T::status), optional("notes", &T::notes));
};

template <>
struct qv::json::RecordFields<qv::gateway::EntityFlowDiagrams> {
  using T = qv::gateway::EntityFlowDiagrams;
  static constexpr std::string_view name = "EntityFlowDiagrams";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(optional("previous", &T::previous), optional("current", &T::current),
                      optional("future", &T::future), optional("updatedAt", &T::updated_at));
};
