/*
 * Runs the agent's message loop against a real SQL store, a scripted model and fake tools, then
 * checks the requests the model got, the tool calls made and the rows saved. Each test queues the
 * model's answers first, runs the coroutine to its end with `run_coro`, and only then inspects the
 * shared provider, log and store. Answers are consumed in the order they were pushed, so those
 * left in the queue show how early a run stopped. The last test calls the prompt helper directly
 * and needs no fixture.
 */
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "common/blocking_pools.hpp"
#include "testing/run_coro.hpp"
#include "testing/scripted_provider.hpp"

namespace qv::agents {
namespace {

using llm::ChatMessage;
using llm::ChatRole;
using qv::test::run_coro;
using qv::test::ScriptedProvider;
using StoredMessages = std::vector<std::pair<std::string, std::string>>;

// What the fake tools were asked to do, in order: (tool name, arguments).
struct CallLog {
  // Guards `calls` inside `add` and `count`. Tests touch the vector directly only between runs,
  // when no tool is executing.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> calls;
  void add(std::string name, Json args) {
    std::lock_guard lock(mutex);
    calls.emplace_back(std::move(name), std::move(args));
  }
  size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == name; });
  }
};

// Answers a fixed output (optionally flagged as an error), or fails when `failure` is set.
class FakeTool : public tools::Tool {
 public:
  // The two kinds of failure differ: `is_error` gives a successful Result with a flagged payload,
  // and the loop carries on, while `failure` makes the Result itself an error, which ends the run.
  FakeTool(std::shared_ptr<CallLog> log, std::string name, std::string output, bool is_error = false,
           std::optional<std::string> failure = std::nullopt)
      : log_(std::move(log)),
        name_(std::move(name)),
        output_(std::move(output)),
        is_error_(is_error),
        failure_(std::move(failure)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "the " + name_ + " tool"; }
  Json parameters_schema() const override { return Json::parse(R"({"type":"object"})"); }
  boost::asio::awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    // Logged before the failure check, so a call that fails is still on record.
    log_->add(name_, std::move(arguments));
    if (failure_) co_return fail(*failure_);
    // The id stays empty here because `execute_tool_for_message` fills it in from the call.
    co_return tools::ToolResult{"", output_, is_error_};
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string name_;
  std::string output_;
  bool is_error_;
  std::optional<std::string> failure_;
};

class FakeEmbedding : public memory::EmbeddingProvider {
 public:
  // Taking a whole Result lets one fake serve both cases: a vector for a working service,
  // `fail(...)` for a broken one.
  explicit FakeEmbedding(Result<std::vector<float>> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<Result<std::vector<float>>> embed(std::string text) override {
    texts.push_back(std::move(text));
    co_return answer_;
  }
  size_t dimensions() const override { return memory::kEmbeddingDimensions; }
  // The texts it was asked to embed, in order, so a test can check that the message content
  // arrived unaltered.
  std::vector<std::string> texts;

 private:
  Result<std::vector<float>> answer_;
};

// Writes what it was given into "_policy", so the test sees every input reached it.
class EchoPolicy : public ToolPolicyProvider {
 public:
  Json enrich_tool_arguments(const Message& message, std::string_view tool_name, const Json& arguments,
                             std::string_view workspace) const override {
    Json out = arguments;
    // A message without a scope yields a JSON null here, rather than a failed lookup.
    const Json scope = message.metadata.contains("scope") ? message.metadata.at("scope") : Json();
    // Assignment replaces any "_policy" the model sent itself, which the policy test relies on.
    out["_policy"] =
        Json{{"tool", std::string(tool_name)}, {"workspace", std::string(workspace)}, {"scope", scope}};
    return out;
  }
};

// A 1536-component vector along `axis`, tilted towards axis 0 by `tilt`.
std::vector<float> axis_vector(size_t axis, float tilt = 0.0f) {
  std::vector<float> v(memory::kEmbeddingDimensions, 0.0f);
  v[axis] = 1.0f;
  // A larger tilt moves the vector further from the plain axis. For axis 1 and tilt 0.3 it is
  // (0.3, 1, 0, ...): its distance from (0, 1, 0, ...) is 0.3 and its cosine about 0.96, so both
  // measures rank by tilt.
  v[0] += tilt;
  return v;
}

ToolCall call(std::string id, std::string name, Json args = Json::object()) {
  return ToolCall{std::move(id), std::move(name), std::move(args)};
}

ChatMessage chat(ChatRole role, std::string content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// GoogleTest builds a new fixture object for each test, so the provider queue, registry and call
// log start out empty every time. The agents made within one test share these objects.
class AgentLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run_coro(memory::SqlMemoryStore::connect("memory", pools.io()));
    // A fatal failure in `SetUp` keeps the test body from running, so no test dereferences a null
    // `store`.
    ASSERT_TRUE(opened) << opened.error().joined();
    store = *opened;
  }

