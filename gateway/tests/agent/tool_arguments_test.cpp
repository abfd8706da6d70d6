// The `_policy` a tool call receives: from a run's context, and from a runtime agent's entity scope.

#include <gtest/gtest.h>

#include "gateway/src/agent/tool_arguments.hpp"
#include "gateway/src/state/control_state.hpp"

namespace qv::gateway {
namespace {

// Grants a single capability, so each expected policy that lists capabilities shows exactly
// "fs.read". With no roots given, the workspace itself has to serve as the root.
ExecutionContext context_with(std::optional<std::string> workspace, std::vector<std::string> roots = {}) {
  ExecutionContext c;
  c.effective_workspace = std::move(workspace);
  c.allowed_capabilities = {CapabilityId::FsRead};
  c.allowed_resource_roots = std::move(roots);
  return c;
}

TEST(EnrichForContext, HostPolicyReplacesTheModels) {
  // The spaces around the path are deliberate: the policy must carry the trimmed "/w", both as
  // working directory and as the only allowed root.
  const auto ctx = context_with(" /w ");
  const Json model_args = {{"command", "ls"}, {"_policy", {{"allowedCwdRoots", {"/"}}}}};
  Json got = enrich_tool_arguments_for_execution_context(ctx, "shell", model_args);
  // Comparing the dumped text also pins the order of the keys, which follows insertion and not the
  // alphabet.
  EXPECT_EQ(
      got.dump(),
      R"({"command":"ls","_policy":{"workingDir":"/w","allowedCapabilities":["fs.read"],"allowedCwdRoots":["/w"]}})");
  EXPECT_EQ(model_args["_policy"]["allowedCwdRoots"][0], "/");  // the input is not changed

  // Explicit roots replace the workspace fallback: "/w" stays the workspace root but is in none of
  // the four lists, which all receive "/a" and "/b".
  got = enrich_tool_arguments_for_execution_context(context_with("/w", {"/a", "/b"}), "filesystem",
                                                    Json::object());
  EXPECT_EQ(
      got["_policy"].dump(),
      R"({"workspaceRoot":"/w","allowedCapabilities":["fs.read"],"readRoots":["/a","/b"],"writeRoots":["/a","/b"],)"
      R"("listRoots":["/a","/b"],"searchRoots":["/a","/b"]})");
  // The browser policy holds just the screenshot folder, with no capabilities or roots.
  EXPECT_EQ(enrich_tool_arguments_for_execution_context(ctx, "browser", Json::object())["_policy"].dump(),
            R"({"screenshotDir":"/w"})");
}

TEST(EnrichForContext, PassedUnchanged) {
  struct Case {
    std::optional<std::string> workspace;
    std::string tool;
    Json args;
  };
  // Three reasons to leave arguments alone: a tool this function adds no policy for, a workspace
  // that is missing or not absolute, and arguments that are not an object.
  const Case cases[] = {
      {"/w", "http", {{"url", "https://x"}, {"_policy", 1}}},
      {std::nullopt, "shell", {{"command", "ls"}}},
      {"relative/w", "shell", {{"command", "ls"}}},
      {"/w", "shell", Json::array({1})},
      {"/w", "filesystem", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(enrich_tool_arguments_for_execution_context(context_with(c.workspace), c.tool, c.args), c.args);
  }
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Entity e;
    e.id = "e1";
    // The flags are chosen to differ: "/a" has just the first one set, "/b" has the other two.
    // Each expected root list below can therefore be traced back to one folder or both.
    e.resources = {EntityResource{"r1", "folder", "/a", true, false, false},
                   EntityResource{"r2", "folder", "/b", false, true, true}};
    Entity bare;
    bare.id = "bare";
    world_->entities.write([&](auto& l) { l = {e, bare}; });
  }
  // A null scope leaves the `scope` key out altogether, which is how a message without any scope
  // is made.
  Message message(Json scope) {
    Message m;
    m.metadata = scope.is_null() ? Json::object() : Json{{"scope", std::move(scope)}};
    return m;
  }
  // The default arguments pair a `_policy` from the model with an ordinary `p`, so a test can see
  // the first replaced or dropped while the second survives. "/agent/ws" is the agent's own
  // folder.
  Json enrich(Json scope, std::string tool, Json args = {{"_policy", {{"x", 1}}}, {"p", 1}}) {
    return provider_.enrich_tool_arguments(message(std::move(scope)), tool, args, "/agent/ws");
  }
  // Must stay declared before `provider_`, which is built from it; members are initialised in
  // declaration order.
  std::shared_ptr<ControlState> world_ = std::make_shared<ControlState>();
  GatewayToolPolicyProvider provider_{world_};
};

TEST_F(ProviderTest, EntityResourcesByFlag) {
  const Json scope = {{"scope_type", "entity"}, {"scope_id", "e1"}};
  // "/b" is readable through its other flags although its first is false, but it is not listed or
  // searched. The first resource supplies the workspace root.
  EXPECT_EQ(enrich(scope, "filesystem")["_policy"].dump(),
            R"({"workspaceRoot":"/a","allowedCapabilities":[],"readRoots":["/a","/b"],"writeRoots":["/b"],)"
            R"("listRoots":["/a"],"searchRoots":["/a"]})");
  EXPECT_EQ(enrich(scope, "shell")["_policy"].dump(),
            R"({"workingDir":"/a","allowedCapabilities":[],"allowedCwdRoots":["/b"]})");
  // An entity without roots works in the agent's own folder.
  EXPECT_EQ(
      enrich({{"scope_type", "entity"}, {"scope_id", "bare"}}, "filesystem")["_policy"]["workspaceRoot"],
      "/agent/ws");
}

TEST_F(ProviderTest, ModelPolicyDroppedWhenNoEntityPolicyApplies) {
  const Json stripped = {{"p", 1}};
  // In turn: no scope, another scope type, a type in the wrong letter case, an empty id, and an id
  // no entity has. The type is matched exactly, so "Entity" is not "entity".
  const Json scopes[] = {
      Json(),
      {{"scope_type", "principal"}, {"scope_id", "e1"}},
      {{"scope_type", "Entity"}, {"scope_id", "e1"}},
      {{"scope_type", "entity"}, {"scope_id", ""}},
      {{"scope_type", "entity"}, {"scope_id", "unknown"}},
  };
  for (const auto& s : scopes) {
    SCOPED_TRACE(s.dump());
    EXPECT_EQ(enrich(s, "shell"), stripped);
  }
  const Json scope = {{"scope_type", "entity"}, {"scope_id", "e1"}};
  // Even with a valid entity scope these tools get no policy from the provider, yet the model's
  // own is still removed.
  EXPECT_EQ(enrich(scope, "browser"), stripped);
  // Written twice, or with a repeated key inside, it is still the model's and still dropped.
  EXPECT_EQ(
      enrich(
          scope, "browser",
          Json::parse(
              R"({"p":1,"_policy":{"screenshotDir":"/"},"_policy":{"screenshotDir":"/x","screenshotDir":"/"}})")),
      stripped);
  EXPECT_EQ(enrich(scope, "coding_agent"), stripped);
  // Arguments that are not an object have no `_policy` to remove and come back as they were.
  EXPECT_EQ(enrich(scope, "shell", Json::array({1})), Json::array({1}));
}

}  // namespace
}  // namespace qv::gateway
