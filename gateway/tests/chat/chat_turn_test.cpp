// The plain chat turn with a scripted model and recording tools: the rounds, the result cache, the
// refusals, what the turn records, and the entity it resolves.
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/ids.hpp"
#include "gateway/src/chat/chat_agent.hpp"
#include "gateway/src/chat/chat_memory.hpp"
#include "gateway/src/store/chat_transcript_store.hpp"
#include "gateway/src/world/world_services.hpp"
#include "gateway/tests/chat/chat_test_support.hpp"
#include "gateway/tests/support/counting_database.hpp"

namespace qv::gateway::chat {
namespace {

namespace fs = std::filesystem;
using qv::test::run_coro;
using qv::test::ScriptedProvider;
using test::make_entity;
using test::personal_space;

// Drives run_chat_turn against a ChatWorld whose model answers are queued beforehand and whose
// tools record their calls. Each round of a turn takes the next queued answer, so a test pushes
// its answers before it runs the turn. Afterwards it compares the outcome with the requests the
// model received and with the places a turn is written to: the session cache, the chat files and
// the entity's short memory. Other tests call the entity lookup, the cutting of the memory line
// and the shaping of the response directly.
CaptureChatRequest ask(std::string message) {
  CaptureChatRequest r;
  r.message = std::move(message);
  return r;
}

ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

// GoogleTest builds a new fixture for each test, so the queued answers, sessions, chat files and
// request counts in w are not carried from one test to the next. Within a test they do add up
// across turns.
class ChatTurn : public ::testing::Test {
 protected:
  // The error is the HTTP status of the refusal. By default the caller is alice in the default
  // workspace, without access to the local machine.
  tl::expected<AgentTurnOutcome, int> turn(CaptureChatRequest request,
                                           WorkspaceCtx ctx = {"default", "alice"}, bool local = false) {
    return run_coro(
        run_chat_turn(std::move(request), w.state, ChatCaller{std::move(ctx), local}, w.services));
  }
  std::vector<ConversationTurn> session_turns(const std::string& session_id,
                                              const std::string& ws = "default",
                                              const std::string& actor = "alice") {
    // The key holds the workspace and actor besides the id, so a lookup under the wrong caller
    // finds nothing. An unknown session and one without turns both come back as an empty vector.
    auto b = memory_buffer::find_session(*w.state.session_cache,
                                         memory_buffer::session_key(ws, actor, session_id));
    return b ? b->turns() : std::vector<ConversationTurn>{};
  }
  size_t chat_files() {
    size_t n = 0;
    const fs::path root = w.vault.path() / "vault";
    // A turn refused early may leave no vault folder, and the recursive iterator throws on a
    // missing directory.
    if (!fs::exists(root)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file() && entry.path().parent_path().filename() == "chats") ++n;
    }
    return n;
  }
  // The text of every chat file, one after another.
  std::string chat_text() {
    std::string all;
    // There is no check for a missing folder here, so call this only after a turn has written to
    // the vault. With several files their order is whatever the directory iteration gives.
    for (const auto& entry : fs::recursive_directory_iterator(w.vault.path() / "vault")) {
      if (!entry.is_regular_file() || entry.path().parent_path().filename() != "chats") continue;
      std::ifstream in(entry.path());
      all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }
  test::ChatWorld w;
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(ChatTurn, ATextAnswerIsOneCallAndIsRecordedEverywhere) {
  w.set_entities({make_entity("e1", "default", "Acme")});
  w.add_tool("create_task");
  // An answer without tool calls ends the turn after one request. Its outer spaces and line break
  // are trimmed before the reply is returned and recorded.
  w.provider->push(ScriptedProvider::text("  Sure thing.  \n"));
  CaptureChatRequest req = ask("plan the week");
  req.entity_id = "e1";
  req.session_id = "s1";
  req.timezone_offset_minutes = -300;
  auto out = turn(req, {"default", "alice"}, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->session_id, "s1");
  EXPECT_EQ(out->reply, "Sure thing.");
  ASSERT_TRUE(out->entity);
  EXPECT_EQ(out->entity->id, "e1");
  EXPECT_FALSE(out->routing);

  const auto requests = w.provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].model, "chat-model");
  EXPECT_EQ(requests[0].max_tokens, 1024u);
  EXPECT_EQ(requests[0].temperature, 0.65f);
  EXPECT_FALSE(requests[0].stream);
  const auto& offered = requests[0].tools;
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->at(0).name, "create_task");
  EXPECT_EQ(requests[0].messages.back().content, "plan the week");

