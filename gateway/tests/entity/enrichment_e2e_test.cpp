// The enrichment routes of the real binary over a seeded world, its model a loopback fake that never
// finishes an answer (so a queued enrichment stays open): a stale version conflicts, apply keeps
// what the person wrote where the draft says nothing, two regenerations at once queue one task, and
// another workspace's entity is missing on every route.

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/refusal.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace enrichment_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;

// Starts the gateway on a world holding two entities with ready drafts, one for the operator's
// workspace and one for acme, and drives apply, discard and regenerate over HTTP. The fixture
// writes the world and the config to disk first and only then starts the process, which takes both
// from there. The tests judge the replies and then read the entity or its tasks again to see what
// was really kept. Each test has its own home and process, so draft version 4 is the starting
// point in each.
constexpr const char* kKeyVariable = "QV_TEST_ENRICH_KEY";
constexpr const char* kToken = "e2e-enrichment-token-5c2e";

// The draft differs from the entity in four ways that apply has to tell apart: a profile that
// replaces text, goals of blanks only, rules the entity lacks, and no notes at all. Version 4
// leaves room for a stale 3 below it and a regenerated 5 above it.
Entity with_ready_draft(std::string id, std::optional<std::string> owner) {
  Entity e;
  e.id = std::move(id);
  e.name = "Acme";
  e.status = "Active";
  e.dept = "General";
  e.owner = std::move(owner);
  e.profile = "My profile";
  e.goals = "My goals";
  e.notes = "My notes";
  EntityEnrichment en;
  en.status = "ready";
  en.draft = EnrichmentDraft{};
  en.draft->profile = "Drafted profile";
  en.draft->goals = "   ";
  en.draft->operating_rules = "Drafted rules";
  en.draft_version = 4;
  e.enrichment = std::move(en);
  return e;
}

HttpReply call(GatewayClient& client, const std::string& method, const std::string& target,
               const std::string& body = "", const std::string& as = "") {
  // The bare token speaks for the operator. A suffix such as acme.bob after a dot makes the same
  // token speak for that workspace and actor.
  const std::string bearer = as.empty() ? std::string(kToken) : std::string(kToken) + "." + as;
  test::HeaderList headers{{"Authorization", "Bearer " + bearer}};
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return client.request(method, target, body, headers);
}

class EnrichmentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
    world->entities.write([](std::vector<Entity>& v) {
      // An entity without an owner is reachable from the operator's default workspace, but not
      // from acme, as the workspace test shows.
      v = {with_ready_draft("mine", std::nullopt), with_ready_draft("theirs", "acme")};
    });
    test::write_world_snapshot(home_.path(), *world);
    // The provider takes its key from the variable that the process gets below; both use
    // kKeyVariable so that the names cannot drift apart. Starter tasks are off, which keeps other
    // work out of the task list.
    const std::string config = dir_.write(
        "quorvessan_world.toml",
        "[missions]\nstarter_task_auto_queueing_enabled = false\n\n[llm]\nprovider = \"enrichlab\"\n\n"
        "[llm.providers.enrichlab]\nbase_url = \"" +
            model_.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
    gw_ = std::make_unique<GatewayProcess>(
        GatewayProcess::start(GatewayOptions{.args = {"--config", config},
                                             .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                     {"GATEWAY_AUTH_TOKEN", kToken},
                                                     {kKeyVariable, "sk-x"}},
                                             .home = home_.path()}));
  }

  Json entity(GatewayClient& client, const std::string& id) {
    HttpReply r = call(client, "GET", "/api/entities/" + id);
    // A helper that returns a value cannot use ASSERT, so a bad status is recorded here and the
    // body is parsed all the same.
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body);
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  // An enrichment run that starts never ends while the test looks.
  FakeModelServer model_{
      [](const FakeRequest&) { return ModelReply::chat_completion("{}").stall_after_bytes(0); }};
  // Held by pointer because it can start only once SetUp has written the config. As the last
  // member it is destroyed first, before the model server and the folders it uses.
  std::unique_ptr<GatewayProcess> gw_;
};

TEST_F(EnrichmentEndToEnd, ApplyChecksTheVersionAndKeepsThePersonsText) {
  GatewayClient client(gw_->port());
  // The draft stands at 4, so 3 is stale; the read after it shows that the conflict left the
  // profile alone.
  EXPECT_EQ(call(client, "POST", "/api/entities/mine/enrichment/apply", R"({"draft_version":3})").status,
            409);
  EXPECT_EQ(entity(client, "mine")["profile"], "My profile");

  HttpReply applied = call(client, "POST", "/api/entities/mine/enrichment/apply", R"({"draft_version":4})");
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Json e = Json::parse(applied.body);
  EXPECT_EQ(e["profile"], "Drafted profile");
  EXPECT_EQ(e["operatingRules"], "Drafted rules");
  EXPECT_EQ(e["goals"], "My goals");  // the draft's goals are blank
  EXPECT_EQ(e["notes"], "My notes");  // the draft has no notes
  EXPECT_EQ(e["enrichment"]["status"], "applied");
  // The reply to apply is the whole entity as stored, not just the fields that changed.
  EXPECT_EQ(entity(client, "mine"), e);
  // Applied once: nothing is ready any more.
  EXPECT_EQ(call(client, "POST", "/api/entities/mine/enrichment/apply", "{}").status, 400);
  // A body of the wrong shape is the frame's to refuse.
  EXPECT_EQ(call(client, "POST", "/api/entities/mine/enrichment/apply", R"({"fields":"profile"})").status,
            422);

  // Discard does not need a ready draft: here it moves an enrichment that was already applied to
  // discarded.
  HttpReply discarded = call(client, "POST", "/api/entities/mine/enrichment/discard");
  ASSERT_EQ(discarded.status, 200);
  EXPECT_EQ(Json::parse(discarded.body)["enrichment"]["status"], "discarded");
}

