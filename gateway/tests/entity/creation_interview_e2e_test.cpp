// The creation interview through the real binary, its model a loopback fake that splits answers
// into fields (or answers garbage): seven answers or skips, completion making the entity with its
// folder, the session file gone and default heartbeats provisioned; another workspace cannot list,
// answer, recolour, cancel or complete the session; two completions at once make one entity; the
// model never chooses the folder and a typed folder may not climb with "..". An answer and a colour
// sent at once both stay, and two answers at once never lose one.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace creation_interview_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Goes both into the config's api_key_env and into the gateway's environment, so the name the
// gateway is told to read is the name that is set.
constexpr const char* kKeyVariable = "QV_TEST_INTERVIEW_KEY";
// Bare, it makes the caller workspace "default"; with ".acme.bob" appended it makes the caller
// someone from another workspace.
constexpr const char* kToken = "e2e-interview-token-93ab";

// An answer naming "mowers" is read as a profile and goals (with a folder the model has no say in
// and a key outside the narrative); anything else gets prose back.
ModelReply model_reply(const FakeRequest& r) {
  // The search covers the whole request, not just the user's answer. The third answer of the
  // seven-step test expects prose back, which holds only while its request repeats no earlier text
  // with "mowers" in it, such as the profile already collected.
  if (r.body.find("mowers") != std::string::npos) {
    // Of these five keys the seven-step test expects three to be reported as filled: profile,
    // goals and stage. The "/etc" folder and the blank notes must leave no trace in the reply's
    // list.
    return ModelReply::chat_completion(
        R"({"profile":"Robotic lawn mowers","goals":"Sell 100 units","local_path":"/etc","stage":"growth","notes":"  "})");
  }
  return ModelReply::chat_completion("Sure! Here is what I found.");
}