  // The tools get one scope for this turn, carrying the caller, the resolved entity and the
  // client's time offset. The true passed to turn() arrives here as local_machine_allowed.
  ASSERT_EQ(w.scopes.size(), 1u);
  EXPECT_EQ(w.scopes[0].workspace_id, "default");
  EXPECT_EQ(w.scopes[0].actor, "alice");
  EXPECT_EQ(w.scopes[0].entity_id, "e1");
  EXPECT_EQ(w.scopes[0].timezone_offset_minutes, -300);
  EXPECT_TRUE(w.scopes[0].local_machine_allowed);

  const auto turns = session_turns("s1");
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].role, "user");
  EXPECT_EQ(turns[1].content, "Sure thing.");
  EXPECT_EQ(chat_files(), 1u);
  // The user's line comes first, the reply's after it, each once.
  const std::string file = chat_text();
  EXPECT_EQ(occurrences(file, "## user"), 1u) << file;
  EXPECT_EQ(occurrences(file, "## assistant"), 1u) << file;
  EXPECT_LT(file.find("plan the week"), file.find("## assistant")) << file;
  EXPECT_NE(file.find("Sure thing.", file.find("## assistant")), std::string::npos) << file;
  // Both sides of the exchange go into a single memory entry, not one entry each.
  EXPECT_EQ(w.short_memory("e1"),
            std::vector<std::string>{"Operator: plan the week\nAssistant: Sure thing."});

  const auto response = chat_response_from(*out);
  // No tool action was taken, so the intent falls back to "chat" with full confidence;
  // ActionsAndReadinessShapeTheAnalysis shows the other branch.
  EXPECT_EQ(response.analysis.intent, "chat");
  EXPECT_EQ(response.analysis.confidence, 1.0f);
  EXPECT_EQ(response.analysis.entity_context, "Acme");
  // This entity has an empty readiness label and zero percent, hence the two spaces before the
  // bracket.
  EXPECT_EQ(response.analysis.readiness_note, "Entity readiness:  (0%)");
  EXPECT_EQ(response.session_id, "s1");
}

TEST_F(ChatTurn, BlankAnswersAndTheRoundCapHaveTheirOwnReplies) {
  // Whitespace alone trims down to nothing, so it gets the fixed reply instead of an empty one.
  w.provider->push(ScriptedProvider::text(" \n\t"));
  auto blank = turn(ask("hm"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->reply, kBlankReply);
  // Pins the length of the constant in bytes, so an edit to its text shows up here even though the
  // comparison above would still pass.
  EXPECT_EQ(blank->reply.size(), 57u);
  // The request named no session, so the turn made up an id and returned it for the client to
  // continue with.
  EXPECT_TRUE(is_uuid(blank->session_id));

  auto tool = w.add_tool("create_task");
  // Seven answers are queued although six are taken, so a loop that ran one round too many would
  // show in the counts instead of running out of script. Each title differs, because repeated
  // arguments would be served from the cache and the tool would run only once.
  for (int i = 0; i < 7; ++i)
    w.provider->push(ScriptedProvider::calls({call("c" + std::to_string(i), "create_task", {{"title", i}})}));
  auto capped = turn(ask("do everything"));
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->reply, kPlainCapReply);
  EXPECT_EQ(capped->reply.size(), 98u);
  // One request belongs to the blank turn above, six to the capped one.
  EXPECT_EQ(w.provider->requests().size(), 1u + 6u);
  EXPECT_EQ(tool->calls().size(), 6u);  // round 5's call ran too
}

