/*
 * Turns records of the world into markdown notes below the mirror root. A write first gets its
 * target folder from `prepare`, which picks the entity's or the workspace's tree and creates what
 * is missing, then derives a file name from fields of the record and hands the rendered text to a
 * file primitive. Which primitive it is decides what a repeated call does: add another file,
 * replace the old content or append to a log. The plain forms wrap the `_inner` ones and turn a
 * failure into a warning; the batch functions at the end match records to entities and go through
 * the plain forms. The logger is the one state kept between calls, apart from a `NotePass` that a
 * caller may hand in.
 */
#include "gateway/src/mirror/writes.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/mirror/layout.hpp"
#include "gateway/src/state/entity_workspace.hpp"

namespace qv::gateway::mirror {
namespace {

// The logger is fetched on the first call and kept for the life of the program, so the returned
// reference stays valid; C++ makes this first initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& vault_log() {
  static const auto log = qv::logger("quorvessan_world::local_vault");
  return log;
}

// The workspace layout and, when an entity is given, its folder; then the target folder.
Result<fs::path> prepare(std::string_view workspace_id, const Entity* entity, std::string_view area,
                         bool workspace_layout, bool entity_folder, const Clock& clock) {
  // The steps run from the outside in, and the first failure ends the call with that step's error,
  // before anything deeper is created. `clock` is read by no code here but the two layout steps,
  // so it has no effect when both flags are false.
  if (workspace_layout) {
    if (auto s = ensure_workspace_layout_inner(workspace_id, clock); !s) return tl::unexpected(s.error());
  }
  // `entity_folder` counts only together with an entity; callers without one may pass true and get
  // the workspace folder.
  if (entity && entity_folder) {
    if (auto r = ensure_entity_folder_inner(workspace_id, *entity, clock); !r)
      return tl::unexpected(r.error());
  }
  // The entity alone decides the tree, whatever the flags say. For area "raw" with an entity the
  // result is `entity_dir(...)/raw`, for "inbox/raw" without one it is
  // `workspace_root(...)/inbox/raw`.
  fs::path folder = entity ? entity_dir(workspace_id, *entity) / std::string(area)
                           : workspace_root(workspace_id) / std::string(area);
  // Needed after the layouts too, since it guarantees that this very area exists; with both flags
  // false it is the only step that creates anything.
  if (auto s = make_dirs(folder); !s) return tl::unexpected(s.error());
  return folder;
}

std::string md(std::string_view stem) {
  return fmt::format("{}.md", stem);
}

// `prepare` once per folder of a pass; without a pass, every time.
Result<fs::path> prepare_once(NotePass* pass, std::string_view workspace_id, const Entity* entity,
                              std::string_view area, const Clock& clock) {
  // A pass holds a plain map that is used here without a lock, so one pass must not be shared by
  // threads running at the same time.
  if (!pass) return prepare(workspace_id, entity, area, true, true, clock);
  // The line breaks keep the three parts apart, so that "a" with "bc" and "ab" with "c" give
  // different keys. A missing entity counts as an empty id.
  std::string key = fmt::format("{}\n{}\n{}", workspace_id, entity ? entity->id : std::string(), area);
  if (auto it = pass->folders.find(key); it != pass->folders.end()) return it->second;
  auto folder = prepare(workspace_id, entity, area, true, true, clock);
  // Only a success is remembered: after a failure the next note for the same folder tries the
  // whole preparation again. The path is copied into the map, so `folder` is still whole for the
  // return.
  if (folder) pass->folders.emplace(std::move(key), *folder);
  return folder;
}

// Both ways leave `path` holding exactly `text`. Within a pass the old content is compared first,
// which saves the write when nothing changed; a single note is written straight away.
Status write_note(NotePass* pass, const fs::path& path, std::string_view text) {
  return pass ? write_file_if_changed(path, text) : write_file(path, text);
}

}  // namespace

// A timestamp "now" with the id "Evt 7" gives "undated-evt-7.md". The file on disk can carry a
// suffix such as "-2" when that name was already taken.
std::string feed_note_name(const OperatorFeedEvent& event) {
  return md(safe_date_prefix(event.timestamp) + "-" + safe_segment(event.id));
}

