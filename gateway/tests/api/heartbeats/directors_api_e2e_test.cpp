// The directors, lessons, agent-group, agent, message and orchestration-rule endpoints of the real
// binary over a seeded world and the built-in director seed: what each answers, the status codes of
// bad requests, and that a caller of another workspace changes nothing (403 on every change).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "gateway/tests/support/static_principals.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayProcess;
using test::HttpReply;

// Two agent groups: "operations" (led by a built-in seeded director) and "g-plain" (no record).
void seed_world(const fs::path& home) {
  // Everything is set up in memory and then saved as one snapshot. A gateway has to be started
  // after this, because it is a separate process that sees only what lies in the home folder.
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  // The whole list is replaced, so nothing the fresh world may have held is left over. Tests rely
  // on exact counts and on this order: "operations" is at index 0 and "g-plain" at index 1 of the
  // directors list.
  world->agent_groups.rewrite_all([](std::vector<AgentGroup>& v) {
    v = {AgentGroup{"operations", "Operations", "o", "Ops"},
         AgentGroup{"g-plain", "Plain", "p", "Plain group"}};
  });
  // "a-orphan" has an empty group id on purpose: it is the one agent that the filter `group_id=`
  // must return.
  world->agents.rewrite_all([](std::vector<Agent>& v) {
    v = {Agent{"a-ops", "operations", "Ann", "Analyst", "coding", "", "", "", ""},
         Agent{"a-orphan", "", "Orphan", "Reader", "general", "", "", "", ""}};
  });
  // Only "operations" has a stored switch. "g-plain" has none, so its listed values are defaults
  // and its first heartbeat request has to work without a prior state.
  world->director_states.rewrite_all([](std::vector<DirectorState>& v) {
    v = {DirectorState{"operations", true, {"code"}}};
  });
  test::write_world_snapshot(home, *world);
}

// Runs one gateway process over a prepared home folder and sends it requests. `call` returns the
// raw reply, for tests that expect a refusal or an empty body; `json` is the shortcut for requests
// that must answer 200 with a JSON body.
class Gateway {
 public:
  explicit Gateway(const fs::path& home, fs::path cwd = {})
      : process_(test::start_with_static_principals(home, std::move(cwd))),
        token_(test::gateway_token(home)),
        client_(process_.port()) {}

  // As the operator (workspace "default"), or as principal "alice" of `workspace`.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default",
                 std::optional<std::string> content_type = std::nullopt) {
    // The principal is carried inside the bearer: for workspace "acme" it becomes the token
    // followed by ".acme.alice", while "default" sends the bare token. The workspace name
    // "default" therefore always means the operator here, never alice.
    std::string bearer = workspace == "default" ? token_ : token_ + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    // A body without an explicit type is sent as JSON, and an empty body gets no Content-Type at
    // all. An explicit type wins, which is how the 415 cases send "{}" as text/plain.
    if (!content_type && !body.empty()) content_type = "application/json";
    if (content_type) headers.emplace_back("Content-Type", *content_type);
    return client_.request(method, target, body, headers);
  }
  Json json(const std::string& method, const std::string& target, const std::string& body = "",
            const std::string& workspace = "default") {
    // The check is an EXPECT because ASSERT macros need a function returning void. After a failed
    // status the test carries on with a default Json, and the message shows the request and the
    // answer.
    HttpReply r = call(method, target, body, workspace);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  GatewayProcess& process() { return process_; }

 private:
  // Declaration order matters, since members are initialized in this order: the process is started
  // first, then the token is read from the home folder, then the client is built from the
  // process's port. Destruction runs in reverse, so the client goes before the process.
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

using test::db_rows;

// GoogleTest builds a new fixture for each test, so every test gets its own home folder and seeded
// world. The Gateway is a local of the test body and is destroyed before `home_`, so the folder
// outlives the process using it.
class DirectorsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { seed_world(home_.path()); }
  qv::test::TempDir home_;
};

