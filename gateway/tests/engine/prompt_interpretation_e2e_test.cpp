// Interpretation tasks through the real binary: the orchestrator's first pass runs a queued
// prompt-interpretation task against a loopback model server, which receives the interpreter's two
// prompts; the brief the model answers is stored as the task's result and turned into one follow-up
// task. An answer wrapped in prose leaves the task for review and queues nothing.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/record.hpp"
#include "common/json/value.hpp"
#include "gateway/src/agent/prompt_interpreter.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"
#include "testing/waits.hpp"

namespace qv::gateway {
namespace {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr const char* kKeyVariable = "QV_TEST_INTERPRETER_KEY";
constexpr const char* kToken = "e2e-interpreter-token-81c2";

Entity shop() {
  Entity e;
  e.id = "e-shop";
  e.name = "Acme Shop";
  e.status = "active";
  e.owner = "default";
  e.description = "Online store for garden tools";
  return e;
}

// Serves the seed and, later, the rebuilding of the expected prompt, so both start from the same
// fields. The entity_id has to stay equal to the id in shop().
Task interpretation_task(std::string id, std::string title) {
  Task t;
  t.id = std::move(id);
  t.title = std::move(title);
  t.dept = "Engineering";
  t.roles = {"writer", "reviewer"};
  t.tries = "0";
  t.created_at = "2026-03-01T12:00:00+00:00";
  t.entity_id = "e-shop";
  t.task_kind = "prompt-interpretation";
  t.status = TaskStatus::Queued;
  return t;
}

// Two idle directors with an agent each, so that the first pass starts both interpretation tasks.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) { v = {shop()}; });
  world->agent_groups.rewrite_all([](std::vector<AgentGroup>& v) {
    v = {AgentGroup{"g-one", "Operations", "gear", "Runs things"},
         AgentGroup{"g-two", "Research", "book", "Reads"}};
  });
  // The second field is the group id, which ties one agent to each director; it must match an
  // AgentGroup and a DirectorState seeded here.
  world->agents.rewrite_all([](std::vector<Agent>& v) {
    v = {Agent{"a-ann", "g-one", "Ann", "Analyst", "coding", "", "", "", ""},
         Agent{"a-bob", "g-two", "Bob", "Reader", "creative", "", "", "", ""}};
  });
  world->director_states.rewrite_all([](std::vector<DirectorState>& v) {
    v = {DirectorState{"g-one", true, {}}, DirectorState{"g-two", true, {}}};
  });
  world->tasks.write([](std::vector<Task>& v) {
    // The leading spaces belong to the case: the expected user prompt is built from this same raw
    // title, so changing it here means changing it in the test body too.
    v = {interpretation_task("interp-good", "  pls make checkout faster, acme shop, asap"),
         interpretation_task("interp-prose", "tidy up the garden tools page")};
  });
  test::write_world_snapshot(home, *world);
}

// Gives a copy of the first match, so it stays valid when the caller's list is replaced by the
// next poll. Items without the key are passed over, as ordinary tasks have no source_task_id.
std::optional<Json> find_task(const Json& items, const std::string& key, const std::string& value) {
  for (const auto& t : items) {
    if (t.contains(key) && t[key] == value) return t;
  }
  return std::nullopt;
}

TEST(PromptInterpretationE2E, BriefFromTheModelBecomesTheResultAndOneFollowUp) {
  qv::test::TempDir home;
  qv::test::TempDir dir;
  seed_world(home.path());
  FakeModelServer model{[](const FakeRequest& r) {
    // The two runs may ask in either order, so the reply is chosen by the title text found in the
    // request. This one holds a valid JSON object after a sentence of prose, which shows that an
    // object is not dug out of surrounding text.
    if (r.body.find("tidy up the garden tools page") != std::string::npos) {
      return ModelReply::chat_completion("Sure! Here is the brief: {\"goal\":\"Tidy the page\"}");
    }
    if (r.body.find("make checkout faster") != std::string::npos) {
      // A brief inside a code fence is accepted. Its values differ in form from the stored ones,
      // "Code Task" against "code-task", so the checks below can tell the brief from what was made
      // of it.
      return ModelReply::chat_completion(
          "```json\n{\"entity\": \"acme shop\", \"task_kind\": \"Code Task\", "
          "\"goal\": \"Speed up checkout\", \"constraints\": \"- keep the API\", "
          "\"suggested_worker\": \"code\", \"urgency\": \"high\"}\n```");
    }
    return ModelReply::text(500, "not scripted");
  }};
  // The model server must already be up, as its address goes into the file. api_key_env holds the
  // name of a variable, not the key, and the same name has to be set in the gateway's environment.
  // The seeded world names another provider; this section is what sends the calls to the loopback
  // server.
  const std::string config = dir.write(
      "quorvessan_world.toml", "[llm]\nprovider = \"interplab\"\n\n[llm.providers.interplab]\nbase_url = \"" +
                                   model.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  GatewayProcess gateway = GatewayProcess::start(
      GatewayOptions{.args = {"--config", config},
                     .env = {{kKeyVariable, "sk-interpreter-test"}, {"GATEWAY_AUTH_TOKEN", kToken}},
                     .home = home.path()});
  GatewayClient client(gateway.port());
  const test::HeaderList auth{{"Authorization", std::string("Bearer ") + kToken}};

  // Both runs end within the first pass's model calls; wait for their results to show.
  Json items = Json::array();
  qv::test::eventually([&] {
    auto reply = client.request("GET", "/api/tasks?limit=200", "", auth);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Ends the wait at once, since the failed expectation has already recorded the error and
    // further polls would only repeat it.
    if (reply.status != 200) return true;
    items = Json::parse(reply.body)["items"];
    auto good = find_task(items, "id", "interp-good");
    auto prose = find_task(items, "id", "interp-prose");
    // Waiting for the follow-up as well keeps the later checks from racing its creation. The items
    // of the last poll are the ones those checks read.
    return good && prose && good->contains("outcome") && prose->contains("outcome") &&
           find_task(items, "source_task_id", "interp-good");
  });

  // The model was asked with the interpreter's prompts, the user text exactly as the interpreter builds it.
  bool asked = false;
  // Requests of the other task are skipped, so `asked` is needed: without it the loop would pass
  // even if no request matched.
  for (const auto& r : model.requests()) {
    if (r.body.find("make checkout faster") == std::string::npos) continue;
    const Json body = Json::parse(r.body);
    ASSERT_GE(body["messages"].size(), 2u);
    // Only the beginning is compared, which leaves room for text after the interpreter's own
    // system prompt.
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
        interpreter::build_interpretation_system_prompt()));
    EXPECT_EQ(body["messages"][1]["content"],
              interpreter::build_interpretation_user_prompt(
                  interpretation_task("interp-good", "  pls make checkout faster, acme shop, asap"), shop()));
    // The interpretation is asked as a plain completion, with no tools offered to the model.
    EXPECT_FALSE(body.contains("tools"));
    asked = true;
  }
  EXPECT_TRUE(asked);