// The first entity with the id wins. An id that matches none is treated like no id at all, so the
// event still gets a place, in "default".
EventPlacement place_event(const std::optional<std::string>& entity_id, const std::vector<Entity>& entities) {
  if (entity_id) {
    for (const auto& e : entities) {
      if (e.id == *entity_id) return {entity_workspace(e), e};
    }
  }
  return {"default", std::nullopt};
}

// The comparison is exact, so a kind in other letter case, or one not listed here, lands in
// "tasks" just as a missing kind does. A "mission-next-step" shares the folder of its mission.
std::string task_area(const std::optional<std::string>& kind) {
  if (!kind) return "tasks";
  if (*kind == "note") return "notes";
  if (*kind == "reminder") return "reminders";
  if (*kind == "mission" || *kind == "mission-next-step") return "missions";
  return "tasks";
}

Result<fs::path> mirror_task_inner(const Task& task, std::string_view workspace_id, const Entity* entity) {
  const std::string area = task_area(task.task_kind);
  // Without an entity a task of kind "note" goes to "inbox/notes", with one to "notes" in the
  // entity's folder. Neither layout is built, only the target folder, and so the clock passed here
  // is not read.
  auto folder = prepare(workspace_id, entity, entity ? area : "inbox/" + area, false, false, *system_clock());
  if (!folder) return folder;
  // Synced with the mark: start-up writes again the notes of the tasks made since it.
  return create_new_file(*folder, md(safe_date_prefix(task.created_at) + "-" + safe_segment(task.title)),
                         task_markdown(task, entity, workspace_id), AppendSync::WithTheMark);
}

void mirror_task(const Task& task, std::string_view workspace_id, const Entity* entity) {
  if (auto r = mirror_task_inner(task, workspace_id, entity); !r) {
    vault_log()->warn("local vault: failed to mirror task task_id={} error={}", task.id, r.error().message());
  }
}

// Date and id make up the name, so a later call for the same capture in the same folder finds the
// same path and replaces the text there.
Result<fs::path> mirror_raw_capture_inner(const RawCapture& capture, const Entity* entity, const Clock& clock,
                                          NotePass* pass) {
  auto folder = prepare_once(pass, capture.workspace_id, entity, entity ? "raw" : "inbox/raw", clock);
  if (!folder) return folder;
  fs::path path = *folder / md(safe_date_prefix(capture.created_at) + "-" + safe_segment(capture.id));
  if (auto s = write_note(pass, path, raw_capture_markdown(capture, entity)); !s)
    return tl::unexpected(s.error());
  return path;
}

void mirror_raw_capture(const RawCapture& capture, const Entity* entity, const Clock& clock) {
  if (auto r = mirror_raw_capture_inner(capture, entity, clock); !r) {
    vault_log()->warn("local vault: failed to mirror raw capture capture_id={} error={}", capture.id,
                      r.error().message());
  }
}

// A run carries its entity with it, so its note goes below an entity's folder and there is no
// inbox case. The name joins date, provider and run id; as with captures, writing the run again
// replaces its note.
Result<fs::path> mirror_external_agent_run_inner(const RunNote& run, const Clock& clock, NotePass* pass) {
  auto folder = prepare_once(pass, run.workspace, &run.entity, "runs", clock);
  if (!folder) return folder;
  fs::path path = *folder / md(fmt::format("{}-{}-{}", safe_date_prefix(run.started_at),
                                           safe_segment(run.provider), safe_segment(run.run_id)));
  if (auto s = write_note(pass, path, external_agent_run_markdown(run)); !s) return tl::unexpected(s.error());
  return path;
}

void mirror_external_agent_run(const RunNote& run, const Clock& clock) {
  if (auto r = mirror_external_agent_run_inner(run, clock); !r) {
    vault_log()->warn("local vault: failed to mirror external agent run error={}", r.error().message());
  }
}