// Runs a real gateway process against a loopback model and a temporary home. gtest builds a new
// fixture for each TEST_F, so sessions and entities of one test are not seen by the next. Tests
// talk to the gateway over HTTP, and look at session files, folders and the database under home_
// to check what was really kept.
class InterviewEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base_url holds the fake server's address, so model_ must exist before this runs; as a
    // member it does. The config lies in dir_, apart from the home the gateway writes to.
    const std::string config = dir_.write(
        "quorvessan_world.toml",
        "[missions]\nstarter_task_auto_queueing_enabled = false\n\n[llm]\nprovider = \"interviewlab\"\n\n"
        "[llm.providers.interviewlab]\nbase_url = \"" +
            model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    gw_ = std::make_unique<GatewayProcess>(
        GatewayProcess::start(GatewayOptions{.args = {"--config", config},
                                             .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                     {"GATEWAY_AUTH_TOKEN", kToken},
                                                     {kKeyVariable, "sk-x"}},
                                             .home = home_.path()}));
    client_ = std::make_unique<GatewayClient>(gw_->port());
  }

  // Sends one request and judges nothing, so it is the helper for expected refusals. An empty `as`
  // sends the bare token; "acme.bob" sends the token, a dot and that name.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& as = "") {
    const std::string bearer = as.empty() ? std::string(kToken) : std::string(kToken) + "." + as;
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  // A status other than 200 fails the test but does not stop it: the caller goes on with a null
  // Json, so the first failure logged is the one to read.
  Json ok(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  std::string start(const std::string& name) {
    return ok("POST", "/api/entities/conversational/start", Json{{"entityName", name}}.dump())["sessionId"];
  }
  // For answers that must be taken, since it goes through ok(). A refused answer, like the
  // climbing folder, has to be sent with call().
  Json answer(const std::string& session, const std::string& text, bool skip = false) {
    return ok("POST", "/api/entities/conversational/answer",
              Json{{"sessionId", session}, {"answer", text}, {"skip", skip}}.dump());
  }
  // Repeats the gateway's on-disk layout: one file per session, named by its id. If that layout
  // moves, the checks that a file is gone would pass without proving anything, so change both
  // together.
  fs::path session_file(const std::string& id) {
    return home_.path() / ".quorvessan-world" / "creation_sessions" / (id + ".json");
  }

  // Members are destroyed in reverse order: the client and the gateway go first, then the model
  // server and the folders the gateway was started with. Keep gw_ declared after them.
  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  FakeModelServer model_{model_reply};
  std::unique_ptr<GatewayProcess> gw_;
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(InterviewEndToEnd, SevenStepsMakeTheEntityWithItsFolder) {
  // The body's workspace is not the caller's: the session is the caller's all the same.
  Json started =
      ok("POST", "/api/entities/conversational/start", R"({"entityName":"Acme Corp","workspaceId":"acme"})");
  const std::string id = started["sessionId"];
  EXPECT_EQ(started["question"], "What is Acme Corp? What does it do?");
  EXPECT_EQ(started["palette"].size(), 8u);
  EXPECT_EQ(started["progress"], Json::parse(R"({"answered":0,"total":7,"percent":0})"));
  struct stat folder {};
  ASSERT_EQ(::stat(session_file(id).parent_path().c_str(), &folder), 0);
  // The mask drops the file-type bits and leaves the permissions: the sessions folder is open to
  // its owner alone.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(Json::parse(qv::test::read_text_file(session_file(id)))["workspaceId"], "default");
  // An unfinished interview is listed at the question it waits on, to be taken up again.
  const Json waiting = ok("GET", "/api/entities/conversational/sessions")["sessions"];
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["question"], started["question"]);
  EXPECT_EQ(waiting[0]["help"], started["help"]);

  Json a = answer(id, "We build mowers for golf courses");
  EXPECT_EQ(a["fieldsAutoFilled"], Json::parse(R"(["profile","goals","stage"])"));
  EXPECT_EQ(a["progress"]["answered"], 2);
  // Two of seven, rounded down: 200 / 7 is 28.57. The model filled three fields, yet stage does
  // not count as an answered question.
  EXPECT_EQ(a["progress"]["percent"], 28);
  // Goals were already filled by the model, but the question is still asked: filling a field does
  // not take its step.
  EXPECT_EQ(a["nextQuestion"], "What are the main goals for Acme Corp?");
  a = answer(id, "We build more mowers");  // the model fills goals again: counted once
  EXPECT_EQ(a["progress"]["answered"], 2);
  a = answer(id, "Early sales in two towns");  // prose back: the answer itself is stored
  EXPECT_EQ(a["fieldsAutoFilled"], Json::array());
  EXPECT_EQ(a["progress"]["answered"], 3);
  // A blank answer takes its step without counting as answered. That makes four steps; the two
  // skips bring it to six, and the folder is the seventh.
  EXPECT_EQ(answer(id, "   ")["progress"]["answered"], 3);
  answer(id, "", true);
  answer(id, "", true);

  // The folder question: a climbing path is refused and the step not taken.
  HttpReply climbing = call("POST", "/api/entities/conversational/answer",
                            Json{{"sessionId", id}, {"answer", "~/projects/../../etc"}}.dump());
  EXPECT_EQ(climbing.status, 400);
  a = answer(id, "~/projects/acme");
  // Complete means every step was taken, not every question answered: progress stands at 4 of 7
  // here.
  EXPECT_EQ(a["complete"], true);
  EXPECT_TRUE(a["nextQuestion"].is_null());
  EXPECT_EQ(a["progress"]["answered"], 4);
  // Kept as raw text so that the comparison after the extra answer shows any rewrite at all. That
  // answer gets a 200 and full progress, but must not touch the session.
  const std::string saved_before = qv::test::read_text_file(session_file(id));
  a = answer(id, "one more");
  EXPECT_EQ(a["progress"], Json::parse(R"({"answered":7,"total":7,"percent":100})"));
  EXPECT_EQ(qv::test::read_text_file(session_file(id)), saved_before);

  // Another workspace sees nothing of it and changes nothing.
  EXPECT_EQ(
      Json::parse(call("GET", "/api/entities/conversational/sessions", "", "acme.bob").body)["sessions"],
      Json::array());
  // These tries must come before completion, which removes the session; afterwards a 404 would say
  // nothing about the workspace.
  const std::string body = Json{{"sessionId", id}, {"answer", "x"}}.dump();
  EXPECT_EQ(call("POST", "/api/entities/conversational/answer", body, "acme.bob").status, 404);
  EXPECT_EQ(call("POST", "/api/entities/conversational/colour",
                 Json{{"sessionId", id}, {"colour", "#22d3ee"}}.dump(), "acme.bob")
                .status,
            404);
  EXPECT_EQ(call("POST", "/api/entities/conversational/complete", Json{{"sessionId", id}}.dump(), "acme.bob")
                .status,
            404);
  EXPECT_EQ(call("DELETE", "/api/entities/conversational/" + id, "", "acme.bob").status, 404);
  ASSERT_TRUE(fs::exists(session_file(id)));

  Json listed = ok("GET", "/api/entities/conversational/sessions");
  ASSERT_EQ(listed["sessions"].size(), 1u);
  // Four answered, two skipped; the blank answer recorded nothing.
  EXPECT_EQ(listed["sessions"][0]["fieldsFilled"], 6);
  EXPECT_FALSE(listed["sessions"][0].contains("question"));

  // Spaces around the colour and capital letters are accepted, and the palette's own spelling
  // comes back.
  EXPECT_EQ(ok("POST", "/api/entities/conversational/colour",
               Json{{"sessionId", id}, {"colour", " #22D3EE "}}.dump())["colour"],
            "#22d3ee");

  // No forceComplete is needed, as all seven steps were taken.
  Json done = ok("POST", "/api/entities/conversational/complete", Json{{"sessionId", id}}.dump());
  const Json e = done["entity"];
  const std::string eid = e["id"];
  EXPECT_EQ(e["name"], "Acme Corp");
  EXPECT_EQ(e["status"], "Learning");
  EXPECT_EQ(e["owner"], "default");
  EXPECT_EQ(e["profile"], "Robotic lawn mowers");
  EXPECT_EQ(e["goals"], "Sell 100 units");
  EXPECT_EQ(e["activeContext"], "Early sales in two towns");
  // The model had offered "growth" for stage with the first answer; the user's own later words are
  // what the entity ends up with.
  EXPECT_EQ(e["stage"], "Early sales in two towns");
  EXPECT_EQ(e["colour"], "#22d3ee");
  // The "~" must stand for the home the gateway was given, not that of whoever runs the tests.
  const std::string project = (home_.path() / "projects" / "acme").string();
  EXPECT_EQ(e["defaultWorkspaceRoot"], project);
  EXPECT_TRUE(fs::is_directory(project));
  // Would appear if the model's "/etc" had become the parent of the project folder.
  EXPECT_FALSE(fs::exists("/etc/acme"));
  ASSERT_TRUE(e["localPath"].is_string());
  EXPECT_TRUE(fs::is_directory(std::string(e["localPath"])));
  EXPECT_EQ(e["readiness"]["percent"], 70);
  EXPECT_FALSE(fs::exists(session_file(id)));

  EXPECT_EQ(ok("GET", "/api/entities/" + eid)["name"], "Acme Corp");
  // Asks the database itself, so that an entity merely echoed by the API would not pass.
  memory::DbRows rows = test::db_rows(home_.path(), "SELECT COUNT(*) FROM entities WHERE id = '" + eid + "'");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().integer(0).value_or(0), 1);
  rows = test::db_rows(home_.path(), "SELECT COUNT(*) FROM heartbeats WHERE data LIKE '%" + eid + "%'");
  ASSERT_FALSE(rows.empty());
  // Heartbeats are matched by the entity's id inside their data, and any number above zero will
  // do, so the set of defaults can change without breaking this.
  EXPECT_GT(rows.front().integer(0).value_or(0), 0);

  EXPECT_EQ(call("POST", "/api/entities/conversational/complete", Json{{"sessionId", id}}.dump()).status,
            404);
}

