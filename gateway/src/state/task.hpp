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
  // The world's list of these keeps an index by id (common/guarded.hpp).
  using indexed_by_id = void;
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

// As `task_due_at`; without a due instant, `fault` tells a date outside the representable range
// from no date (`Malformed`, also when there is no due text at all).
std::optional<Timestamp> task_due_at(const Task& task, Rfc3339Fault& fault);

// True for an open task whose due instant lies strictly before `now`. Beats, reminders and notes are
// never overdue.
bool task_is_overdue(const Task& task, Timestamp now);

// Sets a metadata key to a JSON string; metadata that is absent or not an object becomes an object
// first. An existing key keeps its place.
void task_meta_set_str(Task& task, std::string_view key, std::string_view value);

// Removes a metadata key; the last key moves into its place. Absent metadata stays absent.
void task_meta_clear(Task& task, std::string_view key);

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::Task);
