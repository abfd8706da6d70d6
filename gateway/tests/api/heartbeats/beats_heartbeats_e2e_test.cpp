// The heartbeat endpoints of the real binary over a seeded world: creation and its refusals, the
// caller's workspace only, PATCH changing only what it names (and refusing a new schedule while a
// fire holds the beat), DELETE, the results of an entity; and, with two self-registered accounts,
// each managing the beats of their own entity while another's entity and a beat without a target
// are refused; and the default beats of a new entity, given once.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blocking_pools.hpp"
#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/src/store/heartbeat_results_store.hpp"
#include "gateway/src/world/heartbeat_defaults.hpp"
#include "gateway/src/world/personal_space.hpp"
#include "gateway/tests/api/auth/auth_e2e_support.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "memory/database.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace beats_heartbeats_e2e_test {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Sent alone, this is the operator in the "default" workspace. Followed by ".acme.alice" it stands
// for the user alice in the workspace acme.
constexpr const char* kToken = "e2e-heartbeats-token-51d0";

// Writes the starting world as a snapshot into the home directory. It must run before the gateway
// starts, since the process reads its world from there.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    auto make = [](std::string id, std::string owner) {
      Entity e;
      e.id = std::move(id);
      e.name = "Entity " + e.id;
      e.status = "active";
      e.owner = std::move(owner);
      // Beats of their own keep the default plans (and their model calls) out of this test.
      e.entity_runtime = EntityRuntimeConfig{};
      e.entity_runtime->heartbeat_mode = EntityHeartbeatMode::Off;
      return e;
    };
    // One entity for each workspace, so that a test can aim at an entity of its own and at a
    // foreign one.
    v = {make("e-def", "default"), make("e-acme", "acme")};
  });
  test::write_world_snapshot(home, *world);
}

// Each test gets a fresh home directory with the seeded world and its own gateway process. The
// requests go through the API, while sql() reaches states that the API does not offer, such as a
// lease held by a fire.
class BeatsHeartbeatsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the snapshot has to be in place before the process starts, and the client
    // needs the port of the running process.
    seed_world(home_.path());
    process_ = std::make_unique<GatewayProcess>(GatewayProcess::start(
        GatewayOptions{.env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                       .home = home_.path()}));
    client_ = std::make_unique<GatewayClient>(process_->port());
    // The listener is bound before the database is set up; the first answer means start-up is over.
    ASSERT_EQ(call("GET", "/api/heartbeats").status, 200);
  }

  // Any workspace other than "default" is called as the user alice. This form of token depends on
  // the static principals switch set in SetUp. The content type is sent only with a body.
  HttpReply call(const std::string& method, const std::string& target, const std::string& body = "",
                 const std::string& workspace = "default") {
    std::string bearer =
        workspace == "default" ? std::string(kToken) : std::string(kToken) + "." + workspace + ".alice";
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client_->request(method, target, body, headers);
  }
  // Calls as the operator and expects 200. A refusal is recorded with the request that caused it
  // and gives an empty Json.
  Json json(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpReply r = call(method, target, body);
    EXPECT_EQ(r.status, 200) << method << " " << target << " " << body << ": " << r.body;
    return r.status == 200 ? Json::parse(r.body) : Json();
  }
  // Runs one statement on the gateway's database file, beside the running gateway.
  void sql(const std::string& statement, memory::DbParams params) {
    test::db_execute(home_.path(), statement, std::move(params));
  }

  // Members are destroyed in reverse order, so the client and the process are gone before their
  // directory is removed. Keep home_ declared first.
  qv::test::TempDir home_;
  std::unique_ptr<GatewayProcess> process_;
  std::unique_ptr<GatewayClient> client_;
};