  auto good = find_task(items, "id", "interp-good");
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)["status"], "completed");
  EXPECT_EQ((*good)["outcome"], "completed");
  // The stored result is the brief without its fence, laid out again with two spaces of indent,
  // the keys in the model's order and the values untouched.
  EXPECT_EQ(
      (*good)["result"],
      "{\n  \"entity\": \"acme shop\",\n  \"task_kind\": \"Code Task\",\n  \"goal\": \"Speed up checkout\",\n"
      "  \"constraints\": \"- keep the API\",\n  \"suggested_worker\": \"code\",\n  \"urgency\": "
      "\"high\"\n}");

  auto followup = find_task(items, "source_task_id", "interp-good");
  ASSERT_TRUE(followup);
  // Goal and constraints joined by " | ".
  EXPECT_EQ((*followup)["title"], "Speed up checkout | - keep the API");
  EXPECT_EQ((*followup)["task_kind"], "code-task");
  EXPECT_EQ((*followup)["entity_id"], "e-shop");
  EXPECT_EQ((*followup)["dept"], "Engineering");
  // The follow-up carries a note of its origin in its result field, with the worker and urgency
  // taken from the brief.
  EXPECT_EQ((*followup)["result"],
            "Spawned from interpretation task interp-good (suggested_worker=code urgency=high)");

  auto prose = find_task(items, "id", "interp-prose");
  ASSERT_TRUE(prose);
  EXPECT_EQ((*prose)["outcome"], "needs_review");
  // Just the prefix is fixed, as what follows it describes the particular parse error.
  EXPECT_TRUE((*prose)["result"].get<std::string>().starts_with(
      "Interpretation failed: invalid interpretation JSON: "))
      << (*prose)["result"];
  // Meaningful because the prose task already has its outcome by now, so its run is over and a
  // follow-up would have had its chance to appear.
  EXPECT_FALSE(find_task(items, "source_task_id", "interp-prose"));
}

}  // namespace
}  // namespace qv::gateway
