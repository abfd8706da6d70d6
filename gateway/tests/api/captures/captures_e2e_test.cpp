// Captures through the real binary: filing, correcting and dismissing, the list and the activity
// timeline across a restart, routing and attaching, promotion to a task, a knowledge note and the
// narrative log, captures from outside programs (repeats, batches, 32 posts of one item at once),
// chat attachment uploads (repeated names, names that climb out of their folder), who may reach
// which capture, and kill -9 right after an acknowledged capture or upload.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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
#include "gateway/tests/support/refusal.hpp"
#include "testing/database_engines.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace captures_e2e_test {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

Entity entity(std::string id, std::string owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Entity " + e.id;
  e.status = "active";
  e.owner = std::move(owner);
  return e;
}

RawCapture seeded_capture(std::string id, std::string workspace, std::optional<std::string> entity_id) {
  RawCapture c;
  c.id = std::move(id);
  c.workspace_id = std::move(workspace);
  c.entity_id = std::move(entity_id);
  c.source = "chat";
  c.raw_text = "seeded " + c.id;
  c.created_at = "2026-01-01T00:00:00Z";
  c.updated_at = c.created_at;
  return c;
}

// Entities of "default" and "acme", a deleted one, alice's personal space; captures attached to the
// deleted entity and to alice's space, filed before this process.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([&](std::vector<Entity>& v) {
    Entity gone = entity("e-gone", "default");
    gone.status = "DELETED";
    Entity personal = entity("e-alice", "default");
    personal.is_personal = true;
    personal.personal_user_id = "alice";
    v = {entity("e-def", "default"), entity("e-two", "default"), entity("e-acme", "acme"), gone, personal};
  });
  world->raw_captures.write([&](std::vector<RawCapture>& v) {
    v = {seeded_capture("c-gone", "default", "e-gone"), seeded_capture("c-alice", "default", "e-alice")};
  });
  test::write_world_snapshot(home, *world);
}

std::string multipart(const std::vector<std::string>& parts, const std::string& boundary = "XyZb") {
  std::string body;
  for (const auto& p : parts) body += "--" + boundary + "\r\n" + p;
  body += "--" + boundary + "--\r\n";
  return body;
}
std::string file_part(const std::string& filename, const std::string& data,
                      const std::string& type = "text/plain") {
  std::string head = "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return head + "\r\n" + data + "\r\n";
}
std::string field_part(const std::string& name, const std::string& value) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

class Gateway {
 public:
  explicit Gateway(const fs::path& home)
      : process_(GatewayProcess::start(
            GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}}, .home = home})),
        token_(qv::test::read_text_file(home / ".quorvessan-world" / "gateway_auth_token")),
        client_(process_.port()) {}

  // As the machine owner's token (`user` empty), or as the service principal `user` of `workspace`.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default", const std::string& user = "",
                 const std::string& content_type = "application/json") {
    return client_.request(method, target, body, headers(workspace, user, body.empty() ? "" : content_type));
  }
  test::HeaderList headers(const std::string& workspace, const std::string& user,
                           const std::string& content_type) {
    const std::string bearer = workspace == "default" && user.empty()
                                   ? token_
                                   : token_ + "." + workspace + "." + (user.empty() ? "svc" : user);
    test::HeaderList h{{"Authorization", "Bearer " + bearer}};
    if (!content_type.empty()) h.emplace_back("Content-Type", content_type);
    return h;
  }
  Json ok(const std::string& method, const std::string& target, const std::string& body = "",
          const std::string& workspace = "default", const std::string& user = "") {
    HttpReply r = call(method, target, body, workspace, user);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  Json capture(const Json& body, const std::string& workspace = "default", const std::string& user = "") {
    return ok("POST", "/api/captures", body.dump(), workspace, user);
  }
  HttpReply upload(const std::string& body, const std::string& workspace = "default") {
    return call("POST", "/api/chat/attachments", body, workspace, "", "multipart/form-data; boundary=XyZb");
  }
  uint16_t port() const { return process_.port(); }
  int kill_hard() { return process_.stop(SIGKILL); }
  GatewayProcess& process() { return process_; }

 private:
  GatewayProcess process_;
  std::string token_;
  GatewayClient client_;
};

fs::path vault(const fs::path& home) {
  return home / ".quorvessan-world" / "vault" / "workspaces";
}

std::vector<std::string> ids_of(const Json& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i["id"].get<std::string>());
  return out;
}

// Each test on the embedded file and on a PostgreSQL server.
class CapturesEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::use_database_engine(home_.path(), GetParam(), &why)) GTEST_SKIP() << why;
    seed_world(home_.path());
  }
  // Makes the home's tables, then a trigger that refuses capture inserts ("disk says no") while the
  // table `refuse_capture_rows` holds a row.
  void refuse_capture_inserts_on_demand() {
    {
      Gateway first(home_.path());
      EXPECT_EQ(first.process().stop(), 0);
    }
    test::db_rows(home_.path(), "CREATE TABLE refuse_capture_rows (on_off INTEGER)");
    for (const auto& sql :
         qv::test::refusing_trigger(GetParam(), "refuse_capture_insert", "INSERT", "raw_captures",
                                    "EXISTS (SELECT 1 FROM refuse_capture_rows)", "disk says no")) {
      test::db_rows(home_.path(), sql);
    }
  }
  qv::test::TempDir home_;
};

