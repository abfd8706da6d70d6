/*
 * Maps CaptureDraft to and from JSON, as an object with the key names below or as a plain array.
 */
#include "gateway/src/capture/interpretation_records.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::capture::CaptureDraft> {
  using T = qv::gateway::capture::CaptureDraft;
  static constexpr std::string_view name = "CaptureDraft";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // The order here is the array order, so a new field belongs at the end: ["Acme"] sets only
  // entityName.
  static constexpr auto fields =
      std::make_tuple(nullable("entityName", &T::entity_name), nullable("entityType", &T::entity_type),
                      nullable("entitySummary", &T::entity_summary), nullable("spaceName", &T::space_name),
                      nullable("taskTitle", &T::task_title), nullable("taskBody", &T::task_body),
                      nullable("chatMessage", &T::chat_message));
};

QV_JSON_RECORD_CODEC(qv::gateway::capture::CaptureDraft)
