// The adapters the running gateway builds: every kind `build_llm_client` can choose comes out as the
// adapter of that name, the coding agents only when their program is installed, and the HTTP
// adapters send through the shared client to the base URL they were given, with its key.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/http_client.hpp"
#include "common/json/value.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/config/app_config.hpp"
#include "testing/fake_cli.hpp"
#include "testing/fake_model_server.hpp"
#include "testing/run_coro.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using test::FakeCliOnPath;
using test::FakeModelServer;
using test::ModelReply;
using test::run_coro;
using test::ScopedEnv;

// A configuration without a local model lane, so a missing program falls through to the host rules.
config::AppConfig plain_config() {
  config::AppConfig c;
  c.llm_provider = "openai";
  c.llm_providers = {{"openai", {"https://api.openai.com/v1", "OPENAI_API_KEY"}}};
  return c;
}

TEST(AdapterFactory, EachChosenKindIsThatAdapter) {
  // Both programs installed, and nowhere else to be found: the fake folder alone on PATH, HOME empty.
  test::TempDir home;
  const ScopedEnv env("HOME", home.path().string());
  const FakeCliOnPath fake({"claude", "codex"}, /*alone_on_path=*/true);
  const AdapterFactory factory(std::make_shared<HttpClient>());
  const config::AppConfig config = plain_config();

  struct Case {
    std::string base_url;
    std::string key_env;
    std::string provider_name;
  };
  const std::vector<Case> cases = {
      {"claude-code://", "ANTHROPIC_API_KEY", "claude-code"},
      {"codex://", "CODEX_CLI", "codex"},
      {"http://127.0.0.1:11434", "OPENAI_API_KEY", "ollama"},
      {"https://generativelanguage.googleapis.com/v1beta", "GEMINI_API_KEY", "google"},
      {"https://api.anthropic.com", "ANTHROPIC_API_KEY", "anthropic"},
      {"https://api.deepseek.com/v1", "DEEPSEEK_API_KEY", "openai"},
  };
  for (const auto& c : cases) {
    auto provider = build_llm_client(config, c.base_url, "k", c.key_env, factory);
    ASSERT_NE(provider, nullptr) << c.base_url;
    EXPECT_EQ(provider->provider_name(), c.provider_name) << c.base_url << " " << c.key_env;
  }
  EXPECT_TRUE(factory.program_on_path("claude"));
  EXPECT_TRUE(factory.program_on_path("codex"));
  EXPECT_FALSE(factory.program_on_path("opencode"));
}

TEST(AdapterFactory, MissingProgramFallsThroughToTheHostRules) {
  test::TempDir home;
  test::TempDir empty_path;
  const ScopedEnv env({{"HOME", home.path().string()}, {"PATH", empty_path.path().string()}});
  const AdapterFactory factory(std::make_shared<HttpClient>());
  if (factory.program_on_path("claude")) GTEST_SKIP() << "a claude program is installed on this host";

  auto provider = build_llm_client(plain_config(), "claude-code://", "dummy", "CLAUDE_CODE_CLI", factory);
  EXPECT_EQ(provider->provider_name(), "openai");
}

TEST(AdapterFactory, HttpAdapterSendsToItsBaseUrlWithItsKey) {
  FakeModelServer server;
  server.push(ModelReply::json(
      R"({"id":"c1","model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"));
  const AdapterFactory factory(std::make_shared<HttpClient>());
  auto provider =
      build_llm_client(plain_config(), server.base_url() + "/v1", "sk-factory", "OPENAI_API_KEY", factory);

  llm::CompletionRequest req;
  req.model = "m";
  req.messages = {llm::ChatMessage{llm::ChatRole::User, "ping", std::nullopt, std::nullopt}};
  auto answer = run_coro(provider->complete(std::move(req)));
  ASSERT_TRUE(answer.has_value()) << answer.error().joined();
  EXPECT_EQ(answer->content, "pong");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-factory");
}

}  // namespace
}  // namespace qv::gateway