TEST_P(CapturesEndToEnd, FilingCorrectingAndDismissing) {
  Gateway gw(home_.path());
  Json made = gw.capture({{"raw_text", "  call the printer  "}, {"source", " "}, {"summary", "   "}});
  EXPECT_EQ(made["raw_text"], "call the printer");
  EXPECT_EQ(made["source"], "chat");
  EXPECT_EQ(made["status"], "raw");
  EXPECT_TRUE(made["metadata"].is_null());
  EXPECT_EQ(made["created_at"], made["updated_at"]);
  for (const char* absent : {"entity_id", "summary", "promoted_task_id"})
    EXPECT_FALSE(made.contains(absent)) << absent;
  EXPECT_EQ(made["workspace_id"], "default");
  const std::string id = made["id"];
  // Its note is in the workspace inbox.
  const fs::path inbox = vault(home_.path()) / "default" / "inbox" / "raw";
  ASSERT_TRUE(fs::exists(inbox)) << inbox;
  bool noted = false;
  for (const auto& f : fs::directory_iterator(inbox))
    noted |= f.path().filename().string().find(id) != std::string::npos;
  EXPECT_TRUE(noted);

  Json attached = gw.capture({{"raw_text", "x"}, {"entity_id", " e-def "}, {"metadata", {1, 2}}});
  EXPECT_EQ(attached["entity_id"], "e-def");
  EXPECT_EQ(attached["metadata"], Json({1, 2}));

  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  const Case refused[] = {
      {R"({"source":"chat"})", "application/json", 422},
      {R"({"raw_text":"a","raw_text":"b"})", "application/json", 422},
      {R"({"raw_text":" \t\n "})", "application/json", 400},
      {R"({"raw_text":"a","entity_id":"nope"})", "application/json", 400},
      {R"({"raw_text":"a","entity_id":"E-DEF"})", "application/json", 400},
      {R"({"raw_text":"a","entity_id":"e-acme"})", "application/json", 403},
      {R"({"raw_text":"a","entity_id":"e-gone"})", "application/json", 403},
      {R"({"raw_text":"a","entity_id":"e-alice"})", "application/json", 403},
      {R"({"raw_text":"a"})", "text/plain", 415},
      {R"({"raw_text":)", "application/json", 400},
      {R"({"raw_text":")" + std::string(2 * 1024 * 1024, 'a') + "\"}", "application/json", 413},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(gw.call("POST", "/api/captures", c.body, "default", "", c.content_type).status, c.status)
        << c.body.substr(0, 80);
  }

  // PATCH: a blank summary removes it, null leaves it, metadata replaced whole, status any of five.
  Json p1 = gw.ok("PATCH", "/api/captures/" + id, R"({"summary":"  printer  ","metadata":{"a":1}})");
  EXPECT_EQ(p1["summary"], "printer");
  Json p2 =
      gw.ok("PATCH", "/api/captures/" + id, R"({"summary":null,"metadata":{},"status":"promoted_to_task"})");
  EXPECT_EQ(p2["summary"], "printer");
  EXPECT_EQ(p2["metadata"], Json::object());
  EXPECT_EQ(p2["status"], "promoted_to_task");
  EXPECT_FALSE(p2.contains("promoted_task_id"));
  Json p3 = gw.ok("PATCH", "/api/captures/" + id, R"({"summary":"   "})");
  EXPECT_FALSE(p3.contains("summary"));
  EXPECT_GE(p3["updated_at"].get<std::string>(), made["updated_at"].get<std::string>());
  EXPECT_EQ(gw.call("PATCH", "/api/captures/" + id, R"({"status":"archived"})").status, 422);
  EXPECT_EQ(gw.call("PATCH", "/api/captures/nope", "{}").status, 404);
  // Only fields a capture does not have: refused naming them, rather than a 200 that changed nothing.
  auto unknown = gw.call("PATCH", "/api/captures/" + id, R"({"title":"x","Summary":"y"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find("title, Summary"), std::string::npos) << unknown.body;
  // Another workspace does not see it, not even to be told it exists.
  EXPECT_EQ(gw.call("PATCH", "/api/captures/" + id, "{}", "acme").status, 404);
  EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/dismiss", "", "acme").status, 404);
  Json dismissed = gw.ok("POST", "/api/captures/" + id + "/dismiss", "{\"ignored\":1}");
  EXPECT_EQ(dismissed["status"], "dismissed");
  EXPECT_EQ(gw.ok("POST", "/api/captures/" + id + "/dismiss")["status"], "dismissed");
}