TEST_F(ChatTurn, RepeatedCallsComeFromTheCacheAndFailuresReachTheModel) {
  auto create = w.add_tool("create_task");
  auto list = w.add_tool("list_entities");
  // This tool throws when it runs; the message for call 7 below shows how that reaches the model.
  w.add_tool("update_task", true);
  // ab and ba hold the same pairs, inserted in a different order. The cache tells them apart, so
  // call 3 runs the tool again instead of reusing the result of call 1.
  Json ab = Json::object();
  ab["a"] = 1;
  ab["b"] = 2;
  Json ba = Json::object();
  ba["b"] = 2;
  ba["a"] = 1;
  w.provider->push(ScriptedProvider::calls(
      {call("1", "create_task", ab), call("2", "create_task", ab), call("3", "create_task", ba),
       call("4", "list_entities"), call("5", "list_entities"), call("6", "nope"), call("7", "update_task")}));
  // The cache lives for the whole turn, not for one round: call 8 repeats the arguments of call 1
  // and gets its result, under its own call id.
  w.provider->push(ScriptedProvider::calls({call("8", "create_task", ab)}));
  w.provider->push(ScriptedProvider::text("done"));
  auto out = turn(ask("go"));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->reply, "done");
  EXPECT_EQ(create->calls().size(), 2u);  // ab once (then cached in both rounds), ba once
  // Both calls have the same empty arguments, yet each one ran: the results of list_entities are
  // not reused, unlike those of create_task.
  EXPECT_EQ(list->calls().size(), 2u);

  // The last request carries the messages of both earlier rounds, so all eight results can be read
  // from it.
  const auto last = w.provider->requests().back().messages;
  std::vector<std::pair<std::string, std::string>> tool_messages;
  for (const auto& m : last) {
    if (m.role == llm::ChatRole::Tool) tool_messages.emplace_back(m.tool_call_id.value_or(""), m.content);
  }
  // n is each tool's own run count, which shows where a result came from: calls 1, 2 and 8 share
  // the first run of create_task, while call 3 is its second. An unknown tool and a throwing one
  // become ok:false messages, and the turn goes on to its answer.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", R"({"ok":true,"n":1})"},
      {"2", R"({"ok":true,"n":1})"},
      {"3", R"({"ok":true,"n":2})"},
      {"4", R"({"ok":true,"n":1})"},
      {"5", R"({"ok":true,"n":2})"},
      {"6", R"({"ok":false,"error":"unknown tool 'nope'"})"},
      {"7", R"({"ok":false,"error":"tool errored: disk on fire"})"},
      {"8", R"({"ok":true,"n":1})"},
  };
  EXPECT_EQ(tool_messages, expected);
  // The assistant message of a round carries its calls, in order.
  const auto& assistant = last[last.size() - 10];
  // Ten from the end: this message, its seven results, then the second round's message and its
  // single result.
  ASSERT_EQ(assistant.role, llm::ChatRole::Assistant);
  ASSERT_TRUE(assistant.tool_calls);
  EXPECT_EQ(assistant.tool_calls->size(), 7u);
}

// The statuses and the traces left behind pin the order of the steps: the scope and configuration
// are checked first, then the user's turn is recorded, then the model is looked up and called.
// Moving the recording would change which of these sessions are empty.
TEST_F(ChatTurn, RefusalsAnswerTheirStatusAfterWritingOnlyWhatPrecedesThem) {
  struct Case {
    const char* name;
    std::optional<std::string> scope;
    std::optional<std::string> entity_id;
    int status;
  };
  // The scope is compared exactly, so "Entity" is refused even though an id comes with it.
  for (const Case& c : {Case{"scope of another case", "Entity", "e1", 400},
                        Case{"entity scope without an id", "entity", std::nullopt, 400},
                        Case{"unknown scope", "team", std::nullopt, 400}}) {
    CaptureChatRequest req = ask("hi");
    req.scope = c.scope;
    req.entity_id = c.entity_id;
    req.session_id = std::string("refused-") + c.name;
    auto out = turn(req);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.status) << c.name;
    EXPECT_TRUE(session_turns(*req.session_id).empty()) << c.name;
  }
  EXPECT_EQ(chat_files(), 0u);

  w.model_available = false;
  CaptureChatRequest req = ask("hi");
  // Each case below takes a new session id, so its turns are counted apart and it gets a chat file
  // of its own.
  req.session_id = "no-model";
  auto no_model = turn(req);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), 503);
  EXPECT_EQ(session_turns("no-model").size(), 1u);  // the user's turn is already recorded
  EXPECT_EQ(chat_files(), 1u) << "in the chat file too";

  w.model_available = true;
  // A model that exists but fails answers 502, where a model that is not there answers 503. In
  // both cases the user's turn stays recorded without a reply.
  w.provider->push_error("connection refused");
  req.session_id = "model-down";
  auto down = turn(req);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), 502);
  EXPECT_EQ(session_turns("model-down").size(), 1u);
  EXPECT_EQ(chat_files(), 2u) << "the user's turn is in the chat file without a reply";

  // Also a 503, but unlike the missing model it is found before anything is recorded, so the
  // session stays empty.
  w.state.app_config = nullptr;
  req.session_id = "no-config";
  auto no_config = turn(req);
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error(), 503);
  EXPECT_TRUE(session_turns("no-config").empty());
}