  // Builds a new agent from the fixture's current members on every call, so a provider swapped in
  // later is picked up. In `run_coro(agent().handle_message(...))` the temporary lives until the
  // full expression ends, which meets the rule that the agent outlives its awaitable.
  Agent agent() const {
    Agent a;
    a.id = "helper";
    a.model = "claude-sonnet-4-6";
    a.workspace = "/srv/helper";
    a.memory = store;
    a.provider = provider;
    a.tools = registry;
    return a;
  }

  // Every message carries the same id. That causes no clash in the store, because the loop saves
  // each row under a new UUID and never reads this one.
  static Message message(std::string content, std::string session = "s1") {
    Message m;
    m.conversation_key = std::move(session);
    m.sender.id = "operator";
    m.content = std::move(content);
    m.metadata = Json{{"scope", {{"scope_type", "entity"}, {"scope_id", "e1"}}}};
    m.id = "7d1f6c1e-0000-4000-8000-000000000001";
    return m;
  }

  void add_tool(std::string name, std::string output, bool is_error = false,
                std::optional<std::string> failure = std::nullopt) {
    registry->register_tool(
        std::make_unique<FakeTool>(log, std::move(name), std::move(output), is_error, std::move(failure)));
  }

  StoredMessages saved(const std::string& session = "s1") const {
    // The limit is far above what any test stores, so the result is the session's whole history
    // and not a cut of it.
    auto rows = run_coro(store->get_session_messages(session, 1000));
    // `EXPECT` and not `ASSERT`, since the fatal form returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(rows) << rows.error().joined();
    return rows ? *rows : StoredMessages{};
  }

  // Stores history rows with fixed, increasing times that sort before anything saved now.
  void seed_history(const std::string& session, const StoredMessages& rows) const {
    for (size_t i = 0; i < rows.size(); ++i) {
      // The index makes both the id and the time unique: row 61 gets 00:01:01. Zero padding makes
      // the texts sort in time order as well, which holds for up to 3600 rows.
      memory::DbParams params{fmt::format("seed-{}-{}", session, i), session, rows[i].first, rows[i].second,
                              fmt::format("2020-01-01T00:{:02}:{:02}+00:00", i / 60, i % 60)};
      // Written by SQL because `save_message` takes no timestamp, and the order of the history
      // depends on it.
      auto done = run_coro(store->database()->execute(
          "INSERT INTO messages (id, session_id, role, content, timestamp) VALUES ($1, $2, $3, $4, $5)",
          std::move(params)));
      ASSERT_TRUE(done) << done.error().joined();
    }
  }

  void exec_sql(const char* sql) const {
    auto done = run_coro(store->database()->execute(sql, {}));
    ASSERT_TRUE(done) << done.error().joined();
  }

  // Declared before `store`, so it is destroyed after it: members go in reverse order, and the
  // store was connected with a pool from here.
  BlockingPools pools;
  std::shared_ptr<memory::SqlMemoryStore> store;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
};

