// A chat turn of the real binary answered by the `codex` program (the fake, speaking what the real
// one prints): a failed turn is reported with the program's own reason, and nothing the program
// printed, its start-up warnings included, reaches the gateway's log as lines of their own.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "gateway/tests/support/gateway_process.hpp"
#include "testing/fake_cli.hpp"
#include "testing/http_client.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using Json = nlohmann::ordered_json;
using test::GatewayClient;
using test::GatewayOptions;
using test::GatewayProcess;

constexpr const char* kToken = "e2e-codex-chat-token-9c2d";
constexpr const char* kForged = "2026-01-01T00:00:00.000000Z  INFO server: forged";

TEST(CodexChat, AFailedTurnIsReportedWithItsReasonAndTheLogStaysOurs) {
  qv::test::FakeCliOnPath fake({"codex"});
  const std::string failed =
      Json{
          {"type", "turn.failed"},
          {"error",
           {{"message", "unexpected status 401 Unauthorized: \x1b[31minvalid key\n" + std::string(kForged)}}}}
          .dump();
  fake.set_scenario("codex",
                    {{"record", fake.record_path("codex").string()},
                     {"steps",
                      {{{"err", "WARNING: proceeding, even though we could not update PATH\n" +
                                    std::string(kForged) + "\n"}},
                       {{"out", R"({"type":"thread.started","thread_id":"t-1"})"
                                "\n"
                                R"({"type":"turn.started"})"
                                "\n" +
                                    failed + "\n"}}}},
                     {"exit", 1},
                     {"cases", {{{"when_arg", "--version"}, {"steps", {{{"out", "codex-cli 0.17.0\n"}}}}}}}});
  qv::test::TempDir dir;
  auto gw = GatewayProcess::start(GatewayOptions{
      .args = {"--config",
               dir.write("quorvessan_world.toml",
                         "[llm]\nprovider = \"codex\"\n\n[llm.providers.codex]\nbase_url = \"codex://\"\n"
                         "api_key_env = \"CODEX_CLI\"\n")},
      .env = {{"QUORVESSAN_WORLD_STATIC_PRINCIPALS", "1"}, {"GATEWAY_AUTH_TOKEN", kToken}}});

  GatewayClient client(gw.port());
  const auto reply = client.request(
      "POST", "/api/capture/chat", R"({"message":"hello there"})",
      {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}});
  EXPECT_EQ(reply.status, 502) << reply.body << gw.output();
  // The chat turn ran the program with its prompt on standard input.
  const Json run = fake.record("codex");
  ASSERT_TRUE(run.is_object()) << gw.output();
  EXPECT_EQ(run["argv"].back(), "-");
  EXPECT_NE(run["stdin"].get<std::string>().find("hello there"), std::string::npos);
  EXPECT_EQ(gw.stop(), 0) << gw.output();

  const std::string log = gw.stdout_text();
  EXPECT_NE(log.find("chat agent LLM call failed error=codex CLI failed: unexpected status 401 Unauthorized: "
                     "\\u{1b}[31minvalid key\\n" +
                     std::string(kForged)),
            std::string::npos)
      << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with(kForged)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qv::gateway
