// Writing again the notes a stop cut off: task notes found by their id, transcripts given back the
// turns they lack, and the mark that says how far the notes are known to be on disk.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/mirror/documents.hpp"
#include "gateway/src/mirror/note_repair.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"

namespace qv::gateway::mirror_note_repair_test {
namespace {

namespace fs = std::filesystem;
using mirror_test::read_file;
using mirror_test::TempHome;

Task task_named(const std::string& id, const std::string& title) {
  Task t;
  t.id = id;
  t.title = title;
  t.created_at = "2026-03-04T05:06:07Z";
  return t;
}

using NoteRepair = TempHome;

TEST_F(NoteRepair, TheMarkIsKeptAndAMissingOneKnowsNothing) {
  EXPECT_FALSE(mirror::notes_written_until());
  const auto parsed = parse_rfc3339("2026-03-04T05:06:07.123456Z");
  ASSERT_TRUE(parsed);
  const Timestamp at = *parsed;
  ASSERT_TRUE(mirror::mark_notes_written_until(at));
  EXPECT_EQ(mirror::notes_written_until(), at);
  std::ofstream(mirror::notes_mark_file(), std::ios::trunc) << "not a time";
  EXPECT_FALSE(mirror::notes_written_until());
}

TEST_F(NoteRepair, OnlyTasksWithoutTheirNoteGetOne) {
  // Two tasks of one title: the second's note took the name "-2"; both are found by their id.
  const Task first = task_named("task-one", "Same title");
  const Task second = task_named("task-two", "Same title");
  const Task lost = task_named("task-three", "Same title");
  ASSERT_TRUE(mirror::mirror_task_inner(first, "default", nullptr));
  ASSERT_TRUE(mirror::mirror_task_inner(second, "default", nullptr));
  const fs::path folder = ws() / "inbox" / "tasks";
  const std::string held = read_file(folder / "2026-03-04-same-title-2.md");

  EXPECT_EQ(mirror::restore_task_notes({first, second, lost}, {}), 1u);
  EXPECT_EQ(read_file(folder / "2026-03-04-same-title-2.md"), held) << "a note found is left as it is";
  EXPECT_EQ(read_file(folder / "2026-03-04-same-title-3.md"),
            mirror::task_markdown(lost, nullptr, "default"));
  EXPECT_EQ(mirror::restore_task_notes({first, second, lost}, {}), 0u) << "once written, found";
}

TEST_F(NoteRepair, ANoteACutLeftEmptyIsWrittenAgainWhereItIs) {
  const Task first = task_named("task-one", "Same title");
  const Task second = task_named("task-two", "Same title");
  ASSERT_TRUE(mirror::mirror_task_inner(first, "default", nullptr));
  ASSERT_TRUE(mirror::mirror_task_inner(second, "default", nullptr));
  const fs::path folder = ws() / "inbox" / "tasks";
  // The first note's bytes never reached the disk; its name did.
  std::ofstream(folder / "2026-03-04-same-title.md", std::ios::trunc).flush();

  EXPECT_EQ(mirror::restore_task_notes({first, second}, {}), 1u);
  EXPECT_EQ(read_file(folder / "2026-03-04-same-title.md"), mirror::task_markdown(first, nullptr, "default"));
  EXPECT_FALSE(fs::exists(folder / "2026-03-04-same-title-3.md")) << "no second copy beside the empty one";
}

TEST_F(NoteRepair, FeedNotesMissingOrEmptyAreWrittenAgainAndAStopEndsTheRepair) {
  std::vector<OperatorFeedEvent> events;
  for (const char* id : {"ev-one", "ev-two", "ev-three"}) {
    OperatorFeedEvent e;
    e.id = id;
    e.timestamp = "2026-03-04T05:06:07Z";
    e.title = std::string("Event ") + id;
    events.push_back(e);
  }
  ASSERT_TRUE(mirror::mirror_operator_feed_event_inner(events[0], "default", nullptr));
  ASSERT_TRUE(mirror::mirror_operator_feed_event_inner(events[1], "default", nullptr));
  const fs::path audit = ws() / "audit";
  const std::string kept = read_file(audit / mirror::feed_note_name(events[0]));
  std::ofstream(audit / mirror::feed_note_name(events[1]), std::ios::trunc).flush();

  const std::atomic<bool> stop{true};
  EXPECT_EQ(mirror::restore_feed_notes(events, {}, &stop), 0u) << "stopped before the first note";
  EXPECT_EQ(mirror::restore_feed_notes(events, {}), 2u);
  EXPECT_EQ(read_file(audit / mirror::feed_note_name(events[0])), kept);
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(read_file(audit / mirror::feed_note_name(events[i])),
              mirror::operator_feed_event_markdown(events[i], nullptr, "default"));
  }
  EXPECT_EQ(mirror::restore_feed_notes(events, {}), 0u);
}

TEST_F(NoteRepair, ATranscriptGetsBackTheTurnsItLacksAfterThoseItHas) {
  const auto parsed = parse_rfc3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(parsed);
  const Timestamp t0 = *parsed;
  mirror::Transcript conversation{"default",
                                  "session-1",
                                  std::nullopt,
                                  {{"user", "hello", t0},
                                   {"assistant", "hi there", t0 + std::chrono::seconds(1)},
                                   {"user", "hello", t0 + std::chrono::seconds(2)},
                                   {"assistant", "again?", t0 + std::chrono::seconds(3)}}};
  const fs::path file = ws() / "chats" / "session-1.md";

  // Missing whole: written whole, header first.
  EXPECT_EQ(mirror::restore_transcripts({conversation}), 4u);
  std::string whole = mirror::chat_header("default", "session-1", nullptr, t0);
  for (const auto& turn : conversation.turns) whole += mirror::chat_entry(turn.role, turn.content, turn.at);
  EXPECT_EQ(read_file(file), whole);
  EXPECT_EQ(mirror::restore_transcripts({conversation}), 0u);

  // The last exchange cut off, another writer's entry in between: a repeated message is matched in
  // order, and only what is missing is appended.
  std::string cut = mirror::chat_header("default", "session-1", nullptr, t0) +
                    mirror::chat_entry("user", "hello", t0) + mirror::chat_entry("user", "someone else", t0) +
                    mirror::chat_entry("assistant", "hi there", t0 + std::chrono::seconds(1));
  std::ofstream(file, std::ios::binary | std::ios::trunc) << cut;
  EXPECT_EQ(mirror::restore_transcripts({conversation}), 2u);
  EXPECT_EQ(read_file(file), cut + mirror::chat_entry("user", "hello", t0 + std::chrono::seconds(2)) +
                                 mirror::chat_entry("assistant", "again?", t0 + std::chrono::seconds(3)));
}

}  // namespace
}  // namespace qv::gateway::mirror_note_repair_test