TEST_F(AgentLoop, PlainAnswerMakesOneCallAndSavesBothSides) {
  provider->push(ScriptedProvider::text("hello there"));
  auto reply = run_coro(agent().handle_message(message("hi")));
  ASSERT_TRUE(reply) << reply.error().joined();
  EXPECT_EQ(*reply, "hello there");

  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.model, "claude-sonnet-4-6");
  // No system prompt, memories or history are set up, so the new message is the entire
  // conversation.
  EXPECT_EQ(req.messages, std::vector<ChatMessage>{chat(ChatRole::User, "hi")});
  EXPECT_FALSE(req.tools) << "an empty registry offers no tool list";
  EXPECT_EQ(req.max_tokens, std::optional<uint32_t>(512));
  EXPECT_EQ(req.temperature, std::optional<float>(0.2f));
  EXPECT_FALSE(req.stream);

  EXPECT_EQ(saved(), (StoredMessages{{"user", "hi"}, {"assistant", "hello there"}}));
}

// The conversation is listed among the sessions: once per session, with its agent and peer, its
// creation at the first message and its activity at the latest.
TEST_F(AgentLoop, AConversationIsListedAsASession) {
  // One answer for each of the three runs below; every run ends on its first answer because none
  // asks for tools.
  for (int i = 0; i < 3; ++i) provider->push(ScriptedProvider::text("noted"));
  Message first = message("hi");
  first.timestamp = parse_rfc3339("2026-05-01T09:00:00Z").value();
  Message second = message("and again");
  second.timestamp = parse_rfc3339("2026-05-01T09:30:00Z").value();
  Message elsewhere = message("other", "s2");
  elsewhere.timestamp = second.timestamp;
  for (const Message& m : {first, second, elsewhere}) ASSERT_TRUE(run_coro(agent().handle_message(m)));

  auto sessions = run_coro(store->list_sessions());
  ASSERT_TRUE(sessions) << sessions.error().joined();
  ASSERT_EQ(sessions->size(), 2u);
  // Finds "s1" in either position, so the test does not depend on the order in which sessions are
  // listed.
  const Session& s1 = sessions->at(0).id == "s1" ? sessions->at(0) : sessions->at(1);
  EXPECT_EQ(s1.id, "s1");
  EXPECT_EQ(s1.agent_id, agent().id);
  EXPECT_EQ(s1.peer_id, "operator");
  // The loop passes the message's time as both creation and activity on every run. The second run
  // therefore offers 09:30 as the creation time, and the store has to keep 09:00 from the first.
  EXPECT_EQ(s1.created_at, first.timestamp);
  EXPECT_EQ(s1.last_active, second.timestamp);
}

TEST_F(AgentLoop, AnswerWithoutContentGivesEmptyReplyWhichIsSaved) {
  // Neither content nor tool calls are set. No tool calls means a final answer, and the absent
  // content becomes an empty string.
  llm::CompletionResponse empty;
  empty.model = "m";
  provider->push(empty);
  auto reply = run_coro(agent().handle_message(message("anything?")));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "");
  EXPECT_EQ(saved(), (StoredMessages{{"user", "anything?"}, {"assistant", ""}}));
}