Result<fs::path> mirror_operator_feed_event_inner(const OperatorFeedEvent& event,
                                                  std::string_view workspace_id, const Entity* entity,
                                                  const Clock& clock) {
  // "audit" is used with and without an entity; there is no "inbox/" in front of it for the
  // workspace.
  auto folder = prepare(workspace_id, entity, "audit", true, true, clock);
  if (!folder) return folder;
  // Synced with the mark: start-up writes again the notes of the events made since it.
  return create_new_file(*folder, feed_note_name(event),
                         operator_feed_event_markdown(event, entity, workspace_id), AppendSync::WithTheMark);
}

void mirror_operator_feed_event(const OperatorFeedEvent& event, std::string_view workspace_id,
                                const Entity* entity, const Clock& clock) {
  if (auto r = mirror_operator_feed_event_inner(event, workspace_id, entity, clock); !r) {
    vault_log()->warn("local vault: failed to mirror operator feed event event_id={} error={}", event.id,
                      r.error().message());
  }
}

Result<fs::path> mirror_action_event_inner(const ActionEvent& event, std::string_view workspace_id,
                                           const Entity* entity, const Clock& clock) {
  auto folder = prepare(workspace_id, entity, "actions", true, true, clock);
  if (!folder) return folder;
  // Uses the default `AppendSync::Now`, unlike tasks and feed events: the note is synced before
  // the call returns.
  return create_new_file(*folder, md(safe_date_prefix(event.timestamp) + "-" + safe_segment(event.id)),
                         action_event_markdown(event, entity, workspace_id));
}

void mirror_action_event(const ActionEvent& event, std::string_view workspace_id, const Entity* entity,
                         const Clock& clock) {
  if (auto r = mirror_action_event_inner(event, workspace_id, entity, clock); !r) {
    vault_log()->warn("local vault: failed to mirror action event event_id={} error={}", event.id,
                      r.error().message());
  }
}

Result<fs::path> mirror_chat_turn_inner(std::string_view workspace_id, std::string_view session_id,
                                        std::string_view role, std::string_view text, const Entity* entity,
                                        const Clock& clock) {
  const Timestamp now = clock.now();
  auto folder = prepare(workspace_id, entity, "chats", false, false, clock);
  if (!folder) return folder;
  // The name holds the session alone and no date, so a session that runs over several days stays
  // in one transcript.
  fs::path path = *folder / md(safe_segment(session_id));
  // The header is built on each call, but `append_file` writes it only when the transcript is
  // missing or empty.
  if (auto s = append_file(path, chat_header(workspace_id, session_id, entity, now),
                           chat_entry(role, text, now), AppendSync::WithTheMark);
      !s) {
    return tl::unexpected(s.error());
  }
  return path;
}

void mirror_chat_turn(std::string_view workspace_id, std::string_view session_id, std::string_view role,
                      std::string_view text, const Entity* entity, const Clock& clock) {
  if (auto r = mirror_chat_turn_inner(workspace_id, session_id, role, text, entity, clock); !r) {
    vault_log()->warn("local vault: failed to mirror chat turn error={}", r.error().message());
  }
}

Result<fs::path> mirror_chat_exchange_inner(std::string_view workspace_id, std::string_view session_id,
                                            std::string_view message, std::string_view reply,
                                            const Entity* entity, const Clock& clock) {
  const Timestamp now = clock.now();
  auto folder = prepare(workspace_id, entity, "chats", false, false, clock);
  if (!folder) return folder;
  fs::path path = *folder / md(safe_segment(session_id));
  // Both entries are joined before the append, which takes the file's lock once; two appends would
  // let another writer's turn come between message and reply.
  std::string entries = chat_entry("user", message, now);
  entries += chat_entry("assistant", reply, now);
  if (auto s = append_file(path, chat_header(workspace_id, session_id, entity, now), entries,
                           AppendSync::WithTheMark);
      !s) {
    return tl::unexpected(s.error());
  }
  return path;
}