// Each refusal of the capture, outside-capture, interpretation and upload routes says what was
// wrong: the field to correct, the entity that is not there, or the capture this caller cannot reach.
TEST_P(CapturesEndToEnd, EveryRefusalSaysWhatIsWrong) {
  Gateway gw(home_.path());
  const std::string loose = gw.capture({{"raw_text", "no entity yet"}})["id"];
  const std::string at = "/api/captures/" + loose;
  const std::string form = "multipart/form-data; boundary=XyZb";
  const Json filed = gw.ok("GET", "/api/captures?limit=200")["total"];
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string reason;  // a part of the refusal's reason
    std::string content_type = "application/json";
  };
  const std::vector<Case> cases = {
      {"/api/captures", R"({"raw_text":"  "})", 400, "raw_text is required"},
      {"/api/captures", R"({"raw_text":"x","entity_id":"nope"})", 400, "No entity"},
      {"/api/captures", R"({"raw_text":"x","entity_id":"e-acme"})", 403, "not visible"},
      {"/api/captures/nope/dismiss", "", 404, "No capture with this id"},
      {"/api/captures/c-gone/route", "{}", 404, "No capture with this id"},
      {at + "/attach", R"({"entity_id":" "})", 400, "entity_id is required"},
      {at + "/attach", R"({"entity_id":"nope"})", 400, "No entity"},
      {at + "/promote-task", R"({"priority":"urgent"})", 400, "priority is one of"},
      {at + "/promote-memory", R"({"entity_id":"nope"})", 400, "No entity"},
      {at + "/update-narrative", "{}", 400, "entity_id is required"},
      {at + "/update-narrative", R"({"entity_id":"nope"})", 400, "No entity"},
      {"/api/external-captures", R"({"raw_text":"x","source":" "})", 400, "source is required"},
      {"/api/external-captures", R"({"raw_text":" ","source":"cli"})", 400, "raw_text is required"},
      {"/api/external-captures", R"({"raw_text":"x","source":"cli","entity_id":"nope"})", 400, "No entity"},
      {"/api/capture/commit", R"({"intent":"bogus"})", 400, "intent must be one of"},
      {"/api/capture/commit", R"({"intent":"create_task","missionId":"nope","draft":{"taskTitle":"x"}})", 400,
       "No mission"},
      {"/api/chat/attachments", multipart({field_part("session_id", "s")}), 400, "needs a file part", form},
      {"/api/chat/attachments", multipart({file_part("a.txt", "x"), field_part("session_id", "..")}), 400,
       "session_id must be", form},
      {"/api/chat/attachments", multipart({file_part("..", "x")}), 400, "The file name", form},
      {"/api/chat/attachments", "--XyZb\r\nnot a part", 400, "The form could not be read", form},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call("POST", c.target, c.body, "default", "", c.content_type);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body << ": " << r.body;
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos)
        << c.target << " " << c.body << ": " << r.body;
  }
  HttpReply unknown = gw.call("PATCH", "/api/captures/nope", R"({"summary":"s"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(test::refusal_reason(unknown.body), "No capture with this id in your workspace");
  EXPECT_EQ(gw.ok("GET", "/api/captures?limit=200")["total"], filed) << "a refused request files nothing";
}

TEST_P(CapturesEndToEnd, ListFiltersPagesAndRoutes) {
  Gateway gw(home_.path());
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) made.push_back(gw.capture({{"raw_text", "note " + std::to_string(i)}})["id"]);
  made.push_back(gw.capture({{"raw_text", "on entity"}, {"entity_id", "e-def"}})["id"]);
  gw.capture({{"raw_text", "acme's"}}, "acme");
  gw.ok("PATCH", "/api/captures/" + made[1], R"({"status":"promoted_to_task"})");

  Json all = gw.ok("GET", "/api/captures");
  // Seeded captures of a deleted entity and of alice's space are not the token's to see.
  EXPECT_EQ(all["total"], 4);
  std::set<std::string> listed;
  for (const auto& id : ids_of(all["items"])) listed.insert(id);
  EXPECT_EQ(listed, std::set<std::string>(made.begin(), made.end()));
  // Newest first: created_at never increases along the page.
  for (size_t i = 1; i < all["items"].size(); ++i) {
    EXPECT_GE(all["items"][i - 1]["created_at"].get<std::string>(),
              all["items"][i]["created_at"].get<std::string>());
  }
  EXPECT_FALSE(all["items"][0].contains("route"));

  struct Case {
    std::string query;
    int status;
    int total;
  };
  const Case cases[] = {
      {"status=%20Promoted-To-Task%20", 200, 1},
      {"status=", 200, 0},
      {"status=all", 200, 0},
      {"entity_id=e-def", 200, 1},
      {"entity_id=E-DEF", 200, 0},
      {"limit=-1", 400, -1},
      {"limit=ten", 400, -1},
      {"with_route=yes", 400, -1},
      {"limit=1&limit=2", 400, -1},
      // What is still to file (under no entity) and what is filed; with a status, the inbox's two views.
      {"filed=false", 200, 3},
      {"filed=true", 200, 1},
      {"filed=false&status=raw", 200, 2},
      {"filed=true&status=raw", 200, 1},
      {"filed=maybe", 400, -1},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call("GET", "/api/captures?" + c.query);
    ASSERT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(r.body)["total"], c.total) << c.query;
    }
  }
  Json capped = gw.ok("GET", "/api/captures?limit=1000");
  EXPECT_EQ(capped["limit"], 200);
  Json none = gw.ok("GET", "/api/captures?limit=0");
  EXPECT_TRUE(none["items"].empty());
  EXPECT_EQ(none["hasMore"], true);
  Json past = gw.ok("GET", "/api/captures?offset=4");
  EXPECT_TRUE(past["items"].empty());
  EXPECT_EQ(past["hasMore"], false);
  Json paged = gw.ok("GET", "/api/captures?limit=2&offset=1");
  EXPECT_EQ(paged["items"].size(), 2u);
  EXPECT_EQ(paged["hasMore"], true);

  Json routed = gw.ok("GET", "/api/captures?with_route=true&entity_id=e-def");
  ASSERT_EQ(routed["items"].size(), 1u);
  const Json route = routed["items"][0]["route"];
  ASSERT_TRUE(route.is_object());
  for (const char* key : {"entityId", "entityName", "confidence", "reason", "signals"}) {
    EXPECT_TRUE(route.contains(key)) << key;
  }
  // Alice sees her own space's capture; another user of the workspace does not.
  EXPECT_EQ(gw.ok("GET", "/api/captures?entity_id=e-alice", "", "default", "alice")["total"], 1);
  EXPECT_EQ(gw.ok("GET", "/api/captures?entity_id=e-alice", "", "default", "bob")["total"], 0);
}

