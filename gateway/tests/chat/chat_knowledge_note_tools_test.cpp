// create_note and record_lesson against a real world, real SQLite lesson store and the shared task
// creator; lessons recalled only in the workspace that taught them.

#include <gtest/gtest.h>

#include "gateway/tests/chat/chat_knowledge_support.hpp"
#include "testing/fake_embedding.hpp"

namespace qv::gateway::chat {
namespace {

using namespace test_support;
using qv::test::run_coro;

// Each test builds a tool from a scope (workspace, user, optional entity) and runs it through the
// fixture's call helper, which returns both the parsed answer and its raw text. The answer is then
// checked against what was stored: notes are looked up by id in the world's task list, lessons are
// read back from the SQLite store. A scope holds its own copy of the server state, so a test that
// needs a missing store or an embedding provider changes that copy before making the tool. Tests
// that drop or clear the lesson table do so after the calls that need its rows.
struct NoteTools : KnowledgeWorld {
  // Returns a copy of the task, so the result stays usable after the read has ended. An unknown id
  // gives nullopt; the tests that dereference the result directly rely on the note having been
  // stored.
  std::optional<Task> find_task(const std::string& id) {
    return world->tasks.read([&](const std::vector<Task>& list) -> std::optional<Task> {
      for (const auto& t : list) {
        if (t.id == id) return t;
      }
      return std::nullopt;
    });
  }
  size_t task_count() {
    return world->tasks.read([](const std::vector<Task>& l) { return l.size(); });
  }
};

TEST_F(NoteTools, CreateNoteFilesANoteTaskOfTheBoundEntity) {
  auto tool = make_create_note_tool(scope("ws1", "e1"));
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->name(), "create_note");
  auto a = call(tool, Json::parse(R"({"content":"  remember the milk  ","title":"  Milk  "})"));
  ASSERT_FALSE(a.is_error) << a.text;
  // Exactly three fields: an extra one in the answer fails here even if ok, id and kind are right.
  ASSERT_EQ(a.json.size(), 3u);
  EXPECT_EQ(a.json["ok"], true);
  EXPECT_EQ(a.json["kind"], "note");
  auto t = find_task(a.json["id"].get<std::string>());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->title, "Milk");
  EXPECT_EQ(t->task_kind, "note");
  EXPECT_EQ(t->entity_id, "e1");
  EXPECT_EQ(t->dept, "General");
  // Comparing the raw text also pins the order of the keys and the absence of spaces, which the
  // parsed checks above cannot see.
  EXPECT_EQ(a.text, R"({"ok":true,"id":")" + t->id + R"(","kind":"note"})");
}

TEST_F(NoteTools, CreateNoteTitles) {
  // 100 two-byte characters: the title is the first 80 characters, not 80 bytes.
  std::string accented;
  // In UTF-8 each of these takes two bytes, so the string is 200 bytes long and its first 80
  // characters end at byte 160, hence substr(0, 160) below. A cut at 80 bytes would leave only 40
  // characters.
  for (int i = 0; i < 100; ++i) accented += "é";
  const std::string ascii(200, 'x');
  struct Case {
    Json args;
    std::string title;
  };
  // A title that is absent, blank or null gives way to the content, cut to 80 characters. In the
  // array form the position decides: content first, title second.
  const Case cases[] = {
      {Json{{"content", ascii}}, std::string(80, 'x')},
      {Json{{"content", accented}}, accented.substr(0, 160)},
      {Json{{"content", "short"}, {"title", "   "}}, "short"},
      {Json{{"content", "from content"}, {"title", nullptr}}, "from content"},
      {Json::array({"array form", "Array title"}), "Array title"},
  };
  auto tool = make_create_note_tool(scope("ws1", "e2"));
  for (const auto& c : cases) {
    auto a = call(tool, c.args);
    ASSERT_FALSE(a.is_error) << c.args.dump() << " -> " << a.text;
    EXPECT_EQ(find_task(a.json["id"].get<std::string>())->title, c.title) << c.args.dump();
  }
}