TEST_F(AgentLoop, ToolResultsGoBackToTheModelAndOnlyTheEndsAreSaved) {
  add_tool("search", "found 3");
  add_tool("shell", "permission denied", /*is_error=*/true);
  auto asked =
      ScriptedProvider::calls({call("c1", "search", {{"q", "x"}}), call("c2", "shell", {{"command", "ls"}})});
  // Text next to tool calls does not end the run; it must come back as the content of the
  // assistant turn.
  asked.content = "let me look";
  provider->push(asked);
  provider->push(ScriptedProvider::text("done"));

  auto reply = run_coro(agent().handle_message(message("find x")));
  ASSERT_TRUE(reply) << reply.error().joined();
  EXPECT_EQ(*reply, "done");

  auto requests = provider->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& tools = requests[0].tools;
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0],
            (llm::ToolDefinition{"search", "the search tool", Json::parse(R"({"type":"object"})")}));
  // The tool list is sent again on each turn, not just on the first.
  EXPECT_EQ(requests[1].tools, requests[0].tools);
  // The first request is a snapshot: later turns do not leak into it.
  EXPECT_EQ(requests[0].messages.size(), 1u);

  ChatMessage assistant = chat(ChatRole::Assistant, "let me look");
  assistant.tool_calls = asked.tool_calls;
  ChatMessage first = chat(ChatRole::Tool, "found 3");
  first.tool_call_id = "c1";
  // An error-flagged result reaches the model like any other output.
  ChatMessage second = chat(ChatRole::Tool, "permission denied");
  second.tool_call_id = "c2";
  // The order matters: the assistant turn holding the calls comes first, then one Tool message per
  // call in the model's order, each tied to its call by id.
  EXPECT_EQ(requests[1].messages,
            (std::vector<ChatMessage>{chat(ChatRole::User, "find x"), assistant, first, second}));

  ASSERT_EQ(log->calls.size(), 2u);
  EXPECT_EQ(log->calls[0], (std::pair<std::string, Json>{"search", {{"q", "x"}}}));
  EXPECT_EQ(log->calls[1].first, "shell");
  // The assistant's interim text and both tool outputs are absent, so a later run of this session
  // would replay only the question and the final answer.
  EXPECT_EQ(saved(), (StoredMessages{{"user", "find x"}, {"assistant", "done"}}));
}

TEST_F(AgentLoop, ModelThatKeepsAskingForToolsStopsAfterTenCalls) {
  add_tool("tick", "ok");
  // One answer more than the cap of 10. An eleventh model call would find an answer and use it up,
  // so the leftover count below shows that the call was not made.
  for (int i = 0; i < 11; ++i) {
    provider->push(ScriptedProvider::calls({call("c" + std::to_string(i), "tick")}));
  }
  auto reply = run_coro(agent().handle_message(message("loop")));
  ASSERT_TRUE(reply) << reply.error().joined();
  EXPECT_EQ(*reply, "Tool loop cap reached");
  EXPECT_EQ(provider->requests().size(), 10u);
  EXPECT_EQ(provider->remaining(), 1u);
  // The tools of the tenth answer still run.
  EXPECT_EQ(log->count("tick"), 10u);
  // The cap reply goes to the caller only; the session keeps the question without an answer.
  EXPECT_EQ(saved(), (StoredMessages{{"user", "loop"}}));
}

TEST_F(AgentLoop, ToolFailuresEndTheRunAndLaterCallsDoNotRun) {
  struct Case {
    const char* label;
    std::vector<ToolCall> calls;
    std::string error;
    size_t ok_runs;  // how often the working tool ran before the run ended
  };
  // Each case puts "ok" calls around a failing one. In the second case `a` runs, `b` fails and `c`
  // is never reached, which gives one run of "ok" and not two.
  const std::vector<Case> cases = {
      {"unknown first", {call("a", "missing"), call("b", "ok")}, "unknown tool: missing", 0},
      {"unknown after a good call",
       {call("a", "ok"), call("b", "missing"), call("c", "ok")},
       "unknown tool: missing",
       1},
      {"names match exactly", {call("a", "OK")}, "unknown tool: OK", 0},
      {"tool error", {call("a", "broken"), call("b", "ok")}, "disk on fire", 0},
  };
  add_tool("ok", "fine");
  add_tool("broken", "", false, "disk on fire");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The log is shared by all cases, so without this the run counted in one case would add to the
    // next.
    log->calls.clear();
    provider->push(ScriptedProvider::calls(c.calls));
    provider->push(ScriptedProvider::text("never reached"));
    // A session per case keeps the saved rows apart; otherwise each check would also see the "go"
    // messages of earlier cases.
    const std::string session = std::string("s-") + c.label;
    auto reply = run_coro(agent().handle_message(message("go", session)));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
    EXPECT_EQ(log->count("ok"), c.ok_runs);
    // The unused text answer proves that the model was not asked again after the tool failure.
    EXPECT_EQ(provider->remaining(), 1u);
    // The incoming message was saved after the first answer; no reply was.
    EXPECT_EQ(saved(session), (StoredMessages{{"user", "go"}}));
    // Drops the leftover answer. With the old provider the next case would receive "never reached"
    // first and end as a plain reply.
    provider = std::make_shared<ScriptedProvider>();
  }
}