// A capture attached to a deleted entity, or to another user's personal space, is not there for the
// single-capture endpoints either: 404, never a change.
TEST_P(CapturesEndToEnd, SingleCaptureEndpointsApplyTheListsVisibility) {
  Gateway gw(home_.path());
  struct Case {
    std::string method;
    std::string path;
    std::string body;
  };
  const Case endpoints[] = {
      {"PATCH", "", R"({"summary":"x"})"},
      {"POST", "/dismiss", "{}"},
      {"POST", "/route", R"({"auto_apply":true,"selected_entity_id":"e-def"})"},
      {"POST", "/attach", R"({"entity_id":"e-def"})"},
      {"POST", "/promote-task", "{}"},
      {"POST", "/promote-memory", R"({"entity_id":"e-def"})"},
      {"POST", "/update-narrative", R"({"entity_id":"e-def"})"},
  };
  for (const auto& e : endpoints) {
    EXPECT_EQ(gw.call(e.method, "/api/captures/c-gone" + e.path, e.body).status, 404) << "deleted " << e.path;
    EXPECT_EQ(gw.call(e.method, "/api/captures/c-alice" + e.path, e.body, "default", "bob").status, 404)
        << "personal " << e.path;
  }
  // Nothing was changed or written for them.
  EXPECT_FALSE(
      fs::exists(vault(home_.path()) / "default" / "entities" / "entity-e-def--e-def" / "narrative"));
  Json alice = gw.ok("GET", "/api/captures?entity_id=e-alice", "", "default", "alice");
  ASSERT_EQ(alice["items"].size(), 1u);
  EXPECT_EQ(alice["items"][0]["status"], "raw");
  EXPECT_EQ(alice["items"][0]["updated_at"], "2026-01-01T00:00:00Z");
  // The owner of the space reaches it.
  EXPECT_EQ(gw.ok("POST", "/api/captures/c-alice/dismiss", "", "default", "alice")["status"], "dismissed");
}

TEST_P(CapturesEndToEnd, RoutingAndAttaching) {
  Gateway gw(home_.path());
  const std::string id = gw.capture({{"raw_text", "loose thought"}})["id"];
  // No signal and no selected entity: nothing to apply.
  Json r = gw.ok("POST", "/api/captures/" + id + "/route", R"({"auto_apply":true})");
  EXPECT_EQ(r["applied"], false);
  EXPECT_TRUE(r["suggestion"]["entityId"].is_null() || r["suggestion"]["confidence"].get<double>() < 0.8);
  EXPECT_FALSE(r["capture"].contains("entity_id"));
  EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/route", "{}", "acme").status, 404);
  EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/route", R"({"auto_apply":"yes"})").status, 422);

  struct Case {
    std::string entity;
    int status;
  };
  const Case attach[] = {{"  ", 400}, {"nope", 400}, {"e-acme", 403}, {"e-gone", 403}, {"e-alice", 403}};
  for (const auto& c : attach) {
    EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/attach", Json{{"entity_id", c.entity}}.dump()).status,
              c.status)
        << c.entity;
  }
  EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/attach", "{}").status, 422);
  Json a = gw.ok("POST", "/api/captures/" + id + "/attach", R"({"entity_id":" e-def "})");
  EXPECT_EQ(a["entity_id"], "e-def");
  // Already on that entity: the route confirms it and applies nothing.
  Json again = gw.ok("POST", "/api/captures/" + id + "/route", R"({"auto_apply":true})");
  EXPECT_EQ(again["applied"], false);
  EXPECT_EQ(again["capture"]["updated_at"], a["updated_at"]);
  // Its note moved to the entity's folder.
  EXPECT_TRUE(fs::exists(vault(home_.path()) / "default" / "entities" / "entity-e-def--e-def" / "raw"));
}

TEST_P(CapturesEndToEnd, PromotionToATaskOnceAndAgain) {
  Gateway gw(home_.path());
  Json c = gw.capture({{"raw_text", "  \r\n   fix the roof  \nsoon  "}, {"summary", "   "}});
  const std::string id = c["id"];
  EXPECT_EQ(gw.call("POST", "/api/captures/nope/promote-task", R"({"priority":"urgent"})").status, 404);
  EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/promote-task", R"({"priority":" high"})").status, 400);
  Json p = gw.ok("POST", "/api/captures/" + id + "/promote-task", R"({"priority":"HIGH","title":"   "})");
  EXPECT_EQ(p["task"]["title"], "fix the roof");
  EXPECT_EQ(p["task"]["priority"], "HIGH");
  EXPECT_EQ(p["task"]["metadata"],
            Json::parse(R"({"captureId":")" + id + R"(","source":"chat","provider":null})"));
  EXPECT_FALSE(p["task"].contains("entity_id"));
  EXPECT_EQ(p["capture"]["status"], "promoted_to_task");
  EXPECT_EQ(p["capture"]["promoted_task_id"], p["task"]["id"]);
  // A repeat answers the same pair, even with a body it would refuse.
  Json again = gw.ok("POST", "/api/captures/" + id + "/promote-task", R"({"priority":"urgent"})");
  EXPECT_EQ(again["task"]["id"], p["task"]["id"]);
  EXPECT_EQ(again["capture"], p["capture"]);
  // The task carries the capture's text (the creator files it as the task's capture note).
  EXPECT_EQ(gw.ok("GET", "/api/tasks/" + p["task"]["id"].get<std::string>())["result"],
            "Capture:\n" + c["raw_text"].get<std::string>());

  // Outside "default" a task needs an entity: the creator refuses and the capture stays raw.
  const std::string acme = gw.capture({{"raw_text", "acme thing"}}, "acme")["id"];
  EXPECT_EQ(gw.call("POST", "/api/captures/" + acme + "/promote-task", "{}", "acme").status, 400);
  EXPECT_EQ(gw.ok("GET", "/api/captures", "", "acme")["items"][0]["status"], "raw");
}