TEST_F(ChatTurn, TheEntityIsOneTheCallerMaySee) {
  Entity gone = make_entity("gone", "default");
  // The status alone hides this entity: it is in alice's workspace and is asked for by its exact
  // id below.
  gone.status = "Deleted";
  const std::vector<Entity> entities{make_entity("e-acme", "acme"),
                                     personal_space("bobs", "default", "bob"),
                                     gone,
                                     make_entity("e1", "default"),
                                     personal_space("mine", "default", "alice"),
                                     personal_space("acme-mine", "acme", "alice")};
  struct Case {
    std::optional<std::string> entity_id;
    std::string workspace;
    std::optional<std::string> found;
  };
  // An empty id is not the same as none: "" finds nothing, while a missing id falls back to the
  // caller's personal space in that workspace, as "mine" in default and "acme-mine" in acme. An
  // explicit id must belong to the workspace asked from, so e-acme is found from acme and not from
  // default.
  for (const Case& c : {Case{"e1", "default", "e1"}, Case{"e-acme", "default", std::nullopt},
                        Case{"e-acme", "acme", "e-acme"}, Case{"bobs", "default", std::nullopt},
                        Case{"gone", "default", std::nullopt}, Case{"mine", "default", "mine"},
                        Case{"", "default", std::nullopt}, Case{std::nullopt, "default", "mine"},
                        Case{std::nullopt, "acme", "acme-mine"}, Case{std::nullopt, "other", std::nullopt}}) {
    auto found = resolve_entity(entities, c.entity_id, c.workspace, "alice");
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.found)
        << c.entity_id.value_or("(none)") << " in " << c.workspace;
  }

  // Through a turn: the workspace scope ignores the id; another user's space is no entity, not an error.
  w.set_entities(entities);
  // One answer for each of the two turns below, taken in this order.
  w.provider->push(ScriptedProvider::text("a"));
  w.provider->push(ScriptedProvider::text("b"));
  CaptureChatRequest req = ask("hi");
  req.scope = "workspace";
  req.entity_id = "e1";
  auto workspace = turn(req);
  ASSERT_TRUE(workspace);
  EXPECT_FALSE(workspace->entity);
  // Without this reset the second turn would still ignore its id, and finding no entity would
  // prove nothing about bob's space.
  req.scope.reset();
  req.entity_id = "bobs";
  auto not_mine = turn(req);
  ASSERT_TRUE(not_mine);
  EXPECT_FALSE(not_mine->entity);
  EXPECT_TRUE(w.short_memory("bobs").empty());
}