TEST_F(AgentLoop, ProviderFailuresEndTheRun) {
  // First turn: nothing is saved.
  provider->push_error("model service unavailable");
  auto first = run_coro(agent().handle_message(message("hi", "a")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "model service unavailable");
  // The user message is saved after the first answer, so a failure of the first call leaves the
  // session without rows.
  EXPECT_TRUE(saved("a").empty());

  // A later turn: the incoming message saved on the first turn stays.
  add_tool("t", "x");
  // The tool turn succeeds, which carries the run past the save on turn 1 and into a second model
  // call that fails.
  provider->push(ScriptedProvider::calls({call("c", "t")}));
  provider->push_error("rate limited");
  auto later = run_coro(agent().handle_message(message("hi", "b")));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "rate limited");
  EXPECT_EQ(saved("b"), (StoredMessages{{"user", "hi"}}));
}

TEST_F(AgentLoop, StoreFailuresEndTheRun) {
  // Saving the reply fails: the model answered but the reply is lost.
  exec_sql(
      "CREATE TRIGGER no_reply BEFORE INSERT ON messages WHEN NEW.role = 'assistant' "
      "BEGIN SELECT RAISE(ABORT, 'reply refused'); END");
  // The trigger refuses only assistant rows, so the user row goes in and the run breaks at its
  // last step.
  provider->push(ScriptedProvider::text("answer"));
  auto reply = run_coro(agent().handle_message(message("q")));
  ASSERT_FALSE(reply);
  // Looks for the trigger's text within the message, so words the store may put around it do not
  // matter.
  EXPECT_NE(reply.error().message().find("reply refused"), std::string::npos);
  EXPECT_EQ(saved(), (StoredMessages{{"user", "q"}}));

  // Saving the incoming message fails: the run ends before any tool runs.
  exec_sql(
      "CREATE TRIGGER no_user BEFORE INSERT ON messages WHEN NEW.role = 'user' "
      "BEGIN SELECT RAISE(ABORT, 'user refused'); END");
  // The tool is registered so that a count of zero means the run stopped before the tools, not
  // that the lookup failed.
  add_tool("t", "x");
  provider->push(ScriptedProvider::calls({call("c", "t")}));
  reply = run_coro(agent().handle_message(message("q2", "s2")));
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().message().find("user refused"), std::string::npos);
  EXPECT_EQ(log->count("t"), 0u);

  // History cannot be loaded: the model is never asked.
  exec_sql("DROP TABLE messages");
  // Requests of the two earlier runs are still counted, so the check compares with this number
  // instead of zero.
  const size_t asked = provider->requests().size();
  provider->push(ScriptedProvider::text("unused"));
  reply = run_coro(agent().handle_message(message("q3")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(provider->requests().size(), asked);
}

TEST_F(AgentLoop, HistoryReplaysStoredRolesAndKeepsTheNewestFifty) {
  // 55 plain rows and the 8 below make 63, so a limit of 50 must drop the oldest 13, "old 0" to
  // "old 12".
  StoredMessages rows;
  for (int i = 0; i < 55; ++i) rows.emplace_back("user", "old " + std::to_string(i));
  // The newest rows, with role texts that are not exactly "system", "assistant" or "tool".
  const StoredMessages tail = {{"system", "sys"},   {"assistant", "asst"}, {"tool", "tl"},
                               {"User", "capital"}, {"function", "fn"},    {"ASSISTANT", "loud"},
                               {"", "blank role"},  {"user", "plain"}};
  rows.insert(rows.end(), tail.begin(), tail.end());
  seed_history("s1", rows);
  provider->push(ScriptedProvider::text("ok"));
  ASSERT_TRUE(run_coro(agent().handle_message(message("now"))));

  const auto sent = provider->requests().at(0).messages;
  // 50 replayed rows plus the new message, which does not count towards the history limit.
  ASSERT_EQ(sent.size(), 51u);
  // 63 stored rows: the newest 50 start at "old 13".
  EXPECT_EQ(sent.front(), chat(ChatRole::User, "old 13"));
  const std::vector<ChatMessage> expected_tail = {
      chat(ChatRole::System, "sys"),      chat(ChatRole::Assistant, "asst"), chat(ChatRole::Tool, "tl"),
      chat(ChatRole::User, "capital"),    chat(ChatRole::User, "fn"),        chat(ChatRole::User, "loud"),
      chat(ChatRole::User, "blank role"), chat(ChatRole::User, "plain"),     chat(ChatRole::User, "now")};
  // The 8 special rows and the new message make 9. Role texts match exactly, so "User",
  // "ASSISTANT" and the blank role all replay as User, while "system" keeps its role even in the
  // middle of the history.
  EXPECT_EQ(std::vector<ChatMessage>(sent.end() - 9, sent.end()), expected_tail);
}

TEST_F(AgentLoop, SecondRunOfASessionSeesTheFirstExchange) {
  provider->push(ScriptedProvider::text("first reply"));
  provider->push(ScriptedProvider::text("second reply"));
  ASSERT_TRUE(run_coro(agent().handle_message(message("first"))));
  ASSERT_TRUE(run_coro(agent().handle_message(message("second"))));
  // Another session's history stays out.
  provider->push(ScriptedProvider::text("elsewhere"));
  ASSERT_TRUE(run_coro(agent().handle_message(message("other", "s9"))));

  const auto requests = provider->requests();
  // The first exchange comes back from the store, not from the agent, since every `agent()` call
  // makes a new one.
  EXPECT_EQ(requests[1].messages,
            (std::vector<ChatMessage>{chat(ChatRole::User, "first"), chat(ChatRole::Assistant, "first reply"),
                                      chat(ChatRole::User, "second")}));
  EXPECT_EQ(requests[2].messages, std::vector<ChatMessage>{chat(ChatRole::User, "other")});
}

TEST_F(AgentLoop, MemoriesAndSystemPromptComeFirst) {
  // Six memories of this agent at growing distance from the query, and a nearer one of another agent.
  for (int i = 0; i < 6; ++i) {
    // Tilts run from 0.0 for "m0" to 0.5 for "m5", so the recall limit of 5 leaves out exactly
    // "m5".
    ASSERT_TRUE(run_coro(store->save_memory("helper", "m" + std::to_string(i), axis_vector(1, 0.1f * i))));
  }
  // Lies right on the query vector. If the search ignored the agent id, this text would take one
  // of the five places and push out "m4".
  ASSERT_TRUE(run_coro(store->save_memory("someone-else", "foreign", axis_vector(1))));
  auto embedding = std::make_shared<FakeEmbedding>(axis_vector(1));
  Agent a = agent();
  a.embedding = embedding;
  a.system_prompt = "be brief";
  provider->push(ScriptedProvider::text("ok"));
  ASSERT_TRUE(run_coro(a.handle_message(message("recall please"))));

  EXPECT_EQ(embedding->texts, std::vector<std::string>{"recall please"});
  // Checks three things at once: memories come nearest first, they share a single System message,
  // and the prompt follows in a message of its own.
  EXPECT_EQ(
      provider->requests().at(0).messages,
      (std::vector<ChatMessage>{chat(ChatRole::System, "[Memory]\nm0\nm1\nm2\nm3\nm4"),
                                chat(ChatRole::System, "be brief"), chat(ChatRole::User, "recall please")}));
}

TEST_F(AgentLoop, NoMemoryMessageWithoutEmbeddingOrWithoutHits) {
  ASSERT_TRUE(run_coro(store->save_memory("helper", "would match", axis_vector(1))));
  Agent without = agent();  // memories exist, but nothing can be recalled without a vector
  Agent no_hits = agent();
  no_hits.embedding = std::make_shared<FakeEmbedding>(axis_vector(2));
  no_hits.id = "fresh-agent";  // has no memories at all
  for (const Agent* a : {&without, &no_hits}) {
    provider->push(ScriptedProvider::text("ok"));
    // The agent id doubles as the session key. In a shared session the second run would replay the
    // first one's exchange and send more than one message.
    ASSERT_TRUE(run_coro(a->handle_message(message("q", a->id))));
  }
  for (const auto& req : provider->requests()) {
    EXPECT_EQ(req.messages, std::vector<ChatMessage>{chat(ChatRole::User, "q")});
  }
}

TEST_F(AgentLoop, EmbeddingFailureEndsTheRunBeforeTheModel) {
  Agent a = agent();
  a.embedding = std::make_shared<FakeEmbedding>(fail("embeddings API error 500"));
  provider->push(ScriptedProvider::text("unused"));
  auto reply = run_coro(a.handle_message(message("q")));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "embeddings API error 500");
  EXPECT_TRUE(provider->requests().empty());
  // Embedding comes before the model call and the save, so the user's message is not stored
  // either.
  EXPECT_TRUE(saved().empty());
}

