// The streamed chat turn: the lines it writes as the model's events arrive, the tool calls it
// assembles, its fallbacks and endings, and the channel that carries the lines to the body.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "gateway/src/chat/chat_stream.hpp"
#include "gateway/src/server/body_stream.hpp"
#include "gateway/tests/chat/chat_test_support.hpp"

namespace qv::gateway::chat {
namespace {

namespace asio = boost::asio;
using llm::StreamEvent;
using qv::test::run_coro;
using qv::test::ScriptedProvider;
using test::delta_event;
using test::end_event;
using test::error_event;
using test::make_entity;
using test::personal_space;
using test::start_event;
using test::text_event;

// Keeps every line; refuses (as a gone client does) from the `fail_at`-th send on, and from then on
// counts the client as gone.
class RecordingSender : public LineSender {
 public:
  asio::awaitable<bool> send(std::string line) override {
    if (fail_at && lines.size() + 1 >= *fail_at) {
      refused = true;
      co_return false;
    }
    if (on_line) on_line(line);
    lines.push_back(std::move(line));
    co_return true;
  }
  asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }
  bool gone() const override { return refused; }
  // The task is run alone here; nobody waits for the client's going.
  asio::awaitable<void> wait_gone() override { co_return; }
  std::vector<std::string> lines;
  std::optional<size_t> fail_at;
  std::function<void(const std::string&)> on_line;  // sees each line as it is sent
  bool refused = false;
  bool closed = false;
};

class ChatStream : public ::testing::Test {
 protected:
  // Prepares the turn as the endpoint does and runs the task to its end.
  void run(CaptureChatRequest request) {
    auto prepared = run_coro(prepare_chat_turn(w.state, ChatCaller{{"default", "alice"}, false}, request,
                                               w.services, UserTurnRecording::WithTheReply));
    ASSERT_TRUE(prepared);
    session_key = prepared->session_key;
    StreamingTurnCtx ctx{w.state, {"default", "alice"}, request.message, std::move(*prepared), routing};
    run_coro([&]() -> asio::awaitable<int> {
      co_await run_streaming_task(std::move(ctx), sender);
      co_return 0;
    }());
  }
  CaptureChatRequest ask(std::string message, std::string session = "s1") {
    CaptureChatRequest r;
    r.message = std::move(message);
    r.session_id = std::move(session);
    return r;
  }
  Json done_payload() {
    EXPECT_FALSE(sender.lines.empty());
    Json last = Json::parse(sender.lines.back());
    EXPECT_EQ(last["type"], "done");
    return last["payload"];
  }
  std::vector<ConversationTurn> session_turns() {
    return memory_buffer::find_session(*w.state.session_cache, session_key)->turns();
  }

  test::ChatWorld w;
  RoutingDeps routing;
  RecordingSender sender;
  std::string session_key;
};

TEST_F(ChatStream, ATextAnswerIsMetaThenOneTokenPerDeltaThenDone) {
  w.provider->push_stream(
      {text_event(" Hel"), text_event(""), text_event("lo \n"), StreamEvent{StreamEvent::Done{}}});
  run(ask("hi"));
  EXPECT_EQ(sender.lines,
            (std::vector<std::string>{
                R"({"type":"meta","sessionId":"s1"})"
                "\n",
                R"({"type":"token","text":" Hel"})"
                "\n",
                R"({"type":"token","text":""})"
                "\n",
                R"({"type":"token","text":"lo \n"})"
                "\n",
                R"({"type":"done","payload":{"message":"Hello","analysis":{"intent":"chat","confidence":1.0,)"
                R"("entityContext":null,"keyPoints":[],"readinessNote":null},"actions":[],"suggestions":[],)"
                R"("needsFollowup":false,"sessionId":"s1"}})"
                "\n"}));
  const auto requests = w.provider->stream_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].stream);
  EXPECT_EQ(requests[0].max_tokens, 1024u);
  // The user's turn is recorded with the reply, before it.
  const auto turns = session_turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[0].role, "user");
  EXPECT_EQ(turns[0].content, "hi");
  EXPECT_EQ(turns[1].content, "Hello");
}

TEST_F(ChatStream, WhiteSpaceAndErrorOnlyAnswersEndWithAnEmptyMessage) {
  w.provider->push_stream({text_event("  \n")});
  run(ask("hi"));
  EXPECT_EQ(sender.lines.size(), 3u);
  EXPECT_EQ(done_payload()["message"], "");

  sender.lines.clear();
  w.provider->push_stream({error_event("overloaded")});
  run(ask("hi", "s2"));
  EXPECT_EQ(sender.lines.size(), 2u);
  EXPECT_EQ(done_payload()["message"], "");
}