TEST_F(NoteTools, CreateNoteRefusals) {
  const std::string empty = R"({"ok":false,"error":"content was empty; ask the user what to capture"})";
  struct Case {
    std::string workspace;
    std::optional<std::string> entity;
    Json args;
    std::string output;
  };
  // The two HTTP codes tell the entity cases apart: an entity that exists but may not be used here
  // gives 403, while an id that no entity has ("nope") gives 400, the same as no entity at all.
  const Case cases[] = {
      {"ws1", "e1", Json::object(), empty},
      {"ws1", "e1", Json{{"content", "   "}}, empty},
      {"ws1", "e1", Json{{"content", 42}}, empty},  // unreadable: read as the defaults
      {"ws1", "e1", nullptr, empty},
      // No entity outside "default": refused by the task creator.
      {"ws1", std::nullopt, Json{{"content", "x"}}, R"({"ok":false,"error":"create_note failed: HTTP 400"})"},
      // An entity of another workspace, deleted, or another user's personal space.
      {"ws1", "e3", Json{{"content", "x"}}, R"({"ok":false,"error":"create_note failed: HTTP 403"})"},
      {"ws1", "gone", Json{{"content", "x"}}, R"({"ok":false,"error":"create_note failed: HTTP 403"})"},
      {"ws1", "personal", Json{{"content", "x"}}, R"({"ok":false,"error":"create_note failed: HTTP 403"})"},
      {"ws1", "nope", Json{{"content", "x"}}, R"({"ok":false,"error":"create_note failed: HTTP 400"})"},
  };
  // Workspace and entity are bound when the tool is made, not passed as arguments, so every case
  // needs a tool of its own.
  for (const auto& c : cases) {
    auto a = call(make_create_note_tool(scope(c.workspace, c.entity)), c.args);
    EXPECT_TRUE(a.is_error) << c.args.dump();
    EXPECT_EQ(a.text, c.output) << c.args.dump() << " entity " << c.entity.value_or("-");
  }
  // None of the nine refusals may leave a task behind. This has to be counted before the "default"
  // note below, which does add one.
  EXPECT_EQ(task_count(), 0u);
  // In "default" a note without an entity is fine.
  auto a = call(make_create_note_tool(scope("default")), Json{{"content", "inbox note"}});
  EXPECT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(find_task(a.json["id"].get<std::string>())->entity_id, std::nullopt);
}

TEST_F(NoteTools, RecordLessonStoresTheNormalisedLessonWithItsWorkspace) {
  struct Case {
    Json args;
    std::optional<std::string> entity;
    std::string source, severity, scope;
  };
  // Source and severity count only in their exact lower-case spelling: "Correction", "HARD",
  // "success " with its trailing space and null all fall back to "observation" and "soft" without
  // an error. The lesson text, by contrast, is trimmed. The scope follows from the bound entity:
  // "entity:e1" with one, "global" without.
  const Case cases[] = {
      {Json{{"lesson", "  Always confirm units  "}, {"source", "correction"}, {"severity", "hard"}}, "e1",
       "correction", "hard", "entity:e1"},
      {Json{{"lesson", "x"}, {"source", "Correction"}, {"severity", "HARD"}}, std::nullopt, "observation",
       "soft", "global"},
      {Json{{"lesson", "x"}, {"source", "success "}, {"severity", nullptr}}, std::nullopt, "observation",
       "soft", "global"},
      {Json{{"lesson", "x"}, {"source", "success"}, {"severity", "soft"}}, std::nullopt, "success", "soft",
       "global"},
  };
  for (const auto& c : cases) {
    auto a = call(make_record_lesson_tool(scope("ws1", c.entity)), c.args);
    ASSERT_FALSE(a.is_error) << a.text;
    const std::string id = a.json["id"].get<std::string>();
    EXPECT_EQ(a.text, R"({"ok":true,"id":")" + id + R"(","kind":"lesson"})");
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(id.rfind("les_", 0), 0u);
    EXPECT_EQ(id.size(), 4u + 32u);
    // No query vector is given and the limit is 1, so a second row would not show in the size; the
    // id comparison below is what proves that this case's own lesson came back.
    auto stored = run_coro(lessons->recall_lessons("operations", "ws1", 1, std::nullopt));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const auto& l = stored->front();
    EXPECT_EQ(l.id, id);
    // The expected text is derived from the arguments: "x" stays as it is, and the one other
    // lesson must come back without its surrounding spaces.
    EXPECT_EQ(l.lesson, c.args["lesson"].get<std::string>() == "x" ? "x" : "Always confirm units");
    EXPECT_EQ(l.source, c.source) << c.args.dump();
    EXPECT_EQ(l.severity, c.severity) << c.args.dump();
    EXPECT_EQ(l.scope, c.scope);
    EXPECT_EQ(l.workspace_id, "ws1");
    EXPECT_EQ(l.created_by, "user-1");
    EXPECT_TRUE(parse_rfc3339(l.created_at));
    // Clears the row so that the next case's recall, limited to one lesson, cannot pick up this
    // one.
    ASSERT_TRUE(run_coro(db->execute("DELETE FROM director_lessons")));
  }
}

TEST_F(NoteTools, RecordLessonRefusals) {
  const std::string empty = R"({"ok":false,"error":"lesson was empty; state the behavioral rule to record"})";
  EXPECT_EQ(call(make_record_lesson_tool(scope()), Json::object()).text, empty);
  // A lesson that is not a string is treated like a missing one, not turned into the text "7".
  EXPECT_EQ(call(make_record_lesson_tool(scope()), Json{{"lesson", 7}}).text, empty);
  // scope() returns by value, so taking the store away here leaves the fixture's state, and the
  // later scope() calls, untouched.
  auto no_store = scope();
  no_store.state.director_lessons_store = nullptr;
  // The empty lesson is reported before the missing store.
  EXPECT_EQ(call(make_record_lesson_tool(no_store), Json{{"lesson", " "}}).text, empty);
  EXPECT_EQ(call(make_record_lesson_tool(no_store), Json{{"lesson", "rule"}}).text,
            R"({"ok":false,"error":"lesson store unavailable"})");
  // Removes the table underneath a working store to make the append itself fail. Nothing puts it
  // back, so this has to stay the last step of the test.
  ASSERT_TRUE(run_coro(db->execute("DROP TABLE director_lessons")));
  auto a = call(make_record_lesson_tool(scope()), Json{{"lesson", "rule"}});
  EXPECT_TRUE(a.is_error);
  // Only the start of the message is compared, because the rest of the id differs from run to run.
  EXPECT_EQ(a.json["error"].get<std::string>().rfind("record_lesson failed: append lesson les_", 0), 0u)
      << a.text;
}

