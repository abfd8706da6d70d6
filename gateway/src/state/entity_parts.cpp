/*
 * Pairs the JSON member names of three small records with their struct members, one RecordFields
 * table per record, each followed by the macro that sets up its codec. A table must stand before
 * any use that would instantiate the template for its type, so keep each one above its macro line.
 */
#include "gateway/src/state/entity_parts.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::EntityFile> {
  using T = qv::gateway::EntityFile;
  static constexpr std::string_view name = "EntityFile";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("size", &T::size));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityFile)

template <>
struct qv::json::RecordFields<qv::gateway::Relationship> {
  using T = qv::gateway::Relationship;
  static constexpr std::string_view name = "Relationship";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("type", &T::type), required("target", &T::target),
                      required("status", &T::status), optional("notes", &T::notes));
};

QV_JSON_RECORD_CODEC(qv::gateway::Relationship)

template <>
struct qv::json::RecordFields<qv::gateway::EntityFlowDiagrams> {
  using T = qv::gateway::EntityFlowDiagrams;
  static constexpr std::string_view name = "EntityFlowDiagrams";
  static constexpr bool array_form = true;
  // The wire name "updatedAt" is camelCase while the member is updated_at; renaming the member
  // leaves the JSON as it is.
  static constexpr auto fields =
      std::make_tuple(optional("previous", &T::previous), optional("current", &T::current),
                      optional("future", &T::future), optional("updatedAt", &T::updated_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::EntityFlowDiagrams)
