// The chat endpoints of the real binary with the operations model served by a loopback fake that
// speaks the OpenAI-compatible wire format: the stream's lines leave the gateway as the model's
// events arrive, the plain turn answers JSON, and the refusals answer bare statuses.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/line_stream.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace capture_chat_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;
using test::LineStream;

constexpr const char* kKeyVariable = "QV_TEST_CHAT_KEY";
constexpr const char* kToken = "e2e-chat-token-41f7";

// With `unknown_operations_model` the operations agent prefers a provider nobody configured, so no
// model can be resolved for the chat.
void seed_world(const fs::path& home, bool unknown_operations_model = false) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  if (unknown_operations_model) {
    world->agents.rewrite_all([](std::vector<Agent>& agents) {
      std::erase_if(agents, [](const Agent& a) { return a.id == "ops-coordinator"; });
      Agent ops;
      ops.id = "ops-coordinator";
      ops.groupId = "operations";
      ops.preferredProvider = "nowhere-lab";
      ops.preferredModel = "ghost-1";
      agents.insert(agents.begin(), ops);
    });
    // A world with groups keeps its own agents instead of the seeded ones.
    world->agent_groups.rewrite_all([](std::vector<AgentGroup>& groups) {
      if (groups.empty()) groups.push_back(AgentGroup{"operations", "Operations", "", ""});
    });
  }
  world->entities.write([](std::vector<Entity>& v) {
    Entity e;
    e.id = "e-rockets";
    e.name = "Acme Rockets";
    e.status = "active";
    e.owner = "default";
    e.local_path = "/home/ada/code/acme/rockets";
    v = {e};
  });
  test::write_world_snapshot(home, *world);
}

// One streamed answer of the OpenAI-compatible wire format: each payload one event.
std::string sse(const std::vector<Json>& chunks) {
  std::vector<std::string> payloads;
  for (const auto& c : chunks) payloads.push_back(c.dump());
  payloads.push_back("[DONE]");
  return FakeModelServer::sse(payloads);
}
Json text_chunk(const std::string& text) {
  return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
}
Json tool_chunk(const std::string& id, const std::string& name, const std::string& arguments) {
  Json call = {{"index", 0},
               {"id", id},
               {"type", "function"},
               {"function", {{"name", name}, {"arguments", arguments}}}};
  return Json{{"choices", Json::array({{{"index", 0}, {"delta", {{"tool_calls", Json::array({call})}}}}})}};
}
Json finish_chunk(const std::string& reason) {
  return Json{
      {"choices", Json::array({{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}};
}
ModelReply completion(const std::string& content) {
  Json answer = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"model", "chat-1"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}, {"total_tokens", 21}}}};
  return ModelReply::json(answer.dump());
}

class CaptureChatEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_world(home_.path());
    // New entities' first check-in runs at once and asks the same model; it is answered aside.
    model_.answer_aside(
        [](const FakeRequest& r) {
          return r.body.find("A scheduled heartbeat just fired") != std::string::npos;
        },
        [](const FakeRequest&) { return ModelReply::chat_completion("Nothing needs you today."); });
  }

  std::string config() {
    return dir_.write("quorvessan_world.toml",
                      "[llm]\nprovider = \"chatlab\"\n\n[llm.providers.chatlab]\nbase_url = \"" +
                          model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  }
  GatewayProcess start() {
    return GatewayProcess::start(GatewayOptions{.args = {"--config", config()},
                                                .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                        {kKeyVariable, "sk-chat-test"},
                                                        {"GATEWAY_AUTH_TOKEN", kToken}},
                                                .home = home_.path()});
  }
  HttpReply post(GatewayProcess& gw, const std::string& target, const std::string& body) {
    GatewayClient client(gw.port());
    return client.request(
        "POST", target, body,
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  FakeModelServer model_;
};

TEST_F(CaptureChatEndToEnd, StreamedLinesLeaveAsTheModelSendsThem) {
  auto held = std::make_shared<std::atomic<bool>>(true);
  const std::string body = sse({text_chunk("Hel"), text_chunk("lo there"), finish_chunk("stop")});
  const size_t first_event = body.find("\n\n") + 2;
  model_.push(ModelReply::events(body).cut_at({first_event}).held_after_first_piece(held));
  auto gw = start();

  LineStream stream(gw.port(), "/api/capture/chat/stream", R"({"message":"say hello","sessionId":"sess-1"})",
                    kToken);
  ASSERT_EQ(stream.status(), 200) << stream.head();
  EXPECT_NE(stream.head().find("application/x-ndjson; charset=utf-8"), std::string::npos) << stream.head();
  EXPECT_NE(stream.head().find("no-store"), std::string::npos) << stream.head();
  EXPECT_TRUE(stream.chunked());

  EXPECT_EQ(stream.next_line(), R"({"type":"meta","sessionId":"sess-1"})");
  // The model has sent only its first event and is held: its token is already here.
  EXPECT_EQ(stream.next_line(), R"({"type":"token","text":"Hel"})");
  EXPECT_TRUE(held->load());
  held->store(false);
  EXPECT_EQ(stream.next_line(), R"({"type":"token","text":"lo there"})");
  auto rest = stream.rest();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["type"], "done");
  EXPECT_EQ(rest[0]["payload"]["message"], "Hello there");
  EXPECT_EQ(rest[0]["payload"]["sessionId"], "sess-1");
  EXPECT_EQ(rest[0]["payload"]["analysis"]["intent"], "chat");

  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  const Json sent = Json::parse(requests[0].body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["messages"].back()["content"], "say hello");
}