TEST_F(BeatsHeartbeatsEndToEnd, CreateAndItsRefusals) {
  // The name is sent with blanks around it and the body names the workspace acme. Neither is taken
  // over: the name is trimmed, and the workspace is that of the caller.
  Json made =
      json("POST", "/api/heartbeats",
           R"({"name":"  Morning check ","targetKind":"entity","targetId":"e-def","directorId":"operations",)"
           R"("cron":"0 0 9 * * *","workspaceId":"acme"})");
  // The prefix "hb_" takes 3 of the 39 characters and leaves 36 for the rest of the id.
  EXPECT_EQ(made["id"].get<std::string>().size(), 39u);
  EXPECT_EQ(made["id"].get<std::string>().rfind("hb_", 0), 0u);
  EXPECT_EQ(made["name"], "Morning check");
  EXPECT_EQ(made["workspace_id"], "default");
  EXPECT_EQ(made["enabled"], true);
  // The cron has six fields with the seconds first, so "0 0 9 * * *" means nine o'clock each day,
  // in UTC. The date depends on when the test runs and is left open.
  EXPECT_TRUE(made["next_fire_at"].get<std::string>().ends_with("T09:00:00+00:00")) << made;
  EXPECT_EQ(made["created_at"], made["updated_at"]);
  // The key is absent while no fire holds the beat. It appears once a lease is set, as the PATCH
  // test shows.
  EXPECT_FALSE(made.contains("lease_token"));

  Json cadence =
      json("POST", "/api/heartbeats",
           R"({"name":"hourly","targetKind":"entity","directorId":"operations","cadenceSecs":3600})");
  // Compares with the creation time in the answer and not with the test's own clock, so the hour
  // must match exactly however slow the machine is.
  auto created = parse_rfc3339(cadence["created_at"].get<std::string>()).value();
  EXPECT_EQ(parse_rfc3339(cadence["next_fire_at"].get<std::string>()).value(),
            created + std::chrono::hours(1));

  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // One valid schedule does not excuse the other: cadence 0 is refused beside a good cron, and a
  // five-field cron beside a good cadence. The 9,000,000,000 seconds come to about 285 years. A
  // foreign entity is a 403, whereas an entity or director that does not exist is a 400, being a
  // mistake in the body.
  const std::vector<Case> cases = {
      {"blank name", R"({"name":"   ","targetKind":"entity","directorId":"d","cadenceSecs":60})", 400},
      {"no schedule", R"({"name":"x","targetKind":"entity","directorId":"d"})", 400},
      {"cadence 0 with a valid cron",
       R"({"name":"x","targetKind":"entity","directorId":"d","cron":"0 0 9 * * *","cadenceSecs":0})", 400},
      {"five-field cron",
       R"({"name":"x","targetKind":"entity","directorId":"d","cron":"0 9 * * *","cadenceSecs":60})", 400},
      {"cadence beyond ten years",
       R"({"name":"x","targetKind":"entity","directorId":"d","cadenceSecs":9000000000})", 400},
      {"name of the wrong type", R"({"name":5,"targetKind":"entity","directorId":"d","cadenceSecs":60})",
       422},
      {"required key missing", R"({"name":"x","directorId":"d","cadenceSecs":60})", 422},
      {"key given twice",
       R"({"name":"x","name":"y","targetKind":"entity","directorId":"d","cadenceSecs":60})", 422},
      {"a director nobody has",
       R"({"name":"x","targetKind":"entity","targetId":"e-def","directorId":"nobody","cadenceSecs":60})",
       400},
      {"an entity of another workspace",
       R"({"name":"x","targetKind":"entity","targetId":"e-acme","directorId":"operations","cadenceSecs":60})",
       403},
      {"an entity nobody has",
       R"({"name":"x","targetKind":"entity","targetId":"e-none","directorId":"operations","cadenceSecs":60})",
       400},
  };
  for (const auto& c : cases) EXPECT_EQ(call("POST", "/api/heartbeats", c.body).status, c.status) << c.name;
  // Text that does not parse is a 400, unlike the 422 of the rows above whose JSON is valid but of
  // the wrong shape.
  EXPECT_EQ(call("POST", "/api/heartbeats", "{broken").status, 400);

  // Only the caller's workspace is listed (a caller's personal space brings beats of its own);
  // nothing of the refusals was stored.
  auto names_in = [this](const std::string& workspace) {
    HttpReply r = call("GET", "/api/heartbeats", "", workspace);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const auto& b : Json::parse(r.body)) {
      EXPECT_EQ(b["workspace_id"], workspace) << b;
      if (!b.value("target_id", std::string()).starts_with("personal_")) names.push_back(b["name"]);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // The two successful creations and nothing else. The capital letter sorts before the small ones,
  // so "Morning check" comes first.
  EXPECT_EQ(names_in("default"), (std::vector<std::string>{"Morning check", "hourly"}));
  // Also shows that the "acme" named in the first body did not move that beat into the other
  // workspace.
  EXPECT_EQ(names_in("acme"), std::vector<std::string>{});
}

// The list answers each beat as its own routes answer it, and shows every change in the next list.
TEST_F(BeatsHeartbeatsEndToEnd, ListFollowsEveryChange) {
  // Returns the whole beat as the list shows it, or a null Json when the id is not listed.
  // Comparing whole objects catches a field that differs between the list and the single routes.
  auto listed = [this](const std::string& id) {
    HttpReply r = call("GET", "/api/heartbeats");
    EXPECT_EQ(r.status, 200) << r.body;
    for (const auto& b : Json::parse(r.body))
      if (b["id"] == id) return b;
    return Json();
  };
  // The cadence of 604800 seconds is a week, far longer than the test takes, so no fire changes
  // the beat between the answer and the list.
  Json made = json("POST", "/api/heartbeats",
                   R"({"name":"Weekly","targetKind":"entity","targetId":"e-def","directorId":"operations",)"
                   R"("cadenceSecs":604800})");
  const std::string id = made["id"];
  EXPECT_EQ(listed(id), made);
  Json renamed = json("PATCH", "/api/heartbeats/" + id, R"({"name":"Weekly review","enabled":false})");
  EXPECT_EQ(renamed["name"], "Weekly review");
  // The list must agree with the PATCH answer in every field, including the new updated_at. A list
  // served from an older copy would fail here.
  EXPECT_EQ(listed(id), renamed);
  ASSERT_EQ(call("DELETE", "/api/heartbeats/" + id).status, 204);
  EXPECT_TRUE(listed(id).is_null());
}

// Each refusal names what was wrong, so a caller with curl knows what to fix; a beat or entity of
// another workspace reads exactly as one that does not exist.
TEST_F(BeatsHeartbeatsEndToEnd, RefusalsSayWhatIsWrong) {
  const std::string id =
      json("POST", "/api/heartbeats",
           R"({"name":"n","targetKind":"entity","targetId":"e-def","directorId":"operations",)"
           R"("cadenceSecs":60})")["id"];
  // This beat is real and belongs to "default". The rows that use it as acme check that it reads
  // like a missing one.
  const std::string beat = "/api/heartbeats/" + id;
  const std::string unknown = "No heartbeat with this id in your workspace";
  struct Case {
    // The workspace comes last and has a default, so a row names it only when the caller is not
    // the operator.
    std::string method, target, body;
    int status;
    std::string reason;  // a part of the answer's reason
    std::string workspace = "default";
  };
  // A blank name, a bad schedule and a blank or unknown director each have a message of their own.
  // Two crons parse and still can never fire again: 31 February does not exist, and the seventh
  // field limits the other to the year 2020. PATCH applies the same schedule rules as POST.
  const std::vector<Case> cases = {
      {"POST", "/api/heartbeats", R"({"name":" ","targetKind":"entity","directorId":"d","cadenceSecs":60})",
       400, "name must not be blank"},
      {"POST", "/api/heartbeats", R"({"name":"x","targetKind":"entity","directorId":"d","cron":"daily"})",
       400, "cron is not a valid cron expression"},
      {"POST", "/api/heartbeats", R"({"name":"x","targetKind":"entity","directorId":"d"})", 400,
       "give cron or cadenceSecs"},
      {"POST", "/api/heartbeats", R"({"name":"x","targetKind":"entity","directorId":"d","cadenceSecs":0})",
       400, "cadenceSecs must be between 1 and"},
      {"POST", "/api/heartbeats", R"({"name":"x","targetKind":"entity","directorId":"  ","cadenceSecs":60})",
       400, "directorId must not be blank"},
      {"POST", "/api/heartbeats",
       R"({"name":"x","targetKind":"entity","directorId":"nobody","cadenceSecs":60})", 400,
       "directorId names no director"},
      {"POST", "/api/heartbeats",
       R"({"name":"x","targetKind":"entity","targetId":"e-none","directorId":"operations","cadenceSecs":60})",
       400, "targetId names no entity or mission"},
      {"POST", "/api/heartbeats",
       R"({"name":"x","targetKind":"entity","targetId":"e-acme","directorId":"operations","cadenceSecs":60})",
       403, "targetId names a target you may not use"},
      {"PATCH", beat, R"({"cron":"every day"})", 400, "cron is not a valid cron expression"},
      // As POST /api/schedule refuses it: a beat that could never fire is not stored as planned.
      {"POST", "/api/heartbeats",
       R"({"name":"x","targetKind":"entity","targetId":"e-def","directorId":"operations","cron":"0 0 0 31 2 *"})",
       400, R"(no upcoming run for cron "0 0 0 31 2 *")"},
      {"POST", "/api/heartbeats",
       R"({"name":"x","targetKind":"entity","targetId":"e-def","directorId":"operations","cron":"0 0 0 1 1 * 2020"})",
       400, "cron has no upcoming run"},
      {"PATCH", beat, R"({"cron":"0 0 0 31 2 *"})", 400, R"(no upcoming run for cron "0 0 0 31 2 *")"},
      {"PATCH", beat, R"({"cadenceSecs":0})", 400, "cadenceSecs must be between 1 and"},
      {"PATCH", "/api/heartbeats/hb_missing", R"({"name":"x"})", 404, unknown},
      {"PATCH", beat, R"({"name":"x"})", 404, unknown, "acme"},
      {"DELETE", "/api/heartbeats/hb_missing", "", 404, unknown},
      {"DELETE", beat, "", 404, unknown, "acme"},
      {"GET", "/api/entities/nobody/heartbeat-results", "", 404, "No entity with this id in your workspace"},
      {"GET", "/api/entities/e-acme/heartbeat-results", "", 404, "No entity with this id in your workspace"},
  };
  for (const auto& c : cases) {
    HttpReply r = call(c.method, c.target, c.body, c.workspace);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body;
    // Looks for a part of the reason, so the upper bound of the cadence can change without
    // touching these rows.
    EXPECT_NE(test::refusal_reason(r.body).find(c.reason), std::string::npos)
        << c.method << " " << c.target << " " << c.body << ": " << r.body;
  }
}

TEST_F(BeatsHeartbeatsEndToEnd, PatchChangesOnlyWhatItNames) {
  // The condition is set here and never named in a later PATCH, so its value at the end shows that
  // unnamed fields survive.
  Json made = json("POST", "/api/heartbeats",
                   R"({"name":"check","targetKind":"entity","targetId":"e-def","directorId":"operations",)"
                   R"("cron":"0 0 9 * * *","condition":"beat:review:x"})");
  const std::string id = made["id"];
  const std::string path = "/api/heartbeats/" + id;

  // An empty object is a valid change that names nothing. The plan stays as it was, yet updated_at
  // moves on.
  Json same = json("PATCH", path, "{}");
  EXPECT_EQ(same["name"], "check");
  EXPECT_EQ(same["next_fire_at"], made["next_fire_at"]);
  EXPECT_NE(same["updated_at"], made["updated_at"]);

  // A null cron reads as not given and does not clear the schedule. Pausing keeps the planned time
  // too, so next_fire_at is unchanged.
  Json paused = json("PATCH", path, R"({"enabled":false,"cron":null})");
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["cron"], "0 0 9 * * *");
  EXPECT_EQ(paused["next_fire_at"], made["next_fire_at"]);

  // With both schedules given, the cron decides the next fire: the time falls on a full hour, as
  // "0 0 * * * *" says, and is not simply 60 seconds ahead.
  Json hourly = json("PATCH", path, R"({"cadenceSecs":60,"cron":"0 0 * * * *","enabled":true})");
  EXPECT_EQ(hourly["enabled"], true);
  EXPECT_TRUE(hourly["next_fire_at"].get<std::string>().ends_with(":00:00+00:00")) << hourly;
  EXPECT_EQ(hourly["condition"], "beat:review:x");

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  };
  // The wrong type for enabled is a 422 from reading the body, whereas the schedules are well
  // formed and refused for their value with 400.
  const std::vector<Case> cases = {
      {"cadence 0", path, R"({"cadenceSecs":0})", 400},
      {"cron that does not parse", path, R"({"cron":"every day"})", 400},
      {"enabled of the wrong type", path, R"({"enabled":"yes"})", 422},
      {"unknown beat", "/api/heartbeats/hb_missing", R"({"name":"x"})", 404},
  };
  for (const auto& c : cases) EXPECT_EQ(call("PATCH", c.target, c.body).status, c.status) << c.name;

  // While a fire holds the beat, a new schedule would be overwritten by the fire: 409. A rename is fine.
  sql("UPDATE heartbeats SET lease_until = '2999-01-01T00:00:00+00:00', lease_token = 'held' WHERE id = $1",
      {id});
  EXPECT_EQ(call("PATCH", path, R"({"cron":"0 0 6 * * *"})").status, 409);
  // Changing the name must leave the lease alone, or the fire that holds the beat would lose it.
  // The cron is still the hourly one, which also proves that the refused schedule was not stored.
  Json renamed = json("PATCH", path, R"({"name":"renamed"})");
  EXPECT_EQ(renamed["name"], "renamed");
  EXPECT_EQ(renamed["cron"], "0 0 * * * *");
  EXPECT_EQ(renamed["lease_token"], "held");
}

