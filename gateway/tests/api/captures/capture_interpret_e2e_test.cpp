// Capture interpretation through the real binary, the operations model served by a loopback fake:
// the model's answer read into the draft, the catalogue it is shown, the fallbacks, and committing
// the result as a task, a note, a reminder, a command or nothing, with the refusals.

#include <signal.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace capture_interpret_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Starts the gateway process for each test on a seeded home, with its model provider pointed at a
// fake server inside the test. answer_with() queues replies, the fake server's handler hands out
// one for each interpreter request, and ok() or post() sends the HTTP call that leads to it.
// Replies must therefore be queued before the call that needs them. Tests check the HTTP answer,
// the requests the fake server received, and the stored tasks read back through the gateway's own
// task list.
constexpr const char* kKeyVariable = "QV_TEST_CAPTURE_KEY";
// Sent alone, this token stands for the default workspace; post() appends a workspace and a user
// to act in another one.
constexpr const char* kToken = "e2e-capture-token-51d0";

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

// Writes the world to disk, so it has to run before the gateway starts on that home. Of the four
// entities only e-def should be shown to the default workspace: one belongs to acme, one is
// deleted, and one is personal to bob.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    // This one and the personal one are owned by "default", so it is their status and their
    // personal user, not their owner, that must keep them out of the catalogue.
    Entity gone = entity("e-gone", "default");
    gone.status = "deleted";
    Entity personal = entity("e-personal", "default");
    personal.is_personal = true;
    personal.personal_user_id = "bob";
    v = {entity("e-def", "default"), entity("e-acme", "acme"), gone, personal};
  });
  test::write_world_snapshot(home, *world);
}

class CaptureEndToEnd : public ::testing::Test {
 protected:
  // Seeding is kept out of start(), so that a test can start the gateway again without replacing
  // the stored world.
  void SetUp() override {
    seed_world(home_.path());
    start();
  }

  // Can be called again after a stop: the new process gets the same home and so finds what the
  // last one stored. The configuration names only the variable that holds the key, and the value
  // goes in through the environment.
  void start() {
    const std::string config = dir_.write(
        "quorvessan_world.toml", "[llm]\nprovider = \"opslab\"\n\n[llm.providers.opslab]\nbase_url = \"" +
                                     model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    process_ = std::make_unique<GatewayProcess>(
        GatewayProcess::start(GatewayOptions{.args = {"--config", config},
                                             .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                     {kKeyVariable, "sk-capture-test"},
                                                     {"GATEWAY_AUTH_TOKEN", kToken}},
                                             .home = home_.path()}));
    // The client is bound to the port of this process, so each start needs a new one.
    client_ = std::make_unique<GatewayClient>(process_->port());
  }
  // Returns the exit status from stop(), which for SIGKILL is expected to be 128 + 9 = 137.
  int kill_hard() { return process_->stop(SIGKILL); }