TEST_F(InterviewEndToEnd, TwoCompletionsAtOnceMakeOneEntity) {
  const std::string id = start("Twin");
  // Nothing is answered yet, so a plain completion is refused. The refusal must leave the session
  // in place, since the two callers below complete it.
  EXPECT_EQ(call("POST", "/api/entities/conversational/complete", Json{{"sessionId", id}}.dump()).status,
            400);
  int statuses[2] = {0, 0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop changes it; the rest is captured by reference and
    // outlives the threads, which are joined below. Each thread writes its own slot of statuses,
    // so no lock is needed.
    callers.emplace_back([&, i] {
      // A client per thread gives each request its own sender, so the two can overlap.
      GatewayClient client(gw_->port());
      statuses[i] = client
                        .request("POST", "/api/entities/conversational/complete",
                                 Json{{"sessionId", id}, {"forceComplete", true}}.dump(),
                                 {{"Authorization", std::string("Bearer ") + kToken},
                                  {"Content-Type", "application/json"}})
                        .status;
    });
  }
  for (auto& t : callers) t.join();
  // Exactly one 200, as in 200 and 404. The loser's status is printed on failure but not pinned.
  EXPECT_EQ((statuses[0] == 200) + (statuses[1] == 200), 1) << statuses[0] << " " << statuses[1];
  const Json page = ok("GET", "/api/entities?limit=200");
  int twins = 0;
  // Counted by name as well, to catch a second entity made for a caller who was told it failed.
  for (const Json& e : page["items"]) twins += e["name"] == "Twin";
  EXPECT_EQ(twins, 1);
  // No folder answered: the workspace's own project folder of the name.
  EXPECT_TRUE(fs::is_directory(home_.path() / ".quorvessan-world" / "projects" / "default" / "twin"));
}

