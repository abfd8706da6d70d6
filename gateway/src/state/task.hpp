#pragma once
// A task: one unit of work of an entity. Loops keep their run bookkeeping in the free-form metadata
// object. The JSON form is the same in table rows, the snapshot and HTTP answers.

#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"
#include "common/time.hpp"
#include "gateway/src/state/statuses.hpp"

namespace qv::gateway {

struct Task {
  std::string id;
  std::string title;
  std::string dept;
  std::vector<std::string> roles;
  TaskStatus status = TaskStatus::Backlog;
  // The count of failed run attempts, as decimal text.
  std::string tries = "0";
  uint8_t progress = 0;
  std::optional<std::string> entity_id;
  std::optional<std::string> mission_id;
  std::optional<std::string> priority;
  bool requires_human_approval = false;
  std::optional<std::string> assigned_director_id;
  std::optional<std::string> assigned_agent_id;
  std::optional<std::string> connection_id;
  std::optional<std::string> external_source;
  std::optional<std::string> external_id;
  std::optional<std::string> result;
  std::optional<std::string> task_kind;
  std::optional<Json> metadata;
  std::optional<TaskOutcome> outcome;
  std::string created_at;
  std::optional<std::string> due_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> status_changed_at;
  std::optional<std::string> source_task_id;

  bool operator==(const Task&) const = default;
};

// Sets the status and stamps `status_changed_at` with the clock's time; the first move to completed
// also stamps `completed_at`, which no later change clears. Touches nothing else.
void set_task_status(Task& task, TaskStatus status, const Clock& clock = *system_clock());

// The due instant: the `due_at` field when present (an unparsable one means no due time), else a
// string `due_at` in the metadata object.
std::optional<Timestamp> task_due_at(const Task& task);

// True for an open task whose due instant lies strictly before `now`. Beats, reminders and notes are
// never overdue.
bool task_is_overdue(const Task& task, Timestamp now);

// Sets a metadata key to a JSON string; metadata that is absent or not an object becomes an object
// first. An existing key keeps its place.
void task_meta_set_str(Task& task, std::string_view key, std::string_view value);

// Removes a metadata key; the last key moves into its place. Absent metadata stays absent.
void task_meta_clear(Task& task, std::string_view key);

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::Task> {
  using T = qv::gateway::Task;
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("title", &T::title), required("dept", &T::dept),
      required("roles", &T::roles), required("status", &T::status), required("tries", &T::tries),
      required("progress", &T::progress), optional("entity_id", &T::entity_id),
      optional("mission_id", &T::mission_id), optional("priority", &T::priority),
      defaulted("requires_human_approval", &T::requires_human_approval),
      optional("assigned_director_id", &T::assigned_director_id),
      optional("assigned_agent_id", &T::assigned_agent_id), optional("connection_id", &T::connection_id),
      optional("external_source", &T::external_source), optional("external_id", &T::external_id),
      optional("result", &T::result), optional("task_kind", &T::task_kind), optional("metadata", &T::metadata),
      optional("outcome", &T::outcome), defaulted("created_at", &T::created_at), optional("due_at", &T::due_at),
      optional("completed_at", &T::completed_at), optional("status_changed_at", &T::status_changed_at),
      optional("source_task_id", &T::source_task_id));
};
