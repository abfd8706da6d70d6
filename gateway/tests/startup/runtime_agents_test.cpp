// What each configured runtime agent is made of: the model its alias resolves to, the adapter and key
// of its lane, its working folder and its system prompt; and the one failure of the build.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "common/http_client.hpp"
#include "gateway/src/agent/llm_adapter_factory.hpp"
#include "gateway/src/startup/runtime_agents.hpp"
#include "gateway/src/state/control_state.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway {
namespace {

using qv::test::TempDir;

// Runs build_runtime_agents on small hand-made configurations and inspects the agents it returns.
// RuntimeAgentsBuild holds the configuration, server state and adapter factory; a test fills
// config_.agent_list first, then builds and looks agents up by id. RuntimeAgentsEquipment derives
// from it and adds callbacks that register named tools and note each call, so tests can compare
// what the build asked for with what each registry ended up holding. The callbacks hand out
// plug-ins by call order, so their recorded folders must be empty when a build begins.
config::AgentListEntry entry(std::string id, std::optional<std::string> model = std::nullopt) {
  config::AgentListEntry e;
  e.id = std::move(id);
  e.model = std::move(model);
  return e;
}

class RuntimeAgentsBuild : public ::testing::Test {
 protected:
  // Two lanes and two aliases: `fast` leads to the local lane, `operator-default` to acme, which
  // is also the default provider. The default model is not set here, so an entry without a model
  // relies on the default that AppConfig brings along.
  RuntimeAgentsBuild() {
    config_.llm_provider = "acme";
    config_.llm_providers = {{"acme", {"https://llm.acme.test/v1", "ACME_KEY"}},
                             {"local", {"http://127.0.0.1:11434", "OLLAMA_API_KEY"}}};
    config_.llm_models = {{"fast", {"local", "qwen3:8b"}}, {"operator-default", {"acme", "acme-large"}}};
    state_.control_state = std::make_shared<ControlState>();
  }

  // The key lookup notes each variable name it is asked for and returns a made-up key, so no
  // environment variable is needed. A failed build is recorded without ending the test, and the
  // empty result returned then makes a later `at()` throw instead of reading a value that is not
  // there.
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

  // One lookup per agent, in list order: `ACME_KEY` is there twice because two agents use that
  // lane. Sharing keys between agents or building them in another order would change this list.
  EXPECT_EQ(asked_, (std::vector<std::string>{"OLLAMA_API_KEY", "ACME_KEY", "ACME_KEY"}));
}

TEST_F(RuntimeAgentsBuild, SystemPromptFromPersonaFileOrWorkspace) {
  TempDir dir;
  const std::string blank_persona = dir.write("blank.md", "\n  \n");
  TempDir workspace;
  workspace.write("SOUL.md", "Careful and brief.\n");

  auto with_file = entry("with-file");
  // This entry has both a persona file and a workspace holding SOUL.md, so the prompt it gets
  // shows which of the two wins.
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
  // A configured persona file that cannot be found leaves the agent without a prompt; SOUL.md in
  // its workspace does not step in.
  EXPECT_EQ(built.agents.at("missing-file")->system_prompt, std::nullopt);
  // The workspace text comes under a heading made from the file name without its extension, and
  // the final line break of SOUL.md is gone.
  EXPECT_EQ(built.agents.at("from-workspace")->system_prompt,
            std::optional<std::string>("## SOUL\n\nCareful and brief."));
  EXPECT_EQ(built.agents.at("from-workspace")->workspace, workspace.path().string());
}

// Agents are keyed by id, so two entries make one agent. Its model is `acme-small` from the second
// entry, not the `qwen3:8b` that `fast` would give.
TEST_F(RuntimeAgentsBuild, LaterEntryWithTheSameIdWins) {
  config_.agent_list = {entry("twin", "fast"), entry("twin", "acme-small")};
  auto built = build();
  ASSERT_EQ(built.agents.size(), 1u);
  EXPECT_EQ(built.agents.at("twin")->model, "acme-small");
}

TEST_F(RuntimeAgentsBuild, NoEntriesNoAgents) {
  EXPECT_TRUE(build().agents.empty());
}

// Calls the builder directly, because build() would itself record the expected failure as a test
// failure.
TEST_F(RuntimeAgentsBuild, FailsWithoutTheWorld) {
  state_.control_state = nullptr;
  config_.agent_list = {entry("a")};
  auto built = build_runtime_agents(config_, state_, factory_, {});
  ASSERT_FALSE(built.has_value());
  EXPECT_NE(built.error().joined().find("control_state should be attached"), std::string::npos);
}

// A tool that only has a name: enough to see what went into a registry and in which order.
class NamedTool final : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool"; }
  Json parameters_schema() const override { return Json::object(); }
  boost::asio::awaitable<Result<tools::ToolResult>> execute(Json) const override {
    co_return tools::ToolResult{};
  }