// Returns a pointer into `list`, or null if nothing matches. The list must outlive the pointer, so
// callers keep the reply in a named variable instead of passing a temporary. An item without an id
// compares as "" and is skipped for any real id.
const Json* find_by_id(const Json& list, const std::string& id) {
  for (const auto& item : list) {
    if (item.value("id", "") == id) return &item;
  }
  return nullptr;
}

TEST_F(DirectorsEndToEnd, EveryChangeIsTheOperatorsAndOtherWorkspacesSeeNoDirectorsOrRules) {
  Gateway gw(home_.path());
  struct Change {
    std::string method, target, body;
  };
  // The requests are chosen so that 403 can come only from the caller. For example "{}" is a valid
  // rule, which the operator posts further down, and lesson "l1" is not inserted here, yet the
  // answer is 403 and not 404.
  const std::vector<Change> changes{
      {"PATCH", "/api/directors/operations", R"({"temperature":1.0})"},
      {"POST", "/api/directors/operations/heartbeat", R"({"enabled":false})"},
      {"DELETE", "/api/directors/ops-coordinator/lessons/l1", ""},
      {"POST", "/api/agent-groups", R"({"name":"Sneaky"})"},
      {"POST", "/api/agents", R"({"group_id":"operations","name":"Eve","role":"Spy"})"},
      {"POST", "/api/agents/operations/send", R"({"content":"hello"})"},
      {"POST", "/api/orchestration/rules", "{}"},
  };
  for (const auto& c : changes) {
    EXPECT_EQ(gw.call(c.method, c.target, c.body, "acme").status, 403) << c.method << " " << c.target;
  }
  // Nothing changed.
  EXPECT_EQ(gw.json("GET", "/api/agent-groups").size(), 2u);
  EXPECT_EQ(gw.json("GET", "/api/agents").size(), 2u);
  EXPECT_TRUE(gw.json("GET", "/api/agents/operations/messages").empty());
  EXPECT_TRUE(gw.json("GET", "/api/orchestration/rules").empty());
  const Json directors = gw.json("GET", "/api/directors");
  ASSERT_NE(find_by_id(directors, "operations"), nullptr);
  const Json ops = *find_by_id(directors, "operations");
  // The seeded switch is on and the refused request asked for off, so a value of true shows that
  // the request had no effect. In the same way, the temperature key would appear if the refused
  // PATCH had been stored.
  EXPECT_TRUE(ops["heartbeatEnabled"].get<bool>());
  EXPECT_FALSE(ops.contains("temperature"));
  // Lists scoped to the default workspace answer another workspace an empty array.
  EXPECT_EQ(gw.call("GET", "/api/directors", "", "acme").body, "[]");
  // A rule has to exist first; otherwise the empty answer to the other workspace would prove
  // nothing.
  gw.json("POST", "/api/orchestration/rules", "{}");
  EXPECT_EQ(gw.call("GET", "/api/orchestration/rules", "", "acme").body, "[]");
  // The roster itself is global: readable by any caller.
  EXPECT_EQ(gw.json("GET", "/api/agent-groups", "", "acme").size(), 2u);
  // A group's thread is the operator's conversation: another workspace cannot read it.
  gw.json("POST", "/api/agents/operations/send", R"({"content":"the quarterly numbers"})");
  // Uses `call` since a refusal is expected. The body is searched as well, because a 403 that
  // quoted the message would still leak it.
  const auto thread = gw.call("GET", "/api/agents/operations/messages", "", "acme");
  EXPECT_EQ(thread.status, 403);
  EXPECT_EQ(thread.body.find("quarterly"), std::string::npos);
}