// What two tabs send to one interview at once: each change lands on the session as the other left it.
TEST_F(InterviewEndToEnd, AnAnswerAndAColourAtOnceBothStay) {
  auto send = [this](const std::string& target, const Json& body) {
    GatewayClient client(gw_->port());
    return client.request(
        "POST", target, body.dump(),
        {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
  };
  // A lost change depends on timing, so a single round could pass by luck.
  constexpr int kRounds = 40;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    const Json started = ok("POST", "/api/entities/conversational/start",
                            Json{{"entityName", "Pair " + std::to_string(round)}}.dump());
    const std::string id = started["sessionId"];
    std::string wanted;
    for (const Json& swatch : started["palette"]) {
      // Picks a colour other than the proposed one. With the same colour, a lost change would look
      // just like a kept one.
      if (swatch["hex"] != started["proposedColour"]) wanted = swatch["hex"];
    }
    ASSERT_FALSE(wanted.empty()) << started.dump();
    HttpReply answered, coloured;
    std::thread answering([&] {
      answered = send("/api/entities/conversational/answer",
                      Json{{"sessionId", id}, {"answer", "We build mowers for golf courses"}});
    });
    std::thread colouring([&] {
      coloured = send("/api/entities/conversational/colour", Json{{"sessionId", id}, {"colour", wanted}});
    });
    // Both joins come before the ASSERTs: an ASSERT returns from the test, and destroying a thread
    // not yet joined ends the whole process.
    answering.join();
    colouring.join();
    ASSERT_EQ(answered.status, 200) << answered.body;
    ASSERT_EQ(coloured.status, 200) << coloured.body;
    const Json kept = Json::parse(qv::test::read_text_file(session_file(id)));
    // One answer moves currentStep from 0 to 1, and "mowers" makes the model fill the profile.
    // Both must show in the file, or the colour's write has overwritten the answer's.
    const bool answer_kept = kept["currentStep"] == 1 && kept["collected"].value("profile", "") != "";
    const bool colour_kept = kept["proposedColour"] == wanted;
    lost += !answer_kept + !colour_kept;
    EXPECT_TRUE(answer_kept && colour_kept) << "round " << round << ": " << kept.dump();
  }
  EXPECT_EQ(lost, 0);

  // Two answers at once: each one answered 200 went into the session, one after the other; one sent to
  // a question the other had already taken is refused and changes nothing.
  for (int round = 0; round < 10; ++round) {
    const std::string id = start("Twice " + std::to_string(round));
    HttpReply replies[2];
    std::vector<std::thread> senders;
    for (int i = 0; i < 2; ++i) {
      senders.emplace_back([&, i] {
        replies[i] =
            send("/api/entities/conversational/answer", Json{{"sessionId", id}, {"answer", "mowers"}});
      });
    }
    for (auto& t : senders) t.join();
    int taken = 0;
    for (const HttpReply& r : replies) {
      EXPECT_TRUE(r.status == 200 || r.status == 409) << r.status << " " << r.body;
      if (r.status == 409) {
        EXPECT_NE(test::refusal_reason(r.body).find("read it again and retry"), std::string::npos) << r.body;
      }
      taken += r.status == 200;
    }
    const Json kept = Json::parse(qv::test::read_text_file(session_file(id)));
    // The step must equal the number of 200s: two taken answers give 2, one taken and one 409 give
    // 1. A 200 whose write was lost would leave the step behind.
    EXPECT_EQ(kept["currentStep"], taken) << kept.dump();
  }
}

TEST_F(InterviewEndToEnd, CancelAndUnknownSessions) {
  const std::string id = start("Gone Soon");
  // With %2F decoded the id reads "../../x"; it must be answered like any unknown session.
  EXPECT_EQ(call("DELETE", "/api/entities/conversational/..%2F..%2Fx").status, 404);
  EXPECT_EQ(call("DELETE", "/api/entities/conversational/" + id).status, 204);
  EXPECT_FALSE(fs::exists(session_file(id)));
  EXPECT_EQ(call("DELETE", "/api/entities/conversational/" + id).status, 404);
  EXPECT_EQ(
      call("POST", "/api/entities/conversational/answer", Json{{"sessionId", id}, {"answer", "x"}}.dump())
          .status,
      404);
  // Session files are named by id, so an id with path parts in it must count as unknown instead of
  // being followed.
  EXPECT_EQ(call("POST", "/api/entities/conversational/answer",
                 Json{{"sessionId", "../../creation_sessions/x"}, {"answer", "x"}}.dump())
                .status,
            404);
  const std::string other = start("Colours");
  EXPECT_EQ(call("POST", "/api/entities/conversational/colour",
                 Json{{"sessionId", other}, {"colour", "Violet"}}.dump())
                .status,
            400);
}

TEST_F(InterviewEndToEnd, AFolderTheDiskRefusesAtCompletionIsSaidAndMakesNothing) {
  // The folder answered was fine; by completion a part of its path is a file.
  const std::string id = start("Swapped");
  // Six skips leave the folder question, the last of the seven. Adding or reordering questions
  // means changing this count.
  for (int i = 0; i < 6; ++i) answer(id, "", true);
  ASSERT_EQ(answer(id, "~/swapped/inner/acme")["complete"], true);
  const fs::path elsewhere = home_.path() / "swapped";
  fs::create_directories(elsewhere);
  // Needs "inner" not to exist yet: had the answer already created the folder, this open would
  // fail. The temporary stream closes at the end of the statement, so the file is on disk before
  // completion is asked for.
  std::ofstream(elsewhere / "inner") << "not a folder";

  const Json before = Json::parse(call("GET", "/api/entities").body)["total"];
  HttpReply refused = call("POST", "/api/entities/conversational/complete", Json{{"sessionId", id}}.dump());
  EXPECT_EQ(refused.status, 424) << refused.body;
  // Matches the fixed beginning alone; what follows the colon is the cause and may vary.
  EXPECT_NE(test::refusal_reason(refused.body)
                .find("Could not create the entity's project folder, so nothing was made: "),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(Json::parse(call("GET", "/api/entities").body)["total"], before) << "no entity was made";
  EXPECT_TRUE(fs::exists(session_file(id))) << "the interview is kept";
}

TEST_F(InterviewEndToEnd, EveryRefusalSaysWhy) {
  const std::string id = start("Reasons");
  // One request and the refusal expected for it. `reason` is a part of the message, not all of it,
  // and a null body means none is sent.
  struct Refused {
    std::string method, target;
    Json body;
    std::string as;
    int status;
    std::string reason;
  };
  const std::string none = "No creation interview with this id in your workspace";
  // The rows run in order on one session. The foreign DELETE must really delete nothing, or the
  // later colour and completion rows would get 404 instead of their 400.
  const std::vector<Refused> refusals{
      {"POST",
       "/api/entities/conversational/answer",
       {{"sessionId", "nope"}, {"answer", "x"}},
       "",
       404,
       none},
      // Another workspace's session reads like one that does not exist.
      {"POST",
       "/api/entities/conversational/answer",
       {{"sessionId", id}, {"answer", "x"}},
       "acme.bob",
       404,
       none},
      {"DELETE", "/api/entities/conversational/" + id, nullptr, "acme.bob", 404, none},
      {"POST", "/api/entities/conversational/complete", {{"sessionId", "nope"}}, "", 404, none},
      // The palette's colours are named in the refusal, a swatch's name is not one of them.
      {"POST",
       "/api/entities/conversational/colour",
       {{"sessionId", id}, {"colour", "Violet"}},
       "",
       400,
       "colour must be one of the palette's colours: #a78bfa, "},
      {"POST",
       "/api/entities/conversational/complete",
       {{"sessionId", id}},
       "",
       400,
       "The interview is not finished; answer the remaining questions or send forceComplete"},
  };
  for (const Refused& r : refusals) {
    // A null Json would dump as the text "null", so it is turned into an empty body, which also
    // leaves out the Content-Type header.
    HttpReply reply = call(r.method, r.target, r.body.is_null() ? "" : r.body.dump(), r.as);
    EXPECT_EQ(reply.status, r.status)
        << r.method << " " << r.target << " " << r.body.dump() << ": " << reply.body;
    EXPECT_NE(test::refusal_reason(reply.body).find(r.reason), std::string::npos)
        << r.method << " " << r.target << ": " << reply.body;
  }
  // The session is still there, untouched by another workspace's tries.
  EXPECT_TRUE(fs::exists(session_file(id)));
}

}  // namespace creation_interview_e2e_test
}  // namespace qv::gateway
