// The chat conversations the real binary keeps per account, and the attached files whose text goes
// to the model with a message: the chat model is a loopback fake of the OpenAI-compatible wire
// format, the callers are the service principals of two users in one workspace and one of another.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/line_stream.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace chat_conversations_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// SetUp writes this name into the config as api_key_env and start() sets the variable under the
// same name, so the two uses have to agree.
constexpr const char* kKeyVariable = "QV_TEST_CHAT_KEY";
constexpr const char* kToken = "e2e-conversations-token-7c2d";

// Builds a whole, non-streamed answer with the given text as the single choice. The streamed turn
// needs server-sent events instead and builds its own reply.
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

// Joins two parts, session_id and then the file, into one form body. Each part opens with "--"
// plus the boundary XyZb and the closing one adds a trailing "--"; the caller must send the same
// boundary in its Content-Type. Nothing is escaped, so a filename must not hold a quote and the
// data must not hold the boundary. Appending std::string values keeps NUL bytes in the data.
std::string multipart_file(const std::string& session, const std::string& filename, const std::string& data) {
  return "--XyZb\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\n" + session +
         "\r\n--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--XyZb--\r\n";
}

// Gives each test a fresh home directory, a fake model and a config that points the gateway at it.
// The gateway process belongs to the test body, not to the fixture, so a test can end one process
// and start another over the same home, with the same model still listening.
class ChatConversationsEndToEnd : public ::testing::Test {
 protected:
  // Has to finish before start(), which passes on both the home prepared here and the path in
  // config_. The base URL comes from model_, already constructed by then, so the config carries
  // the address of this test's own fake.
  void SetUp() override {
    test::write_world_snapshot(
        home_.path(), *ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default"));
    // The first callback picks out a request by a phrase in its body and the second supplies a
    // fixed answer for it. The match depends on the exact wording, so a changed prompt would no
    // longer be recognised.
    model_.answer_aside(
        [](const FakeRequest& r) {
          return r.body.find("A scheduled heartbeat just fired") != std::string::npos;
        },
        [](const FakeRequest&) { return ModelReply::chat_completion("Nothing needs you today."); });
    config_ = dir_.write("quorvessan_world.toml",
                         "[llm]\nprovider = \"chatlab\"\n\n[llm.providers.chatlab]\nbase_url = \"" +
                             model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  }
  // Every call launches a new process with the same arguments and home, which is what lets a
  // second call find what the first process left on disk.
  GatewayProcess start() {
    return GatewayProcess::start(GatewayOptions{.args = {"--config", config_},
                                                .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                        {kKeyVariable, "sk-chat-test"},
                                                        {"GATEWAY_AUTH_TOKEN", kToken}},
                                                .home = home_.path()});
  }
  // The bearer of user `user` in `workspace`.
  static std::string as(const std::string& user, const std::string& workspace = "default") {
    // Joins token, workspace and user with dots, so as("ada") ends in ".default.ada" and as("ada",
    // "elsewhere") in ".elsewhere.ada": the same user name under two different accounts.
    return std::string(kToken) + "." + workspace + "." + user;
  }
  // Opens a client per call on the port of the process passed in, so it works equally before and
  // after a restart.
  static HttpReply call(GatewayProcess& gw, const std::string& method, const std::string& target,
                        const std::string& bearer, const std::string& body = "",
                        const std::string& type = "application/json") {
    GatewayClient client(gw.port());
    test::HeaderList h{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) h.emplace_back("Content-Type", type);
    return client.request(method, target, body, h);
  }
  static Json ok(GatewayProcess& gw, const std::string& method, const std::string& target,
                 const std::string& bearer, const std::string& body = "") {
    // A status other than 200 is recorded as a failure and yields a null value. EXPECT is used
    // because the fatal ASSERT macros only compile in functions returning void.
    HttpReply r = call(gw, method, target, bearer, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  Json say(GatewayProcess& gw, const std::string& bearer, const std::string& session,
           const std::string& message, const std::string& reply) {
    // The reply has to be queued before the request goes out, because the model is asked while the
    // chat call is still waiting for its answer.
    model_.push(completion(reply));
    Json body{{"message", message}, {"sessionId", session}, {"scope", "workspace"}};
    return ok(gw, "POST", "/api/capture/chat", bearer, body.dump());
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  FakeModelServer model_;
  std::string config_;
};

TEST_F(ChatConversationsEndToEnd, EachAccountReadsBackOnlyItsOwnConversationsAfterARestart) {
  {
    auto gw = start();
    // The line break in this message matters later: the title is expected to be the first line
    // alone, while the stored turn keeps both.
    say(gw, as("ada"), "s-garden", "Plan the garden beds\nwith details", "Start with the tomatoes.");
    say(gw, as("ada"), "s-garden", "And the herbs?", "Basil by the door.");
    say(gw, as("ada"), "s-roof", "When is the roofer coming?", "Thursday.");
    // Another account using the same session id has a conversation of its own.
    say(gw, as("bert"), "s-garden", "My own garden", "Yours alone.");
    // A streamed turn is kept before its done line.
    Json piece{{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "Streamed and kept."}}}}})}};
    model_.push(ModelReply::events(FakeModelServer::sse({piece.dump(), "[DONE]"})));
    test::LineStream stream(gw.port(), "/api/capture/chat/stream",
                            R"({"message":"stream this","sessionId":"s-stream","scope":"workspace"})",
                            as("ada"));
    ASSERT_EQ(stream.status(), 200);
    // Reads the stream to its end, so the done line has arrived before the process is killed
    // below.
    auto lines = stream.rest();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "done");
    // SIGKILL cannot be caught, so no shutdown code gets to save anything: whatever the next
    // process reads back was stored while the turns ran. The expected exit code is 128 + 9 = 137.
    ASSERT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }
  auto gw = start();
  const Json page = ok(gw, "GET", "/api/chat/sessions", as("ada"));
  // Ada's three are s-garden, s-roof and s-stream. Bert's s-garden is not counted, though it
  // shares an id with one of hers.
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["limit"], 50);
  EXPECT_EQ(page["hasMore"], false);
  ASSERT_EQ(page["items"].size(), 3u);
  std::vector<std::string> ids;
  for (const auto& item : page["items"]) ids.push_back(item["id"].get<std::string>());
  // Newest first: the reverse of the order in which the conversations were held.
  EXPECT_EQ(ids, (std::vector<std::string>{"s-stream", "s-roof", "s-garden"}));
  const Json& garden = page["items"][2];
  EXPECT_EQ(garden["title"], "Plan the garden beds");
  // Counts messages, not exchanges: two questions and two answers make 4.
  EXPECT_EQ(garden["turnCount"], 4);

  const Json whole = ok(gw, "GET", "/api/chat/sessions/s-garden", as("ada"));
  ASSERT_EQ(whole["turns"].size(), 4u);
  const std::vector<std::pair<std::string, std::string>> said = {
      {"user", "Plan the garden beds\nwith details"},
      {"assistant", "Start with the tomatoes."},
      {"user", "And the herbs?"},
      {"assistant", "Basil by the door."}};
  for (size_t i = 0; i < said.size(); ++i) {
    EXPECT_EQ(whole["turns"][i]["role"], said[i].first) << i;
    EXPECT_EQ(whole["turns"][i]["content"], said[i].second) << i;
  }
  EXPECT_EQ(ok(gw, "GET", "/api/chat/sessions/s-stream", as("ada"))["turns"][1]["content"],
            "Streamed and kept.");

  const Json bert = ok(gw, "GET", "/api/chat/sessions/s-garden", as("bert"));
  ASSERT_EQ(bert["turns"].size(), 2u);
  EXPECT_EQ(bert["turns"][0]["content"], "My own garden");
  EXPECT_EQ(ok(gw, "GET", "/api/chat/sessions", as("bert"))["total"], 1);

  struct Refused {
    std::string target;
    std::string bearer;
    int status;
    std::string says;
  };
  // The first two rows vary one half of the account each: another user in the same workspace, then
  // the same user name in another workspace. Both get a 404, as for a conversation that does not
  // exist.
  for (const Refused& c : std::vector<Refused>{
           {"/api/chat/sessions/s-roof", as("bert"), 404, "No conversation of yours"},
           {"/api/chat/sessions/s-roof", as("ada", "elsewhere"), 404, "No conversation of yours"},
           {"/api/chat/sessions?limit=ten", as("ada"), 400, "limit"},
           {"/api/chat/sessions?offset=-1", as("ada"), 400, "offset"},
           {"/api/chat/sessions", "", 401, ""}}) {
    HttpReply r = call(gw, "GET", c.target, c.bearer);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.target << ": " << r.body;
  }
  // Offset 1 skips s-stream and limit 1 takes s-roof; s-garden is still left, so hasMore is true.
  const Json second = ok(gw, "GET", "/api/chat/sessions?limit=1&offset=1", as("ada"));
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["items"][0]["id"], "s-roof");
  EXPECT_EQ(second["hasMore"], true);
  // The offset is 2^64 - 1, the largest unsigned 64-bit value. Adding the default limit of 50 to
  // it in 64 bits would wrap round to 49; the expected result is an empty page, not an error or
  // the first items.
  EXPECT_EQ(ok(gw, "GET", "/api/chat/sessions?offset=18446744073709551615", as("ada"))["items"],
            Json::array());
}