TEST_F(DirectorsEndToEnd, DirectorsCombineGroupsSwitchesAndStoredRecords) {
  Gateway gw(home_.path());
  Json list = gw.json("GET", "/api/directors");
  ASSERT_EQ(list.size(), 2u);
  // "operations" is led by the seeded ops-coordinator: configurable, its (empty) model settings shown.
  EXPECT_EQ(list[0]["id"], "operations");
  EXPECT_TRUE(list[0]["heartbeatEnabled"].get<bool>());
  EXPECT_EQ(list[0]["autoTaskKinds"], Json::array({"code"}));
  EXPECT_TRUE(list[0]["configurable"].get<bool>());
  EXPECT_EQ(list[0]["modelProvider"], "");
  EXPECT_EQ(list[1]["id"], "g-plain");
  // With neither a stored switch nor a director record, a group is still listed: off, no task
  // kinds, not configurable, and without the model keys. An absent key thus differs from the empty
  // string that "operations" shows.
  EXPECT_FALSE(list[1]["heartbeatEnabled"].get<bool>());
  EXPECT_EQ(list[1]["autoTaskKinds"], Json::array());
  EXPECT_FALSE(list[1]["configurable"].get<bool>());
  EXPECT_FALSE(list[1].contains("modelProvider"));

  // PATCH through the group id finds the record by its group and writes it under its own id.
  Json updated = gw.json("PATCH", "/api/directors/operations", R"({"temperature":3.5,"modelName":"  m-1 "})");
  EXPECT_EQ(updated["id"], "ops-coordinator");
  // Temperature is clamped to the range 0 to 2 instead of being refused: 3.5 is stored as 2.0, and
  // -1 below as 0.0. Text is trimmed, so "  m-1 " becomes "m-1".
  EXPECT_EQ(updated["temperature"], 2.0);
  EXPECT_EQ(updated["model_name"], "m-1");
  EXPECT_EQ(updated["version"], 2);
  EXPECT_EQ(updated["slug"], "ops-coordinator");
  // A blank string clears a setting, so the key disappears from the record, while a field left out
  // of the body keeps its value: `model_name` is still "m-1". The record answers in snake_case,
  // the directors list in camelCase.
  updated = gw.json("PATCH", "/api/directors/ops-coordinator", R"({"temperature":-1,"modelProvider":"   "})");
  EXPECT_EQ(updated["temperature"], 0.0);
  EXPECT_FALSE(updated.contains("model_provider"));
  EXPECT_EQ(updated["model_name"], "m-1");
  EXPECT_EQ(updated["version"], 3);
  // An empty PATCH still counts as a write and raises the version. The result is 2 although the
  // other director is already at 3, so versions are counted per record.
  updated = gw.json("PATCH", "/api/directors/strategy-analyst", "{}");
  EXPECT_EQ(updated["version"], 2);
  // Reads through the group what was last written through the director's own id, showing that both
  // paths reach the same record.
  Json ops = gw.json("GET", "/api/directors")[0];
  EXPECT_EQ(ops["temperature"], 0.0);
  EXPECT_EQ(ops["modelName"], "m-1");

  struct Bad {
    std::string method, target, body;
    std::optional<std::string> type;
    int status;
  };
  // Malformed JSON answers 400, while well-formed JSON with a wrong type, a repeated key or a
  // missing required field answers 422. The heartbeat path takes group ids only: "ops-coordinator"
  // is a valid target for PATCH but gets 404 here.
  const std::vector<Bad> bad{
      {"PATCH", "/api/directors/nobody", "{}", std::nullopt, 404},
      {"PATCH", "/api/directors/operations", R"({"temperature":"hot"})", std::nullopt, 422},
      {"PATCH", "/api/directors/operations", R"({"prompt":"a","prompt":"b"})", std::nullopt, 422},
      {"PATCH", "/api/directors/operations", "{not json", std::nullopt, 400},
      {"PATCH", "/api/directors/operations", "{}", "text/plain", 415},
      {"POST", "/api/directors/nobody/heartbeat", R"({"enabled":true})", std::nullopt, 404},
      {"POST", "/api/directors/ops-coordinator/heartbeat", R"({"enabled":true})", std::nullopt, 404},
      {"POST", "/api/directors/g-plain/heartbeat", "{}", std::nullopt, 422},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(gw.call(b.method, b.target, b.body, "default", b.type).status, b.status)
        << b.method << " " << b.target << " " << b.body;
  }

  // The switch: twice for a group without a state leaves one state.
  Json view = gw.json("POST", "/api/directors/g-plain/heartbeat", R"({"enabled":true})");
  EXPECT_TRUE(view["heartbeatEnabled"].get<bool>());
  EXPECT_FALSE(view["configurable"].get<bool>());
  // The body may also be an array holding the field's value: "[false]" is read as enabled being
  // false.
  view = gw.json("POST", "/api/directors/g-plain/heartbeat", "[false]");
  EXPECT_FALSE(view["heartbeatEnabled"].get<bool>());
  EXPECT_FALSE(gw.json("GET", "/api/directors")[1]["heartbeatEnabled"].get<bool>());
}

