#include <gtest/gtest.h>

#include <cstdlib>

#include "gateway/src/mirror/environment.hpp"
#include "gateway/src/mirror/paths.hpp"
#include "gateway/tests/mirror/mirror_test_support.hpp"

namespace qv::gateway::mirror {
namespace {

using mirror_test::TempHome;

RuntimeEnvironment sample() {
  RuntimeEnvironment env;
  env.config_path = "/home/me/.quorvessan-world/quorvessan_world.toml";
  env.bind = "127.0.0.1";
  env.port = 19000;
  env.database_url = "postgres://root:hunter2@db.local:5432/main";
  env.database_namespace = "quorvessan-world";
  env.database_name = "main";
  env.memory_backend = "embedded";
  env.llm_provider = "claude-code";
  env.llm_base_url = "";
  env.llm_api_key_env = "CLAUDE_CODE_CLI";
  env.default_model = "sonnet";
  env.credentials_backend = "keyring";
  for (auto [name, var] :
       std::initializer_list<std::pair<const char*, const char*>>{{"anthropic", "ANTHROPIC_API_KEY"},
                                                                  {"claude-code", "CLAUDE_CODE_CLI"},
                                                                  {"codex", "CODEX_CLI"},
                                                                  {"gemini", "GEMINI_API_KEY"},
                                                                  {"ollama", "OLLAMA_API_KEY"},
                                                                  {"openai", "OPENAI_API_KEY"}}) {
    env.providers[name] = {std::string("https://") + name + ".example", var};
  }
  env.models["fast"] = {"anthropic", "claude-haiku"};
  env.models["deep"] = {"openai", "o3"};
  return env;
}

TEST(MirrorEnvironment, ExpectedSecretVars) {
  auto env = sample();
  EXPECT_EQ(expected_secret_vars(env),
            (std::vector<std::string>{"ANTHROPIC_API_KEY", "CLAUDE_CODE_CLI", "CODEX_CLI", "GEMINI_API_KEY",
                                      "OPENAI_API_KEY"}));
  env.providers.clear();
  env.llm_api_key_env = "  ";
  EXPECT_TRUE(expected_secret_vars(env).empty());
  EXPECT_NE(environment_file(env).find("QUORVESSAN_WORLD_EXPECTED_SECRET_VARS=\"\"\n"), std::string::npos);
}

TEST_F(TempHome, WritesBothFilesWithoutSecrets) {
  ManualClock clock(mirror_test::fixed_time());
  setenv("QUORVESSAN_WORLD_VAULT_ROOT", (home_ / "vault").c_str(), 1);
  mirror_runtime_environment(sample(), clock);
  const fs::path dir = home_ / "vault/workspaces/default/environments";
  const auto env_text = mirror_test::read_file(dir / "local.env");
  const auto readme = mirror_test::read_file(dir / "README.md");
  EXPECT_EQ(env_text.find("hunter2"), std::string::npos);
  EXPECT_EQ(readme.find("hunter2"), std::string::npos);
  // The mirror root differs per run; the golden file holds a placeholder for it.
  std::string stable = env_text;
  const std::string root = "\"" + (home_ / "vault").string() + "\"";
  stable.replace(stable.find(root), root.size(), "\"<root>\"");
  mirror_test::expect_golden("local.env", stable);
  mirror_test::expect_golden("environment_readme.md", readme);
}

TEST_F(TempHome, SourcingLocalEnvRunsNothing) {
  auto env = sample();
  env.default_model = "$(touch pwned)";
  env.bind = "`touch pwned2`\ntouch pwned3";
  env.config_path = "/tmp/x\ntouch pwned4";
  env.llm_base_url = "\\\"; touch pwned5; \"";
  mirror_runtime_environment(env);
  const fs::path dir = ws() / "environments";
  const std::string cmd =
      "cd '" + dir.string() +
      "' && sh -c '. ./local.env && printf %s \"$QUORVESSAN_WORLD_DEFAULT_MODEL\" > model.out'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  for (const char* f : {"pwned", "pwned2", "pwned3", "pwned4", "pwned5"})
    EXPECT_FALSE(fs::exists(dir / f)) << f;
  EXPECT_EQ(mirror_test::read_file(dir / "model.out"), "$(touch pwned)");
}

}  // namespace
}  // namespace qv::gateway::mirror
