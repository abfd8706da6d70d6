#pragma once
// Writing again the notes a stop cut off. A task's note, a feed event's and a chat turn's entry
// (each synced with the next mark) are written while their record commits; a crash or a power cut between the
// two keeps the record and loses the note. The mirror keeps, in a small file of its root, a time before which
// every such note is known to be on disk; start-up looks only at the records made since then, so what it
// costs follows what may be missing, not the size of the world.
//
// All functions here are blocking; async callers run them on the blocking pool.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/src/state/entity.hpp"
#include "gateway/src/state/operator_feed.hpp"
#include "gateway/src/state/task.hpp"

namespace qv::gateway::mirror {

// vault_root()/.notes-written: one RFC 3339 time.
fs::path notes_mark_file();
// The time before which every task note and transcript entry is on disk; none when the mark is
// missing or unreadable (a new or replaced mirror root, a gateway that never kept one): then
// nothing is known and every record is looked at.
std::optional<Timestamp> notes_written_until();
// Replaces the mark, atomically and durably (the root made when missing).
Status mark_notes_written_until(Timestamp at);

// Writes the note of every task of `tasks` whose note is not in the folder its creation writes it
// to (looked for by the task's id under the names the creation would have given it), from the task
// as it is now; the entity and the workspace come from `entities` as at the creation. A note a cut
// left empty is written again where it is. Answers how many notes it wrote; a note that cannot be
// written is logged and skipped. Nothing is synced: the mark that follows syncs it (as every
// restore here). Stops, between two notes, once `stop` is set.
size_t restore_task_notes(const std::vector<Task>& tasks, const std::vector<Entity>& entities,
                          const std::atomic<bool>* stop = nullptr);

// The same for the notes of feed events (the "audit" folder of their entity or workspace).
size_t restore_feed_notes(const std::vector<OperatorFeedEvent>& events, const std::vector<Entity>& entities,
                          const std::atomic<bool>* stop = nullptr);

struct TranscriptTurn {
  std::string role;
  std::string content;
  Timestamp at;
};
// A conversation as the database keeps it, every turn in order.
struct Transcript {
  std::string workspace_id;
  std::string session_id;
  std::optional<Entity> entity;
  std::vector<TranscriptTurn> turns;
};

// Appends to each conversation's transcript the turns it lacks: those from the first that is not
// found in it, in order after the turns before it (entries of other writers in between are passed
// over). A transcript that is missing is written whole. Answers how many turns it wrote.
size_t restore_transcripts(const std::vector<Transcript>& transcripts,
                           const std::atomic<bool>* stop = nullptr);

}  // namespace qv::gateway::mirror