TEST_F(ChatConversationsEndToEnd, AnAttachedTextFileReachesTheModelWithoutTheGatewaysPath) {
  auto gw = start();
  // Uploads under the session id that the chat request below also uses, and returns the id by
  // which a message refers to the file.
  auto upload = [&](const std::string& bearer, const std::string& name, const std::string& data) {
    HttpReply r = call(gw, "POST", "/api/chat/attachments", bearer, multipart_file("s-files", name, data),
                       "multipart/form-data; boundary=XyZb");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body)["id"].get<std::string>();
  };
  const std::string note = upload(as("ada"), "note.txt", "The gate code is 4417.\nBring the blue key.");
  // The explicit length of 11 keeps the three trailing NUL bytes, at which a plain C string would
  // stop. The leading byte 0x89 cannot start a UTF-8 character, so this is not valid text.
  const std::string image = upload(as("ada"), "photo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0", 11));
  // 64 * 1024 + 1 = 65537 bytes, one more than 64 KB.
  const std::string big = upload(as("ada"), "huge.log", std::string(64 * 1024 + 1, 'x'));
  const std::string foreign = upload(as("cleo", "elsewhere"), "theirs.txt", "not yours");

  model_.push(completion("The code is 4417."));
  Json body{{"message", "What is the gate code?\n\nAttached file: note.txt"},
            {"sessionId", "s-files"},
            {"scope", "workspace"},
            {"attachmentIds", {note, image, big}}};
  ok(gw, "POST", "/api/capture/chat", as("ada"), body.dump());
  // Looks at what the model was actually sent: the last message of the latest request is the
  // user's, with the attachment text added.
  const Json sent = Json::parse(model_.requests().back().body);
  const std::string asked = sent["messages"].back()["content"].get<std::string>();
  EXPECT_NE(asked.find("What is the gate code?"), std::string::npos) << asked;
  EXPECT_NE(asked.find("The gate code is 4417.\nBring the blue key."), std::string::npos) << asked;
  // A file whose text is not passed on is still mentioned to the model, with its name, size and
  // the reason.
  EXPECT_NE(asked.find("\"photo.png\" (11 bytes): not UTF-8 text"), std::string::npos) << asked;
  EXPECT_NE(asked.find("\"huge.log\" (65537 bytes): larger than 64 KB"), std::string::npos) << asked;
  // A run of 1024 would also reveal a shortened piece of the big file, not just the whole of it.
  EXPECT_EQ(asked.find(std::string(1024, 'x')), std::string::npos);
  EXPECT_EQ(asked.find("uploads"), std::string::npos) << asked;
  EXPECT_EQ(asked.find(home_.path().string()), std::string::npos) << asked;
  // What the conversation keeps is the message as the person wrote it.
  EXPECT_EQ(ok(gw, "GET", "/api/chat/sessions/s-files", as("ada"))["turns"][0]["content"],
            "What is the gate code?\n\nAttached file: note.txt");

  // Compared again at the end, to show that none of the three refused requests got as far as the
  // model.
  const size_t asked_before = model_.requests().size();
  // Another account's upload and an id that never existed get the same refusal. It comes as a
  // plain 422 even on the streaming route, so the check happens before a stream is opened.
  for (const std::string& id : {foreign, std::string("no-such-upload")}) {
    Json refused{{"message", "read it"}, {"sessionId", "s-files"}, {"attachmentIds", {id}}};
    HttpReply r = call(gw, "POST", "/api/capture/chat/stream", as("ada"), refused.dump());
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_NE(test::refusal_reason(r.body).find("attach it again"), std::string::npos) << r.body;
  }
  // A string where an array of ids belongs is refused with the field's name in the reply, not
  // treated as a single id.
  HttpReply typed =
      call(gw, "POST", "/api/capture/chat", as("ada"), R"({"message":"x","attachmentIds":"note"})");
  EXPECT_EQ(typed.status, 422) << typed.body;
  EXPECT_NE(typed.body.find("attachmentIds"), std::string::npos) << typed.body;
  EXPECT_EQ(model_.requests().size(), asked_before);
}

}  // namespace chat_conversations_e2e_test
}  // namespace qv::gateway