TEST_F(BeatsHeartbeatsEndToEnd, DeleteAndOtherWorkspaces) {
  // Created by the operator without a targetId, which is the kind of beat other callers may not
  // create.
  const std::string id =
      json("POST", "/api/heartbeats",
           R"({"name":"gone soon","targetKind":"entity","directorId":"operations","cadenceSecs":60})")["id"];
  // A beat of another workspace is, to the operator's endpoints, no beat at all.
  sql("INSERT INTO heartbeats (id, data, enabled, target_kind, director_id) VALUES ('hb_acme', $1, 1, "
      "'entity', 'd')",
      {std::string(R"({"workspace_id":"acme","name":"theirs","enabled":true,"target_kind":"entity",)"
                   R"("director_id":"d","cadence_secs":60,"created_at":"2026-01-01T00:00:00+00:00",)"
                   R"("updated_at":"2026-01-01T00:00:00+00:00"})")});
  // The row does exist in the table. The 404 therefore comes from comparing workspaces, not from a
  // failed lookup of the id.
  EXPECT_EQ(call("PATCH", "/api/heartbeats/hb_acme", R"({"name":"mine"})").status, 404);
  EXPECT_EQ(call("DELETE", "/api/heartbeats/hb_acme").status, 404);

  // Another workspace's caller: a beat without a target is the operator's even in its own
  // workspace, and the operator's beats are no beats at all to it.
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    int status;
  };
  // Called as alice of acme. She can see hb_acme, but it has no target, so changing it is a 403.
  // The operator's beat lies in another workspace and is a 404 to her.
  const std::vector<Case> changes = {
      {"POST", "/api/heartbeats", R"({"name":"x","targetKind":"entity","directorId":"d","cadenceSecs":60})",
       403},
      {"PATCH", "/api/heartbeats/hb_acme", R"({"name":"x"})", 403},
      {"PATCH", "/api/heartbeats/" + id, R"({"name":"x"})", 404},
      {"DELETE", "/api/heartbeats/hb_acme", "", 403},
      {"DELETE", "/api/heartbeats/" + id, "", 404},
  };
  for (const auto& c : changes) {
    EXPECT_EQ(call(c.method, c.target, c.body, "acme").status, c.status) << c.method << " " << c.target;
  }

  // The delete succeeds, so the refused attempts above had left the beat in place. The second
  // delete finds nothing and answers 404.
  EXPECT_EQ(call("DELETE", "/api/heartbeats/" + id).status, 204);
  EXPECT_EQ(call("DELETE", "/api/heartbeats/" + id).status, 404);
}