TEST_F(NoteTools, LessonsAreEmbeddedOnlyByAFitProviderAndRecalledOnlyInTheirWorkspace) {
  // The provider made with 768 is not asked at all, yet the lesson is still stored and is listed
  // as lacking an embedding.
  auto small = std::make_shared<qv::test::HashEmbedding>(768);
  auto s = scope("ws1");
  s.state.embedding_provider = small;
  ASSERT_FALSE(call(make_record_lesson_tool(s), Json{{"lesson", "unembedded rule"}}).is_error);
  EXPECT_EQ(small->calls, 0);
  EXPECT_EQ(run_coro(lessons->list_missing_embeddings())->size(), 1u);

  auto provider = std::make_shared<qv::test::HashEmbedding>();
  // The same text goes into both workspaces on purpose: its two copies match the query equally
  // well, so only the workspace filter can keep them apart.
  for (auto [workspace, text] : {std::pair{"ws1", "price in euros"}, std::pair{"ws2", "price in dollars"},
                                 std::pair{"ws2", "price in euros"}}) {
    auto ws = scope(workspace);
    ws.state.embedding_provider = provider;
    ASSERT_FALSE(call(make_record_lesson_tool(ws), Json{{"lesson", text}}).is_error);
  }
  EXPECT_EQ(provider->calls, 3);  // each embedded in the background, finished by the time run_coro returns
  auto query = provider->vector_for("price in euros");
  // The limit of 10 is above the four lessons stored in total, so the size of 2 comes from the
  // workspace filter and not from the limit. The lesson without an embedding is still recalled,
  // after the one that matches the query.
  auto ws1 = run_coro(lessons->recall_lessons("operations", "ws1", 10, query));
  ASSERT_TRUE(ws1);
  ASSERT_EQ(ws1->size(), 2u);
  EXPECT_EQ(ws1->at(0).lesson, "price in euros");
  EXPECT_EQ(ws1->at(0).workspace_id, "ws1");
  EXPECT_EQ(ws1->at(1).lesson, "unembedded rule");
  auto ws2 = run_coro(lessons->recall_lessons("operations", "ws2", 10, query));
  ASSERT_EQ(ws2->size(), 2u);
  EXPECT_EQ(ws2->at(0).lesson, "price in euros");
  EXPECT_EQ(ws2->at(0).workspace_id, "ws2");
  EXPECT_TRUE(run_coro(lessons->recall_lessons("operations", "ws3", 10, query))->empty());
}

// Rows written before lessons carried a workspace still read, and belong to "default", also after a
// restart rebuilds the recall index from the table.
TEST_F(NoteTools, StoredLessonsWithoutAWorkspaceBelongToDefault) {
  qv::test::HashEmbedding provider;
  auto vec = provider.vector_for("old rule");
  // Written with plain SQL to get a row whose JSON has neither a workspace nor an id; the "old"
  // read back below therefore comes from the id column.
  ASSERT_TRUE(run_coro(db->execute(
      "INSERT INTO director_lessons (id, director_id, created_at, embedding, data) VALUES ('old', "
      "'operations', "
      "'2024-01-01T00:00:00+00:00', $1, $2)",
      {memory::floats_to_blob(vec),
       std::string(
           R"({"director_id":"operations","scope":"global","lesson":"old rule","source":"observation",)"
           R"("severity":"soft","created_at":"2024-01-01T00:00:00+00:00"})")})));
  // The fixture's store ran init_schema before this row existed, so a second store over the same
  // database plays the part of the restarted process.
  auto reopened = std::make_shared<DirectorLessonsStore>(db);
  ASSERT_TRUE(run_coro(reopened->init_schema()));
  auto in_default = run_coro(reopened->recall_lessons("operations", "default", 5, vec));
  ASSERT_TRUE(in_default);
  ASSERT_EQ(in_default->size(), 1u);
  EXPECT_EQ(in_default->at(0).id, "old");
  // The record itself stays without a workspace: belonging to "default" is decided when recalling
  // and is not filled into the lesson.
  EXPECT_EQ(in_default->at(0).workspace_id, std::nullopt);
  // The query is the lesson's own vector, so even a perfect match does not carry it into another
  // workspace.
  EXPECT_TRUE(run_coro(reopened->recall_lessons("operations", "ws1", 5, vec))->empty());
}

}  // namespace
}  // namespace qv::gateway::chat