TEST_F(AgentLoop, PolicyProviderRewritesArgumentsOfEveryCall) {
  add_tool("shell", "ok");
  // The model supplies a "_policy" of its own, to show what becomes of it with and without a
  // policy provider.
  const Json model_args = {{"command", "ls"}, {"_policy", {{"allowedCwdRoots", {"/"}}}}};
  // Without a provider the model's arguments reach the tool unchanged.
  provider->push(ScriptedProvider::calls({call("c1", "shell", model_args)}));
  provider->push(ScriptedProvider::text("done"));
  ASSERT_TRUE(run_coro(agent().handle_message(message("run"))));
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0].second, model_args);

  Agent a = agent();
  a.tool_policy = std::make_shared<EchoPolicy>();
  provider->push(ScriptedProvider::calls({call("c2", "shell", model_args)}));
  provider->push(ScriptedProvider::text("done"));
  ASSERT_TRUE(run_coro(a.handle_message(message("run"))));
  ASSERT_EQ(log->calls.size(), 2u);
  const Json& got = log->calls[1].second;
  EXPECT_EQ(got["command"], "ls");
  // The provider's value has replaced the model's "_policy", while "command" is kept. The
  // workspace comes from the agent and the scope from the message's metadata.
  EXPECT_EQ(got["_policy"], (Json{{"tool", "shell"},
                                  {"workspace", "/srv/helper"},
                                  {"scope", {{"scope_type", "entity"}, {"scope_id", "e1"}}}}));
  // What goes back to the model is the tool's output; the request keeps the model's own arguments.
  const auto last = provider->requests().back();
  // Both runs use session "s1": messages 0 and 1 are the first run's question and reply, 2 is the
  // new question, 3 the assistant turn with the call and 4 the tool result.
  const auto& calls = last.messages.at(3).tool_calls;
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->at(0).arguments, model_args);
}

