/*
 * Renders mirror notes by filling one fmt::format template per kind with the fields of a record,
 * its entity and the workspace id. Record strings bound for the front matter go through the esc
 * overloads; titles and long texts in the body are trimmed instead. Where the entity is a nullable
 * pointer, small helpers reduce it to an id and a name, both empty for null. Chat and narrative
 * logs are split into a header and entries, each ending in a blank line so that text can be
 * appended; the other functions return a whole document.
 */
#include "gateway/src/mirror/documents.hpp"

#include <fmt/format.h>

#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/mirror/text_util.hpp"

namespace qv::gateway::mirror {
namespace {

std::string esc(std::string_view v) {
  return yaml_escape(v);
}
// Needed beside the other two: a std::string converts equally well to string_view and to
// optional<string>, so without this exact match a call with a plain string would be ambiguous.
std::string esc(const std::string& v) {
  return yaml_escape(v);
}
// Turns an absent value into empty text before escaping, so optional fields need no branch at the
// call and their keys still appear in the front matter.
std::string esc(const std::optional<std::string>& v) {
  return yaml_escape(value_or_empty(v));
}

// For records that carry their own entity id: that id when present (even empty), else the given
// entity's; the name only ever comes from the given entity.
std::string record_entity_id(const std::optional<std::string>& own, const Entity* entity) {
  // Id and name can differ in presence: a record holding "e7" with a null entity gives entity_id
  // e7 and an empty entity_name.
  if (own) return *own;
  return entity ? entity->id : std::string();
}
std::string entity_name(const Entity* entity) {
  return entity ? entity->name : std::string();
}
std::string entity_id(const Entity* entity) {
  return entity ? entity->id : std::string();
}

}  // namespace

// Takes entity id and name alike from the pointer, so null leaves both empty. A task without
// task_kind is typed "task"; a kind that is present is used even when it is empty.
std::string task_markdown(const Task& task, const Entity* entity, std::string_view workspace_id) {
  // The placeholders are positional: a new front matter line needs its argument at the same place
  // in the list, since two swapped strings would still compile and end up under each other's keys.
  return fmt::format(
      "---\n"
      "type: {}\n"
      "id: {}\n"
      "workspace: {}\n"
      "entity_id: {}\n"
      "entity_name: {}\n"
      "mission_id: {}\n"
      "director_id: {}\n"
      "agent_id: {}\n"
      "promotion_status: \"working\"\n"
      "read_policy: \"searchable\"\n"
      "canonical: false\n"
      "status: {}\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# {}\n"
      "\n"
      "{}\n",
      esc(task.task_kind ? std::string_view(*task.task_kind) : std::string_view("task")), esc(task.id),
      esc(workspace_id), esc(entity_id(entity)), esc(entity_name(entity)), esc(task.mission_id),
      esc(task.assigned_director_id), esc(task.assigned_agent_id), json::enumerator_name(task.status),
      esc(task.created_at), trim_text(task.title), trimmed_or_empty(task.result));
}

// The workspace comes from the capture itself, which is why no workspace id is passed, unlike for
// the task and event notes.
std::string raw_capture_markdown(const RawCapture& c, const Entity* entity) {
  const auto status = json::to_wire(c.status);
  std::string summary = trimmed_or_empty(c.summary);
  // The block carries its own heading and blank lines, because the template puts nothing after it:
  // "x" gives "## Summary", a blank line, "x" and another blank line, while a summary of spaces
  // trims to nothing and the heading disappears with it.
  std::string summary_block = summary.empty() ? std::string() : fmt::format("## Summary\n\n{}\n\n", summary);
  // Arguments are named because source, status, provider and promoted task id appear twice:
  // escaped in the front matter, and under a _plain name as they stand between backticks in the
  // list.
  return fmt::format(
      "---\n"
      "type: raw-capture\n"
      "id: {id}\n"
      "workspace: {ws}\n"
      "entity_id: {eid}\n"
      "entity_name: {ename}\n"
      "source: {source}\n"
      "source_ref: {sref}\n"
      "session_id: {session}\n"
      "provider: {provider}\n"
      "status: {status}\n"
      "promoted_task_id: {promoted}\n"
      "promotion_status: \"raw\"\n"
      "read_policy: \"searchable\"\n"
      "canonical: false\n"
      "created_at: {created}\n"
      "updated_at: {updated}\n"
      "---\n"
      "\n"
      "# Raw Capture\n"
      "\n"
      "- Source: `{source_plain}`\n"
      "- Status: `{status_plain}`\n"
      "- Provider: `{provider_plain}`\n"
      "- Promoted task: `{promoted_plain}`\n"
      "\n"
      "{summary}"
      "## Captured Text\n"
      "\n"
      "{text}\n",
      fmt::arg("id", esc(c.id)), fmt::arg("ws", esc(c.workspace_id)),
      fmt::arg("eid", esc(record_entity_id(c.entity_id, entity))),
      fmt::arg("ename", esc(entity_name(entity))), fmt::arg("source", esc(c.source)),
      fmt::arg("sref", esc(c.source_ref)), fmt::arg("session", esc(c.session_id)),
      fmt::arg("provider", esc(c.provider)), fmt::arg("status", esc(status)),
      fmt::arg("promoted", esc(c.promoted_task_id)), fmt::arg("created", esc(c.created_at)),
      fmt::arg("updated", esc(c.updated_at)), fmt::arg("source_plain", c.source),
      fmt::arg("status_plain", status), fmt::arg("provider_plain", value_or_empty(c.provider)),
      fmt::arg("promoted_plain", value_or_empty(c.promoted_task_id)), fmt::arg("summary", summary_block),
      fmt::arg("text", trim_text(c.raw_text)));
}

// The archived and archive_only marks are fixed text, so no outcome or capability changes how the
// note is filed.
std::string action_event_markdown(const ActionEvent& e, const Entity* entity, std::string_view workspace_id) {
  // The three enumerator names are fetched once and used twice, escaped in the front matter and
  // bare in the list, which keeps both places in step.
  const auto capability = json::enumerator_name(e.capability);
  const auto level = json::enumerator_name(e.executionLevel);
  const auto outcome = json::enumerator_name(e.outcome);
  return fmt::format(
      "---\n"
      "type: action-event\n"
      "id: {id}\n"
      "workspace: {ws}\n"
      "entity_id: {eid}\n"
      "entity_name: {ename}\n"
      "task_id: {task}\n"
      "agent_id: {agent}\n"
      "promotion_status: \"archived\"\n"
      "read_policy: \"archive_only\"\n"
      "canonical: false\n"
      "capability: {cap_json}\n"
      "execution_level: {level_json}\n"
      "outcome: {outcome_json}\n"
      "target: {target_json}\n"
      "created_at: {created}\n"
      "---\n"
      "\n"
      "# Action {id_plain}\n"
      "\n"
      "- Capability: `{cap}`\n"
      "- Execution level: `{level}`\n"
      "- Outcome: `{outcome}`\n"
      "- Target: `{target}`\n"
      "\n"
      "{reason}\n",
      fmt::arg("id", esc(e.id)), fmt::arg("ws", esc(workspace_id)),
      fmt::arg("eid", esc(record_entity_id(e.entityId, entity))), fmt::arg("ename", esc(entity_name(entity))),
      fmt::arg("task", esc(e.taskId)), fmt::arg("agent", esc(e.agentId)),
      fmt::arg("cap_json", esc(capability)), fmt::arg("level_json", esc(level)),
      fmt::arg("outcome_json", esc(outcome)), fmt::arg("target_json", esc(e.target)),
      fmt::arg("created", esc(e.timestamp)), fmt::arg("id_plain", e.id), fmt::arg("cap", capability),
      fmt::arg("level", level), fmt::arg("outcome", outcome), fmt::arg("target", value_or_empty(e.target)),
      fmt::arg("reason", trimmed_or_empty(e.reason)));
}

// An absent task or mission shows as empty backticks and an absent detail as an empty last line;
// no line is dropped, so the note keeps the same shape for every event.
std::string operator_feed_event_markdown(const OperatorFeedEvent& e, const Entity* entity,
                                         std::string_view workspace_id) {
  const auto kind = json::enumerator_name(e.kind);
  return fmt::format(
      "---\n"
      "type: operator-feed-event\n"
      "id: {id}\n"
      "workspace: {ws}\n"
      "entity_id: {eid}\n"
      "entity_name: {ename}\n"
      "task_id: {task_json}\n"
      "mission_id: {mission_json}\n"
      "promotion_status: \"archived\"\n"
      "read_policy: \"archive_only\"\n"
      "canonical: false\n"
      "kind: {kind_json}\n"
      "created_at: {created}\n"
      "---\n"
      "\n"
      "# {title}\n"
      "\n"
      "- Kind: `{kind}`\n"
      "- Task: `{task}`\n"
      "- Mission: `{mission}`\n"
      "\n"
      "{detail}\n",
      fmt::arg("id", esc(e.id)), fmt::arg("ws", esc(workspace_id)),
      fmt::arg("eid", esc(record_entity_id(e.entityId, entity))), fmt::arg("ename", esc(entity_name(entity))),
      fmt::arg("task_json", esc(e.taskId)), fmt::arg("mission_json", esc(e.missionId)),
      fmt::arg("kind_json", esc(kind)), fmt::arg("created", esc(e.timestamp)),
      fmt::arg("title", trim_text(e.title)), fmt::arg("kind", kind),
      fmt::arg("task", value_or_empty(e.taskId)), fmt::arg("mission", value_or_empty(e.missionId)),
      fmt::arg("detail", trimmed_or_empty(e.detail)));
}

// The note holds its entity by value, so there is no null case here. An unfinished run still gets
// its completed_at line, with an empty value, and a missing cwd or task id is treated likewise.
std::string external_agent_run_markdown(const RunNote& r) {
  // The provider is passed twice: escaped for its front matter line and bare for the heading,
  // where "abc" gives "# abc Run".
  return fmt::format(
      "---\n"
      "type: external-agent-run\n"
      "id: {}\n"
      "workspace: {}\n"
      "entity_id: {}\n"
      "entity_name: {}\n"
      "provider: {}\n"
      "status: {}\n"
      "task_id: {}\n"
      "cwd: {}\n"
      "started_at: {}\n"
      "completed_at: {}\n"
      "promotion_status: \"working\"\n"
      "read_policy: \"searchable\"\n"
      "canonical: false\n"
      "---\n"
      "\n"
      "# {} Run\n"
      "\n"
      "## Prompt\n"
      "\n"
      "{}\n"
      "\n"
      "## Output\n"
      "\n"
      "{}\n",
      esc(r.run_id), esc(r.workspace), esc(r.entity.id), esc(r.entity.name), esc(r.provider), esc(r.status),
      esc(r.task_id), esc(r.cwd), esc(r.started_at), esc(r.completed_at), r.provider, trim_text(r.prompt),
      trim_text(r.output));
}

// Takes the creation time from the caller instead of reading a clock. The text belongs once at the
// top of a transcript; its closing blank line separates the heading from the first chat_entry.
std::string chat_header(std::string_view workspace_id, std::string_view session_id, const Entity* entity,
                        Timestamp created) {
  return fmt::format(
      "---\n"
      "type: chat-session\n"
      "workspace: {}\n"
      "session_id: {}\n"
      "entity_id: {}\n"
      "entity_name: {}\n"
      "promotion_status: \"archived\"\n"
      "read_policy: \"searchable\"\n"
      "canonical: false\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# Chat {}\n"
      "\n",
      esc(workspace_id), esc(session_id), esc(entity_id(entity)), esc(entity_name(entity)),
      format_rfc3339(created), session_id);
}

// Role and text are trimmed so that the template alone decides the spacing: role " user " heads
// the entry as "## user", then a middle dot and the time. The two line feeds at the end keep the
// next entry's heading apart from this text.
std::string chat_entry(std::string_view role, std::string_view text, Timestamp time) {
  return fmt::format("## {} \u00b7 {}\n\n{}\n\n", trim_text(role), format_rfc3339(time), trim_text(text));
}

// created_at is the moment of this call, so rendering the header again later gives a different
// text. The body promises entries in reading order, which holds only if narrative_log_entry texts
// are added at the end.
std::string narrative_log_header(const Entity& entity, std::string_view workspace_id, const Clock& clock) {
  return fmt::format(
      "---\n"
      "type: entity-narrative-log\n"
      "workspace: {}\n"
      "entity_id: {}\n"
      "entity_name: {}\n"
      "promotion_status: \"narrative\"\n"
      "read_policy: \"read_by_default\"\n"
      "canonical: false\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# Narrative Updates\n"
      "\n"
      "Reviewed notes promoted from raw captures. Newest entries are appended below in reading order. These "
      "are compact, human-approved narrative updates \u2014 not raw material.\n"
      "\n",
      esc(workspace_id), esc(entity.id), esc(entity.name), now_rfc3339(clock));
}

// The capture id goes in bare between backticks, so a reader can trace each update back to its raw
// capture.
std::string narrative_log_entry(std::string_view text, std::string_view capture_id, Timestamp time) {
  return fmt::format("## {}\n\n{}\n\n_Source capture: `{}`_\n\n", format_rfc3339(time), trim_text(text),
                     capture_id);
}

// created_at is the time of promotion, read from the clock, not the capture's own creation time.
// The capture id is kept both as source_capture_id and in the closing line.
std::string memory_note_markdown(const Entity* entity, std::string_view workspace_id,
                                 std::string_view target_area, std::string_view title, std::string_view body,
                                 const RawCapture& capture, const Clock& clock) {
  // One flag drives four front matter values that have to agree: canonical-note, canonical,
  // read_by_default and true, or else lesson, lessons, searchable and false. The comparison is
  // case-sensitive, so "Canonical" gives a lesson.
  const bool canonical = target_area == "canonical";
  return fmt::format(
      "---\n"
      "type: {}\n"
      "workspace: {}\n"
      "entity_id: {}\n"
      "entity_name: {}\n"
      "source_capture_id: {}\n"
      "promotion_status: \"{}\"\n"
      "read_policy: \"{}\"\n"
      "canonical: {}\n"
      "created_at: {}\n"
      "---\n"
      "\n"
      "# {}\n"
      "\n"
      "{}\n"
      "\n"
      "_Promoted from raw capture `{}` ({})._\n",
      canonical ? "canonical-note" : "lesson", esc(workspace_id),
      esc(record_entity_id(capture.entity_id, entity)), esc(entity_name(entity)), esc(capture.id),
      canonical ? "canonical" : "lessons", canonical ? "read_by_default" : "searchable",
      canonical ? "true" : "false", now_rfc3339(clock), trim_text(title), trim_text(body), capture.id,
      esc(capture.source));
}

std::string consolidation_markdown(const ConsolidationNote& n) {
  // Borrows the optional's content as the nullable pointer the helpers expect; it points into n
  // and is used only during this call.
  const Entity* entity = n.entity ? &*n.entity : nullptr;
  // These notes carry no promotion_status, read_policy or canonical line, and their only time is
  // the heartbeat's fired_at from the note, so no clock is needed.
  return fmt::format(
      "---\n"
      "type: heartbeat-consolidation\n"
      "workspace: {}\n"
      "heartbeat_id: {}\n"
      "director_id: {}\n"
      "entity_id: {}\n"
      "entity_name: {}\n"
      "fired_at: {}\n"
      "---\n"
      "\n"
      "# Consolidation\n"
      "\n"
      "{}\n",
      esc(n.workspace), esc(n.heartbeat_id), esc(n.director_id), esc(entity_id(entity)),
      esc(entity_name(entity)), esc(n.fired_at), trim_text(n.summary));
}

}  // namespace qv::gateway::mirror
