/*
 * Finds which notes and chat entries the mirror lacks for a list of records, and writes just
 * those. The three restore functions share one pattern: work out the path the normal writer would
 * use, read what is there, write if it is missing or empty, then log and skip a failure so that
 * one bad record does not hold up the rest. They sync nothing themselves, so the mark has to be
 * set after them: setting it flushes the file system first and then records the time. The number
 * each returns counts successes; failures show up only in the log.
 */
#include "gateway/src/mirror/note_repair.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "gateway/src/mirror/documents.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/mirror/text_util.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/src/state/entity_workspace.hpp"

namespace qv::gateway::mirror {
namespace {

const std::shared_ptr<spdlog::logger>& repair_log() {
  static const auto log = qv::logger("quorvessan_world::local_vault");
  return log;
}

// The entities by id, for the records of one repair.
std::unordered_map<std::string_view, const Entity*> entities_by_id(const std::vector<Entity>& entities) {
  // Keys and values point into `entities`, so the vector must outlive the map and stay unchanged
  // while it is in use. With a duplicate id the first entity is kept.
  std::unordered_map<std::string_view, const Entity*> out;
  out.reserve(entities.size());
  for (const auto& e : entities) out.emplace(e.id, &e);
  return out;
}

const Entity* entity_of(const std::unordered_map<std::string_view, const Entity*>& entities,
                        const std::optional<std::string>& id) {
  // A record without an entity and one whose entity is not in the list are treated alike: both
  // give null, and the callers then fall back to the "default" workspace.
  if (!id) return nullptr;
  auto found = entities.find(*id);
  return found == entities.end() ? nullptr : found->second;
}

bool stopped(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

// What the names a task's creation takes in `folder` hold of it: the first name, then "-2", "-3", …
// while they exist, each looked into for the task's id. An empty one is what a cut leaves of a note
// written just before it: the first such is where the note is written again.
struct NoteLook {
  bool found = false;
  std::optional<fs::path> empty;
};
NoteLook look_for_task_note(const fs::path& folder, const Task& task) {
  // Must match the name given at creation: created "2024-05-01T09:00:00Z" with the title "Call
  // Bob" gives "2024-05-01-call-bob", then "2024-05-01-call-bob-2" and so on.
  const std::string stem = safe_date_prefix(task.created_at) + "-" + safe_segment(task.title);
  // The newlines on both sides make this match a whole line, and the quotes keep id t1 from
  // matching t10.
  const std::string id_line = "\nid: " + yaml_escape(task.id) + "\n";
  NoteLook look;
  for (int n = 1; n <= 999; ++n) {
    const fs::path candidate = folder / (n == 1 ? stem + ".md" : fmt::format("{}-{}.md", stem, n));
    auto text = qv::read_file(candidate);
    if (!text) break;  // the names are taken in order: past the first free one there is none
    // The scan goes on past an empty file, since the task's note may sit under a later number;
    // `found` then outweighs `empty`.
    if (text->empty() && !look.empty) look.empty = candidate;
    if (text->find(id_line) != std::string::npos) {
      look.found = true;
      break;
    }
  }
  return look;
}

// Where the entry of `turn` ends in `text`, looked for from `from`; none when it is not there.
std::optional<size_t> find_entry(std::string_view text, size_t from, const TranscriptTurn& turn) {
  // The heading is matched only up to the separator, so what follows it on that line is not
  // compared.
  const std::string head = "## " + trim_text(turn.role) + " \u00b7 ";
  const std::string body = "\n\n" + trim_text(turn.content) + "\n\n";
  for (size_t at = text.find(head, from); at != std::string_view::npos; at = text.find(head, at + 1)) {
    const size_t line_end = text.find('\n', at);
    if (line_end == std::string_view::npos) return std::nullopt;
    // `body` starts with the newline that ends the heading. An entry cut short fails the
    // comparison and counts as missing. The offset returned lies just past the entry, where the
    // search for the next turn begins.
    if (text.compare(line_end, body.size(), body) == 0) return line_end + body.size();
  }
  return std::nullopt;
}

}  // namespace

fs::path notes_mark_file() {
  return vault_root() / ".notes-written";
}

std::optional<Timestamp> notes_written_until() {
  auto text = qv::read_file(notes_mark_file());
  if (!text) return std::nullopt;
  return parse_rfc3339(trim_ascii(*text));
}

Status mark_notes_written_until(Timestamp at) {
  const fs::path file = notes_mark_file();
  if (auto made = make_dirs(file.parent_path()); !made) return made;
  // What was appended with the mark (chat transcripts) is on disk before the mark says so.
  const FileDescriptor root(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // syncfs covers the whole file system holding the root, so the unsynced writes of the restores
  // are included. On failure the old mark stays, and the same records are looked at again next
  // time.
  if (root.get() < 0 || ::syncfs(root.get()) != 0) {
    return fail("sync the mirror's file system: {}", std::strerror(errno));
  }
  if (auto written = write_file_atomic(file, format_rfc3339_micros_z(at) + "\n", {.mode = 0600}); !written) {
    return fail(written.error().error());
  }
  return {};
}

size_t restore_task_notes(const std::vector<Task>& tasks, const std::vector<Entity>& entities,
                          const std::atomic<bool>* stop) {
  const auto by_id = entities_by_id(entities);
  size_t written = 0;
  for (const auto& task : tasks) {
    if (stopped(stop)) break;
    const Entity* entity = entity_of(by_id, task.entity_id);
    const std::string workspace = entity ? entity_workspace(*entity) : std::string("default");
    const std::string area = task_area(task.task_kind);
    const fs::path folder =
        entity ? entity_dir(workspace, *entity) / area : workspace_root(workspace) / "inbox" / area;
    const NoteLook look = look_for_task_note(folder, task);
    if (look.found) continue;
    // An empty note is filled in place, because creating it anew would take the next free number
    // and leave the empty file behind.
    Status made = look.empty ? write_file(*look.empty, task_markdown(task, entity, workspace))
                             : Status(mirror_task_inner(task, workspace, entity).map([](const fs::path&) {}));
    if (!made) {
      repair_log()->warn("local vault: failed to write a missing task note again task_id={} error={}",
                         task.id, made.error().message());
      continue;
    }
    ++written;
  }
  return written;
}

size_t restore_feed_notes(const std::vector<OperatorFeedEvent>& events, const std::vector<Entity>& entities,
                          const std::atomic<bool>* stop) {
  const auto by_id = entities_by_id(entities);
  size_t written = 0;
  for (const auto& event : events) {
    if (stopped(stop)) break;
    const Entity* entity = entity_of(by_id, event.entityId);
    const std::string workspace = entity ? entity_workspace(*entity) : std::string("default");
    const fs::path path = (entity ? entity_dir(workspace, *entity) : workspace_root(workspace)) / "audit" /
                          feed_note_name(event);
    auto text = qv::read_file(path);
    // A feed note has a single possible path, so one read decides; any text in it counts as the
    // note.
    if (text && !text->empty()) continue;
    Status made =
        text ? write_file(path, operator_feed_event_markdown(event, entity, workspace))
             : Status(mirror_operator_feed_event_inner(event, workspace, entity).map([](const fs::path&) {}));
    if (!made) {
      repair_log()->warn("local vault: failed to write a missing feed note again event_id={} error={}",
                         event.id, made.error().message());
      continue;
    }
    ++written;
  }
  return written;
}

size_t restore_transcripts(const std::vector<Transcript>& transcripts, const std::atomic<bool>* stop) {
  size_t written = 0;
  for (const auto& t : transcripts) {
    if (stopped(stop)) break;
    // The header below takes the time of the first turn, so there must be one.
    if (t.turns.empty()) continue;
    const Entity* entity = t.entity ? &*t.entity : nullptr;
    const fs::path folder =
        entity ? entity_dir(t.workspace_id, *entity) / "chats" : workspace_root(t.workspace_id) / "chats";
    const fs::path path = folder / (safe_segment(t.session_id) + ".md");
    // A missing transcript reads as empty text, which makes turn 0 the first missing one.
    const std::string held = qv::read_file(path).value_or(std::string());
    size_t first_missing = t.turns.size();
    size_t from = 0;
    for (size_t i = 0; i < t.turns.size(); ++i) {
      auto end = find_entry(held, from, t.turns[i]);
      if (!end) {
        first_missing = i;
        break;
      }
      // Moving past each match means repeated turns need an entry each: with two identical turns
      // and one entry held, the second is found missing.
      from = *end;
    }
    if (first_missing == t.turns.size()) continue;
    std::string entries;
    // Everything from the first gap is appended to keep the order: with five turns and the third
    // not found, turns three to five are written and 3 is added to the count.
    for (size_t i = first_missing; i < t.turns.size(); ++i) {
      entries += chat_entry(t.turns[i].role, t.turns[i].content, t.turns[i].at);
    }
    Status appended = make_dirs(folder);
    if (appended) {
      // append_file uses the header only when the file is empty, so it can be passed every time.
      // The entries go out in one append under its lock, and the sync is left to the mark.
      appended = append_file(path, chat_header(t.workspace_id, t.session_id, entity, t.turns.front().at),
                             entries, AppendSync::WithTheMark);
    }
    if (!appended) {
      repair_log()->warn("local vault: failed to write missing chat turns again session_id={} error={}",
                         t.session_id, appended.error().message());
      continue;
    }
    written += t.turns.size() - first_missing;
  }
  return written;
}

}  // namespace qv::gateway::mirror