TEST_F(ChatStream, ToolCallsAreAssembledFromFragmentsAndUnparsableOnesDropped) {
  auto tool = w.add_tool("create_task");
  w.provider->push_stream({text_event("Let me "), start_event("a", "create_task"), delta_event("a", "{\"ti"),
                           delta_event("a", "tle\":\"Bu"), start_event("a", "ignored"),
                           delta_event("a", "y milk\"}"), end_event("a"), start_event("b", "create_task"),
                           end_event("b"), start_event("c", "create_task"), delta_event("c", "{broken"),
                           delta_event("d", "{}")});
  w.provider->push_stream({text_event("Done.")});
  run(ask("buy milk"));
  ASSERT_EQ(tool->calls().size(), 1u);
  EXPECT_EQ(tool->calls()[0], (Json{{"title", "Buy milk"}}));
  // Text of a tool round is streamed but is not the reply.
  EXPECT_EQ(Json::parse(sender.lines[1])["text"], "Let me ");
  EXPECT_EQ(done_payload()["message"], "Done.");
  const auto second = w.provider->stream_requests().at(1).messages;
  const auto& assistant = second[second.size() - 3];
  ASSERT_TRUE(assistant.tool_calls);
  ASSERT_EQ(assistant.tool_calls->size(), 2u);  // "a", then "d" (a call with no name of its own)
  EXPECT_EQ(assistant.tool_calls->at(0).name, "create_task");
  EXPECT_EQ(assistant.tool_calls->at(1).id, "d");
  EXPECT_EQ(assistant.tool_calls->at(1).name, "");
  EXPECT_EQ(assistant.content, "Let me ");
  EXPECT_EQ(second.back().content, R"({"ok":false,"error":"unknown tool ''"})");
}

TEST_F(ChatStream, AProviderThatCannotStreamAnswersOnceARoundWithoutTokens) {
  auto tool = w.add_tool("create_task");
  w.provider->push_stream_refusal();
  w.provider->push(ScriptedProvider::calls({ToolCall{"1", "create_task", Json{{"t", 1}}}}));
  w.provider->push_stream_refusal();
  w.provider->push(ScriptedProvider::text(" Filed. "));
  run(ask("file it"));
  EXPECT_EQ(tool->calls().size(), 1u);
  ASSERT_EQ(sender.lines.size(), 2u);  // meta and done
  EXPECT_EQ(done_payload()["message"], "Filed.");
  for (const auto& r : w.provider->requests()) EXPECT_FALSE(r.stream);
  EXPECT_EQ(w.provider->stream_requests().size(), 2u);  // streaming is tried again every round
}

TEST_F(ChatStream, AnUnreachableModelIsToldInTheDoneLineAndRemembersNothing) {
  w.set_entities({personal_space("me", "default", "alice"), make_entity("beta", "default", "Beta Corp")});
  routing.suggest = [](const RawCapture&, const std::vector<Entity>&) {
    capture::RouteSuggestion s;
    s.entity_id = "beta";
    s.confidence = 0.7;
    return s;
  };
  w.provider->push_stream_refusal();
  w.provider->push_error("connection refused");
  run(ask("about beta corp"));
  const Json payload = done_payload();
  const std::string told =
      "I couldn't reach an AI model just now: scripted (chat-model) did not answer. Try again in a moment, "
      "or "
      "open AI settings (the gear icon in the sidebar) to check the connected provider.";
  EXPECT_EQ(payload["message"], told);
  EXPECT_FALSE(payload.contains("routing"));
  EXPECT_EQ(session_turns().back().content, told);
  EXPECT_TRUE(w.short_memory("me").empty());

  // The same turn answered: the memory line and the routing are written.
  sender.lines.clear();
  w.provider->push_stream({text_event("Noted.")});
  run(ask("about beta corp", "s2"));
  EXPECT_EQ(done_payload()["routing"], (Json{{"outcome", "suggest"}, {"entityId", "beta"}, {"reason", ""}}));
  EXPECT_EQ(w.short_memory("me").size(), 1u);
}

// The client gets its answer as soon as the model's is complete: the exchange is in the session's
// buffer by then, and the entity's memory line is written after the done line, still by the task.
TEST_F(ChatStream, TheDoneLineLeavesBeforeTheMemoryLineIsWrittenAndTheTurnIsStillRecorded) {
  w.set_entities({personal_space("me", "default", "alice")});
  std::optional<size_t> memory_at_done, turns_at_done;
  sender.on_line = [&](const std::string& line) {
    if (line.find(R"("type":"done")") == std::string::npos) return;
    memory_at_done = w.short_memory("me").size();
    turns_at_done = session_turns().size();
  };
  w.provider->push_stream({text_event("Noted.")});
  run(ask("remember the blue folder"));
  EXPECT_EQ(done_payload()["message"], "Noted.");
  EXPECT_EQ(memory_at_done, 0u) << "the done line does not wait for the memory line";
  EXPECT_EQ(turns_at_done, 2u) << "the exchange is in the session buffer before the done line";
  EXPECT_EQ(w.short_memory("me").size(), 1u) << "the memory line is written all the same";
}

