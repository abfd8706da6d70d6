// A reminder fires once across a kill -9 of the real binary: the fired reminder is on disk before it
// is announced, so the restarted gateway does not fire it again.

#include <signal.h>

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
#include "testing/http_client.hpp"
#include "testing/run_coro.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace beats_reminder_e2e_test {

namespace fs = std::filesystem;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr const char* kToken = "e2e-reminders-token-77a1";
constexpr std::string_view kFiredLine = "reminder ticker: fired due reminders";

size_t count(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void seed_world(const fs::path& home) {
  auto world = ControlState::fresh("anthropic", "https://api.anthropic.com/v1", "operator-default");
  world->tasks.write([](std::vector<Task>& v) {
    Task t;
    t.id = "reminder-1";
    t.title = "Call the bank";
    t.task_kind = "reminder";
    t.status = TaskStatus::Queued;
    t.metadata = Json{{"due_at", "2026-01-01T09:00:00+02:00"}};
    t.created_at = "2026-01-01T00:00:00+00:00";
    v = {t};
  });
  test::write_world_snapshot(home, *world);
}

GatewayProcess start(const fs::path& home) {
  return GatewayProcess::start(GatewayOptions{.env = {{"GATEWAY_AUTH_TOKEN", kToken}}, .home = home});
}

TEST(BeatsReminderEndToEnd, FiresOnceAcrossKill9) {
  qv::test::TempDir home;
  seed_world(home.path());
  {
    GatewayProcess gw = start(home.path());
    ASSERT_TRUE(gw.wait_for_output(kFiredLine)) << gw.output();
    EXPECT_EQ(gw.stop(SIGKILL), 128 + SIGKILL);
  }

  GatewayProcess gw = start(home.path());
  GatewayClient client(gw.port());
  test::HeaderList auth{{"Authorization", std::string("Bearer ") + kToken},
                        {"Content-Type", "application/json"}};
  auto task = client.request("GET", "/api/tasks/reminder-1", "",
                             {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_EQ(task.status, 200) << task.body;
  Json fired = Json::parse(task.body);
  EXPECT_EQ(fired["status"], "completed");
  EXPECT_EQ(fired["metadata"]["reminder_fired"], true);

  // A reminder added now fires at a later tick; had the old one fired again, the first tick would
  // have said so already.
  auto added = client.request(
      "POST", "/api/tasks",
      R"({"title":"Water the plants","task_kind":"reminder","metadata":{"due_at":"2026-01-01T00:00:00Z"}})",
      auth);
  ASSERT_EQ(added.status, 200) << added.body;
  // The ticker looks every 20 seconds.
  ASSERT_TRUE(gw.wait_for_output(kFiredLine)) << gw.output();
  const std::string log = gw.output();
  EXPECT_EQ(count(log, kFiredLine), 1u) << log;
  EXPECT_NE(log.find("fired=1"), std::string::npos) << log;
}

}  // namespace beats_reminder_e2e_test
}  // namespace qv::gateway