TEST_F(BeatsHeartbeatsEndToEnd, EntityResultsNewestFirstInTheCallersWorkspace) {
  {
    // The results are written through the store itself, on the same database file as the running
    // gateway. The pools are declared first and so outlive the database that uses them, and the
    // scope closes both before the gateway is asked.
    BlockingPools pools;
    auto db =
        memory::open_database("file://" + (home_.path() / ".quorvessan-world" / "db").string(), pools.io());
    ASSERT_TRUE(db) << db.error().joined();
    DbHeartbeatResultsStore results(*db);
    // Records r0 to r54, one for each minute from 00:00 to 00:54. The two-digit minute keeps the
    // times in the same order as text and as time.
    for (int i = 0; i < 55; ++i) {
      char fired[40];
      std::snprintf(fired, sizeof fired, "2026-01-01T00:%02d:00+00:00", i);
      // The same time fills both time positions, so the expected order does not depend on which of
      // them the list sorts by.
      HeartbeatResult r{"r" + std::to_string(i),        "hb",         std::string("default"),
                        std::string("e-def"),           "operations", fired,
                        "summary " + std::to_string(i), fired};
      auto recorded = qv::test::run_coro(results.record(r));
      ASSERT_TRUE(recorded) << recorded.error().joined();
    }
  }
  Json listed = json("GET", "/api/entities/e-def/heartbeat-results");
  // 55 results are stored and 50 come back, newest first: r54 at index 0 and r5 at index 49. The
  // five oldest, r0 to r4, fall off the end.
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed[0]["id"], "r54");
  EXPECT_EQ(listed[49]["id"], "r5");
  EXPECT_EQ(listed[0]["workspace_id"], "default");
  // An entity the caller does not see is a 404, in both directions and just like an id that does
  // not exist.
  EXPECT_EQ(call("GET", "/api/entities/e-def/heartbeat-results", "", "acme").status, 404);
  EXPECT_EQ(call("GET", "/api/entities/e-acme/heartbeat-results").status, 404);
  EXPECT_EQ(call("GET", "/api/entities/nobody/heartbeat-results").status, 404);
  // The owner's view of an entity without results is an empty array with 200. This keeps "nothing
  // recorded yet" apart from "no such entity".
  HttpReply theirs = call("GET", "/api/entities/e-acme/heartbeat-results", "", "acme");
  EXPECT_EQ(theirs.status, 200);
  EXPECT_EQ(Json::parse(theirs.body), Json::array());
}

