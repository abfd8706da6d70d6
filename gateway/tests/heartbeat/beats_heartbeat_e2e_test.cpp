// A new entity's first default heartbeat fires in the real binary: the ticker started at start-up
// claims it, its director asks the model (a loopback fake speaking the hosted wire format), and the
// answer is recorded as the entity's heartbeat result and announced in the operator feed, once.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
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
namespace beats_heartbeat_e2e_test {

namespace fs = std::filesystem;
using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

// Runs the gateway as a process of its own and watches it only from outside, over HTTP and through
// the model requests it makes. The order of the setup matters: the fake model listens first
// because its address goes into the config, and the world is written into the home directory
// before the process starts on it. One sentence of the beat's prompt ties the ends together, since
// the fake answers only requests that contain it and the last check counts them.
constexpr const char* kToken = "e2e-beat-token-3b9e";
constexpr const char* kKeyVariable = "QV_TEST_DIRECTOR_KEY";
constexpr const char* kAnswer = "Ask the owner which loaf should sell first.";

// Wraps the text in a chat completion with a single choice that finished normally; the usage adds
// up (12 + 9 = 21).
ModelReply completion(const std::string& content) {
  Json answer = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"model", "director-1"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 9}, {"total_tokens", 21}}}};
  return ModelReply::json(answer.dump());
}

// Bakery is the only entity and no heartbeat is seeded with it, so a result can only come from a
// beat the gateway made itself.
void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->entities.write([](std::vector<Entity>& v) {
    Entity e;
    e.id = "e-bakery";
    e.name = "Bakery";
    e.status = "active";
    e.owner = "default";
    v = {e};
  });
  test::write_world_snapshot(home, *world);
}

TEST(BeatsHeartbeatEndToEnd, FirstDefaultBeatFiresOnceThroughTheDirector) {
  FakeModelServer model{[](const FakeRequest& r) {
    if (r.body.find("A scheduled heartbeat just fired") == std::string::npos)
      return ModelReply::text(500, "no");
    // The padding is deliberate: the summary is compared with the bare kAnswer below, so the
    // gateway has to trim the reply.
    return completion(std::string("  ") + kAnswer + "\n");
  }};
  qv::test::TempDir home;
  qv::test::TempDir dir;
  seed_world(home.path());
  // The config holds only the name of the key's variable; its value reaches the process through
  // the environment below.
  const std::string config =
      dir.write("quorvessan_world.toml",
                "[llm]\nprovider = \"directorlab\"\n\n[llm.providers.directorlab]\nbase_url = \"" +
                    model.base_url() + "/v1\"\napi_key_env = \"" + kKeyVariable + "\"\n");
  GatewayProcess gw =
      GatewayProcess::start(GatewayOptions{.args = {"--config", config},
                                           .env = {{"GATEWAY_AUTH_TOKEN", kToken}, {kKeyVariable, "sk-test"}},
                                           .home = home.path()});
  GatewayClient client(gw.port());
  const test::HeaderList auth{{"Authorization", std::string("Bearer ") + kToken}};

  Json results = Json::array();
  qv::test::eventually([&] {
    auto r = client.request("GET", "/api/entities/e-bakery/heartbeat-results", "", auth);
    // EXPECT, because ASSERT returns no value and cannot be used in a lambda that returns bool.
    // Returning true on a bad status ends the wait at once.
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return true;
    results = Json::parse(r.body);
    return !results.empty();
  });
  // If the wait ran out, the list is still empty and the test stops here, before results[0] is
  // read.
  ASSERT_EQ(results.size(), 1u) << gw.output();
  EXPECT_EQ(results[0]["summary"], kAnswer);
  EXPECT_EQ(results[0]["entity_id"], "e-bakery");
  // rfind with position 0 tests for a prefix; the hyphen of e-bakery is an underscore in the
  // beat's id.
  EXPECT_EQ(results[0]["heartbeat_id"].get<std::string>().rfind("hb_e_bakery_", 0), 0u) << results[0];

  // The feed's event is a write of its own after the result's: waited for, not assumed.
  test::HttpReply feed;
  qv::test::eventually([&] {
    feed = client.request("GET", "/api/operator-feed", "", auth);
    return feed.status != 200 || feed.body.find("heartbeat_result") != std::string::npos;
  });
  ASSERT_EQ(feed.status, 200) << feed.body;
  EXPECT_NE(feed.body.find("heartbeat_result"), std::string::npos) << feed.body;
  EXPECT_NE(feed.body.find(kAnswer), std::string::npos) << feed.body;

  // Other calls to the model are left out, so only a second beat request would raise the count to
  // 2.
  size_t beat_requests = 0;
  for (const auto& r : model.requests()) {
    if (r.body.find("A scheduled heartbeat just fired") != std::string::npos) ++beat_requests;
  }
  EXPECT_EQ(beat_requests, 1u);
}

}  // namespace beats_heartbeat_e2e_test
}  // namespace qv::gateway
