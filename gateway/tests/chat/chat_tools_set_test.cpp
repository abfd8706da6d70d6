// The tool set of one turn, the result objects the tools answer, and the effect line the chat shows
// for a tool's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/src/chat/chat_tools.hpp"
#include "gateway/tests/chat/chat_tools_support.hpp"

namespace qv::gateway::chat_test {
namespace {

using chat::ChatAction;
using chat::tool_effect_from_output;

// Every tool of a full set, in the order the model is offered them.
const std::vector<std::string> kFullOrder = {
    "create_workspace", "create_entity",    "create_note",     "record_lesson",    "create_task",
    "create_mission",   "set_reminder",     "list_entities",   "recall_recent",    "review_today",
    "update_task",      "update_entity",    "list_heartbeats", "manage_heartbeat", "save_note_to_desktop",
    "create_folder",    "write_local_file", "run_on_computer"};

// Builds the tool set anew for the scope and keeps just the names in the order the builder
// returned them, so a check on this list is also a check on the order offered.
std::vector<std::string> names(const chat::ChatToolScope& s) {
  std::vector<std::string> out;
  for (const auto& t : chat::build_workspace_tools(s)) out.push_back(t->name());
  return out;
}

class ChatToolSet : public ChatToolsWorld {};

// The machine tools need two things at once: a local-file jail in the state and a request allowed
// to use the local machine. The first two cases each lack one of them, and the third has both. The
// case with neither is covered by the definitions test below.
TEST_F(ChatToolSet, OffersTheToolsInTheirOrderAndTheMachineToolsOnlyToTheLocalOperator) {
  struct Case {
    const char* what;
    bool jail;
    bool local_machine;
    bool machine_tools;
  };
  const Case cases[] = {
      {"no jail, local operator", false, true, false},
      {"jail, request through the relay", true, false, false},
      {"jail, local operator", true, true, true},
  };
  for (const auto& c : cases) {
    // A fresh scope for each case, because the jail is set on this scope's own copy of the state.
    // Reusing one scope would carry the jail of the second case into later ones.
    chat::ChatToolScope s = scope();
    if (c.jail) s.state = s.state.with_local_files(jail_marker());
    s.local_machine_allowed = c.local_machine;
    const std::vector<std::string> got = names(s);
    // In the full set's order, with no name twice.
    auto position = [](const std::string& n) {
      // An index into kFullOrder. A name that is not listed gets the list's size, 18, so a listed
      // name after it breaks the rising order checked below.
      return std::find(kFullOrder.begin(), kFullOrder.end(), n) - kFullOrder.begin();
    };
    // Strictly rising positions refuse both a swap and a repeated name, since a repeat gives equal
    // positions. Gaps are accepted: a set without the machine tools simply ends earlier. The loop
    // starts at 1 because each name is compared with the one before it.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(position(got[i - 1]), position(got[i])) << c.what;
    // These names must be present whatever the jail or the origin of the request. Tools such as
    // create_note or recall_recent are not demanded here; if they are offered, the order check
    // above still covers them.
    for (const char* mine : {"create_workspace", "create_entity", "create_task", "create_mission",
                             "set_reminder", "list_entities", "update_task", "update_entity"}) {
      EXPECT_NE(std::find(got.begin(), got.end(), mine), got.end()) << c.what << " lacks " << mine;
    }
    // Checked in both directions: run_on_computer must be there exactly when the case says so. The
    // file tools below are checked for absence alone, so a full set may leave one out without
    // failing here.
    EXPECT_EQ(std::find(got.begin(), got.end(), "run_on_computer") != got.end(), c.machine_tools) << c.what;
    for (const char* machine : {"save_note_to_desktop", "create_folder", "write_local_file"}) {
      if (!c.machine_tools) {
        EXPECT_EQ(std::find(got.begin(), got.end(), machine), got.end()) << c.what;
      }
    }
    if (c.machine_tools) {
      // Last in kFullOrder, so it must also close the offered list. This catches an unlisted tool
      // appended at the end, which the position check alone would let through.
      EXPECT_EQ(got.back(), "run_on_computer");
    }
  }
}

// A turn's tools are made only if its model calls one; what they offer the model is made once per
// set of tools and is what the tools themselves say.
TEST_F(ChatToolSet, TheOfferedDefinitionsAreMadeOncePerSetAndSayWhatTheToolsSay) {
  struct Case {
    const char* what;
    bool jail;
    bool local_machine;
    const char* actor;
  };
  // Five scopes, but two distinct tool sets: the third and fourth cases have both the jail and the
  // local operator, the other three do not. The actor changes between cases of the same set to
  // show that a different person does not lead to another list.
  const Case cases[] = {
      {"no jail, local operator", false, true, "alice"},
      {"jail, request through the relay", true, false, "alice"},
      {"jail, local operator", true, true, "alice"},
      {"jail, local operator, someone else", true, true, "bob"},
      {"no jail, through the relay", false, false, "bob"},
  };
  // One object for all the cases, declared outside the loop, because the test is about reuse
  // between scopes. A new one per case could not share a list with an earlier case.
  chat::WorkspaceToolOffers offers;
  // Holds addresses, not contents: two equal lists made separately would count as two. The count
  // is meaningful because `offers` keeps its lists alive from one case to the next.
  std::vector<const void*> lists;
  for (const auto& c : cases) {
    chat::ChatToolScope s = scope("default", std::nullopt, std::string(c.actor));
    if (c.jail) s.state = s.state.with_local_files(jail_marker());
    s.local_machine_allowed = c.local_machine;
    const auto tools = chat::build_workspace_tools(s);
    const llm::ToolList offered = offers.definitions_for(s);
    // Fatal on a mismatch, since the loop below uses the index of `tools` to read `offered`.
    ASSERT_EQ(offered.size(), tools.size()) << c.what;
    for (size_t i = 0; i < tools.size(); ++i) {
      // The parentheses around the braced definition are required: the macro would otherwise take
      // the commas inside the braces as separators between its own arguments.
      EXPECT_EQ(offered[i], (llm::ToolDefinition{tools[i]->name(), tools[i]->description(),
                                                 tools[i]->parameters_schema()}))
          << c.what;
    }
    // A second request for the same scope must give the very same list, not an equal copy.
    // `offered` is still alive here, so a newly made list could not happen to have its address.
    EXPECT_EQ(&offers.definitions_for(s).definitions(), &offered.definitions()) << c.what;
    // Adds an address only the first time it is seen. The first case adds one, the second finds it
    // again, the third adds another, and the last two find theirs, which leaves 2.
    if (std::find(lists.begin(), lists.end(), &offered.definitions()) == lists.end())
      lists.push_back(&offered.definitions());
  }
  EXPECT_EQ(lists.size(), 2u) << "one list without the machine tools, one with them";
}

TEST_F(ChatToolSet, EveryToolAnswersAnObjectSchemaAndListingToolsTakeNoParameters) {
  // Jail and local operator together, so that the loop also reaches the schemas of the machine
  // tools.
  chat::ChatToolScope s = scope();
  s.state = s.state.with_local_files(jail_marker());
  s.local_machine_allowed = true;
  for (const auto& t : chat::build_workspace_tools(s)) {
    const Json schema = t->parameters_schema();
    ASSERT_TRUE(schema.is_object()) << t->name();
    // Pins the key order as well as the presence of the key. Sorted alphabetically, "properties"
    // would come before "type" and this would fail.
    EXPECT_EQ(schema.begin().key(), "type") << t->name();
    EXPECT_EQ(schema["type"], "object") << t->name();
    EXPECT_FALSE(t->description().empty()) << t->name();
  }
  // Comparing the serialized text fixes the exact keys and their order, and shows that a tool
  // without parameters still sends an empty "properties" object.
  EXPECT_EQ(json::to_text(tool(s, "list_entities")->parameters_schema()),
            R"({"type":"object","properties":{}})");
  // The schema offers four words, though create_task also accepts the stored forms "medium" and
  // "critical", as the priority test in the task tests shows.
  EXPECT_EQ(
      json::to_text(tool(s, "create_task")->parameters_schema()["properties"]["priority"]),
      R"({"type":"string","enum":["low","normal","high","urgent"],"description":"Optional priority."})");
  EXPECT_EQ(json::to_text(tool(s, "create_mission")->parameters_schema()["required"]), R"(["title","goal"])");
  // With nothing mandatory the key is absent altogether, not an empty array.
  EXPECT_FALSE(tool(s, "update_entity")->parameters_schema().contains("required"));
}

TEST(ChatToolResults, OkAndErrAreCompactObjectsWithTheFlagOnFailuresOnly) {
  Json value = Json::object();
  value["ok"] = true;
  value["id"] = "t1";
  const tools::ToolResult ok = chat::tool_ok(value);
  // The object is written without spaces and in insertion order, "ok" before "id".
  EXPECT_EQ(ok.output, R"({"ok":true,"id":"t1"})");
  EXPECT_FALSE(ok.is_error);
  EXPECT_TRUE(ok.tool_call_id.empty());

  const tools::ToolResult err = chat::tool_err("heartbeat store unavailable");
  EXPECT_EQ(err.output, R"({"ok":false,"error":"heartbeat store unavailable"})");
  EXPECT_TRUE(err.is_error);
  // Quotes, the newline and the control character are escaped, while the two UTF-8 bytes of the
  // accented letter pass through unchanged. The space after \x01 in the input also ends the hex
  // escape, which would otherwise swallow the letters "caf".
  EXPECT_EQ(chat::tool_err("say \"hi\"\nthen \x01 caf\xC3\xA9").output,
            "{\"ok\":false,\"error\":\"say \\\"hi\\\"\\nthen \\u0001 caf\xC3\xA9\"}");
}

TEST(ChatToolEffects, TurnOutputsIntoTheLineTheChatShows) {
  struct Case {
    const char* tool;
    const char* output;
    // Empty when the output gives no line in the chat at all, which is different from a line that
    // reports a failure.
    std::optional<ChatAction> expected;
  };
  // Only a JSON true in "ok" counts as success: the string "true" or a missing flag gives a failed
  // line, which still carries the id. A title that is missing or not a string falls back to a
  // generic word, and a task count that is negative or fractional is shown as 0. A queued machine
  // action is identified by its approvalId, so "a" wins over "i"; its failure falls back to "i".
  // The last rows give no line: text that is not JSON, tools that only read, and a tool name in
  // the wrong case.
  const Case cases[] = {
      {"create_task", R"({"ok":true,"id":"t1","kind":"task","title":"Ship"})",
       ChatAction{"create_task", "Task created: Ship", "t1", "completed"}},
      {"create_task", R"({"ok":true,"id":"t1"})",
       ChatAction{"create_task", "Task created: task", "t1", "completed"}},
      {"create_task", R"({"ok":true,"id":"t1","title":7})",
       ChatAction{"create_task", "Task created: task", "t1", "completed"}},
      {"create_task", R"({"ok":"true","id":"t1"})",
       ChatAction{"create_task", "Task creation failed", "t1", "failed"}},
      {"create_task", R"({"id":"t1"})", ChatAction{"create_task", "Task creation failed", "t1", "failed"}},
      {"create_mission", R"({"ok":true,"id":"m1","title":"Beta","tasks_created":3})",
       ChatAction{"create_mission", "Mission created: Beta (3 tasks planned)", "m1", "completed"}},
      {"create_mission", R"({"ok":true,"id":"m1","title":"Beta","tasks_created":-2})",
       ChatAction{"create_mission", "Mission created: Beta (0 tasks planned)", "m1", "completed"}},
      {"create_mission", R"({"ok":true,"id":"m1","tasks_created":2.5})",
       ChatAction{"create_mission", "Mission created: mission (0 tasks planned)", "m1", "completed"}},
      // A failure carries the tool's reason, when it gave one that is not blank.
      {"create_mission", R"({"ok":false,"error":"x"})",
       ChatAction{"create_mission", "Mission creation failed: x", std::nullopt, "failed"}},
      {"create_mission", R"({"ok":false,"error":"  "})",
       ChatAction{"create_mission", "Mission creation failed", std::nullopt, "failed"}},
      {"create_task", R"({"ok":false,"error":7})",
       ChatAction{"create_task", "Task creation failed", std::nullopt, "failed"}},
      {"run_on_computer",
       R"({"ok":true,"kind":"action_request","taskId":"t","approvalId":"a","id":"i","title":"Tidy"})",
       ChatAction{"action_request", "Waiting for your approval: Tidy", "a", "awaiting_approval"}},
      {"run_on_computer", R"({"ok":false,"error":"x","id":"i"})",
       ChatAction{"action_request", "Machine action failed to queue: x", "i", "failed"}},
      {"update_task", R"({"ok":true,"id":"t1"})",
       ChatAction{"task_update", "Task updated", "t1", "completed"}},
      {"update_entity", R"({"ok":true,"id":"e1"})",
       ChatAction{"entity_update", "Entity context updated", "e1", "completed"}},
      {"set_reminder", R"({"ok":true,"id":"r"})",
       ChatAction{"set_reminder", "Reminder set", "r", "completed"}},
      {"create_entity", R"({"ok":true,"id":"e","name":"Acme"})",
       ChatAction{"create_entity", "Entity created: Acme", "e", "completed"}},
      {"create_workspace", R"({"ok":true,"id":"w"})",
       ChatAction{"create_workspace", "Workspace created: workspace", "w", "completed"}},
      {"manage_heartbeat", R"({"ok":false,"error":"x"})",
       ChatAction{"heartbeat_update", "Heartbeat update failed: x", std::nullopt, "failed"}},
      {"create_note", R"({"ok":true})",
       ChatAction{"create_note", "Note captured", std::nullopt, "completed"}},
      {"record_lesson", R"({"ok":false})",
       ChatAction{"record_lesson", "Lesson recording failed", std::nullopt, "failed"}},
      {"create_task", "not json", std::nullopt},
      {"list_heartbeats", R"({"ok":true})", std::nullopt},
      {"review_today", R"({"ok":true})", std::nullopt},
      {"list_entities", R"({"ok":true})", std::nullopt},
      {"Create_Task", R"({"ok":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_effect_from_output(c.tool, c.output), c.expected) << c.tool << " " << c.output;
  }
}

}  // namespace
}  // namespace qv::gateway::chat_test
