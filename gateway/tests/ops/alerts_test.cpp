// Operator alerts posted to a loopback webhook.

#include "gateway/src/ops/alerts.hpp"

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "testing/fake_http_server.hpp"
#include "testing/log_capture.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway::alerts::alerts_test {
namespace {

// Reads the webhook setting from the environment, then posts failure alerts to a fake server on
// loopback and checks what arrives. The fixture's server answers with the status held in status_,
// so a test changes that field before it calls notify. notify runs the coroutine to its end, so
// the recorded requests and the captured log can be read as soon as it returns. It hands back no
// result, which is why delivery trouble is checked through the log text.
TEST(AlertConfigTest, FromEnvironment) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"\xff", std::nullopt},
      {"  http://hooks.example/x \n", "http://hooks.example/x"},
  };
  for (const auto& [value, expected] : cases) {
    qv::test::ScopedEnv env("ALERT_WEBHOOK_URL", value);
    auto config = AlertConfig::from_env();
    // An assertion that stops the test here keeps the dereference of expected below from touching
    // an empty optional.
    ASSERT_EQ(config.has_value(), expected.has_value()) << value.value_or("(unset)");
    if (config) {
      EXPECT_EQ(config->webhook_url, *expected);
    }
  }
}

class AlertWebhookTest : public ::testing::Test {
 protected:
  void notify(std::optional<AlertConfig> config, std::string detail) {
    qv::test::run_coro(notify_failure(http_, config, "database backup", std::move(detail)));
  }
  AlertConfig config() const { return AlertConfig{hook_.base_url() + "/hook"}; }

  // Declared before hook_, whose handler reads it through this: it is initialized before the
  // server exists and destroyed after it. The handler reads it per request, so a new value applies
  // to the next answer.
  int status_ = 200;
  qv::test::FakeHttpServer hook_{[this](const qv::test::FakeRequest&) {
    return qv::test::FakeResponse{status_, "text/plain", "ok"};
  }};
  HttpClient http_;
};

TEST_F(AlertWebhookTest, OnePostWithTheAlertLine) {
  notify(config(), "s3 put HTTP 403: denied");
  auto requests = hook_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/hook");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  // Comparing parsed values leaves spacing and the escaping of the dash out of the check.
  EXPECT_EQ(Json::parse(requests[0].body),
            Json({{"text",
                   ":warning: Quorvessan gateway \u2014 database backup failed: s3 put HTTP 403: denied"}}));
}

TEST_F(AlertWebhookTest, WithoutSettingsNothingIsSent) {
  notify(std::nullopt, "x");
  EXPECT_TRUE(hook_.requests().empty());
}

TEST_F(AlertWebhookTest, WebhookTroubleIsOnlyLogged) {
  qv::test::LogCapture log("quorvessan_world::alerts");
  status_ = 500;
  notify(config(), "x");
  EXPECT_EQ(hook_.requests().size(), 1u);  // no second attempt
  EXPECT_NE(log.text().find("alert webhook returned non-2xx status=500 Internal Server Error"),
            std::string::npos)
      << log.text();

  std::string dead;
  {
    // The server is gone at the end of this block, so the address kept in dead leads to a server
    // that no longer answers.
    qv::test::FakeHttpServer gone([](const qv::test::FakeRequest&) { return qv::test::FakeResponse{}; });
    dead = gone.base_url();
  }
  notify(AlertConfig{dead + "/hook"}, "x");
  EXPECT_NE(log.text().find("alert webhook request failed error="), std::string::npos) << log.text();
}

}  // namespace
}  // namespace qv::gateway::alerts::alerts_test