TEST_F(ChatStream, TheRoundCapEndsWithItsOwnText) {
  auto tool = w.add_tool("create_task");
  for (int i = 0; i < 6; ++i) {
    const std::string id = "c" + std::to_string(i);
    w.provider->push_stream(
        {start_event(id, "create_task"), delta_event(id, "{\"n\":" + std::to_string(i) + "}")});
  }
  run(ask("loop"));
  EXPECT_EQ(tool->calls().size(), 6u);
  EXPECT_EQ(w.provider->stream_requests().size(), 6u);
  EXPECT_EQ(done_payload()["message"], kStreamCapReply);
}

TEST_F(ChatStream, AClientGoneWhileTokensFlowStopsTheTurnWithoutRecordingAReply) {
  auto tool = w.add_tool("create_task");
  sender.fail_at = 3;  // meta and one token get through
  w.provider->push_stream(
      {text_event("one"), text_event("two"), start_event("x", "create_task"), delta_event("x", "{}")});
  run(ask("hi"));
  EXPECT_EQ(sender.lines.size(), 2u);
  EXPECT_TRUE(tool->calls().empty());
  // Nothing of the abandoned turn is kept, the user's own message included.
  EXPECT_TRUE(session_turns().empty());

  RecordingSender gone;
  gone.fail_at = 1;
  sender.lines.clear();
  w.provider->push_stream({text_event("never")});
  auto prepared = run_coro(prepare_chat_turn(w.state, ChatCaller{{"default", "alice"}, false}, ask("x", "s3"),
                                             w.services, UserTurnRecording::WithTheReply));
  ASSERT_TRUE(prepared);
  StreamingTurnCtx ctx{w.state, {"default", "alice"}, "x", std::move(*prepared), routing};
  run_coro([&]() -> asio::awaitable<int> {
    co_await run_streaming_task(std::move(ctx), gone);
    co_return 0;
  }());
  EXPECT_TRUE(gone.lines.empty());
  EXPECT_EQ(w.provider->stream_requests().size(), 1u);  // no model call after a failed meta line
}

// The real channel: lines reach the body in order, a slow reader holds the writer back, and a body
// dropped early makes the next send fail.
TEST(LineChannel, CarriesLinesInOrderAndTellsTheSenderWhenTheBodyIsGone) {
  asio::io_context io;
  auto ends = make_line_channel(io.get_executor(), 2);
  std::vector<std::string> received;
  std::vector<bool> sent;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i)
          sent.push_back(co_await ends.sender->send("line " + std::to_string(i) + "\n"));
        co_await ends.sender->close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto chunk = co_await ends.body->next_chunk()) received.push_back(*chunk);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(received, (std::vector<std::string>{"line 0\n", "line 1\n", "line 2\n", "line 3\n", "line 4\n"}));
  EXPECT_EQ(sent, std::vector<bool>(5, true));

  asio::io_context io2;
  auto early = make_line_channel(io2.get_executor(), 2);
  std::vector<bool> outcomes;
  asio::co_spawn(
      io2,
      [&]() -> asio::awaitable<void> {
        // Fills the channel, then waits for room that only the body's end can give.
        for (int i = 0; i < 4; ++i) outcomes.push_back(co_await early.sender->send("x\n"));
      },
      asio::detached);
  asio::co_spawn(
      io2,
      [&]() -> asio::awaitable<void> {
        auto first = co_await early.body->next_chunk();
        EXPECT_TRUE(first);
        early.body.reset();  // the client went away
      },
      asio::detached);
  io2.run();  // returns only because the waiting send was released
  ASSERT_GE(outcomes.size(), 3u);
  EXPECT_FALSE(outcomes.back());
}

// The server abandons the body when the client leaves while it waits for a line: the waiting read
// ends, whoever waits for the client's going is woken, and sends fail from then on.
TEST(LineChannel, AbandonedBodyWakesTheWaitersAtOnce) {
  asio::io_context io;
  auto ends = make_line_channel(io.get_executor(), 2);
  std::optional<std::string> read = "not yet";
  bool woken = false;
  std::optional<bool> sent_after;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { read = co_await ends.body->next_chunk(); }, asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await ends.sender->wait_gone();
        woken = true;
        sent_after = co_await ends.sender->send("late\n");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE(ends.sender->gone());
        ends.body->abandon();
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(read, std::nullopt);
  EXPECT_TRUE(woken);
  EXPECT_TRUE(ends.sender->gone());
  EXPECT_EQ(sent_after, false);
}

}  // namespace
}  // namespace qv::gateway::chat