 private:
  std::string name_;
};

// Hands arguments back unchanged and keeps the world it was given in a public member, so a test
// can check which world reached the provider.
class NoPolicy final : public agents::ToolPolicyProvider {
 public:
  explicit NoPolicy(std::shared_ptr<ControlState> world) : world(std::move(world)) {}
  Json enrich_tool_arguments(const Message&, std::string_view, const Json& arguments,
                             std::string_view) const override {
    return arguments;
  }
  std::shared_ptr<ControlState> world;
};

// Keeps the order in which the registry lists its definitions; the callers compare whole lists, so
// order counts as well as content.
std::vector<std::string> tool_names(const agents::Agent& agent) {
  std::vector<std::string> names;
  for (const auto& def : agent.tools->list_definitions()) names.push_back(def["name"].get<std::string>());
  return names;
}

class RuntimeAgentsEquipment : public RuntimeAgentsBuild {
 protected:
  // The base constructor has already attached the control state. Scout must stay ahead of warden
  // in the list, since the plug-in callback gives the first agent built one more plug-in than the
  // second.
  RuntimeAgentsEquipment() {
    auto scout = entry("scout", "fast");
    scout.workspace = scout_dir_.path().string();
    auto warden = entry("warden", "acme-small");
    warden.workspace = warden_dir_.path().string();
    config_.agent_list = {scout, warden};
    state_.cost_tracker = std::make_shared<Guarded<CostTracker>>();

    equipment_.plugins_dir = "/srv/plugins-under-test";
    equipment_.register_tools = [this](tools::ToolRegistry& registry, const std::string& workspace) {
      tool_workspaces_.push_back(workspace);
      registry.register_tool(std::make_unique<NamedTool>("filesystem"));
      registry.register_tool(std::make_unique<NamedTool>("shell"));
    };
    equipment_.register_plugins = [this](tools::ToolRegistry& registry,
                                         const std::filesystem::path& folder) -> Result<Status> {
      // Recorded before the count is taken, so the size is 1 during the first agent's call. That
      // gives scout two plug-ins and warden one, three in all.
      plugin_folders_.push_back(folder);
      // The first agent's folder holds two plug-ins, the second's one.
      const int count = plugin_folders_.size() == 1 ? 2 : 1;
      for (int i = 0; i < count; ++i)
        registry.register_tool(std::make_unique<NamedTool>("plugin_" + std::to_string(i)));
      return plugin_outcome_;
    };
    equipment_.tool_policy =
        [](std::shared_ptr<ControlState> world) -> std::shared_ptr<agents::ToolPolicyProvider> {
      return std::make_shared<NoPolicy>(std::move(world));
    };
  }

  // Returns the result unchecked, unlike build(), so that a test can examine a failed build.
  Result<BuiltRuntimeAgents> build_equipped() {
    return build_runtime_agents(
        config_, state_, factory_, [](std::string_view) { return std::string(); }, equipment_);
  }

  TempDir scout_dir_;
  TempDir warden_dir_;
  RuntimeAgentEquipment equipment_;
  std::vector<std::string> tool_workspaces_;
  std::vector<std::filesystem::path> plugin_folders_;
  Status plugin_outcome_{};
};