TEST_P(CapturesEndToEnd, PromotionToMemoryAndTheNarrativeLog) {
  Gateway gw(home_.path());
  const std::string id = gw.capture({{"raw_text", "  prefers mornings  "}, {"entity_id", "e-def"}})["id"];
  // Written for another entity: the note lies in that entity's folder and its front matter names it.
  Json m = gw.ok("POST", "/api/captures/" + id + "/promote-memory",
                 R"({"entity_id":"e-two","kind":" LESSONS ","title":"Mornings"})");
  EXPECT_EQ(m["capture"]["status"], "promoted_to_memory");
  EXPECT_EQ(m["capture"]["entity_id"], "e-two");
  const fs::path note = m["note_path"].get<std::string>();
  EXPECT_EQ(note.parent_path(),
            vault(home_.path()) / "default" / "entities" / "entity-e-two--e-two" / "lessons");
  const std::string text = qv::test::read_text_file(note);
  EXPECT_NE(text.find("entity_id: \"e-two\""), std::string::npos) << text;
  EXPECT_NE(text.find("entity_name: \"Entity e-two\""), std::string::npos) << text;
  EXPECT_NE(text.find("\nprefers mornings\n"), std::string::npos) << text;
  // The same title again: a new file beside it, the first one untouched.
  Json m2 =
      gw.ok("POST", "/api/captures/" + id + "/promote-memory", R"({"kind":"lesson","title":"Mornings"})");
  EXPECT_NE(m2["note_path"], m["note_path"]);
  EXPECT_NE(m2["note_path"].get<std::string>().find("-mornings-2.md"), std::string::npos) << m2["note_path"];
  EXPECT_EQ(qv::test::read_text_file(note), text);

  struct Case {
    std::string body;
    int status;
  };
  const Case memory_refused[] = {{R"({"entity_id":"nope"})", 400}, {R"({"entity_id":"e-acme"})", 403}};
  for (const auto& c : memory_refused) {
    EXPECT_EQ(gw.call("POST", "/api/captures/" + id + "/promote-memory", c.body).status, c.status) << c.body;
  }

  // The narrative: a blank summary falls back to the raw text; the log gets its header once.
  const std::string loose = gw.capture({{"raw_text", "  shipped v2  "}, {"summary", "draft"}})["id"];
  gw.ok("PATCH", "/api/captures/" + loose, R"({"summary":"   "})");
  EXPECT_EQ(gw.call("POST", "/api/captures/" + loose + "/update-narrative", "{}").status, 400);  // no entity
  const Case narrative_refused[] = {{R"({"entity_id":"nope"})", 400}, {R"({"entity_id":"e-acme"})", 403}};
  for (const auto& c : narrative_refused) {
    EXPECT_EQ(gw.call("POST", "/api/captures/" + loose + "/update-narrative", c.body).status, c.status)
        << c.body;
  }
  Json n1 = gw.ok("POST", "/api/captures/" + loose + "/update-narrative", R"({"entity_id":"e-def"})");
  EXPECT_EQ(n1["capture"]["status"], "narrative_updated");
  EXPECT_EQ(n1["capture"]["entity_id"], "e-def");
  Json n2 = gw.ok("POST", "/api/captures/" + loose + "/update-narrative", R"({"note":"  and v3  "})");
  EXPECT_EQ(n2["note_path"], n1["note_path"]);
  const std::string log = qv::test::read_text_file(n1["note_path"].get<std::string>());
  EXPECT_EQ(fs::path(n1["note_path"].get<std::string>()).filename(), "reviewed-updates.md");
  size_t headers = 0;
  for (size_t at = log.find("# Narrative Updates"); at != std::string::npos;
       at = log.find("# Narrative Updates", at + 1)) {
    ++headers;
  }
  EXPECT_EQ(headers, 1u) << log;
  EXPECT_NE(log.find("\nshipped v2\n"), std::string::npos) << log;
  EXPECT_LT(log.find("shipped v2"), log.find("and v3"));
  EXPECT_NE(log.find("_Source capture: `" + loose + "`_"), std::string::npos) << log;

  // The mirror's entities folder replaced by a file: the file system refused, and the answer says
  // so, not that the database did not take it; the capture is left as it was.
  const fs::path entities = vault(home_.path()) / "default" / "entities";
  fs::rename(entities, entities.string() + ".kept");
  std::ofstream(entities) << "not a folder";
  const std::string third = gw.capture({{"raw_text", "noted"}, {"entity_id", "e-def"}})["id"];
  for (const std::string route : {"/promote-memory", "/update-narrative"}) {
    SCOPED_TRACE(route);
    HttpReply r = gw.call("POST", "/api/captures/" + third + route, R"({"entity_id":"e-def"})");
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_NE(test::refusal_reason(r.body).find("could not write its file"), std::string::npos) << r.body;
    EXPECT_EQ(test::refusal_reason(r.body).find("database"), std::string::npos) << r.body;
  }
  // With the folder back, the same capture is promoted: the refusals left it as it was.
  fs::remove(entities);
  fs::rename(entities.string() + ".kept", entities);
  EXPECT_EQ(gw.ok("POST", "/api/captures/" + third + "/promote-memory",
                  R"({"entity_id":"e-def"})")["capture"]["status"],
            "promoted_to_memory");
}