TEST_F(EnrichmentEndToEnd, TwoRegenerationsAtOnceQueueOneTask) {
  HttpReply replies[2];
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    // Each thread has its own client and writes only its own slot of replies, so no lock is
    // needed; the slots are read after both joins.
    callers.emplace_back([&, i] {
      GatewayClient client(gw_->port());
      replies[i] = call(client, "POST", "/api/entities/mine/enrichment/regenerate");
    });
  }
  for (auto& t : callers) t.join();
  // Which caller wins is left to chance, so the test counts statuses, one 200 and one 409, instead
  // of expecting them in order.
  const int ok = (replies[0].status == 200) + (replies[1].status == 200);
  const int conflict = (replies[0].status == 409) + (replies[1].status == 409);
  EXPECT_EQ(ok, 1) << replies[0].status << " " << replies[1].status;
  EXPECT_EQ(conflict, 1);
  const Json e = Json::parse(replies[0].status == 200 ? replies[0].body : replies[1].body);
  EXPECT_EQ(e["enrichment"]["status"], "pending");
  // Regenerating moves the version from 4 to 5 and empties the old draft at once, before any new
  // text exists, while the entity's own profile stays.
  EXPECT_EQ(e["enrichment"]["draftVersion"], 5);
  EXPECT_EQ(e["enrichment"]["draft"], Json::object());
  EXPECT_EQ(e["profile"], "My profile");

  GatewayClient client(gw_->port());
  HttpReply tasks = call(client, "GET", "/api/tasks?entity_id=mine&limit=200");
  ASSERT_EQ(tasks.status, 200) << tasks.body;
  int enrichments = 0;
  // The parsed reply gets a name so that the list outlives the loop header that walks it.
  const Json listed = Json::parse(tasks.body);
  for (const Json& t : listed["items"]) {
    if (t["task_kind"] == "entity-enrichment") {
      ++enrichments;
      EXPECT_EQ(t["title"], "Enrich entity: Acme");
    }
  }
  EXPECT_EQ(enrichments, 1) << tasks.body;
  // Still open: a third asks again in vain.
  EXPECT_EQ(call(client, "POST", "/api/entities/mine/enrichment/regenerate").status, 409);
}

TEST_F(EnrichmentEndToEnd, AnotherWorkspacesEntityIsMissing) {
  GatewayClient client(gw_->port());
  for (const char* action : {"apply", "discard", "regenerate"}) {
    // Tried in both directions: the operator on acme's entity, then acme's bob on the operator's.
    // The body is valid, so the 404 comes from the entity and not from the request.
    EXPECT_EQ(call(client, "POST", std::string("/api/entities/theirs/enrichment/") + action, "{}").status,
              404)
        << action;
    EXPECT_EQ(
        call(client, "POST", std::string("/api/entities/mine/enrichment/") + action, "{}", "acme.bob").status,
        404)
        << action;
  }
  // Nothing of theirs changed.
  HttpReply r = call(client, "GET", "/api/entities/theirs", "", "acme.bob");
  // Read as bob, since the operator would get 404 for this entity.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["enrichment"]["status"], "ready");
}

// In order: each request meets the state the ones before it left.
TEST_F(EnrichmentEndToEnd, EveryRefusalSaysWhy) {
  GatewayClient client(gw_->port());
  struct Step {
    std::string action, entity, body;
    int status;
    std::string reason;  // a part of the refusal's reason
  };
  // The refused apply at the top leaves the draft ready and the version at 4. The first regenerate
  // then succeeds, and the two steps after it are refused because of the enrichment it opened.
  const std::vector<Step> steps{
      {"apply", "mine", R"({"draft_version":3})", 409,
       "draft_version does not match the enrichment's current draft"},
      {"apply", "theirs", "{}", 404, "No entity with this id in your workspace"},
      {"discard", "nope", "", 404, "No entity with this id in your workspace"},
      {"regenerate", "mine", "", 200, ""},
      {"regenerate", "mine", "", 409, "An enrichment of this entity is already queued or running"},
      // "pending", or "running" once its task has started.
      {"apply", "mine", "{}", 400, R"(The enrichment is not ready to apply (its status is ")"},
  };
  for (const Step& s : steps) {
    HttpReply r = call(client, "POST", "/api/entities/" + s.entity + "/enrichment/" + s.action, s.body);
    EXPECT_EQ(r.status, s.status) << s.action << " " << s.entity << ": " << r.body;
    // The step that succeeds carries an empty reason and an entity as its body, so only refusals
    // are searched for their text.
    if (s.status >= 400) {
      EXPECT_NE(test::refusal_reason(r.body).find(s.reason), std::string::npos) << s.action << ": " << r.body;
    }
  }
}

}  // namespace enrichment_e2e_test
}  // namespace qv::gateway
