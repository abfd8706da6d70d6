// What each configured runtime agent is made of: the model its alias resolves to, the adapter and key
// of its lane, its working folder and its system prompt; and the one failure of the build.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "common/http_client.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/startup/runtime_agents.hpp"
#include "gateway/src/state/control_state.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::TempDir;

config::AgentListEntry entry(std::string id, std::optional<std::string> model = std::nullopt) {
  config::AgentListEntry e;
  e.id = std::move(id);
  e.model = std::move(model);
  return e;
}

class RuntimeAgentsBuild : public ::testing::Test {
 protected:
  RuntimeAgentsBuild() {
    config_.llm_provider = "acme";
    config_.llm_providers = {{"acme", {"https://llm.acme.test/v1", "ACME_KEY"}},
                             {"local", {"http://127.0.0.1:11434", "OLLAMA_API_KEY"}}};
    config_.llm_models = {{"fast", {"local", "qwen3:8b"}}, {"operator-default", {"acme", "acme-large"}}};
    state_.control_state = std::make_shared<ControlState>();
  }

  BuiltRuntimeAgents build() {
    auto built = build_runtime_agents(config_, state_, factory_, [this](std::string_view key_env) {
      asked_.emplace_back(key_env);
      return "key-of-" + std::string(key_env);
    });
    EXPECT_TRUE(built.has_value()) << built.error().joined();
    return built ? std::move(*built) : BuiltRuntimeAgents{};
  }

  config::AppConfig config_;
  ServerState state_;
  AdapterFactory factory_{std::make_shared<HttpClient>()};
  std::vector<std::string> asked_;
};

TEST_F(RuntimeAgentsBuild, ModelAliasesResolveToTheirLanes) {
  config_.agent_list = {entry("local-one", "fast"), entry("plain", "acme-small"), entry("defaulted")};
  auto built = build();
  ASSERT_EQ(built.agents.size(), 3u);
  EXPECT_EQ(built.plugin_count, 0u);

  const auto& local = *built.agents.at("local-one");
  EXPECT_EQ(local.model, "qwen3:8b");
  EXPECT_EQ(local.provider->provider_name(), "ollama");
  // An alias the models table does not hold is a model of the default provider.
  const auto& plain = *built.agents.at("plain");
  EXPECT_EQ(plain.model, "acme-small");
  EXPECT_EQ(plain.provider->provider_name(), "openai");
  // Without a model: `agents.defaults.model`, through its alias.
  const auto& defaulted = *built.agents.at("defaulted");
  EXPECT_EQ(defaulted.model, "acme-large");
  EXPECT_EQ(defaulted.workspace, ".");
  EXPECT_NE(defaulted.tools, nullptr);

  EXPECT_EQ(asked_, (std::vector<std::string>{"OLLAMA_API_KEY", "ACME_KEY", "ACME_KEY"}));
}

TEST_F(RuntimeAgentsBuild, SystemPromptFromPersonaFileOrWorkspace) {
  TempDir dir;
  const std::string blank_persona = dir.write("blank.md", "\n  \n");
  TempDir workspace;
  workspace.write("SOUL.md", "Careful and brief.\n");

  auto with_file = entry("with-file");
  with_file.persona_path = blank_persona;
  with_file.workspace = workspace.path().string();
  auto missing_file = entry("missing-file");
  missing_file.persona_path = (dir.path() / "nope.md").string();
  missing_file.workspace = workspace.path().string();
  auto from_workspace = entry("from-workspace");
  from_workspace.workspace = workspace.path().string();
  config_.agent_list = {with_file, missing_file, from_workspace};

  auto built = build();
  // A persona file is taken whole, blank or not, and the workspace is then not read.
  EXPECT_EQ(built.agents.at("with-file")->system_prompt, std::optional<std::string>("\n  \n"));
  EXPECT_EQ(built.agents.at("missing-file")->system_prompt, std::nullopt);
  EXPECT_EQ(built.agents.at("from-workspace")->system_prompt,
            std::optional<std::string>("## SOUL\n\nCareful and brief."));
  EXPECT_EQ(built.agents.at("from-workspace")->workspace, workspace.path().string());
}

TEST_F(RuntimeAgentsBuild, LaterEntryWithTheSameIdWins) {
  config_.agent_list = {entry("twin", "fast"), entry("twin", "acme-small")};
  auto built = build();
  ASSERT_EQ(built.agents.size(), 1u);
  EXPECT_EQ(built.agents.at("twin")->model, "acme-small");
}

TEST_F(RuntimeAgentsBuild, NoEntriesNoAgents) {
  EXPECT_TRUE(build().agents.empty());
}

TEST_F(RuntimeAgentsBuild, FailsWithoutTheWorld) {
  state_.control_state = nullptr;
  config_.agent_list = {entry("a")};
  auto built = build_runtime_agents(config_, state_, factory_, {});
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().joined().find("control_state should be attached"), std::string::npos);
}

}  // namespace
}  // namespace qv::gateway