TEST_F(CaptureChatEndToEnd, PlainTurnAnswersJsonAndRefusalsSayWhy) {
  model_.push(completion("  Morning! Two things are due.  "));
  auto gw = start();
  HttpReply r =
      post(gw, "/api/capture/chat", R"({"message":"what is due?","entityId":"e-rockets","scope":"entity"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json answer = Json::parse(r.body);
  EXPECT_EQ(answer["message"], "Morning! Two things are due.");
  EXPECT_EQ(answer["analysis"]["entityContext"], "Acme Rockets");
  EXPECT_EQ(answer["actions"], Json::array());
  EXPECT_EQ(answer["needsFollowup"], false);
  EXPECT_EQ(answer["sessionId"].get<std::string>().size(), 36u);
  const Json sent = Json::parse(model_.requests().at(0).body);
  EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("- Name: Acme Rockets"),
            std::string::npos);

  struct Case {
    const char* target;
    const char* body;
    int status;
  };
  for (const Case& c :
       {Case{"/api/capture/chat", R"({"message":"x","scope":"Entity","entityId":"e-rockets"})", 400},
        Case{"/api/capture/chat/stream", R"({"message":"x","scope":"entity"})", 400},
        Case{"/api/capture/chat/stream", R"({"message":"x","scope":"team"})", 400},
        Case{"/api/capture/chat", R"({"history":[]})", 422},
        Case{"/api/capture/chat/stream", R"({"message":"x","history":null})", 422}}) {
    HttpReply refused = post(gw, c.target, c.body);
    EXPECT_EQ(refused.status, c.status) << c.target << " " << c.body;
    if (c.status == 400) {
      EXPECT_NE(refused.body.find("must be \\\"entity\\\""), std::string::npos)
          << c.body << ": " << refused.body;
    }
  }
  EXPECT_EQ(model_.requests().size(), 1u);  // no refusal reached the model
}

TEST_F(CaptureChatEndToEnd, APersonalSpaceTurnProposesTheEntityItNames) {
  model_.push(ModelReply::events(sse({text_chunk("Sounds like a plan."), finish_chunk("stop")})));
  auto gw = start();
  // No scope and no entity: the chat is about the caller's own personal space.
  LineStream stream(gw.port(), "/api/capture/chat/stream", R"({"message":"book the acme rockets test fire"})",
                    kToken);
  ASSERT_EQ(stream.status(), 200);
  const auto lines = stream.rest();
  ASSERT_EQ(lines.size(), 3u);
  const Json& payload = lines.back()["payload"];
  EXPECT_EQ(payload["message"], "Sounds like a plan.");
  EXPECT_EQ(payload["routing"]["outcome"], "suggest");
  EXPECT_EQ(payload["routing"]["entityId"], "e-rockets");
  EXPECT_EQ(payload["routing"]["reason"], "You mentioned Acme Rockets by name.");
  EXPECT_FALSE(payload["routing"].contains("undoToken"));
}