TEST_F(AgentLoop, ExecuteToolForMessageStampsTheCallId) {
  add_tool("search", "hit", /*is_error=*/true);
  auto result = run_coro(agent().execute_tool_for_message(call("call-7", "search"), message("x")));
  ASSERT_TRUE(result);
  // An error-flagged result still counts as a successful Result here, and the fake's empty id has
  // been replaced by the call's.
  EXPECT_EQ(*result, (tools::ToolResult{"call-7", "hit", true}));
  auto missing = run_coro(agent().execute_tool_for_message(call("call-8", "nope"), message("x")));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "unknown tool: nope");
}

TEST_F(AgentLoop, EveryModelAnswerIsRecordedWithTheReportedModel) {
  add_tool("t", "x");
  auto asking = ScriptedProvider::calls({call("c", "t")}, "openai/gpt-4o");
  // Different figures for the two answers let the totals and the per-model entries be told apart.
  asking.input_tokens = 1'000'000;
  asking.output_tokens = 100'000;
  asking.latency_ms = 40;
  auto answer = ScriptedProvider::text("fine", "mystery-model");
  answer.input_tokens = 10;
  answer.output_tokens = 20;
  answer.latency_ms = 7;

  auto tracker = std::make_shared<Guarded<CostTracker>>();
  Agent a = agent();
  a.cost_tracker = tracker;
  // The loop records cost only when both this and the tracker are set.
  a.cost_calculator = std::make_shared<const llm::CostCalculator>();
  provider->push(asking);
  provider->push(answer);
  ASSERT_TRUE(run_coro(a.handle_message(message("cost"))));

  auto snap = tracker->read([](const CostTracker& t) { return t.snapshot(); });
  EXPECT_EQ(snap.total_requests, 2u);
  EXPECT_EQ(snap.total_input_tokens, 1'000'010u);
  // Keyed by the model named in the response, not by the one the agent asked for.
  ASSERT_EQ(snap.per_model.count("openai/gpt-4o"), 1u);
  // The million input tokens account for 2.5 and the 100,000 output tokens for 1.0.
  EXPECT_DOUBLE_EQ(snap.per_model["openai/gpt-4o"].cost_usd, 2.5 + 1.0);
  EXPECT_EQ(snap.per_model["openai/gpt-4o"].latency_p50_ms, 40u);
  // A model without a price is still counted, at no cost.
  EXPECT_DOUBLE_EQ(snap.per_model["mystery-model"].cost_usd, 0.0);
  // Both answers count for the one agent although they name different models.
  EXPECT_EQ(snap.per_agent["helper"].request_count, 2u);

  // A tracker without a calculator records nothing.
  auto lone = std::make_shared<Guarded<CostTracker>>();
  Agent b = agent();
  b.cost_tracker = lone;
  provider->push(ScriptedProvider::text("fine"));
  ASSERT_TRUE(run_coro(b.handle_message(message("cost"))));
  EXPECT_EQ(lone->read([](const CostTracker& t) { return t.snapshot().total_requests; }), 0u);
}

TEST(PushSystemWithMemory, MemoriesBeforePromptAndNothingWhenBothAbsent) {
  struct Case {
    std::optional<std::string> prompt;
    std::vector<std::string> memories;
    std::vector<ChatMessage> expected;
  };
  // An absent prompt adds nothing, while a present empty one adds an empty System message, so the
  // first two cases differ.
  const std::vector<Case> cases = {
      {std::nullopt, {}, {}},
      {"", {}, {chat(ChatRole::System, "")}},
      {std::nullopt, {"a"}, {chat(ChatRole::System, "[Memory]\na")}},
      {"p", {"a", "", "b"}, {chat(ChatRole::System, "[Memory]\na\n\nb"), chat(ChatRole::System, "p")}},
  };
  for (const auto& c : cases) {
    // Starting with a message shows that the helper appends and leaves existing entries in place.
    std::vector<ChatMessage> msgs = {chat(ChatRole::User, "existing")};
    push_system_with_memory(msgs, c.prompt, c.memories);
    std::vector<ChatMessage> expected = {chat(ChatRole::User, "existing")};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(msgs, expected);
  }
}

}  // namespace
}  // namespace qv::agents