  // For a workspace other than "default" the bearer is the token followed by the workspace and
  // "alice", joined by dots, as in ".acme.alice". The content type can be changed to test its
  // refusal.
  HttpReply post(const std::string& target, const std::string& body, const std::string& workspace = "default",
                 const std::string& content_type = "application/json") {
    std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    return client_->request("POST", target, body,
                            {{"Authorization", "Bearer " + bearer}, {"Content-Type", content_type}});
  }
  // A status other than 200 records a failure and gives an empty Json, so an error body is never
  // taken for a result.
  Json ok(const std::string& target, const std::string& body, const std::string& workspace = "default") {
    HttpReply r = post(target, body, workspace);
    EXPECT_EQ(r.status, 200) << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // Reads with the bare token, so it looks from the default workspace, and only at the first 200
  // tasks listed. The tests call it just for tasks created there.
  Json task(const std::string& id) {
    HttpReply r = client_->request("GET", "/api/tasks?limit=200", "",
                                   {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(r.status, 200) << r.body;
    const Json listed = Json::parse(r.body);
    for (const auto& t : listed["items"]) {
      if (t["id"] == id) return t;
    }
    ADD_FAILURE() << "no task " << id << " in " << r.body;
    return Json();
  }
  // Adds to the end of the queue, so replies are used in the order given. The lock is the one the
  // server's handler takes.
  void answer_with(std::vector<ModelReply> replies) {
    std::lock_guard lock(mutex_);
    for (auto& r : replies) replies_.push_back(std::move(r));
  }
  // The requests of the capture interpreter; background work of the gateway may ask the model too.
  std::vector<FakeRequest> interpreter_requests() const {
    std::vector<FakeRequest> out;
    for (auto& r : model_.requests()) {
      if (r.body.find("You are the Capture Interpreter") != std::string::npos) out.push_back(r);
    }
    return out;
  }

  // The order of these members matters, since they are destroyed in reverse. The client and the
  // process go first, then the model server, and only after it the queue and the mutex that its
  // handler uses.
  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  std::mutex mutex_;
  std::deque<ModelReply> replies_;
  FakeModelServer model_{[this](const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    // A request without the interpreter's prompt gets a 500 and leaves the queue alone, so
    // background work cannot use up a reply meant for a test. An interpreter request beyond the
    // queued replies gets the same 500.
    if (r.body.find("You are the Capture Interpreter") == std::string::npos || replies_.empty()) {
      return ModelReply::text(500, "not scripted");
    }
    ModelReply next = std::move(replies_.front());
    replies_.pop_front();
    return next;
  }};
  std::unique_ptr<GatewayProcess> process_;
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(CaptureEndToEnd, InterpretReadsTheModelAnswerIntoItsDraft) {
  // The answer is untidy in several ways: it sits in a code fence, its title contains braces that
  // must not end the object early, its confidence of 1.7 is above the range, its question is
  // blank, and it has a draft field that is not known.
  answer_with({ModelReply::chat_completion(
      "```json\n{\"intent\":\"Create Task\",\"confidence\":1.7,\"entityMatch\":\"e-def\","
      "\"candidateEntityIds\":[],\"clarifyingQuestion\":\"  \",\"draft\":{\"taskTitle\":"
      "\"Renew {the} domain\",\"taskBody\":\"by Friday\",\"priority\":\"high\"}}\n```")});
  Json r = ok(
      "/api/capture/interpret",
      R"({"text":"  renew the domain by friday ","requestedAction":" reminder ","entityId":"e-def","x":1})");
  // Compares the whole text, so it also fixes the order of the keys. Confidence is held to 1.0,
  // the blank question becomes null, priority is dropped, and unset draft fields appear as null
  // instead of being left out.
  EXPECT_EQ(
      r.dump(),
      R"({"intent":"create_task","confidence":1.0,"entityMatch":"e-def","candidateEntityIds":[],)"
      R"("clarifyingQuestion":null,"draft":{"entityName":null,"entityType":null,"entitySummary":null,)"
      R"("spaceName":null,"taskTitle":"Renew {the} domain","taskBody":"by Friday","chatMessage":null}})");

  auto requests = interpreter_requests();
  // Must hold before the first request is indexed below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-capture-test");
  Json sent = Json::parse(requests[0].body);
  EXPECT_EQ(sent["max_tokens"], 1024);
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  const std::string user = sent["messages"][1]["content"];
  EXPECT_NE(user.find("\"id\": \"e-def\""), std::string::npos) << user;
  // The search covers the whole user message, so a hidden entity must not show up in any part of
  // it.
  for (const char* hidden : {"e-acme", "e-gone", "e-personal"})
    EXPECT_EQ(user.find(hidden), std::string::npos) << user;
  EXPECT_NE(user.find("requestedAction: reminder"), std::string::npos);
}

TEST_F(CaptureEndToEnd, InterpretFallsBackAndRefuses) {
  // The three replies serve the next three calls in turn: two answers without a JSON object, then
  // a failing model.
  answer_with({ModelReply::chat_completion("Sorry, I can only chat."),
               ModelReply::chat_completion("no object"), ModelReply::text(500, "model down")});
  // With a requested action, an unreadable answer still gives a draft: a low confidence of 0.35,
  // the first line of the text as title and the whole text as body.
  Json task = ok("/api/capture/interpret", R"({"text":"buy milk\nand eggs","requestedAction":"note"})");
  EXPECT_EQ(task["intent"], "create_task");
  EXPECT_EQ(task["confidence"], 0.35);
  EXPECT_EQ(task["draft"]["taskTitle"], "buy milk");
  EXPECT_EQ(task["draft"]["taskBody"], "buy milk\nand eggs");
  // The same kind of answer without a requested action gives nothing to build on, so the user is
  // asked to rephrase, with confidence 0.
  Json clarify = ok("/api/capture/interpret", R"({"text":"buy milk"})");
  EXPECT_EQ(clarify["intent"], "clarify");
  EXPECT_EQ(clarify["confidence"], 0.0);
  EXPECT_EQ(clarify["clarifyingQuestion"],
            "I could not parse the interpreter output. Please rephrase or try again.");
  // A model error is not covered by the fallback, even though an action was requested. The caller
  // gets a fixed message, not the model's own error text.
  HttpReply failed = post("/api/capture/interpret", R"({"text":"buy milk","requestedAction":"task"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":"The operations model did not answer; try again"})");

  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  // Blank text and broken JSON give 400. JSON that parses but breaks the request's rules, by a
  // missing text or a repeated key, gives 422, and a wrong content type gives 415.
  const std::vector<Case> refusals = {
      {R"({"text":" \n\t "})", "application/json", 400},
      {R"({"text":)", "application/json", 400},
      {R"({"entityId":"e-def"})", "application/json", 422},
      {R"({"text":"a","text":"b"})", "application/json", 422},
      {R"({"text":"buy milk"})", "text/plain", 415},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(post("/api/capture/interpret", c.body, "default", c.content_type).status, c.status) << c.body;
  }
  // The three are the calls made before the refusals.
  EXPECT_EQ(interpreter_requests().size(), 3u) << "refused requests never reach the model";
}

TEST_F(CaptureEndToEnd, CommitCreatesThroughTheSharedCreators) {
  Json t = ok("/api/capture/commit", R"({"intent":"create_task","entityId":"e-def","directorId":"law",)"
                                     R"("draft":{"taskTitle":"Ship it","taskBody":"details"}})");
  // Exactly ok and taskId: a plain task carries no message and no command.
  ASSERT_EQ(t.size(), 2u) << t.dump();
  EXPECT_EQ(t["ok"], true);
  Json created = task(t["taskId"]);
  EXPECT_EQ(created["title"], "Ship it");
  EXPECT_EQ(created["entity_id"], "e-def");
  EXPECT_EQ(created["task_kind"], "task");
  EXPECT_EQ(created["assigned_director_id"], "operations");
  EXPECT_EQ(created["dept"], "Capture");

  // The kind is lower-cased, and the title comes from the first line of the body that has text,
  // since the body begins with a line break.
  Json note = ok("/api/capture/commit", R"({"intent":"create_task","entityId":"e-def","taskKind":"Note",)"
                                        R"("draft":{"taskBody":"\n an idea\nmore"}})");
  Json n = task(note["taskId"]);
  EXPECT_EQ(n["title"], "an idea");
  EXPECT_EQ(n["task_kind"], "note");
  EXPECT_EQ(n["dept"], "Capture");

  // The phrase reader understands nothing of this text, so the answer says the reminder has no time.
  Json reminder =
      ok("/api/capture/commit", R"({"intent":"create_task","entityId":"e-def","taskKind":"followup",)"
                                R"("draft":{"taskTitle":"Call Bob at some point"}})");
  EXPECT_EQ(reminder["ok"], true);
  EXPECT_EQ(reminder["message"],
            "Reminder saved without a time: it will not fire on its own until it is given one.");
  EXPECT_EQ(task(reminder["taskId"])["task_kind"], "reminder");

  Json chat = ok("/api/capture/commit",
                 R"({"intent":"chat","entityId":"e-def","draft":{"chatMessage":"Call the bank"}})");
  EXPECT_EQ(chat["command"]["director_id"], "operations");
  EXPECT_EQ(chat["command"]["entity_id"], "e-def");
  // The task id is given both at the top and in the command, and the two must agree.
  EXPECT_EQ(chat["taskId"], chat["command"]["task_id"]);

  Json clarify = ok("/api/capture/commit", R"({"intent":"clarify","candidateEntityIds":[]})");
  // The empty candidate list sent in the request is left out of the answer.
  EXPECT_EQ(clarify.dump(),
            "{\"ok\":false,\"message\":\"Nothing to commit \u2014 clarify first, then interpret "
            "again.\",\"intent\":\"clarify\"}");

  struct Case {
    std::string body;
    std::string workspace;
    int status;
  };
  // The deleted e-gone gives 403 like an entity of another workspace, while e-none, which was
  // never stored, gives 400. Access is checked both ways: default may not use e-acme, and acme may
  // not use e-def. A missing intent or a null draft gives 422.
  const std::vector<Case> refusals = {
      {R"({"intent":"note","draft":{"taskTitle":"x"}})", "default", 400},
      {R"({"intent":"create_task","entityId":"e-def","draft":{"taskTitle":"  "}})", "default", 400},
      {R"({"intent":"create_task","entityId":"e-acme","draft":{"taskTitle":"x"}})", "default", 403},
      {R"({"intent":"create_task","entityId":"e-gone","draft":{"taskTitle":"x"}})", "default", 403},
      {R"({"intent":"create_task","entityId":"e-def","draft":{"taskTitle":"x"}})", "acme", 403},
      {R"({"intent":"create_task","entityId":"e-none","draft":{"taskTitle":"x"}})", "default", 400},
      {R"({"draft":{"taskTitle":"x"}})", "default", 422},
      {R"({"intent":"chat","draft":null})", "default", 422},
  };
  for (const auto& c : refusals) {
    HttpReply r = post("/api/capture/commit", c.body, c.workspace);
    EXPECT_EQ(r.status, c.status) << c.body << " in " << c.workspace << ": " << r.body;
  }
  // The entity refused to the default workspace above works from its own, so that 403 came from
  // the workspace and not from the entity.
  Json acme = ok("/api/capture/commit",
                 R"({"intent":"create_task","entityId":"e-acme","draft":{"taskTitle":"Ours"}})", "acme");
  EXPECT_EQ(acme["ok"], true);
  EXPECT_EQ(interpreter_requests().size(), 0u) << "committing never asks the model";
}

// The kill follows the answer directly, and SIGKILL cannot be caught, so the process gets no
// chance to save on its way out. The task is found again only if it was stored durably by the time
// the commit was answered.
TEST_F(CaptureEndToEnd, AnAcknowledgedCommitSurvivesKill) {
  Json t = ok("/api/capture/commit", R"({"intent":"create_task","entityId":"e-def","taskKind":"reminder",)"
                                     R"("draft":{"taskTitle":"Pay rent"}})");
  ASSERT_EQ(t["ok"], true);
  EXPECT_EQ(kill_hard(), 128 + SIGKILL);
  // The old client and process are dropped before start() builds new ones.
  client_.reset();
  process_.reset();
  // Calls start() and not SetUp(), which would seed the home again before the check.
  start();
  Json kept = task(t["taskId"]);
  EXPECT_EQ(kept["title"], "Pay rent");
  EXPECT_EQ(kept["task_kind"], "reminder");
}

}  // namespace capture_interpret_e2e_test
}  // namespace qv::gateway