TEST_F(CaptureChatEndToEnd, AMessageThatSurelyBelongsToAnEntityIsFiledThereAtOnce) {
  model_.push(ModelReply::events(sse({text_chunk("I'll keep an eye on it."), finish_chunk("stop")})));
  auto gw = start();
  // The link names the entity's own repository: confident enough to file without asking.
  LineStream stream(gw.port(), "/api/capture/chat/stream",
                    R"({"message":"review https://github.com/acme/rockets/pull/7 before friday"})", kToken);
  ASSERT_EQ(stream.status(), 200);
  const auto lines = stream.rest();
  ASSERT_FALSE(lines.empty());
  const Json& routing = lines.back()["payload"]["routing"];
  EXPECT_EQ(routing["outcome"], "auto_filed") << routing.dump();
  EXPECT_EQ(routing["entityId"], "e-rockets");
  ASSERT_TRUE(routing.contains("undoToken")) << routing.dump();

  GatewayClient client(gw.port());
  HttpReply captures = client.get("/api/captures", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(captures.status, 200);
  const Json listed = Json::parse(captures.body);
  bool filed = false;
  for (const auto& c : listed["items"]) {
    if (c["id"] == routing["undoToken"]) {
      filed = true;
      EXPECT_EQ(c["entity_id"], "e-rockets");
      EXPECT_EQ(c["source"], "chat");
      EXPECT_EQ(c["raw_text"], "review https://github.com/acme/rockets/pull/7 before friday");
    }
  }
  EXPECT_TRUE(filed) << captures.body;
}

// Whether any file under `dir` holds `text`.
bool some_file_holds(const fs::path& dir, const std::string& text) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && qv::test::read_text_file(it->path()).find(text) != std::string::npos)
      return true;
  }
  return false;
}

// A client that leaves after the first line while the model has more to say: the turn stops at once
// (the gateway lets go of the model's stream, which would otherwise stay open), and nothing of it is
// kept: no line in the chat file, no memory line, no capture filed. The same kind of message answered
// in full leaves all three, so their absence is the turn's doing.
TEST_F(CaptureChatEndToEnd, AClientThatLeavesCancelsTheTurnAndNothingOfItIsKept) {
  const std::string body = sse({text_chunk("I'll keep"), text_chunk(" an eye on it."), finish_chunk("stop")});
  const size_t first_event = body.find("\n\n") + 2;
  model_.push(ModelReply::events(body).stall_after_bytes(first_event));
  model_.push(ModelReply::events(body));
  auto gw = start();
  // The link names the entity's own repository: an answered turn files the message at once.
  const std::string left = "review https://github.com/acme/rockets/pull/7 left-7f3a";
  const std::string kept = "review https://github.com/acme/rockets/pull/8 kept-2c9e";
  {
    LineStream stream(gw.port(), "/api/capture/chat/stream",
                      R"({"message":")" + left + R"(","sessionId":"sess-left"})", kToken);
    ASSERT_EQ(stream.status(), 200) << stream.head();
    EXPECT_EQ(stream.next_line(), R"({"type":"meta","sessionId":"sess-left"})");
    // Leaves once the model is answering (a client that leaves sooner stops the turn before it asks).
    qv::test::eventually([&] { return !model_.requests().empty(); });
    ASSERT_EQ(model_.requests().size(), 1u);
  }  // the client closes its connection here
  // Only a turn that waits for its next line would never let go.
  EXPECT_TRUE(model_.wait_for_dropped(1)) << gw.output();

  {
    LineStream stream(gw.port(), "/api/capture/chat/stream",
                      R"({"message":")" + kept + R"(","sessionId":"sess-kept"})", kToken);
    ASSERT_EQ(stream.status(), 200) << stream.head();
    const auto lines = stream.rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "done");
    EXPECT_EQ(lines.back()["payload"]["routing"]["outcome"], "auto_filed") << lines.back().dump();
  }
  ASSERT_EQ(model_.requests().size(), 2u);

  const fs::path data = home_.path() / ".quorvessan-world";
  const auto count = [&](const std::string& sql) { return test::db_rows(home_.path(), sql).size(); };
  EXPECT_TRUE(some_file_holds(data / "vault", kept));
  EXPECT_EQ(count("SELECT id FROM memories WHERE content LIKE '%kept-2c9e%'"), 1u);
  EXPECT_EQ(count("SELECT id FROM raw_captures WHERE data LIKE '%kept-2c9e%'"), 1u);

  EXPECT_FALSE(some_file_holds(data / "vault", "left-7f3a"));
  EXPECT_EQ(count("SELECT id FROM memories WHERE content LIKE '%left-7f3a%'"), 0u);
  EXPECT_EQ(count("SELECT id FROM raw_captures WHERE data LIKE '%left-7f3a%'"), 0u);
}

