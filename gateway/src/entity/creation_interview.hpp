#pragma once
// The creation interview: seven questions about a new entity, kept as one JSON file per session in
// the data folder's "creation_sessions" until the entity is made from it or the session is cancelled.
// Nothing of a session lives in the world.
//
// A session belongs to the workspace that started it; the routes show it to no other. Files are
// written whole (temporary file and rename) in a folder only the gateway's user can read.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "gateway/src/state/entity.hpp"

namespace qv::gateway {

// The narrative gathered so far (the session's `collected`), each text absent until given.
struct NarrativeDraft {
  std::optional<std::string> profile;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  std::optional<std::string> notes;
  std::optional<std::string> content_pipeline;
  std::optional<std::string> local_path;
  bool operator==(const NarrativeDraft&) const = default;
};

struct EntityCreationSession {
  std::string id;
  std::string entity_name;
  std::string workspace_id;
  NarrativeDraft collected;
  // A field key per answered step, "<key>:skipped" per skipped one, and every key the model filled.
  std::vector<std::string> answered_fields;
  uint64_t current_step = 0;  // the next question, 0 to 6; 7 once all were asked
  bool complete = false;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> proposed_colour;
  bool operator==(const EntityCreationSession&) const = default;
};

inline constexpr uint64_t kInterviewSteps = 7;

struct CreationProgress {
  uint64_t answered = 0;
  uint64_t total = kInterviewSteps;
  uint8_t percent = 0;
};

// ---- the session files ----

// HOME (else /tmp) joined with ".quorvessan-world".
std::filesystem::path creation_data_dir();
std::filesystem::path sessions_dir();
// Whether an id may name a file: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_session_id(std::string_view id);
// Creates the folder (0700) when missing and replaces the session's file atomically (0600).
Status save_session(const EntityCreationSession& session);
// None for an id that is not plain, a missing file, or one that does not read as a session.
std::optional<EntityCreationSession> load_session(std::string_view id);
// Every readable "*.json" session of the folder, in listing order; none when the folder is missing.
std::vector<EntityCreationSession> load_all_sessions();
// Removes the session's file; failures and ids that are not plain are ignored.
void delete_session(std::string_view id);

// ---- the questions ----

// The seven field keys in question order: "profile", "goals", "active_context", "operating_rules",
// "notes", "content_pipeline", "local_path".
const std::vector<std::string_view>& interview_field_keys();

struct InterviewQuestion {
  std::string question;
  std::string help;
};
// The question of the session's current step with its name filled in; past the last step
// "Creation complete!" / "Your entity is ready.".
InterviewQuestion get_question(const EntityCreationSession& session);

// Sets the narrative field of a field key to `text`; false (nothing stored) for any other key.
bool store_answer_for_field(NarrativeDraft& draft, std::string_view key, std::string text);

// Answered: the distinct field keys recorded as answered (not skipped), so a field the model filled
// twice counts once and the percent never passes 100.
CreationProgress interview_progress(const EntityCreationSession& session);

// The fifteen-line instruction for the model that splits an answer into narrative fields.
std::string extraction_prompt(const EntityCreationSession& session);

// ---- completion ----

// Lower-cased, keeping ASCII letters, digits, "-" and "_" (spaces dropped: "My Shop" is "myshop").
std::string slugify_run_together(std::string_view text);

// Whether a path text holds a ".." component.
bool has_parent_component(std::string_view path);

// The project folder for a typed path: blank gives the workspace's own project folder of the name's
// slug (policy::project_folder); "~/" is the home folder; an absolute path stays as typed; a
// relative one is a name, its slug's own project folder. An empty slug becomes `fallback_slug` (the
// entity id), so the workspace's project folder itself is never an entity's folder. Whether the
// folder may be used is the host gate's question, not this one's.
std::string normalize_local_path_input(std::string_view text, std::string_view entity_name,
                                       std::string_view fallback_slug, std::string_view workspace_id);

// The readiness of an entity made by the interview: as the entity endpoints score it, with the
// profile counting as what it is, the active context as its stage and the local folder as an asset.
void refresh_creation_readiness(Entity& entity);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::NarrativeDraft);
QV_JSON_CODEC(qv::gateway::EntityCreationSession);
QV_JSON_CODEC(qv::gateway::CreationProgress);
