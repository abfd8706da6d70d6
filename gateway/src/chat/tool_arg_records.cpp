#include "gateway/src/chat/tool_arg_records.hpp"

// Records with a required field read an array only when every position is given.
#define QV_STRICT_ARRAY_FORM                            \
  static constexpr bool array_form = true;              \
  static constexpr bool array_needs_every_value = true; \
  static constexpr bool array_length_counts_values = true

template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateWorkspaceArgs> {
  using T = qv::gateway::chat::CreateWorkspaceArgs;
  static constexpr std::string_view name = "CreateWorkspaceArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields = std::make_tuple(required("name", &T::name), optional("id", &T::id));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::CreateWorkspaceArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateEntityArgs> {
  using T = qv::gateway::chat::CreateEntityArgs;
  static constexpr std::string_view name = "CreateEntityArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), optional("description", &T::description),
                      optional("department", &T::department));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::CreateEntityArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateTaskArgs> {
  using T = qv::gateway::chat::CreateTaskArgs;
  static constexpr std::string_view name = "CreateTaskArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields =
      std::make_tuple(required("title", &T::title), optional("content", &T::content),
                      optional("priority", &T::priority), optional("dept", &T::dept));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::CreateTaskArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::RunOnMyComputerArgs> {
  using T = qv::gateway::chat::RunOnMyComputerArgs;
  static constexpr std::string_view name = "RunOnMyComputerArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields =
      std::make_tuple(required("instruction", &T::instruction), optional("kind", &T::kind),
                      optional("entity_id", &T::entity_id), optional("entity_name", &T::entity_name));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::RunOnMyComputerArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateMissionArgs> {
  using T = qv::gateway::chat::CreateMissionArgs;
  static constexpr std::string_view name = "CreateMissionArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields = std::make_tuple(
      required("title", &T::title), required("goal", &T::goal), optional("entity_id", &T::entity_id),
      optional("entity_name", &T::entity_name), optional("definition_of_done", &T::definition_of_done),
      optional("max_iterations", &T::max_iterations), optional("budget_usd", &T::budget_usd),
      optional("critic_director_id", &T::critic_director_id));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::CreateMissionArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateReminderArgs> {
  using T = qv::gateway::chat::CreateReminderArgs;
  static constexpr std::string_view name = "CreateReminderArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields = std::make_tuple(required("what", &T::what), optional("when", &T::when),
                                                 optional("in_minutes", &T::in_minutes));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::CreateReminderArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::UpdateTaskArgs> {
  using T = qv::gateway::chat::UpdateTaskArgs;
  static constexpr std::string_view name = "UpdateTaskArgs";
  QV_STRICT_ARRAY_FORM;
  static constexpr auto fields = std::make_tuple(
      optional("task_id", &T::task_id), optional("title", &T::title), required("action", &T::action),
      optional("when", &T::when), optional("in_minutes", &T::in_minutes), optional("result", &T::result));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::UpdateTaskArgs)

template <>
struct qv::json::RecordFields<qv::gateway::chat::UpdateEntityArgs> {
  using T = qv::gateway::chat::UpdateEntityArgs;
  static constexpr std::string_view name = "UpdateEntityArgs";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(optional("entity_id", &T::entity_id), optional("entity_name", &T::entity_name),
                      optional("goals", &T::goals), optional("active_context", &T::active_context),
                      optional("operating_rules", &T::operating_rules), optional("notes", &T::notes));
};
QV_JSON_RECORD_CODEC(qv::gateway::chat::UpdateEntityArgs)

// Sources are compiled in batches: the macro ends with this file.
#undef QV_STRICT_ARRAY_FORM
