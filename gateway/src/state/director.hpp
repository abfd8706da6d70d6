#pragma once
// Directors: the personas that lead agents and perform heartbeats (kept one per row of `directors`),
// the dashboard's per-director switch (kept in the world's list and snapshot), and the lessons a
// director has learned (kept one per row of `director_lessons`).
//
// Times stay text; the system writes them with `format_rfc3339` (common/time.hpp), and stores that
// order lessons by `created_at` compare that text, so every writer must use that one formatter.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

struct Director {
  std::string id;  // in a row, the record key
  std::string slug;
  std::string name;
  std::string kind;
  std::string description;
  std::string role;
  std::string scope;  // the built-in directors have "global"
  std::optional<std::string> workspace_id;
  std::optional<std::string> group_id;  // the agent group the director leads
  std::string prompt;
  std::optional<std::string> model_provider;
  std::optional<std::string> model_name;
  std::optional<float> temperature;
  std::vector<std::string> tool_allowlist;
  std::string rules_global;
  std::map<std::string, std::string> rules_per_entity;  // entity id -> rules text
  std::optional<std::string> default_heartbeat;
  uint32_t version = 0;
  bool is_active = true;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Director&) const = default;
};

// The dashboard's switch for one agent group presented as a director.
struct DirectorState {
  std::string id;  // the agent group's id
  bool heartbeatEnabled = false;
  std::vector<std::string> autoTaskKinds;

  bool operator==(const DirectorState&) const = default;
};

// The severity a lesson takes when none is stored: "soft" (a preference; "hard" must always hold).
std::string default_severity();

struct DirectorLesson {
  std::string id;  // in a row, the record key
  std::string director_id;
  std::string scope;
  std::string lesson;
  std::string source;
  std::string severity = default_severity();
  std::optional<std::vector<float>> embedding;  // 1536 numbers once the embedding sweep fills it
  std::string created_at;
  std::optional<std::string> created_by;

  bool operator==(const DirectorLesson&) const = default;
};

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::Director> {
  using T = qv::gateway::Director;
  static constexpr std::string_view name = "Director";
  static constexpr bool array_form = true;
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

template <>
struct qv::json::RecordFields<qv::gateway::DirectorState> {
  using T = qv::gateway::DirectorState;
  static constexpr std::string_view name = "DirectorState";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("id", &T::id),
                                                 required("heartbeatEnabled", &T::heartbeatEnabled),
                                                 defaulted("autoTaskKinds", &T::autoTaskKinds));
};

// The lesson's own form: the row body plus `id`. Lessons have no JSON answer of their own; the
// directors API shows them through a view record.
template <>
struct qv::json::RecordFields<qv::gateway::DirectorLesson> {
  using T = qv::gateway::DirectorLesson;
  static constexpr std::string_view name = "DirectorLesson";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("director_id", &T::director_id), required("scope", &T::scope),
      required("lesson", &T::lesson), required("source", &T::source), defaulted("severity", &T::severity),
      optional("embedding", &T::embedding), required("created_at", &T::created_at),
      optional("created_by", &T::created_by));
};
