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
  // The workspace the lesson was learned in; none for lessons of the whole gateway (those recall
  // only in the workspace "default").
  std::optional<std::string> workspace_id;

  bool operator==(const DirectorLesson&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::Director);
QV_JSON_CODEC(qv::gateway::DirectorState);
QV_JSON_CODEC(qv::gateway::DirectorLesson);
