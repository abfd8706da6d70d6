/*
 * Changes a task's status and metadata, works out when it is due, and defines its JSON fields.
 * Both due-time overloads share one lookup, and the overdue check builds on it after ruling out
 * exempt kinds and finished tasks. The functions work on the task they are given and take no lock,
 * so a caller sharing a task between threads has to guard it.
 */
#include "gateway/src/state/task.hpp"

namespace qv::gateway {

void set_task_status(Task& task, TaskStatus status, const Clock& clock) {
  // Both stamps carry the same text, so a first completion shows equal times.
  std::string now = now_rfc3339(clock);
  task.status = status;
  // Completed at 10:00, requeued, then completed again at 11:00, a task keeps completed_at 10:00
  // while status_changed_at reads 11:00. This line copies the text, so it must precede the move
  // below.
  if (status == TaskStatus::Completed && !task.completed_at) task.completed_at = now;
  task.status_changed_at = std::move(now);
}

std::optional<Timestamp> task_due_at(const Task& task) {
  Rfc3339Fault ignored;
  return task_due_at(task, ignored);
}

std::optional<Timestamp> task_due_at(const Task& task, Rfc3339Fault& fault) {
  // Set first so that the returns without any due text report Malformed instead of whatever the
  // caller's variable held.
  fault = Rfc3339Fault::Malformed;
  // A present field decides alone: if its text does not parse, the metadata is not consulted.
  if (task.due_at) return parse_rfc3339(*task.due_at, fault);
  if (!task.metadata || !task.metadata->is_object()) return std::nullopt;
  auto it = task.metadata->find("due_at");
  if (it == task.metadata->end() || !it->is_string()) return std::nullopt;
  return parse_rfc3339(it->get_ref<const std::string&>(), fault);
}

bool task_is_overdue(const Task& task, Timestamp now) {
  if (task.task_kind) {
    const auto& kind = *task.task_kind;
    // The match is exact, so it relies on the folded spelling that canonicalize_task_kind
    // produces; "Reminder" would not be exempt.
    if (kind == "agent-session-beat" || kind == "reminder" || kind == "note") return false;
  }
  if (is_finished(task.status)) return false;
  auto due = task_due_at(task);
  // A task due exactly at now is not yet overdue.
  return due && *due < now;
}

void task_meta_set_str(Task& task, std::string_view key, std::string_view value) {
  // Metadata of another JSON type, such as an array, is replaced and its content lost.
  if (!task.metadata || !task.metadata->is_object()) task.metadata = Json::object();
  json::set_member(*task.metadata, key, Json(std::string(value)));
}

void task_meta_clear(Task& task, std::string_view key) {
  // Key order is not kept: removing b from a, b, c, d leaves a, d, c.
  if (task.metadata) json::erase_swap_last(*task.metadata, key);
}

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
      optional("result", &T::result), optional("task_kind", &T::task_kind),
      optional("metadata", &T::metadata), optional("outcome", &T::outcome),
      defaulted("created_at", &T::created_at), optional("due_at", &T::due_at),
      optional("completed_at", &T::completed_at), optional("status_changed_at", &T::status_changed_at),
      optional("source_task_id", &T::source_task_id));
};

QV_JSON_RECORD_CODEC(qv::gateway::Task)