TEST_P(CapturesEndToEnd, OutsideCapturesAreFiledOncePerItem) {
  Gateway gw(home_.path());
  const Json item = {{"raw_text", "build failed"},
                     {"source", " ci "},
                     {"external_id", " run-7 "},
                     {"title", " Nightly "},
                     {"metadata", {{"url", "old"}, {"k", 1}}},
                     {"url", "https://ci/7"}};
  Json first = gw.ok("POST", "/api/external-captures", item.dump());
  EXPECT_EQ(first["existing"], false);
  EXPECT_EQ(first["applied"], false);
  EXPECT_EQ(first["capture"]["source"], "ci");
  EXPECT_EQ(first["capture"]["metadata"].dump(),
            R"({"url":"https://ci/7","k":1,"externalId":"run-7","title":"Nightly"})");
  ASSERT_TRUE(first["suggestion"].contains("entityId"));
  // The same item, even with another text and an entity it would refuse: the first capture.
  Json repeat = item;
  repeat["raw_text"] = "other";
  repeat["entity_id"] = "e-acme";
  Json second = gw.ok("POST", "/api/external-captures", repeat.dump());
  EXPECT_EQ(second["existing"], true);
  EXPECT_EQ(second["capture"], first["capture"]);
  // Another source or workspace is another item.
  Json other_source = item;
  other_source["source"] = "cd";
  EXPECT_EQ(gw.ok("POST", "/api/external-captures", other_source.dump())["existing"], false);
  EXPECT_EQ(gw.ok("POST", "/api/external-captures", item.dump(), "acme")["existing"], false);

  struct Case {
    std::string body;
    int status;
  };
  const Case refused[] = {{R"({"raw_text":"a","source":"  "})", 400},
                          {R"({"raw_text":"  ","source":"ci"})", 400},
                          {R"({"raw_text":"a","source":"ci","entity_id":"nope"})", 400},
                          {R"({"raw_text":"a","source":"ci","entity_id":"e-alice"})", 403},
                          {R"({"raw_text":"a"})", 422},
                          {R"({"raw_text":"a","source":"ci","auto_route":null})", 422}};
  for (const auto& c : refused)
    EXPECT_EQ(gw.call("POST", "/api/external-captures", c.body).status, c.status) << c.body;

  Json batch = gw.ok("POST", "/api/external-captures/batch",
                     R"({"items":[{"raw_text":"b1","source":"mail","external_id":"m1"},
                                  {"raw_text":"  ","source":"mail"},
                                  ["b1 again","mail",null,"m1"]]})");
  ASSERT_EQ(batch["results"].size(), 3u);
  EXPECT_EQ(batch["results"][0]["ok"], true);
  EXPECT_EQ(batch["results"][1].dump(),
            R"({"ok":false,"applied":false,"existing":false,"error_status":400})");
  EXPECT_EQ(batch["results"][2]["existing"], true);
  EXPECT_EQ(batch["results"][2]["capture"]["id"], batch["results"][0]["capture"]["id"]);
  EXPECT_EQ(batch["created"], 1);
  EXPECT_EQ(batch["existing"], 1);
  EXPECT_EQ(batch["failed"], 1);
  EXPECT_EQ(gw.call("POST", "/api/external-captures/batch", R"({"items":[{"raw_text":"x"}]})").status, 422);
  EXPECT_EQ(gw.ok("POST", "/api/external-captures/batch", R"({"items":[]})").dump(),
            R"({"results":[],"created":0,"existing":0,"failed":0})");
}