TEST_F(DirectorsEndToEnd, LessonsListNewestFirstAndDeleteOnlyThroughTheirDirector) {
  Gateway gw(home_.path());
  // The rows go straight into the database of the running gateway, so the endpoint has to read
  // them at request time. They are inserted out of date order, and "l-theirs" is the newest, so it
  // would come first if it leaked into the operator's list.
  db_rows(
      home_.path(),
      "INSERT INTO director_lessons (id, director_id, created_at, embedding, data) VALUES "
      "('l-old', 'ops-coordinator', '2025-01-01T00:00:00+00:00', NULL, "
      "'{\"director_id\":\"ops-coordinator\",\"scope\":\"global\",\"lesson\":\"old\",\"source\":\"chat\","
      "\"created_at\":\"2025-01-01T00:00:00+00:00\"}'), "
      "('l-new', 'ops-coordinator', '2025-03-01T00:00:00+00:00', NULL, "
      "'{\"director_id\":\"ops-coordinator\",\"scope\":\"global\",\"lesson\":\"new\",\"source\":\"beat\","
      "\"severity\":\"hard\",\"created_at\":\"2025-03-01T00:00:00+00:00\",\"created_by\":\"u1\"}'), "
      "('l-other', 'strategy-analyst', '2025-02-01T00:00:00+00:00', NULL, "
      "'{\"director_id\":\"strategy-analyst\",\"scope\":\"global\",\"lesson\":\"other\",\"source\":\"chat\","
      "\"created_at\":\"2025-02-01T00:00:00+00:00\"}'), "
      "('l-theirs', 'ops-coordinator', '2025-04-01T00:00:00+00:00', NULL, "
      "'{\"director_id\":\"ops-coordinator\",\"scope\":\"global\",\"lesson\":\"theirs\",\"source\":\"chat\","
      "\"created_at\":\"2025-04-01T00:00:00+00:00\",\"workspace_id\":\"acme\"}')");
  Json lessons = gw.json("GET", "/api/directors/ops-coordinator/lessons");
  ASSERT_EQ(lessons.size(), 2u);
  EXPECT_EQ(lessons[0]["id"], "l-new");
  // The two lessons differ in their optional fields. A missing severity is reported as "soft",
  // whereas a missing `created_by` is left out of the answer. The embedding itself is not sent,
  // only whether there is one; the NULL column gives false.
  EXPECT_EQ(lessons[0]["severity"], "hard");
  EXPECT_EQ(lessons[0]["created_by"], "u1");
  EXPECT_FALSE(lessons[0]["has_embedding"].get<bool>());
  EXPECT_FALSE(lessons[0].contains("embedding"));
  EXPECT_EQ(lessons[1]["id"], "l-old");
  EXPECT_EQ(lessons[1]["severity"], "soft");
  EXPECT_FALSE(lessons[1].contains("created_by"));
  // Listing lessons for an unknown director is an empty list, not a 404.
  EXPECT_EQ(gw.call("GET", "/api/directors/nobody/lessons").body, "[]");

  // Another workspace's lesson is neither listed nor removable here; there only its own is listed.
  Json theirs = gw.json("GET", "/api/directors/ops-coordinator/lessons", "", "acme");
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0]["id"], "l-theirs");
  // The operator gets the same 404 as for a lesson that doesn't exist, so the answer doesn't
  // reveal another workspace's lesson. A caller from another workspace is stopped earlier, with
  // 403.
  EXPECT_EQ(gw.call("DELETE", "/api/directors/ops-coordinator/lessons/l-theirs").status, 404);
  EXPECT_EQ(gw.call("DELETE", "/api/directors/ops-coordinator/lessons/l-new", "", "acme").status, 403);
  EXPECT_EQ(gw.json("GET", "/api/directors/ops-coordinator/lessons", "", "acme").size(), 1u);

  // Another director's lesson is not found through this director's path, and stays.
  EXPECT_EQ(gw.call("DELETE", "/api/directors/ops-coordinator/lessons/l-other").status, 404);
  EXPECT_EQ(gw.json("GET", "/api/directors/strategy-analyst/lessons").size(), 1u);
  // Success is 204 with no body, so this can't go through `json`, which demands 200. Repeating the
  // delete answers 404.
  HttpReply gone = gw.call("DELETE", "/api/directors/ops-coordinator/lessons/l-old");
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(gw.json("GET", "/api/directors/ops-coordinator/lessons").size(), 1u);
  EXPECT_EQ(gw.call("DELETE", "/api/directors/ops-coordinator/lessons/l-old").status, 404);
}