TEST_F(RuntimeAgentsEquipment, TwoAgentsEachGetTheirOwnToolsPluginsAndServices) {
  auto built = build_equipped();
  ASSERT_TRUE(built.has_value()) << built.error().joined();
  ASSERT_EQ(built->agents.size(), 2u);
  EXPECT_EQ(built->plugin_count, 3u) << "plug-in tools are counted over all agents";
  EXPECT_EQ(tool_workspaces_,
            (std::vector<std::string>{scout_dir_.path().string(), warden_dir_.path().string()}));
  EXPECT_EQ(plugin_folders_,
            (std::vector<std::filesystem::path>{"/srv/plugins-under-test", "/srv/plugins-under-test"}));

  const auto& scout = *built->agents.at("scout");
  const auto& warden = *built->agents.at("warden");
  EXPECT_EQ(tool_names(scout), (std::vector<std::string>{"filesystem", "shell", "plugin_0", "plugin_1"}));
  EXPECT_EQ(tool_names(warden), (std::vector<std::string>{"filesystem", "shell", "plugin_0"}));
  EXPECT_NE(scout.tools, warden.tools) << "each agent owns its registry";
  EXPECT_NE(scout.provider, warden.provider) << "each agent owns its adapter";

  for (const auto* agent : {&scout, &warden}) {
    // The cast gives null if the agent holds another kind of provider, and the check below then
    // ends the test before the pointer is used.
    auto policy = std::dynamic_pointer_cast<NoPolicy>(agent->tool_policy);
    ASSERT_NE(policy, nullptr) << agent->id;
    EXPECT_EQ(policy->world, state_.control_state) << "the provider reads the gateway's world";
    EXPECT_EQ(agent->cost_tracker, state_.cost_tracker);
    ASSERT_NE(agent->cost_calculator, nullptr);
    EXPECT_EQ(agent->memory, state_.memory);
  }
  EXPECT_EQ(scout.cost_calculator, warden.cost_calculator) << "one price table for all agents";
}

TEST_F(RuntimeAgentsEquipment, PluginOutcomes) {
  struct Case {
    std::string name;
    bool sandbox;
    // Two layers of outcome. An error in the outer Result means no plug-in host could be made, and
    // the build fails. An error inside the Status is one agent's failed registration, which is
    // logged while the build goes on. The explicit `Status(...)` in the second row puts its error
    // in the inner layer.
    Result<Status> outcome;
    bool builds;
    std::size_t plugin_count;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"sandbox off reads no plug-ins", false, Status{}, true, 0, ""},
      {"a failed registration keeps the agent and what it registered", true,
       Status(fail("manifest.json: missing `name`")), true, 3,
       "Plugin registration skipped agent_id=scout error=manifest.json: missing `name`"},
      {"a host that cannot be made ends the build", true, fail("fuel metering unavailable"), false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, and the callback tells the first agent by the size of this list;
    // folders left from an earlier row would give scout one plug-in instead of two.
    plugin_folders_.clear();
    config_.wasm_sandbox = c.sandbox;
    equipment_.register_plugins = [this, &c](tools::ToolRegistry& registry,
                                             const std::filesystem::path& folder) -> Result<Status> {
      plugin_folders_.push_back(folder);
      // Only the outer error returns here, before anything is registered. The failed-registration
      // row passes this test, registers 2 + 1 tools and then returns its inner error, hence its
      // count of 3.
      if (!c.outcome) return c.outcome;
      const int count = plugin_folders_.size() == 1 ? 2 : 1;
      for (int i = 0; i < count; ++i)
        registry.register_tool(std::make_unique<NamedTool>("plugin_" + std::to_string(i)));
      return c.outcome;
    };
    // Made anew for each row and before the build, so that it is in place when the message is
    // logged.
    qv::test::LogCapture log("quorvessan_world::runtime_agents");
    auto built = build_equipped();
    ASSERT_EQ(built.has_value(), c.builds);
    if (!c.sandbox) {
      EXPECT_TRUE(plugin_folders_.empty());
    }
    if (!built) {
      EXPECT_NE(built.error().joined().find("fuel metering unavailable"), std::string::npos)
          << built.error().joined();
      // A failed build has no agents to look at, so the checks below are left out for this row.
      continue;
    }
    EXPECT_EQ(built->plugin_count, c.plugin_count);
    EXPECT_EQ(tool_names(*built->agents.at("warden")).front(), "filesystem") << "host tools are kept";
    if (!c.logged.empty()) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
}

}  // namespace
}  // namespace qv::gateway
