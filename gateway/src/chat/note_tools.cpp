// The chat tools that keep what the user wants kept: a note in the workspace, a lesson about how the
// assistant should work.

#include <boost/asio/this_coro.hpp>

#include "common/ids.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "gateway/src/chat/knowledge_support.hpp"
#include "gateway/src/chat/knowledge_tools.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/lesson_embeddings.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::chat {
namespace {

// A missing content reads as an empty string, so it reaches the tool's own check for empty text.
struct CreateNoteArgs {
  std::string content;
  std::optional<std::string> title;
};
// Source and severity arrive as free text; execute compares them with the accepted words before
// storing them.
struct RecordLessonArgs {
  std::string lesson;
  std::optional<std::string> source;
  std::optional<std::string> severity;
};

}  // namespace
}  // namespace qv::gateway::chat

// Stands outside the chat namespace because a template is specialized in a namespace enclosing it,
// and before the tools because the specialization must be declared ahead of the first use that
// would instantiate it.
template <>
struct qv::json::RecordFields<qv::gateway::chat::CreateNoteArgs> {
  using R = qv::gateway::chat::CreateNoteArgs;
  static constexpr std::string_view name = "CreateNoteArgs";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  static constexpr auto fields =
      std::make_tuple(defaulted("content", &R::content), optional("title", &R::title));
};
template <>
struct qv::json::RecordFields<qv::gateway::chat::RecordLessonArgs> {
  using R = qv::gateway::chat::RecordLessonArgs;
  static constexpr std::string_view name = "RecordLessonArgs";
  static constexpr bool array_form = true;
  // Missing trailing values take their defaults, as the record's form says.
  static constexpr size_t array_min_values = 0;
  // Only the lesson text has a default here. The other two stay empty when absent, and execute
  // chooses their fallback.
  static constexpr auto fields = std::make_tuple(
      defaulted("lesson", &R::lesson), optional("source", &R::source), optional("severity", &R::severity));
};

namespace qv::gateway::chat {
namespace {

using namespace knowledge;
namespace asio = boost::asio;
using tools::ToolResult;

// Limits only a title derived from the content; a title given by the model is kept at full length.
constexpr size_t kNoteTitleChars = 80;

// The first `count` characters (not bytes) of `text`.
std::string first_chars(std::string_view text, size_t count) {
  // The offset of character `count` is the byte where the first dropped character starts, so the
  // cut never splits a multi-byte character. For "héllo" and a count of 2 the offset is 3, which
  // keeps "hé".
  auto chars = utf8_chars(text);
  if (chars.size() <= count) return std::string(text);
  return std::string(text.substr(0, chars[count].offset));
}

// The list tells the model which words to choose from, but nothing here enforces it, so the code
// that reads the arguments still checks the value.
Json enum_property(std::string_view description, std::vector<std::string> values) {
  Json p = Json::object();
  p["type"] = "string";
  p["enum"] = std::move(values);
  p["description"] = std::string(description);
  return p;
}

// Content is marked as required for the model, although the record reader tolerates its absence.
Json create_note_schema() {
  return object_schema(
      {{"content", typed_property("string", "The full note text to save.")},
       {"title", typed_property("string", "Optional short title; if omitted, derived from content.")}},
      {"content"});
}

// The defaults named in these descriptions, observation and soft, match the fallbacks in
// RecordLessonTool::execute and must change with them.
Json record_lesson_schema() {
  return object_schema(
      {{"lesson",
        typed_property("string",
                       "The behavioral rule, phrased as a standing instruction (e.g. \"Always confirm units "
                       "before pricing\").")},
       {"source", enum_property("correction = user corrected a mistake; success = user confirmed an approach "
                                "worked; observation = pattern noticed. Default: observation.",
                                {"correction", "success", "observation"})},
       {"severity",
        enum_property("hard = must always hold; soft = preference. Default: soft.", {"hard", "soft"})}},
      {"lesson"});
}

// Stores a note as a task of kind "note" through the same creator that makes other tasks. The tool
// owns a copy of the scope, so it does not depend on the caller's object staying alive.
class CreateNoteTool final : public FixedTool {
 public:
  explicit CreateNoteTool(ChatToolScope scope)
      : FixedTool(
            "create_note",
            "Save a note in the user's workspace. Use ONLY when the user explicitly asks to write down, "
            "capture, save, or remember something. Do NOT call this for normal chat or questions.",
            create_note_schema),
        scope_(std::move(scope)) {}

  // Trims and checks the text, fills a task request, and waits for the creator. Empty text and a
  // missing world are answered before any task is created.
  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    // An unreadable record counts as an empty one: the empty-content answer tells the model more.
    CreateNoteArgs args = read_tool_args<CreateNoteArgs>(arguments).value_or(CreateNoteArgs{});
    const std::string content(trim_unicode(args.content));
    if (content.empty()) co_return tool_err("content was empty; ask the user what to capture");
    // Points into `args`, which lives in the coroutine's frame for the whole call. A title made
    // only of whitespace trims to empty and counts as not given.
    const std::string_view title = args.title ? trim_unicode(*args.title) : std::string_view();