// Two people who registered themselves: each manages the beats of an entity of their own (their
// personal space), the other's entity is refused, and a beat without a target is the operator's.
TEST(BeatsOfSelfRegisteredAccounts, EachManagesTheirOwnEntitysBeatsOnly) {
  // This gateway has real accounts, so the tokens below come from registering and not from the
  // static form used by the fixture above.
  test::AuthGateway gw;
  const Json ada = gw.register_user("ada", "correct horse battery staple 1");
  const Json bob = gw.register_user("bob", "correct horse battery staple 2");
  ASSERT_TRUE(ada.contains("token") && bob.contains("token"));
  const std::string ada_token = ada["token"], bob_token = bob["token"];
  // Computed from the ids in the answer. The account has this entity without having created one,
  // which makes it the natural target for its first beat.
  const std::string ada_space =
      personal_space_id(ada["workspaceId"].get<std::string>(), ada["userId"].get<std::string>());
  const std::string bob_space =
      personal_space_id(bob["workspaceId"].get<std::string>(), bob["userId"].get<std::string>());
  // Builds the body of a new beat. An empty target leaves the key out completely, since a beat
  // without a target is a case of its own. The weekly cadence keeps the beat from firing during
  // the test.
  auto beat_on = [](const std::string& target) {
    Json b{{"name", "Weekly look"},
           {"targetKind", "entity"},
           {"directorId", "operations"},
           {"cadenceSecs", 604800}};
    if (!target.empty()) b["targetId"] = target;
    return b.dump();
  };

  // Ada's own entity: create, change, list, delete.
  HttpReply made = gw.call("POST", "/api/heartbeats", beat_on(ada_space), ada_token);
  ASSERT_EQ(made.status, 200) << made.body;
  const Json beat = Json::parse(made.body);
  // The body names no workspace. It is taken from the account behind the token.
  EXPECT_EQ(beat["workspace_id"], ada["workspaceId"]);
  const std::string path = "/api/heartbeats/" + beat["id"].get<std::string>();
  HttpReply patched = gw.call("PATCH", path, R"({"name":"Monday look","enabled":false})", ada_token);
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(Json::parse(patched.body)["name"], "Monday look");
  EXPECT_EQ(Json::parse(patched.body)["enabled"], false);
  // A personal space may bring beats of its own, so the callers look for a certain id in this list
  // and never compare the whole of it.
  auto listed_ids = [&](const std::string& token) {
    HttpReply r = gw.call("GET", "/api/heartbeats", "", token);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    for (const auto& b : Json::parse(r.body)) ids.push_back(b["id"]);
    return ids;
  };
  const auto ada_ids = listed_ids(ada_token);
  EXPECT_NE(std::find(ada_ids.begin(), ada_ids.end(), beat["id"]), ada_ids.end());
  // The beat must be missing from bob's list, not merely be closed to changes.
  const auto bob_ids = listed_ids(bob_token);
  EXPECT_EQ(std::find(bob_ids.begin(), bob_ids.end(), beat["id"]), bob_ids.end());

  // Bob: Ada's entity is not his to aim at, and Ada's beat is no beat of his.
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::string body;
    std::string token;
    int status;
  };
  // Aiming at a foreign entity is a 403, but another account's beat is a 404, as if it did not
  // exist. The last two rows are the counterparts that succeed: bob may create a beat on his own
  // space, and the operator may create one without a target.
  const std::vector<Case> cases = {
      {"a beat on another workspace's entity", "POST", "/api/heartbeats", beat_on(ada_space), bob_token, 403},
      {"another workspace's beat changed", "PATCH", path, R"({"name":"mine"})", bob_token, 404},
      {"another workspace's beat deleted", "DELETE", path, "", bob_token, 404},
      {"a beat without a target, by a user", "POST", "/api/heartbeats", beat_on(""), ada_token, 403},
      {"a beat on his own entity", "POST", "/api/heartbeats", beat_on(bob_space), bob_token, 200},
      {"a beat without a target, by the operator", "POST", "/api/heartbeats", beat_on(""), gw.static_token(),
       200},
  };
  for (const auto& c : cases) {
    HttpReply r = gw.call(c.method, c.target, c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
  }
  // Sent once more because the table compares the status alone. Here the whole sentence the user
  // reads is fixed.
  EXPECT_EQ(gw.call("POST", "/api/heartbeats", beat_on(""), ada_token).body,
            "A heartbeat without a target is reserved to the operator");

  // A beat without a target that somehow sits in Ada's workspace stays the operator's: listed, not hers
  // to change.
  test::db_execute(
      gw.process().home(),
      "INSERT INTO heartbeats (id, data, enabled, target_kind, director_id) VALUES ('hb_wide', $1, 1, "
      "'global', 'operations')",
      {Json{{"workspace_id", ada["workspaceId"]},
            {"name", "everything"},
            {"enabled", true},
            {"target_kind", "global"},
            {"director_id", "operations"},
            {"cadence_secs", 60},
            {"created_at", "2026-01-01T00:00:00+00:00"},
            {"updated_at", "2026-01-01T00:00:00+00:00"}}
           .dump()});
  // The row was written straight to the database while the gateway was running, and the next list
  // already shows it.
  const auto with_wide = listed_ids(ada_token);
  EXPECT_NE(std::find(with_wide.begin(), with_wide.end(), "hb_wide"), with_wide.end());
  // The answer is 403 and not 404: ada can see this beat in her list, so denying that it exists
  // would contradict it.
  EXPECT_EQ(gw.call("PATCH", "/api/heartbeats/hb_wide", R"({"enabled":false})", ada_token).status, 403);
  EXPECT_EQ(gw.call("DELETE", "/api/heartbeats/hb_wide", "", ada_token).status, 403);

  // The beat is still there for its owner after bob's refused change and delete. Deleting it twice
  // gives 204 and then 404.
  EXPECT_EQ(gw.call("DELETE", path, "", ada_token).status, 204);
  EXPECT_EQ(gw.call("DELETE", path, "", ada_token).status, 404);
}