TEST_F(CaptureChatEndToEnd, WithoutAModelBothEndpointsAnswer503) {
  seed_world(home_.path(), true);
  auto gw = start();
  for (const char* target : {"/api/capture/chat", "/api/capture/chat/stream"}) {
    HttpReply r = post(gw, target, R"({"message":"hello"})");
    EXPECT_EQ(r.status, 503) << target << ": " << r.body;
    EXPECT_NE(r.body.find("No chat model is available"), std::string::npos) << target << ": " << r.body;
  }
  EXPECT_TRUE(model_.requests().empty());
}

// Needs the workspace chat tool set (create_task): a tool call in the middle of the stream creates a
// task that the task list then shows.
TEST_F(CaptureChatEndToEnd, ToolCallMidStreamCreatesATaskVisibleInTasks) {
  model_.push(ModelReply::events(
      sse({text_chunk("On it. "), tool_chunk("call_1", "create_task", R"({"title":"Buy oat milk"})"),
           finish_chunk("tool_calls")})));
  model_.push(ModelReply::events(sse({text_chunk("Added to your list."), finish_chunk("stop")})));
  auto gw = start();
  LineStream stream(gw.port(), "/api/capture/chat/stream",
                    R"({"message":"remind me to buy oat milk","scope":"workspace"})", kToken);
  ASSERT_EQ(stream.status(), 200);
  const auto lines = stream.rest();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["payload"]["message"], "Added to your list.");
  EXPECT_FALSE(lines.back()["payload"]["actions"].empty());

  GatewayClient client(gw.port());
  HttpReply tasks = client.get("/api/tasks", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(tasks.status, 200);
  const Json listed = Json::parse(tasks.body);
  bool found = false;
  for (const auto& t : listed["items"]) found = found || t["title"] == "Buy oat milk";
  EXPECT_TRUE(found) << tasks.body;
}

// The page says which workspace it shows; the model is told so once, and a workspace the model
// makes comes back as an action naming the new workspace, which the workspace list then holds.
TEST_F(CaptureChatEndToEnd, TheWorkspaceHintReachesTheModelAndAMadeWorkspaceIsNamed) {
  model_.push(
      ModelReply::events(sse({tool_chunk("call_ws", "create_workspace", R"({"name":"  Garden Club  "})"),
                              finish_chunk("tool_calls")})));
  model_.push(ModelReply::events(sse({text_chunk("Made it."), finish_chunk("stop")})));
  model_.push(completion("Fine."));
  auto gw = start();
  LineStream stream(
      gw.port(), "/api/capture/chat/stream",
      R"({"message":"make me a workspace for the garden club","scope":"workspace","workspaceContext":"  workspace:default "})",
      kToken);
  ASSERT_EQ(stream.status(), 200);
  const auto lines = stream.rest();
  ASSERT_FALSE(lines.empty());
  const Json actions = lines.back()["payload"]["actions"];
  ASSERT_EQ(actions.size(), 1u) << actions.dump();
  EXPECT_EQ(actions[0]["actionType"], "create_workspace");
  EXPECT_EQ(actions[0]["resultId"], "garden-club");
  EXPECT_NE(actions[0]["status"], "failed");

  auto hints = [](const FakeRequest& r) {
    size_t n = 0;
    const Json sent = Json::parse(r.body);
    for (const auto& m : sent["messages"]) {
      if (m["role"] == "system" && m["content"] == "UI hint (do not quote): workspace:default") ++n;
    }
    return n;
  };
  const auto asked = model_.requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(hints(asked[0]), 1u) << asked[0].body;
  // The tool's answer names the chat's own workspace: making one does not move the chat there.
  EXPECT_NE(asked[1].body.find("current_workspace\\\":\\\"default"), std::string::npos) << asked[1].body;

  GatewayClient client(gw.port());
  HttpReply listed = client.get("/api/workspaces", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(listed.status, 200);
  bool found = false;
  for (const auto& w : Json::parse(listed.body))
    found = found || (w["id"] == "garden-club" && w["name"] == "Garden Club");
  EXPECT_TRUE(found) << listed.body;

  // A hint of white space only is no hint.
  HttpReply plain = post(gw, "/api/capture/chat", R"({"message":"thanks","workspaceContext":" \t "})");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(hints(model_.requests().back()), 0u);
  EXPECT_EQ(model_.requests().back().body.find("UI hint"), std::string::npos);
}

}  // namespace capture_chat_e2e_test
}  // namespace qv::gateway