TEST_F(DirectorsEndToEnd, GroupsAgentsAndMessages) {
  Gateway gw(home_.path());
  Json group = gw.json("POST", "/api/agent-groups", R"({"id":"  g-new ","name":" New "})");
  EXPECT_EQ(
      group,
      Json::parse(
          R"({"id":"g-new","name":"New","icon":"\ud83e\udded","description":"User-created director"})"));
  EXPECT_EQ(gw.call("POST", "/api/agent-groups", R"({"id":"g-new","name":"Again"})").status, 409);
  // A field that is present but blank answers 400, while a missing required field answers 422. The
  // agent requests below follow the same split.
  EXPECT_EQ(gw.call("POST", "/api/agent-groups", R"({"name":"  "})").status, 400);
  EXPECT_EQ(gw.call("POST", "/api/agent-groups", R"({"id":" ","name":"x"})").status, 400);
  EXPECT_EQ(gw.call("POST", "/api/agent-groups", R"({"icon":"x"})").status, 422);
  // An empty icon is kept as given; only a missing one gets the default. Without an id the gateway
  // generates one of 36 characters, the length of a UUID in text form.
  Json generated = gw.json("POST", "/api/agent-groups", R"({"name":"Gen","icon":""})");
  EXPECT_EQ(generated["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(generated["icon"], "");
  // A new group gets a switch, shown in the directors list.
  const Json directors = gw.json("GET", "/api/directors");
  const Json* listed = find_by_id(directors, "g-new");
  ASSERT_NE(listed, nullptr);
  EXPECT_FALSE((*listed)["heartbeatEnabled"].get<bool>());

  // The group id is trimmed when a group is created but not when an agent refers to it, so " g-new
  // " does not find "g-new".
  EXPECT_EQ(gw.call("POST", "/api/agents", R"({"group_id":" g-new ","name":"A","role":"R"})").status, 400);
  EXPECT_EQ(gw.call("POST", "/api/agents", R"({"group_id":"g-none","name":"A","role":"R"})").status, 400);
  EXPECT_EQ(gw.call("POST", "/api/agents", R"({"group_id":"g-new","name":"A","role":" "})").status, 400);
  EXPECT_EQ(gw.call("POST", "/api/agents", R"({"group_id":"g-new","name":"A"})").status, 422);
  Json agent = gw.json("POST", "/api/agents", R"({"id":"a-1","group_id":"g-new","name":" A ","role":"R"})");
  // The request uses `group_id` but the answer `groupId`. Fields left out of the request come back
  // filled with defaults.
  EXPECT_EQ(agent, Json::parse(R"({"id":"a-1","groupId":"g-new","name":"A","role":"R","kind":"general",
      "preferredProvider":"default","preferredModel":"default","mission":"","profile":""})"));
  EXPECT_EQ(gw.call("POST", "/api/agents", R"({"id":"a-1","group_id":"g-new","name":"B","role":"R"})").status,
            409);
  EXPECT_EQ(gw.json("GET", "/api/agents?group_id=g-new").size(), 1u);
  // An empty filter value is still a filter and selects agents without a group. Leaving the
  // parameter out lists all three: the two seeded ones and "a-1". Giving it twice is refused.
  Json empty_group = gw.json("GET", "/api/agents?group_id=");
  ASSERT_EQ(empty_group.size(), 1u);
  EXPECT_EQ(empty_group[0]["id"], "a-orphan");
  EXPECT_EQ(gw.json("GET", "/api/agents").size(), 3u);
  EXPECT_EQ(gw.call("GET", "/api/agents?group_id=a&group_id=b").status, 400);

  EXPECT_EQ(gw.call("POST", "/api/agents/g-new/send", R"({"content":"   "})").status, 400);
  Json sent = gw.json("POST", "/api/agents/g-new/send", R"({"content":"  hello there "})");
  EXPECT_EQ(sent["text"], "hello there");
  EXPECT_FALSE(sent["isAgent"].get<bool>());
  // The time has the shape "12:34". The length is an ASSERT so that reading index 2 on the next
  // line stays within the string.
  ASSERT_EQ(sent["time"].get<std::string>().size(), 5u);
  EXPECT_EQ(sent["time"].get<std::string>()[2], ':');
  gw.json("POST", "/api/agents/g-new/send", R"({"content":"second"})");
  // Kept in the world and in the memory store, listed once each, in order, with the world's ids.
  Json thread = gw.json("GET", "/api/agents/g-new/messages");
  // Two messages were sent and each is held in two stores, so a merge without matching them up
  // would list more than two.
  ASSERT_EQ(thread.size(), 2u) << thread.dump();
  EXPECT_EQ(thread[0]["id"], sent["id"]);
  EXPECT_EQ(thread[0]["text"], "hello there");
  EXPECT_EQ(thread[1]["text"], "second");
  // The session id is built around the group id, and both messages share the one session.
  auto sessions = db_rows(home_.path(), "SELECT id FROM sessions WHERE id = 'web-g-new-user'");
  EXPECT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(gw.json("GET", "/api/agents/g-unknown/messages").empty());
  // A thread can be written before its group exists, and reads back.
  EXPECT_EQ(gw.call("POST", "/api/agents/g-unknown/send", R"({"content":"anyone?"})").status, 200);
  EXPECT_EQ(gw.json("GET", "/api/agents/g-unknown/messages").size(), 1u);
}

// Each refusal names the field or the thing that was wrong.
TEST_F(DirectorsEndToEnd, RefusalsSayWhatIsWrong) {
  Gateway gw(home_.path());
  struct Case {
    std::string method, target, body;
    int status;
    std::string reason;  // a part of the answer's reason
  };
  // Each request is refused and so leaves the world unchanged, which keeps the cases independent
  // of their order. A reason is matched as a substring, so surrounding text may change without
  // breaking the test.
  const std::vector<Case> cases = {
      {"POST", "/api/agent-groups", R"({"name":"  "})", 400, "name must not be blank"},
      {"POST", "/api/agent-groups", R"({"id":" ","name":"x"})", 400, "id must not be blank"},
      {"POST", "/api/agent-groups", R"({"id":"operations","name":"Again"})", 409,
       "An agent group with this id already exists"},
      {"POST", "/api/agents", R"({"group_id":"operations","name":" ","role":"R"})", 400,
       "name must not be blank"},
      {"POST", "/api/agents", R"({"group_id":"operations","name":"A","role":" "})", 400,
       "role must not be blank"},
      {"POST", "/api/agents", R"({"group_id":" ","name":"A","role":"R"})", 400, "group_id must not be blank"},
      {"POST", "/api/agents", R"({"group_id":"g-none","name":"A","role":"R"})", 400,
       "group_id names no agent group"},
      {"POST", "/api/agents", R"({"id":"a-ops","group_id":"operations","name":"A","role":"R"})", 409,
       "An agent with this id already exists"},
      {"POST", "/api/agents/operations/send", R"({"content":"  "})", 400, "content must not be blank"},
      {"PATCH", "/api/directors/nobody", "{}", 404, "No director with this id"},
      {"POST", "/api/directors/nobody/heartbeat", R"({"enabled":true})", 404, "No agent group with this id"},
      {"DELETE", "/api/directors/ops-coordinator/lessons/l-none", "", 404,
       "No lesson with this id for this director"},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos)
        << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
}

TEST_F(DirectorsEndToEnd, OrchestrationRulesKeepTheirShape) {
  Gateway gw(home_.path());
  Json rule = gw.json("POST", "/api/orchestration/rules", R"({"id":"mine"})");
  // An id sent by the client is ignored, not refused; the rule gets a generated one.
  EXPECT_NE(rule["id"], "mine");
  EXPECT_EQ(rule["id"].get<std::string>().size(), 36u);
  // Unset rule fields are present as null, unlike director records, where an unset field is
  // absent. Checking `contains` first tells the two apart.
  for (const char* key :
       {"match_project", "match_department", "match_tag", "director_id", "model_id", "retry_count"}) {
    EXPECT_TRUE(rule.contains(key) && rule[key].is_null()) << key;
  }
  Json second = gw.json("POST", "/api/orchestration/rules", R"({"match_tag":"web","retry_count":2})");
  EXPECT_EQ(second["retry_count"], 2);
  EXPECT_EQ(gw.call("POST", "/api/orchestration/rules", R"({"retry_count":-1})").status, 422);
  EXPECT_EQ(gw.call("POST", "/api/orchestration/rules", R"({"retry_count":2.5})").status, 422);
  EXPECT_EQ(gw.call("POST", "/api/orchestration/rules", "{}", "default", "text/plain").status, 415);
  Json rules = gw.json("GET", "/api/orchestration/rules");
  // Only the two accepted rules are stored, in the order they were created; the three refused
  // requests left nothing behind.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["id"], rule["id"]);
  EXPECT_EQ(rules[1]["match_tag"], "web");
}

// The seed reads only the home folder (or the configured path) and the built-in copy, and never
// brings back a director the user deleted.
TEST_F(DirectorsEndToEnd, SeededDirectorsAreNotBroughtBackAndTheWorkingFolderIsNotRead) {
  qv::test::TempDir cwd;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the gateway starts.
  std::ofstream(cwd.path() / "agents_seed.json") << R"({"agents":[{"id":"planted","name":"Planted"}]})";
  {
    // The inner scope ends the first process before a second one opens the same home folder.
    Gateway gw(home_.path(), cwd.path());
    EXPECT_EQ(db_rows(home_.path(), "SELECT id FROM directors").size(), 9u) << gw.process().output();
    EXPECT_TRUE(db_rows(home_.path(), "SELECT id FROM directors WHERE id = 'planted'").empty());
    // Deletes the record directly in the database, so the next start finds a seeded home with one
    // director missing.
    db_rows(home_.path(), "DELETE FROM directors WHERE id = 'growth-operator'");
    EXPECT_EQ(gw.process().stop(), 0);
  }
  Gateway again(home_.path(), cwd.path());
  // Nine were seeded and one was deleted, so eight must remain. A seed that filled in missing ids
  // at every start would bring the count back to nine.
  EXPECT_EQ(db_rows(home_.path(), "SELECT id FROM directors").size(), 8u);
  EXPECT_TRUE(db_rows(home_.path(), "SELECT id FROM directors WHERE id = 'growth-operator'").empty());
}

}  // namespace
}  // namespace qv::gateway