void mirror_chat_exchange(std::string_view workspace_id, std::string_view session_id,
                          std::string_view message, std::string_view reply, const Entity* entity,
                          const Clock& clock) {
  if (auto r = mirror_chat_exchange_inner(workspace_id, session_id, message, reply, entity, clock); !r) {
    vault_log()->warn("local vault: failed to mirror chat turn error={}", r.error().message());
  }
}

Result<fs::path> mirror_consolidation_summary_inner(const ConsolidationNote& note, const Clock& clock) {
  // Points into `note`, so it is valid only as long as the note is, which covers this call.
  const Entity* entity = note.entity ? &*note.entity : nullptr;
  // The workspace layout is built but not the entity's; with an entity, only the "consolidations"
  // folder itself is sure to exist in its folder.
  auto folder = prepare(note.workspace, entity, "consolidations", true, false, clock);
  if (!folder) return folder;
  return create_new_file(*folder, md(safe_date_prefix(note.fired_at) + "-" + safe_segment(note.heartbeat_id)),
                         consolidation_markdown(note));
}

void mirror_consolidation_summary(const ConsolidationNote& note, const Clock& clock) {
  if (auto r = mirror_consolidation_summary_inner(note, clock); !r) {
    vault_log()->warn("local vault: failed to mirror consolidation summary error={}", r.error().message());
  }
}

Result<fs::path> append_entity_narrative_note(const Entity& entity, std::string_view workspace_id,
                                              std::string_view capture_id, std::string_view text,
                                              const Clock& clock) {
  auto folder = prepare(workspace_id, &entity, "narrative", true, true, clock);
  if (!folder) return folder;
  // One fixed name per entity, so all its reviewed notes gather in a single log, each append
  // synced before the call returns.
  fs::path path = *folder / "reviewed-updates.md";
  if (auto s = append_file(path, narrative_log_header(entity, workspace_id, clock),
                           narrative_log_entry(text, capture_id, clock.now()));
      !s) {
    return tl::unexpected(s.error());
  }
  return path;
}

Result<fs::path> write_memory_note(const Entity* entity, std::string_view workspace_id,
                                   std::string_view target_area, std::string_view title,
                                   std::string_view body, const RawCapture& capture, const Clock& clock) {
  auto folder = prepare(workspace_id, entity, target_area, true, true, clock);
  if (!folder) return folder;
  // The date is that of the capture, not of the promotion. Two notes with the same date and title
  // both survive, the second as "-2".
  return create_new_file(
      *folder, md(safe_date_prefix(capture.created_at) + "-" + safe_segment(title)),
      memory_note_markdown(entity, workspace_id, target_area, title, body, capture, clock));
}

RunNote run_note(const ExternalAgentRun& run, const Entity& entity) {
  // The values are matched to the fields of `RunNote` by position, so a change of order there must
  // be followed here. A run that has not completed gets an empty completion time.
  return RunNote{run.workspaceId, run.id,     run.provider,  run.prompt,
                 run.output,      run.status, run.startedAt, run.completedAt.value_or(""),
                 entity,          run.cwd,    run.taskId};
}

void mirror_raw_captures(const std::vector<RawCapture>& captures, const std::vector<Entity>& entities,
                         const Clock& clock) {
  for (const auto& c : captures) {
    const Entity* entity = nullptr;
    if (c.entity_id) {
      for (const auto& e : entities) {
        if (e.id == *c.entity_id) {
          entity = &e;
          break;
        }
      }
    }
    // A capture whose entity is not found is still written, with a null entity, into the
    // workspace's inbox. The plain form logs a failure and returns, so one bad capture does not
    // stop the rest.
    mirror_raw_capture(c, entity, clock);
  }
}

void mirror_external_agent_runs(const std::vector<ExternalAgentRun>& runs,
                                const std::vector<Entity>& entities, const Clock& clock) {
  for (const auto& run : runs) {
    // A run that matches no entity is skipped without a log line; the break ends the search at the
    // first match, so a run is written at most once.
    for (const auto& e : entities) {
      if (e.id == run.entityId) {
        mirror_external_agent_run(run_note(run, e), clock);
        break;
      }
    }
  }
}

}  // namespace qv::gateway::mirror
