#include "gateway/src/state/director.hpp"

#include "common/unicode.hpp"

namespace qv::gateway {

std::string default_severity() {
  return "soft";
}

std::string lesson_workspace(const DirectorLesson& lesson) {
  std::string_view ws = lesson.workspace_id ? trim_unicode(*lesson.workspace_id) : std::string_view();
  return ws.empty() ? std::string("default") : std::string(ws);
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::Director> {
  using T = qv::gateway::Director;
  static constexpr std::string_view name = "Director";
  static constexpr bool array_form = true;
  // A short array leaves its missing optional values absent, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("slug", &T::slug), required("name", &T::name),
      defaulted("kind", &T::kind), defaulted("description", &T::description), defaulted("role", &T::role),
      defaulted("scope", &T::scope), optional("workspace_id", &T::workspace_id),
      optional("group_id", &T::group_id), defaulted("prompt", &T::prompt),
      optional("model_provider", &T::model_provider), optional("model_name", &T::model_name),
      optional("temperature", &T::temperature), defaulted("tool_allowlist", &T::tool_allowlist),
      defaulted("rules_global", &T::rules_global), defaulted("rules_per_entity", &T::rules_per_entity),
      optional("default_heartbeat", &T::default_heartbeat), defaulted("version", &T::version),
      defaulted("is_active", &T::is_active), defaulted("created_at", &T::created_at),
      defaulted("updated_at", &T::updated_at));
};

QV_JSON_RECORD_CODEC(qv::gateway::Director)

template <>
struct qv::json::RecordFields<qv::gateway::DirectorState> {
  using T = qv::gateway::DirectorState;
  static constexpr std::string_view name = "DirectorState";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("heartbeatEnabled", &T::heartbeatEnabled),
                      defaulted("autoTaskKinds", &T::autoTaskKinds));
};

QV_JSON_RECORD_CODEC(qv::gateway::DirectorState)

// The lesson's own form: the row body plus `id`. Lessons have no JSON answer of their own; the
// directors API shows them through a view record.
template <>
struct qv::json::RecordFields<qv::gateway::DirectorLesson> {
  using T = qv::gateway::DirectorLesson;
  static constexpr std::string_view name = "DirectorLesson";
  static constexpr bool array_form = true;
  // A short array leaves its missing optional values absent, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("director_id", &T::director_id), required("scope", &T::scope),
      required("lesson", &T::lesson), required("source", &T::source), defaulted("severity", &T::severity),
      optional("embedding", &T::embedding), required("created_at", &T::created_at),
      optional("created_by", &T::created_by), optional("workspace_id", &T::workspace_id));
};

QV_JSON_RECORD_CODEC(qv::gateway::DirectorLesson)
