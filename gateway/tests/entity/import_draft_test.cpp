// The import draft as a model writes it and as the dashboard sends it back: what reads, what is
// refused, and the form the job's JSON carries.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "gateway/src/entity/import_draft.hpp"

namespace qv::gateway {
namespace {

// A reply reads only when the span from its first opening brace to its last closing brace is one
// whole JSON object. In "} then {" the only closing brace comes before the only opening one, so
// nothing can be cut out. The result carries no reason; reasons come from from_json, tested
// further down.
TEST(ImportDraft, ModelRepliesThatGiveADraftOrNone) {
  struct Case {
    const char* reply;
    bool draft;
    // Null in the refused rows. Comparing a std::string with a null char pointer is undefined, so
    // name may be looked at only once a draft exists.
    const char* name;
  };
  const Case cases[] = {
      {"{}", true, ""},
      {"Here is the draft:\n```json\n{\"name\": \"Acme\"}\n```\nHope that helps.", true, "Acme"},
      {"{\"name\": \"Acme\"}\n\r\n", true, "Acme"},
      {"no braces at all", false, nullptr},
      {"} then {", false, nullptr},
      {"", false, nullptr},
      // Prose after the object that holds a closing brace leaves a non-blank tail inside the cut.
      {"{\"name\": \"Acme\"} see {note}", false, nullptr},
      {"{\"name\": null}", false, nullptr},
      {"{\"name\": 5}", false, nullptr},
      {"{\"name\": \"A\", \"suggestedTasks\": [{\"title\": \"t\"}, {\"kind\": \"task\"}]}", false, nullptr},
      {"{\"name\": \"A\", \"setup\": null}", false, nullptr},
      {"{\"name\": \"A\", \"suggestedTasks\": null}", false, nullptr},
      {"{\"name\": \"A\", \"entityType\": \"x\", \"entity_type\": \"y\"}", false, nullptr},
      {"{\"name\": \"A\", \"description\": null, \"stage\": null, \"unknownKey\": [1, {\"}\": 2}]}", true,
       "A"},
  };
  for (const Case& c : cases) {
    auto draft = parse_import_draft(c.reply);
    // A fatal check, because a row that wrongly gave a draft would go on to compare its name with
    // null.
    ASSERT_EQ(draft.has_value(), c.draft) << c.reply;
    if (draft) {
      EXPECT_EQ(draft->name, c.name) << c.reply;
    }
  }
}

// No key of the draft itself is required, not even name. That differs from a suggested task, which
// is refused without its title.
TEST(ImportDraft, EmptyObjectReadsAsAnEmptyDraft) {
  auto draft = parse_import_draft("{}");
  ASSERT_TRUE(draft);
  EXPECT_EQ(*draft, EntityImportDraft{});
  EXPECT_TRUE(draft->suggested_tasks.empty());
  EXPECT_FALSE(draft->setup.repo_path);
}

// Snake case and camel case are accepted key by key, so one object may mix them, as setup with
// repoPath does here beside entity_type. A suggestion needs only a title: kind then becomes "task"
// and include becomes true.
TEST(ImportDraft, BothKeySpellingsAndSuggestionDefaults) {
  auto draft = json::from_json<EntityImportDraft>(R"({
    "name": "Acme", "entity_type": "product", "active_context": "shipping", "operating_rules": "be kind",
    "setup": {"repoPath": "/srv/acme", "whatItIs": "a shop"},
    "suggested_tasks": [
      {"title": "only a title"},
      {"title": "Call the bank", "kind": "REMINDER ", "due_at": "2030-01-02T03:04:05+02:00",
       "priority": "High", "include": false, "description": "before noon"}
    ]})");
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_EQ(draft->entity_type, "product");
  EXPECT_EQ(draft->active_context, "shipping");
  EXPECT_EQ(draft->operating_rules, "be kind");
  EXPECT_EQ(draft->setup.repo_path, "/srv/acme");
  ASSERT_EQ(draft->suggested_tasks.size(), 2u);
  const SuggestedTask& plain = draft->suggested_tasks[0];
  EXPECT_EQ(plain.kind, "task");
  EXPECT_TRUE(plain.include);
  // One check for three optionals: a value held by any of them makes the expression true, even an
  // empty string.
  EXPECT_FALSE(plain.description || plain.priority || plain.due_at);
  const SuggestedTask& reminder = draft->suggested_tasks[1];
  EXPECT_EQ(reminder.kind, "REMINDER ");  // kept as written; the commit decides
  // The offset stays as text. Normalising to UTC would have given 01:04:05Z here.
  EXPECT_EQ(reminder.due_at, "2030-01-02T03:04:05+02:00");
  EXPECT_EQ(reminder.priority, "High");
  EXPECT_FALSE(reminder.include);
}

// A key given once in each spelling counts as a duplicate, and the message names it in camel case
// whichever spelling came second. An explicit null for kind is refused, although leaving kind out
// gives the default.
TEST(ImportDraft, RefusalsNameTheFieldAndTheRecord) {
  struct Case {
    const char* body;
    const char* message_part;
  };
  const Case cases[] = {
      {R"({"suggestedTasks": [{"kind": "task"}]})", "missing field `title`"},
      {R"({"suggestedTasks": [{"title": "t", "kind": null}]})", "suggestedTasks[0].kind"},
      {R"({"suggestedTasks": [{"title": "t", "include": "yes"}]})", "include"},
      {R"({"suggestedTasks": [{"title": "t", "dueAt": "a", "due_at": "b"}]})", "duplicate field `dueAt`"},
      {R"({"activeContext": "a", "active_context": "b"})", "duplicate field `activeContext`"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"([1])", "struct EntityImportDraft"},
      {R"({"suggestedTasks": [5]})", "struct SuggestedTask"},
  };
  for (const Case& c : cases) {
    auto draft = json::from_json<EntityImportDraft>(c.body);
    ASSERT_FALSE(draft) << c.body;
    // Only a part of the message is compared, so the words around the field or record name can
    // change without touching the table.
    EXPECT_NE(draft.error().message().find(c.message_part), std::string::npos)
        << c.body << " -> " << draft.error().message();
  }
}

// Unset fields of the draft are written as null, while setup leaves out its unset ones and becomes
// {}. The comparison is on the exact string, so a new or moved key shows up here.
TEST(ImportDraft, WrittenWithEveryKeyInOrder) {
  auto draft = json::from_json<EntityImportDraft>(R"({"name": "Acme"})");
  ASSERT_TRUE(draft);
  EXPECT_EQ(json::to_json(*draft),
            R"({"name":"Acme","description":null,"entityType":null,"stage":null,"profile":null,"goals":null,)"
            R"("activeContext":null,"operatingRules":null,"setup":{},"summary":null,"suggestedTasks":[]})");
  SuggestedTask task;
  task.title = "t";
  EXPECT_EQ(json::to_json(task),
            R"({"title":"t","description":null,"priority":null,"kind":"task","dueAt":null,"include":true})");
  // What is written reads back the same.
  draft->suggested_tasks.push_back(task);
  // One filled optional beside the null ones, plus one task, makes the round trip cover both
  // cases.
  draft->summary = "s";
  auto again = json::from_json<EntityImportDraft>(json::to_json(*draft));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *draft);
}

TEST(ImportDraft, ReplyInstructionAndLinksParagraph) {
  const std::string& text = import_reply_instruction();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 25);  // 26 lines, none after the last
  EXPECT_EQ(text.back(), '.');
  EXPECT_NE(text.find("\n    \"databaseStack\": \"e.g. "), std::string::npos);
  // The shape the instruction shows is one the reader takes.
  const size_t open = text.find('{');
  // The same cut as for a model reply, from the first opening brace to the last closing one, both
  // included. With open at 5 and close at 20 the length is 16.
  const size_t close = text.rfind('}');
  ASSERT_TRUE(parse_import_draft(text.substr(open, close - open + 1)));

  // No links give an empty string, so the block can be joined to a prompt without leaving stray
  // blank lines.
  EXPECT_EQ(links_block({}), "");
  const std::string block = links_block({"https://a.example", "https://b.example/x"});
  // rfind with position 0 can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(block.rfind("\n\nThe operator also provided", 0), 0u);
  EXPECT_TRUE(block.ends_with(":\n- https://a.example\n- https://b.example/x")) << block;
}

}  // namespace
}  // namespace qv::gateway