// The conversation and the entity's memory line are one commit when they share a database, and
// both are there after it; with the memory elsewhere the line is still kept, apart.
TEST(ChatTurnCommits, AnEntityTurnIsOneCommitOfItsDatabase) {
  // The first pass keeps the conversation and the memory in one database, the second gives the
  // memory its own.
  for (const bool one_database : {true, false}) {
    test::ChatWorld w;
    // Wraps the world's database and counts the write jobs that go through it; the transcripts use
    // it in both passes.
    auto counted = std::make_shared<gateway::test::CountingDatabase>(w.db);
    auto transcripts = std::make_shared<ChatTranscriptStore>(counted);
    ASSERT_TRUE(run_coro(transcripts->init_schema()));
    std::shared_ptr<memory::Database> memory_db = counted;
    // From here the memory's writes bypass the counter. The count is therefore one in both passes:
    // in the first for conversation and memory line together, in the second for the conversation
    // alone.
    if (!one_database) memory_db = *memory::open_database("memory", w.pools.io());
    auto memory = *run_coro(memory::SqlMemoryStore::open(memory_db));
    auto services = std::make_shared<WorldServices>();
    services->chat_transcripts = transcripts;
    // A state of its own, so that the turn writes to the stores opened above.
    ServerState state = ServerState::create("test", std::nullopt, memory, "sqlite")
                            .with_control_state(w.world)
                            .with_app_config(std::make_shared<const config::AppConfig>())
                            .with_world_services(services);
    // Without a scope the turn is about the caller's personal space.
    w.set_entities({personal_space("p1", "default", "alice")});
    w.provider->push(ScriptedProvider::text("Noted."));
    // Taken after the schema and the stores are set up, so that their writes are not counted as
    // the turn's.
    const int before = counted->write_jobs.load();
    auto out = run_coro(
        run_chat_turn(ask("remember the milk"), state, ChatCaller{{"default", "alice"}, false}, w.services));
    ASSERT_TRUE(out);
    ASSERT_TRUE(out->entity);
    EXPECT_EQ(counted->write_jobs.load() - before, 1) << one_database;
    auto kept = run_coro(transcripts->list(ChatOwner{"default", "alice"}, 10, 0));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->total, 1u);
    // Read through the store itself, by the key of the entity's short list, so the check does not
    // depend on the recall helpers.
    auto lines = run_coro(memory->list_recent_memories("entity_mem:p1:short", 10));
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, std::vector<std::string>{"Operator: remember the milk\nAssistant: Noted."})
        << one_database;
  }
}

TEST(ChatMemoryLine, EachSideIsCutToItsCharacters) {
  // The message is cut at 400 characters, so 600 of these are dropped.
  const std::string long_message(1000, 'm');
  std::string reply;
  // 700 characters make 1400 bytes. The limit for the reply is 600 characters, which is the 1200
  // bytes expected below; a limit counted in bytes would keep only half as many.
  for (int i = 0; i < 700; ++i) reply += "\xC3\xA9";  // two bytes, one character
  const auto line = entity_memory_line(long_message, reply);
  EXPECT_EQ(line, "Operator: " + std::string(400, 'm') + "\nAssistant: " + reply.substr(0, 1200));
  // Text within the limits is kept as given, outer spaces included.
  EXPECT_EQ(entity_memory_line(" hi ", "short"), "Operator:  hi \nAssistant: short");
  // The literal is split because a hex escape takes every hex digit after it, and b is one. Two
  // characters here are five bytes: the a and a four-byte character that must not be cut in the
  // middle.
  EXPECT_EQ(first_chars("a\xF0\x9F\x98\x80"
                        "b",
                        2),
            "a\xF0\x9F\x98\x80");
}

TEST(ChatResponse, ActionsAndReadinessShapeTheAnalysis) {
  AgentTurnOutcome outcome;
  outcome.session_id = "s";
  outcome.reply = "ok";
  // With several actions the first one names the intent, and the confidence drops from 1.0 to 0.9.
  outcome.actions = {ChatAction{"set_reminder", "Reminder set", "t1", "completed"},
                     ChatAction{"create_task", "Task", std::nullopt, "completed"}};
  Entity e = make_entity("e1", "default", "Acme");
  e.readiness.label = "well configured";
  e.readiness.percent = 100;
  outcome.entity = e;
  outcome.routing = ChatRouting{"suggest", "e2", std::nullopt, std::nullopt, std::nullopt};
  const auto r = chat_response_from(outcome);
  EXPECT_EQ(r.analysis.intent, "set_reminder");
  EXPECT_EQ(r.analysis.confidence, 0.9f);
  EXPECT_EQ(r.analysis.readiness_note, "Entity readiness: well configured (100%)");
  EXPECT_EQ(r.actions.size(), 2u);
  // A routing in "suggest" mode is passed on in its own field and does not fill the suggestions.
  EXPECT_TRUE(r.suggestions.empty());
  EXPECT_FALSE(r.needs_followup);
  EXPECT_EQ(r.routing, outcome.routing);
  // 0.9f widened to double would print as 0.8999999..., so the number has to be written as a
  // float. The comma in the pattern makes sure no further digits follow.
  EXPECT_NE(json::to_json(r).find(R"("confidence":0.9,)"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway::chat
