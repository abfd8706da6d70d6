// The event stream of the real binary: each signed-in tab is told what changed in its own workspace
// (a task created, a capture made, a turn of its own account's conversation kept), never another
// workspace's or another account's conversation; an unsigned caller gets no stream; a stop ends the
// open streams instead of waiting for them. The callers are service principals of two users of one
// workspace and one of another; the chat model is a loopback fake of the OpenAI-compatible format.

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/tests/support/gateway_process.hpp"
#include "gateway/tests/support/home_database.hpp"
#include "gateway/tests/support/line_stream.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace events_e2e_test {

using qv::test::FakeModelServer;
using qv::test::FakeRequest;
using qv::test::ModelReply;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;
using test::HttpReply;
using test::LineStream;

constexpr const char* kToken = "e2e-events-token-4b1e";

std::string as(const std::string& user, const std::string& workspace) {
  return std::string(kToken) + "." + workspace + "." + user;
}

struct Event {
  std::string topic;
  Json data;
};

// The next event of the stream (comments skipped); none once it has ended.
std::optional<Event> next_event(LineStream& s) {
  Event e;
  bool any = false;
  while (auto line = s.next_line()) {
    if (line->empty()) {
      if (any) return e;
      continue;
    }
    if (line->starts_with("event: ")) e.topic = line->substr(7), any = true;
    if (line->starts_with("data: ")) e.data = Json::parse(line->substr(6));
  }
  return std::nullopt;
}

// Every event up to and including the first of `topic` whose data holds `key` = `value`.
std::vector<Event> events_until(LineStream& s, const std::string& topic, const std::string& key,
                                const std::string& value) {
  std::vector<Event> seen;
  while (auto e = next_event(s)) {
    seen.push_back(*e);
    if (e->topic == topic && e->data.value(key, std::string()) == value) return seen;
  }
  ADD_FAILURE() << "the stream ended before a " << topic << " event with " << key << " " << value;
  return seen;
}

bool names(const std::vector<Event>& events, const std::string& text) {
  for (const auto& e : events) {
    if (e.data.dump().find(text) != std::string::npos) return true;
  }
  return false;
}

class EventsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_world_snapshot(
        home_.path(), *ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default"));
    model_.answer_aside(
        [](const FakeRequest& r) {
          return r.body.find("A scheduled heartbeat just fired") != std::string::npos;
        },
        [](const FakeRequest&) { return ModelReply::chat_completion("Nothing needs you today."); });
    config_ = dir_.write("quorvessan_world.toml",
                         "[llm]\nprovider = \"chatlab\"\n\n[llm.providers.chatlab]\nbase_url = \"" +
                             model_.base_url() + "/v1\"\napi_key_env = \"QV_TEST_CHAT_KEY\"\n");
  }
  GatewayProcess start() {
    return GatewayProcess::start(GatewayOptions{.args = {"--config", config_},
                                                .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"},
                                                        {"QV_TEST_CHAT_KEY", "sk-chat-test"},
                                                        {"GATEWAY_AUTH_TOKEN", kToken}},
                                                .home = home_.path()});
  }
  static Json ok(GatewayProcess& gw, const std::string& method, const std::string& target,
                 const std::string& bearer, const Json& body) {
    GatewayClient client(gw.port());
    HttpReply r =
        client.request(method, target, body.dump(),
                       {{"Authorization", "Bearer " + bearer}, {"Content-Type", "application/json"}});
    EXPECT_TRUE(r.status >= 200 && r.status < 300)
        << method << " " << target << ": " << r.status << " " << r.body;
    return r.status >= 200 && r.status < 300 ? Json::parse(r.body) : Json();
  }

  qv::test::TempDir home_;
  qv::test::TempDir dir_;
  FakeModelServer model_;
  std::string config_;
};

TEST_F(EventsEndToEnd, EachTabIsToldOnlyWhatChangedInItsWorkspace) {
  auto gw = start();
  {
    GatewayClient client(gw.port());
    HttpReply anonymous = client.get("/api/events");
    EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  }
  LineStream ada(LineStream::Get{}, gw.port(), "/api/events", as("ada", "default"));
  LineStream bert(LineStream::Get{}, gw.port(), "/api/events", as("bert", "default"));
  LineStream cleo(LineStream::Get{}, gw.port(), "/api/events", as("cleo", "elsewhere"));
  for (LineStream* s : {&ada, &bert, &cleo}) {
    ASSERT_EQ(s->status(), 200) << s->head();
    EXPECT_NE(s->head().find("text/event-stream"), std::string::npos) << s->head();
    auto ready = next_event(*s);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->topic, "ready");
  }

  // Another workspace's change first: neither tab of "default" hears of it.
  const Json far = ok(gw, "POST", "/api/captures", as("cleo", "elsewhere"), {{"raw_text", "Far away note"}});
  const std::string far_id = far.value("id", "");
  ASSERT_FALSE(far_id.empty()) << far;
  // Ada's own conversation: only Ada's tab hears of the turn.
  model_.push(ModelReply::chat_completion("Noted."));
  ok(gw, "POST", "/api/capture/chat", as("ada", "default"),
     {{"message", "Remember the seedlings"}, {"sessionId", "s-seedlings"}, {"scope", "workspace"}});
  const Json task = ok(gw, "POST", "/api/tasks", as("ada", "default"), {{"title", "Water the seedlings"}});
  const std::string task_id = task.value("id", "");
  ASSERT_FALSE(task_id.empty()) << task;
  const Json near = ok(gw, "POST", "/api/captures", as("cleo", "elsewhere"), {{"raw_text", "Second note"}});

  const auto heard_by_ada = events_until(ada, "feed", "taskId", task_id);
  EXPECT_TRUE(names(heard_by_ada, "s-seedlings")) << "no chat event for Ada's own turn";
  EXPECT_FALSE(names(heard_by_ada, far_id)) << "Ada heard of another workspace's capture";
  const auto after = next_event(ada);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->topic, "tasks");
  EXPECT_EQ(after->data["path"], "/api/tasks");

  const auto heard_by_bert = events_until(bert, "feed", "taskId", task_id);
  EXPECT_FALSE(names(heard_by_bert, "s-seedlings")) << "Bert heard of Ada's conversation";
  EXPECT_FALSE(names(heard_by_bert, far_id));

  const auto heard_by_cleo = events_until(cleo, "captures", "path", "/api/captures");
  auto second = events_until(cleo, "captures", "path", "/api/captures");
  EXPECT_FALSE(names(heard_by_cleo, task_id) || names(second, task_id))
      << "Cleo heard of another workspace's task";
  EXPECT_FALSE(names(heard_by_cleo, "s-seedlings") || names(second, "s-seedlings"));
  (void)near;

  // A stop ends the open streams rather than waiting for them to go.
  EXPECT_EQ(gw.stop(), 0) << gw.output();
  for (LineStream* s : {&ada, &bert, &cleo}) {
    while (next_event(*s)) {
    }
  }
}

}  // namespace events_e2e_test
}  // namespace qv::gateway