TEST_P(CapturesEndToEnd, ThirtyTwoSimultaneousPostsOfOneItemMakeOneCapture) {
  Gateway gw(home_.path());
  const auto auth = gw.headers("default", "", "application/json");
  const std::string body = R"({"raw_text":"ping","source":"watch","external_id":"w-1"})";
  constexpr int kPosts = 32;
  std::vector<std::string> ids(kPosts);
  std::vector<int> statuses(kPosts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kPosts; ++i) {
    threads.emplace_back([&, i] {
      GatewayClient client(gw.port());
      HttpReply r = client.request("POST", "/api/external-captures", body, auth);
      statuses[i] = r.status;
      if (r.status == 200) ids[i] = Json::parse(r.body)["capture"]["id"];
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  Json listed = gw.ok("GET", "/api/captures?limit=200");
  int matching = 0;
  for (const auto& c : listed["items"]) matching += c["source"] == "watch" ? 1 : 0;
  EXPECT_EQ(matching, 1);
}

// A capture or a change of one whose row the database refuses is answered 503 naming the reason and
// taken back again: not listed, and not written by a later pass once the database takes rows again.
TEST_P(CapturesEndToEnd, ARefusedCaptureIsTakenBack) {
  refuse_capture_inserts_on_demand();
  Gateway gw(home_.path());
  const std::string earlier = gw.ok("POST", "/api/captures", R"({"raw_text":"earlier capture"})")["id"];
  test::db_rows(home_.path(), "INSERT INTO refuse_capture_rows VALUES (1)");
  HttpReply refused = gw.call("POST", "/api/captures", R"({"raw_text":"refused capture"})");
  EXPECT_EQ(refused.status, 503) << refused.body;
  // The store's own words stay in the log: the answer says in words that it was not saved.
  EXPECT_EQ(refused.body.find("disk says no"), std::string::npos) << refused.body;
  EXPECT_NE(refused.body.find("was not saved: the database refused the change"), std::string::npos)
      << refused.body;
  HttpReply change = gw.call("PATCH", "/api/captures/" + earlier, R"({"summary":"refused summary"})");
  EXPECT_EQ(change.status, 503) << change.body;
  // The store's own words stay in the log: the answer says in words that it was not saved.
  EXPECT_EQ(change.body.find("disk says no"), std::string::npos) << change.body;
  EXPECT_NE(change.body.find("was not saved: the database refused the change"), std::string::npos)
      << change.body;
  auto summary_of = [&](Gateway& g) {
    const Json listed = g.ok("GET", "/api/captures?limit=200");
    for (const auto& c : listed["items"]) {
      if (c["id"] == earlier) return c.value("summary", Json());
    }
    return Json("missing");
  };
  EXPECT_EQ(summary_of(gw), Json());
  auto listed_texts = [](Gateway& g) {
    std::set<std::string> texts;
    const Json listed = g.ok("GET", "/api/captures?limit=200");
    for (const auto& c : listed["items"]) texts.insert(c["raw_text"]);
    return texts;
  };
  EXPECT_FALSE(listed_texts(gw).contains("refused capture"));
  test::db_rows(home_.path(), "DELETE FROM refuse_capture_rows");
  EXPECT_EQ(gw.call("POST", "/api/captures", R"({"raw_text":"kept capture"})").status, 200);
  EXPECT_EQ(gw.process().stop(), 0);
  Gateway again(home_.path());
  const auto after = listed_texts(again);
  EXPECT_TRUE(after.contains("kept capture"));
  EXPECT_FALSE(after.contains("refused capture"));
  EXPECT_EQ(summary_of(again), Json());
}

// The timeline's capture share comes from an index by time kept as captures change: it must show
// what a walk of every capture would, across a change, a refused capture taken back and a restart
// (which reads the captures back beside the other tables).
TEST_P(CapturesEndToEnd, TheActivityTimelineFollowsCapturesAcrossChangesRefusalsAndARestart) {
  refuse_capture_inserts_on_demand();
  auto timeline = [](Gateway& g, const std::string& query = "", const std::string& user = "") {
    std::vector<std::string> refs;
    for (const auto& item : g.ok("GET", "/api/activity?source=capture" + query, "", "default", user)) {
      refs.push_back(item["refId"]);
    }
    return refs;
  };
  std::vector<std::string> made;
  std::vector<std::string> before_restart, listed_before;
  {
    Gateway gw(home_.path());
    // The seeded captures (filed long ago) are the deleted entity's, shown to nobody, and alice's
    // space's, shown to her alone; each new one goes to the top.
    EXPECT_EQ(timeline(gw), (std::vector<std::string>{}));
    EXPECT_EQ(timeline(gw, "", "bob"), (std::vector<std::string>{}));
    EXPECT_EQ(timeline(gw, "", "alice"), (std::vector<std::string>{"c-alice"}));
    for (const char* text : {"first", "second", "third"})
      made.push_back(gw.capture({{"raw_text", text}})["id"]);
    EXPECT_EQ(timeline(gw), (std::vector<std::string>{made[2], made[1], made[0]}));
    EXPECT_EQ(timeline(gw, "", "alice"), (std::vector<std::string>{made[2], made[1], made[0], "c-alice"}));
    EXPECT_EQ(timeline(gw, "&limit=2"), (std::vector<std::string>{made[2], made[1]}));
    // Dismissing the oldest gives it a new time: it moves to the top, once.
    gw.ok("POST", "/api/captures/" + made[0] + "/dismiss");
    EXPECT_EQ(timeline(gw, "&limit=3"), (std::vector<std::string>{made[0], made[2], made[1]}));
    EXPECT_EQ(timeline(gw, "&status=dismissed"), (std::vector<std::string>{made[0]}));
    // Another workspace's captures are its own timeline.
    gw.capture({{"raw_text", "acme note"}}, "acme");
    EXPECT_EQ(gw.ok("GET", "/api/activity?source=capture", "", "acme").size(), 1u);
    // A capture whose row is refused is taken back out of the list, and never shows.
    test::db_rows(home_.path(), "INSERT INTO refuse_capture_rows VALUES (1)");
    EXPECT_EQ(gw.call("POST", "/api/captures", R"({"raw_text":"refused"})").status, 503);
    test::db_rows(home_.path(), "DELETE FROM refuse_capture_rows");
    EXPECT_EQ(timeline(gw, "&limit=3"), (std::vector<std::string>{made[0], made[2], made[1]}));
    made.push_back(gw.capture({{"raw_text", "fourth"}})["id"]);
    before_restart = timeline(gw);
    EXPECT_EQ(before_restart, (std::vector<std::string>{made[3], made[0], made[2], made[1]}));
    listed_before = ids_of(gw.ok("GET", "/api/captures?limit=200")["items"]);
    EXPECT_EQ(gw.process().stop(), 0);
  }
  Gateway again(home_.path());
  // The first request after the start already has every capture, in the same order.
  EXPECT_EQ(timeline(again), before_restart);
  EXPECT_EQ(timeline(again, "", "alice"),
            (std::vector<std::string>{made[3], made[0], made[2], made[1], "c-alice"}));
  EXPECT_EQ(ids_of(again.ok("GET", "/api/captures?limit=200")["items"]), listed_before);
  EXPECT_EQ(again.ok("GET", "/api/activity?source=capture", "", "acme").size(), 1u);
  // And it keeps following the list after the start.
  again.ok("POST", "/api/captures/" + made[1] + "/dismiss");
  EXPECT_EQ(timeline(again, "&limit=2"), (std::vector<std::string>{made[1], made[3]}));
}

TEST_P(CapturesEndToEnd, AChatUploadWithANameTooLongForTheDiskIsStoredUnderAShorterOne) {
  Gateway gw(home_.path());
  const std::string given = std::string(300, 'n') + ".pdf";
  for (const char* content : {"one", "two"}) {
    HttpReply up = gw.upload(multipart({file_part(given, content)}));
    ASSERT_EQ(up.status, 200) << up.body;
    Json record = Json::parse(up.body);
    const std::string stored = record["filename"];
    EXPECT_LE(stored.size(), 255u);
    EXPECT_TRUE(stored.ends_with(".pdf")) << stored;
    EXPECT_EQ(fs::path(record["path"].get<std::string>()).filename().string(), stored);
    EXPECT_EQ(qv::test::read_text_file(record["path"].get<std::string>()), content);
  }
}

TEST_P(CapturesEndToEnd, ChatUploadsKeepEveryFileInItsOwnFolder) {
  Gateway gw(home_.path());
  const fs::path chat = home_.path() / ".quorvessan-world" / "uploads" / "chat";
  HttpReply a = gw.upload(multipart({file_part("photo.png", "first bytes", "")}));
  ASSERT_EQ(a.status, 200) << a.body;
  Json ra = Json::parse(a.body);
  EXPECT_EQ(ra["session_id"], "default");
  EXPECT_EQ(ra["filename"], "photo.png");
  EXPECT_EQ(ra["content_type"], "application/octet-stream");
  EXPECT_EQ(ra["size_bytes"], 11);
  EXPECT_EQ(fs::path(ra["path"].get<std::string>()), chat / "default" / "default" / "photo.png");
  // The same name again in the session: a second file, a second record, each with its own bytes.
  HttpReply b = gw.upload(multipart({file_part("photo.png", "second, longer bytes")}));
  ASSERT_EQ(b.status, 200) << b.body;
  Json rb = Json::parse(b.body);
  EXPECT_NE(rb["id"], ra["id"]);
  EXPECT_NE(rb["path"], ra["path"]);
  EXPECT_EQ(qv::test::read_text_file(ra["path"].get<std::string>()), "first bytes");
  EXPECT_EQ(qv::test::read_text_file(rb["path"].get<std::string>()), "second, longer bytes");
  EXPECT_EQ(rb["filename"], fs::path(rb["path"].get<std::string>()).filename().string());

  // Trimmed session after the file; another workspace has its own folder; a climbing name stays in.
  HttpReply c =
      gw.upload(multipart({file_part("../../notes.txt", "n"), field_part("session_id", "  s-42  ")}), "acme");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(fs::path(Json::parse(c.body)["path"].get<std::string>()), chat / "acme" / "s-42" / "notes.txt");
  // Two file parts: the last one is kept.
  HttpReply d = gw.upload(multipart({file_part("one.txt", "1"), file_part("two.txt", "2")}));
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(Json::parse(d.body)["filename"], "two.txt");

  struct Case {
    std::string body;
    std::string label;
  };
  const Case refused[] = {
      {multipart({field_part("session_id", "s")}), "no file"},
      {multipart({file_part("", "x")}), "empty file name"},
      {multipart({file_part("..", "x")}), "dot-dot"},
      {multipart({file_part("a/..", "x")}), "climbing to dot-dot"},
      {multipart({file_part(std::string("bad\0name.txt", 12), "x")}), "NUL in the name"},
      {multipart({file_part("x.txt", "x"), field_part("session_id", "../x")}), "climbing session"},
      {multipart({file_part("x.txt", "x"), field_part("session_id", "..")}), "dot-dot session"},
      {multipart({"Content-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n"}),
       "file part without a file name"},
      {"--XyZb\r\nbroken", "malformed"},
  };
  for (const auto& r : refused) EXPECT_EQ(gw.upload(r.body).status, 400) << r.label;
  EXPECT_EQ(gw.call("POST", "/api/chat/attachments", R"({"file":"x"})").status, 400);
  // Over the body limit: the server refuses the body before the form is read, nothing is written.
  EXPECT_EQ(gw.upload(multipart({file_part("big.bin", std::string(2 * 1024 * 1024 + 10, 'b'))})).status, 413);
  EXPECT_FALSE(fs::exists(chat / "default" / "default" / "big.bin"));
  // Nothing but the accepted files lies in the upload folders, and nothing outside them.
  size_t files = 0;
  for (const auto& f : fs::recursive_directory_iterator(chat)) files += f.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);  // photo.png, photo (2).png, notes.txt, two.txt
  EXPECT_FALSE(fs::exists(home_.path() / ".quorvessan-world" / "uploads" / "x"));
}

TEST_P(CapturesEndToEnd, AcknowledgedCapturesAndUploadsSurviveKillNine) {
  std::string plain, outside, attachment;
  {
    Gateway gw(home_.path());
    plain = gw.capture({{"raw_text", "remember the milk"}, {"entity_id", "e-def"}})["id"];
    outside = gw.ok("POST", "/api/external-captures",
                    R"({"raw_text":"x","source":"ci","external_id":"k9"})")["capture"]["id"];
    gw.ok("POST", "/api/captures/" + plain + "/dismiss");
    HttpReply up = gw.upload(multipart({file_part("kept.txt", "kept")}));
    ASSERT_EQ(up.status, 200);
    attachment = Json::parse(up.body)["id"];
    EXPECT_EQ(gw.kill_hard(), 128 + SIGKILL);
  }
  // The rows are on disk.
  EXPECT_EQ(test::db_rows(home_.path(), "SELECT id FROM raw_captures WHERE id = '" + plain + "'").size(), 1u);
  EXPECT_EQ(
      test::db_rows(home_.path(), "SELECT id FROM chat_attachments WHERE id = '" + attachment + "'").size(),
      1u);
  Gateway again(home_.path());
  Json listed = again.ok("GET", "/api/captures?entity_id=e-def");
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["id"], plain);
  EXPECT_EQ(listed["items"][0]["status"], "dismissed");
  // The item is still known: posting it again finds it.
  Json repeat =
      again.ok("POST", "/api/external-captures", R"({"raw_text":"x","source":"ci","external_id":"k9"})");
  EXPECT_EQ(repeat["existing"], true);
  EXPECT_EQ(repeat["capture"]["id"], outside);
  // The seeded captures that only the snapshot held are still there (and now in the table too).
  EXPECT_EQ(again.ok("GET", "/api/captures?entity_id=e-alice", "", "default", "alice")["total"], 1);
  EXPECT_EQ(test::db_rows(home_.path(), "SELECT id FROM raw_captures WHERE id = 'c-alice'").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, CapturesEndToEnd, qv::test::database_engines(), qv::test::engine_name);

}  // namespace captures_e2e_test
}  // namespace qv::gateway