    CreateTaskRequest request;
    // For 200 characters of content without a title, the title is the first 80 characters, while
    // request.content still holds all 200.
    request.title = title.empty() ? first_chars(content, kNoteTitleChars) : std::string(title);
    request.dept = "General";
    request.entity_id = scope_.entity_id;
    request.task_kind = "note";
    request.content = content;
    request.director_id = "operations";

    auto world = scope_.state.control_state;
    // The status is written out by hand because the creator, which supplies the status in the
    // other failure message, has not run.
    if (!world) co_return tool_err("create_note failed: HTTP 503");
    // The creator checks the entity against this turn's workspace and actor.
    const WorldServices& services = services_or_none(scope_.state.world_services);
    // Copied because execute is const and the tool may run again: the copies can be moved into the
    // creator while the scope stays whole.
    std::string workspace = scope_.workspace_id;
    std::optional<std::string> actor = scope_.actor;
    auto created = co_await internal_create_task(*world, services, std::move(workspace), std::move(actor),
                                                 std::move(request));
    if (!created) co_return tool_err(fmt::format("create_note failed: HTTP {}", created.error()));
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = created->id;
    out["kind"] = "note";
    co_return tool_ok(out);
  }

 private:
  ChatToolScope scope_;
};

// Stores a rule about how the assistant should work, tied to the turn's workspace and, when there
// is one, its entity. Like the note tool it keeps its own copy of the scope.
class RecordLessonTool final : public FixedTool {
 public:
  explicit RecordLessonTool(ChatToolScope scope)
      : FixedTool("record_lesson",
                  "Record a durable behavioral lesson when the user corrects HOW you work (\"don't do X\", "
                  "\"always/never Y\") or confirms an approach worked. Lessons shape future behavior across "
                  "sessions. NOT for content the user wants saved \xE2\x80\x94 use create_note for that.",
                  record_lesson_schema),
        scope_(std::move(scope)) {}

  // Unreadable arguments become an empty record and so end in the empty-lesson answer. Otherwise
  // the lesson is completed from the scope, unknown labels are replaced, and it is handed to the
  // store with the embedding provider.
  asio::awaitable<Result<ToolResult>> execute(Json arguments) const override {
    RecordLessonArgs args = read_tool_args<RecordLessonArgs>(arguments).value_or(RecordLessonArgs{});
    const std::string text(trim_unicode(args.lesson));
    if (text.empty()) co_return tool_err("lesson was empty; state the behavioral rule to record");
    auto store = scope_.state.director_lessons_store;
    if (!store) co_return tool_err("lesson store unavailable");

    DirectorLesson lesson;
    // The id is made here, so the answer below can name the lesson without reading it back from
    // the store.
    lesson.id = "les_" + new_uuid_simple();
    lesson.director_id = "operations";
    // An entity id of "abc" gives "entity:abc"; a turn without an entity records a global lesson.
    lesson.scope = scope_.entity_id ? "entity:" + *scope_.entity_id : std::string("global");
    // Recall reads lessons back only within the workspace that taught them.
    lesson.workspace_id = scope_.workspace_id;
    lesson.lesson = text;
    const auto& source = args.source;
    // The comparison is exact, so "Success" with a capital or an unknown word is stored as
    // "observation". The lesson is kept, not refused over a bad label.
    lesson.source = source && (*source == "success" || *source == "observation" || *source == "correction")
                        ? *source
                        : std::string("observation");
    const auto& severity = args.severity;
    // The weaker level is the fallback: a value such as "medium" becomes "soft", so a rule is hard
    // only when the model says exactly that.
    lesson.severity =
        severity && (*severity == "hard" || *severity == "soft") ? *severity : std::string("soft");
    lesson.created_at = format_rfc3339(system_clock()->now());
    lesson.created_by = scope_.actor;

    // Takes the executor this coroutine runs on, which record_lesson needs as an argument.
    auto executor = co_await asio::this_coro::executor;
    lessons::ProviderPtr provider = scope_.state.embedding_provider;
    // The lesson is passed without a move because its id is still needed for the answer; the store
    // and provider are not used again and are moved.
    auto recorded = co_await lessons::record_lesson(executor, std::move(store), std::move(provider), lesson);
    // A failed recording reaches the model as a tool error with the joined messages, so it cannot
    // tell the user that the lesson was kept.
    if (!recorded) co_return tool_err("record_lesson failed: " + recorded.error().joined());
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = lesson.id;
    out["kind"] = "lesson";
    co_return tool_ok(out);
  }

 private:
  ChatToolScope scope_;
};

}  // namespace

// The scope is copied into the tool, so the caller's reference need only last for this call.
std::shared_ptr<const tools::Tool> make_create_note_tool(const ChatToolScope& scope) {
  return std::make_shared<CreateNoteTool>(scope);
}

std::shared_ptr<const tools::Tool> make_record_lesson_tool(const ChatToolScope& scope) {
  return std::make_shared<RecordLessonTool>(scope);
}

}  // namespace qv::gateway::chat