// A new heartbeat's name is trimmed of white space of any script, and one made only of it is refused.
TEST_F(BeatsHeartbeatsEndToEnd, NameTrimByCase) {
  struct Case {
    const char* name;
    std::string sent;  // as JSON string content
    int status;
    std::string stored;
  };
  // Blanks are cut at both ends of the name, and a name with nothing left is refused as blank. A
  // no-break space between two words stays. The zero-width space U+200B does not count as white
  // space, so a name made of it alone is accepted and stored unchanged.
  const std::vector<Case> cases = {
      {"no-break and ideographic spaces only", "\\u00a0\\u3000", 400, ""},
      {"em space, line separator and a tab", "\\u2003\\u2028\\t", 400, ""},
      {"next line and narrow no-break space", "\\u0085\\u202f", 400, ""},
      {"ASCII blanks only", "  \\n ", 400, ""},
      {"name inside non-ASCII white space", "\\u00a0 Morning\\u3000", 200, "Morning"},
      {"inner white space is kept", "\\u2003Morning\\u00a0check ", 200, "Morning\u00a0check"},
      {"zero-width space is no white space", "\\u200b", 200, "\u200b"},
  };
  for (const auto& c : cases) {
    HttpReply r = call(
        "POST", "/api/heartbeats",
        R"({"name":")" + c.sent + R"(","targetKind":"entity","directorId":"operations","cadenceSecs":60})");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // A refusal does not carry a beat, so the stored name is compared only when the call was meant
    // to succeed and did.
    if (c.status == 200 && r.status == 200) {
      EXPECT_EQ(Json::parse(r.body)["name"], c.stored) << c.name;
    }
  }
}

