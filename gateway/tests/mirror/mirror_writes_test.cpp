/*
 * Runs the mirror's write functions against a temporary HOME and checks the returned path, the
 * text on disk, or both. The fixture clears the vault root variable, so whatever is written lands
 * under ws(), and each test starts with an empty vault. Calls ending in _inner hand back a result
 * that is false on failure; the plain wrappers return nothing to check here, so they are judged by
 * the files they leave. Two tests write to one transcript from many threads and join them all
 * before reading it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/mirror/writes.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"

namespace qv::gateway::mirror {
namespace {

using mirror_test::read_file;
using mirror_test::TempHome;

// Without an owner the entity belongs to the default workspace; place_event reads the owner to
// choose one.
Entity entity(const char* id, const char* name, std::optional<std::string> owner = std::nullopt) {
  Entity e;
  e.id = id;
  e.name = name;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// Every reminder has the same id and creation time, so two with equal titles compete for the same
// file name.
Task reminder(const char* title) {
  Task t;
  t.id = "t";
  t.title = title;
  t.task_kind = "reminder";
  t.created_at = "2026-12-15T09:30:00+00:00";
  return t;
}

TEST_F(TempHome, RemindersWithoutEntityGoToTheInboxAndNeverReplaceEachOther) {
  // The file name is the date of created_at plus the title in lower case, with spaces as hyphens
  // and the exclamation mark dropped. The second, identical call finds 2026-12-15-call-the-bank.md
  // taken and gets the suffix -2 instead of overwriting it.
  auto first = mirror_task_inner(reminder("Call the bank!"), "default", nullptr);
  auto second = mirror_task_inner(reminder("Call the bank!"), "default", nullptr);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, ws() / "inbox/reminders/2026-12-15-call-the-bank.md");
  EXPECT_EQ(*second, ws() / "inbox/reminders/2026-12-15-call-the-bank-2.md");
  // Without an entity the task kind picks the inbox folder: "Note" goes to tasks and
  // "mission-next-step" to missions.
  Task note = reminder("x");
  note.task_kind = "Note";
  EXPECT_EQ(mirror_task_inner(note, "default", nullptr)->parent_path(), ws() / "inbox/tasks");
  note.task_kind = "mission-next-step";
  EXPECT_EQ(mirror_task_inner(note, "default", nullptr)->parent_path(), ws() / "inbox/missions");
}

TEST_F(TempHome, EntityFolderIsNamedAfterNameAndIdAndOnlyTheBriefIsRewritten) {
  ManualClock clock(mirror_test::fixed_time());
  auto acme = entity("E-42", "Acme Corp.");
  // A path set beforehand must not reach the brief, which is checked below to name the folder just
  // made.
  acme.local_path = "/elsewhere";
  auto dir = ensure_entity_folder_inner("default", acme, clock);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, ws() / "entities/acme-corp--e-42");
  // The iterator does not descend, so this counts the direct subfolders and leaves out files such
  // as README.md.
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(*dir)) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 17u);
  EXPECT_NE(read_file(*dir / "quorvessan_world.md").find("- Local path: " + dir->string() + "\n"),
            std::string::npos);
  // The temporary stream closes at the end of the statement, so the edit is on disk before the
  // second call.
  std::ofstream(*dir / "README.md") << "edited";
  // Five minutes turn 12:00 into 12:05, which tells a rewritten brief from the old one, while the
  // edited README must survive the same call.
  clock.advance(std::chrono::minutes(5));
  ASSERT_TRUE(ensure_entity_folder_inner("default", acme, clock));
  EXPECT_EQ(read_file(*dir / "README.md"), "edited");
  EXPECT_NE(read_file(*dir / "quorvessan_world.md").find("updated_at: 2026-12-15T12:05:00+00:00\n"),
            std::string::npos);
  // A name with no letters or digits becomes "untitled"; the id after the double hyphen still
  // tells such folders apart.
  EXPECT_EQ(entity_dir("default", entity("E-42", "!!!")), ws() / "entities/untitled--e-42");
}

TEST_F(TempHome, EventsGoToTheirEntitysWorkspace) {
  // The owner of E-1 is padded with spaces and must come out as "team-a"; E-2 has no owner and
  // falls back to "default".
  std::vector<Entity> entities = {entity("E-1", "Acme", std::string("  team-a ")), entity("E-2", "Home")};
  OperatorFeedEvent ev;
  ev.id = "ev-1";
  ev.timestamp = "2026-12-15T12:00:00+00:00";
  ev.kind = OperatorFeedKind::TaskBlocked;
  ev.title = "Blocked";
  ev.entityId = "E-1";
  // Placement yields both the workspace and the matching entity, and the write needs both: the
  // entity adds the entities/acme--e-1 part of the path. The pointer passed below refers into
  // placed, which must outlive the call.
  auto placed = place_event(ev.entityId, entities);
  EXPECT_EQ(placed.workspace_id, "team-a");
  auto path =
      mirror_operator_feed_event_inner(ev, placed.workspace_id, placed.entity ? &*placed.entity : nullptr);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, ws("team-a") / "entities/acme--e-1/audit/2026-12-15-ev-1.md");

  ev.entityId = "E-2";
  EXPECT_EQ(place_event(ev.entityId, entities).workspace_id, "default");
  // An id that matches no entity still gets its event written, in the audit folder of the default
  // workspace. The note keeps the unknown id and leaves the entity name empty.
  ev.entityId = "nobody";
  placed = place_event(ev.entityId, entities);
  EXPECT_FALSE(placed.entity);
  path = mirror_operator_feed_event_inner(ev, placed.workspace_id, nullptr);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, ws() / "audit/2026-12-15-ev-1.md");
  EXPECT_NE(read_file(*path).find("entity_id: \"nobody\"\nentity_name: \"\"\n"), std::string::npos);

  ActionEvent a;
  a.id = "a-1";
  // A timestamp that does not parse costs the note only its date: "undated" takes that place in
  // the file name.
  a.timestamp = "bad";
  auto action = mirror_action_event_inner(a, "default", nullptr);
  ASSERT_TRUE(action);
  EXPECT_EQ(*action, ws() / "actions/undated-a-1.md");
}

TEST_F(TempHome, ChatTurnsAppendWholeEntriesUnderOneHeader) {
  constexpr int kTurns = 32;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i) {
    threads.emplace_back([i] {
      // The session id becomes a plain file name, so "../Notes" ends up as notes.md inside chats
      // and does not climb out of it.
      mirror_chat_turn("default", "../Notes", "user",
                       "turn " + std::to_string(i) + " " + std::string(5000, 'x'), nullptr);
    });
  }
  for (auto& t : threads) t.join();
  const auto text = read_file(ws() / "chats/notes.md");
  size_t headers = 0, entries = 0;
  // Stepping p one past each match keeps the search from finding the same header again.
  for (size_t p = 0; (p = text.find("type: chat-session", p)) != std::string::npos; ++p) ++headers;
  EXPECT_EQ(headers, 1u);
  // Searching backwards from position 0 can match only at the start, so this checks that the file
  // opens with the header.
  EXPECT_EQ(text.rfind("---\n", 0), 0u);
  // Every entry is its heading, an empty line, the text and an empty line, uninterrupted.
  for (size_t p = 0; (p = text.find("## user \u00b7 ", p)) != std::string::npos; ++p) {
    ++entries;
    auto body = text.find("\n\nturn ", p);
    ASSERT_NE(body, std::string::npos);
    // The first x after the heading must begin an unbroken run of 5000 followed by an empty line.
    // Had another thread's text cut in, the first x would start a shorter run and the two
    // positions would differ.
    auto end = text.find(std::string(5000, 'x') + "\n\n", body);
    EXPECT_EQ(end, text.find('x', body));
  }
  EXPECT_EQ(entries, static_cast<size_t>(kTurns));
  fs::remove(ws() / "chats/notes.md");
  // An empty session id maps to untitled.md, a new file that therefore gets a header of its own.
  mirror_chat_turn("default", "", "assistant", "again", nullptr);
  EXPECT_NE(read_file(ws() / "chats/untitled.md").find("type: chat-session"), std::string::npos);
}

// A turn's message and its reply land together, the message first, under the session's one header,
// whether the transcript is new or continues; many turns at once never interleave.
TEST_F(TempHome, ChatExchangesAppendMessageThenReplyUnderOneHeader) {
  auto acme = entity("E-1", "Acme");
  // The padding around the message is trimmed before writing; the search for "hello" between empty
  // lines below relies on that.
  auto first = mirror_chat_exchange_inner("default", "s-1", "  hello  ", "hi there", &acme);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "s-1.md");
  EXPECT_NE(first->string().find("/chats/"), std::string::npos);
  constexpr int kTurns = 16;
  std::vector<std::thread> threads;
  for (int i = 0; i < kTurns; ++i) {
    // The entity is shared by reference, which holds because all threads are joined before it goes
    // out of scope; i is copied because the loop goes on changing it.
    threads.emplace_back([&acme, i] {
      mirror_chat_exchange("default", "s-1", "ask " + std::to_string(i) + std::string(3000, 'q'),
                           "reply " + std::to_string(i) + std::string(3000, 'r'), &acme);
    });
  }
  for (auto& t : threads) t.join();
  const auto text = read_file(*first);
  size_t headers = 0;
  for (size_t p = 0; (p = text.find("type: chat-session", p)) != std::string::npos; ++p) ++headers;
  EXPECT_EQ(headers, 1u);
  EXPECT_NE(text.find("entity_id: \"E-1\""), std::string::npos);
  const auto user = text.find("## user \u00b7 ");
  const auto assistant = text.find("## assistant \u00b7 ");
  ASSERT_NE(user, std::string::npos);
  ASSERT_NE(assistant, std::string::npos);
  EXPECT_LT(user, assistant);
  EXPECT_NE(text.find("\n\nhello\n\n## assistant"), std::string::npos);
  for (int i = 0; i < kTurns; ++i) {
    // The match runs from the message straight into the assistant heading, so a pair split by
    // another turn is not found. The q right after the number keeps turn 1 from matching turn 10.
    const auto ask =
        text.find("\n\nask " + std::to_string(i) + std::string(3000, 'q') + "\n\n## assistant \u00b7 ");
    ASSERT_NE(ask, std::string::npos) << "turn " << i << " lost or split from its reply";
    const auto reply = text.find("\n\nreply " + std::to_string(i) + std::string(3000, 'r') + "\n\n", ask);
    ASSERT_NE(reply, std::string::npos);
    // The next heading after the message must be the last assistant heading before its reply, so
    // no other entry's heading lies between them.
    EXPECT_EQ(text.find("## ", ask + 3), text.rfind("## assistant", reply)) << "turn " << i << " interleaved";
  }
}

TEST_F(TempHome, PromotionWritesAndPeriodicPasses) {
  auto acme = entity("E-1", "Acme");
  RawCapture c;
  c.id = "c-1";
  c.workspace_id = "default";
  c.source = "chat";
  c.raw_text = "text";
  c.created_at = "not a date";
  auto log1 = append_entity_narrative_note(acme, "default", "c-1", "first");
  auto log2 = append_entity_narrative_note(acme, "default", "c-2", "second");
  ASSERT_TRUE(log1 && log2);
  EXPECT_EQ(*log1, ws() / "entities/acme--e-1/narrative/reviewed-updates.md");
  const auto log = read_file(*log1);
  // The first and last occurrence coincide, so the second append did not repeat the title.
  EXPECT_EQ(log.find("# Narrative Updates"), log.rfind("# Narrative Updates"));
  EXPECT_LT(log.find("first"), log.find("second"));
  auto note = write_memory_note(&acme, "default", "canonical", "Anvils", "heavy", c);
  ASSERT_TRUE(note);
  EXPECT_EQ(*note, ws() / "entities/acme--e-1/canonical/undated-anvils.md");

  ExternalAgentRun orphan;
  orphan.id = "r-1";
  orphan.workspaceId = "default";
  orphan.entityId = "gone";
  orphan.provider = "claude";
  orphan.startedAt = "2026-12-15T12:00:00+00:00";
  // The copy differs only in id and entity, so the runs differ in whether their entity is in the
  // list passed below. The unknown one must not cause a folder to be made under entities.
  ExternalAgentRun kept = orphan;
  kept.id = "r-2";
  kept.entityId = "E-1";
  mirror_external_agent_runs({orphan, kept}, {acme});
  EXPECT_TRUE(fs::exists(ws() / "entities/acme--e-1/runs/2026-12-15-claude-r-2.md"));
  EXPECT_FALSE(fs::exists(ws() / "entities/gone"));
  // This capture names no entity, so it goes to the inbox although acme is in the list.
  mirror_raw_captures({c}, {acme});
  EXPECT_TRUE(fs::exists(ws() / "inbox/raw/undated-c-1.md"));
}

// A pass after a restart meets every note already on disk: identical ones are not written again, a
// note whose record changed is, and a folder someone removed mid-way is not assumed to exist by later
// passes.
TEST_F(TempHome, APassLeavesNotesAlreadyOnDiskAsTheyAre) {
  auto acme = entity("E-1", "Acme");
  RawCapture a;
  a.id = "c-a";
  a.workspace_id = "default";
  a.source = "chat";
  a.raw_text = "first";
  a.created_at = "2026-12-15T12:00:00+00:00";
  RawCapture b = a;
  b.id = "c-b";
  b.raw_text = "second";
  ASSERT_TRUE(mirror_raw_capture_inner(a, &acme));
  ASSERT_TRUE(mirror_raw_capture_inner(b, &acme));
  const fs::path note_a = ws() / "entities/acme--e-1/raw/2026-12-15-c-a.md";
  const fs::path note_b = ws() / "entities/acme--e-1/raw/2026-12-15-c-b.md";
  ASSERT_TRUE(fs::exists(note_a) && fs::exists(note_b));
  // Marked so that a rewrite of the same text still shows.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(note_a, long_ago);
  fs::last_write_time(note_b, long_ago);

  b.raw_text = "second, corrected";
  // Both calls share one pass, which remembers the folders it has dealt with. The two notes lie in
  // the same raw folder, so it ends with a single entry.
  NotePass pass;
  ASSERT_TRUE(mirror_raw_capture_inner(a, &acme, *system_clock(), &pass));
  ASSERT_TRUE(mirror_raw_capture_inner(b, &acme, *system_clock(), &pass));
  // The unchanged note keeps its backdated time, which shows that it was not written; the
  // corrected one gets a new time.
  EXPECT_EQ(fs::last_write_time(note_a), long_ago);
  EXPECT_NE(fs::last_write_time(note_b), long_ago);
  EXPECT_NE(read_file(note_b).find("second, corrected"), std::string::npos);
  EXPECT_EQ(pass.folders.size(), 1u);

  // A note removed behind the pass's back is written again, shorter or longer alike.
  fs::remove(note_a);
  NotePass next;
  ASSERT_TRUE(mirror_raw_capture_inner(a, &acme, *system_clock(), &next));
  EXPECT_NE(read_file(note_a).find("first"), std::string::npos);
}

TEST_F(TempHome, AnUnwritableRootIsLoggedAndReported) {
  // A regular file where the root directory belongs makes creating any folder below it fail,
  // without depending on the user's permissions.
  std::ofstream(home_ / ".quorvessan-world") << "in the way";
  mirror_task(reminder("x"), "default", nullptr);  // logs, returns
  EXPECT_FALSE(mirror_task_inner(reminder("x"), "default", nullptr));
  EXPECT_FALSE(append_entity_narrative_note(entity("E", "A"), "default", "c", "t"));
}

}  // namespace
}  // namespace qv::gateway::mirror