// A new entity gets its default beats once, whatever another workspace holds; a beat stored by an
// earlier release (a row of the first version's columns) counts as its entity's own.
TEST(BeatsDefaultsEndToEnd, ANewEntityGetsItsDefaultBeatsOnceBesideAnotherWorkspace) {
  // The test manages its own home directory and process, because it needs an entity with default
  // beats and a restart on the same data.
  qv::test::TempDir home;
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    // Unlike the entities of seed_world(), this one does not switch its heartbeats off, so the
    // gateway is free to give it the default beats at start-up.
    Entity e;
    e.id = "e-acme-1";
    e.name = "Acme shop";
    e.status = "active";
    e.owner = "acme";
    e.workspace_id = "acme";
    v = {e};
  });
  test::write_world_snapshot(home.path(), *world);
  // Kept as a constant because both runs must use the same home directory and token.
  const GatewayOptions options{
      .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}},
      .home = home.path()};
  // Held in an optional so that the restart can replace the process in place. The client is held
  // likewise, as it is tied to the port of one run.
  std::optional<GatewayProcess> gw(GatewayProcess::start(options));
  std::optional<GatewayClient> client(gw->port());
  const std::string mine = kToken, acme = std::string(kToken) + ".acme.alice";
  // Captures client by reference and looks into it at each call, so the same lambda works after
  // the restart.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& bearer) {
    test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client->request(method, target, body, headers);
  };
  // Each target the caller's beats aim at, with the ids of those beats.
  auto beats_by_target = [&](const std::string& bearer) {
    HttpReply r = call("GET", "/api/heartbeats", "", bearer);
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, std::vector<std::string>> out;
    // Beats without a target are gathered under the empty key. The ids are sorted below so that
    // two maps can be compared whatever order the list came in.
    for (const auto& b : Json::parse(r.body)) out[b.value("target_id", std::string())].push_back(b["id"]);
    for (auto& [_, ids] : out) std::sort(ids.begin(), ids.end());
    return out;
  };

  // Before Alice's first request makes her personal space, a beat of it as an earlier release
  // stored it (paused, so the ticker leaves it alone).
  ASSERT_EQ(client->get("/health").status, 200);
  // The id follows from the workspace and user alone, so it is known before the space exists. The
  // health check above sends no bearer token, so it waits for the gateway without acting as alice.
  const std::string space = personal_space_id("acme", "alice");
  test::db_execute(home.path(),
                   "INSERT INTO heartbeats (id, data, enabled, target_kind, target_id, director_id) VALUES "
                   "('hb_earlier', $1, 0, 'entity', $2, 'operations')",
                   {Json{{"workspace_id", "acme"},
                         {"name", "earlier"},
                         {"enabled", false},
                         {"target_kind", "entity"},
                         {"target_id", space},
                         {"director_id", "operations"},
                         {"cadence_secs", 86400},
                         {"created_at", "2026-01-01T00:00:00+00:00"},
                         {"updated_at", "2026-01-01T00:00:00+00:00"}}
                        .dump(),
                    space});
  // Alice's first request, which makes her personal space. The result is kept as the reference for
  // the comparisons below.
  const auto acme_beats = beats_by_target(acme);
  // The earlier beat is the only one: a space that already has a beat gets no default beats on
  // top. Had the old row been overlooked, the default ones would stand beside it.
  EXPECT_EQ(acme_beats.at(space), std::vector<std::string>{"hb_earlier"});
  // The ids are formed from the entity's id with its hyphens turned into underscores, followed by
  // the name of the plan. "e-acme-1" gives "hb_e_acme_1_setup-brief".
  EXPECT_EQ(acme_beats.at("e-acme-1"),
            (std::vector<std::string>{"hb_e_acme_1_setup-brief", "hb_e_acme_1_weekly-review"}));

  HttpReply made = call("POST", "/api/entities", R"({"name":"Bakery"})", mine);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = Json::parse(made.body)["id"];
  // beat_id() applies the same spelling to the generated id, so the expected ids can be written
  // down without asking the gateway.
  const std::string stem = "hb_" + beat_id(id);
  // Listed in sorted order, as beats_by_target() returns them.
  const std::vector<std::string> plan{stem + "_setup-brief", stem + "_weekly-review"};
  // The index operator works on the returned copy. A missing entity gives an empty list and a
  // readable failure, not an exception.
  EXPECT_EQ(beats_by_target(mine)[id], plan);
  // The new entity's workspace does not see acme's entity, and the next line checks the reverse:
  // creating the bakery added nothing to acme's beats.
  EXPECT_FALSE(beats_by_target(mine).contains("e-acme-1"));
  EXPECT_EQ(beats_by_target(acme), acme_beats);

  // The start-up backfill finds every entity's beats and adds none.
  EXPECT_EQ(gw->stop(), 0);
  // The old process has stopped, so the new one has the home directory to itself. The client is
  // then rebuilt, because the new run has a port of its own.
  gw.emplace(GatewayProcess::start(options));
  client.emplace(gw->port());
  // The same ids as before, no more and no fewer. A backfill that ignored existing beats would
  // show here as additional or different ones.
  EXPECT_EQ(beats_by_target(mine)[id], plan);
  // Includes the personal space, which must still hold just hb_earlier after the restart.
  EXPECT_EQ(beats_by_target(acme), acme_beats);
}

}  // namespace beats_heartbeats_e2e_test
}  // namespace qv::gateway
