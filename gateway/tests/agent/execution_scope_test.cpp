// The pure pieces of a run's scope: context resolution, the tool plan, call targets, routing merge.

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "gateway/src/agent/execution_scope.hpp"
#include "testing/scoped_env.hpp"

namespace qv::gateway {
namespace {

// The id is fixed at "t1" because the tests below expect it inside results, as in the scope id
// "task:t1" and the missing-entity refusal. Passing nullopt gives a task tied to no entity.
Task task_of(std::optional<std::string> entity_id) {
  Task t;
  t.id = "t1";
  t.entity_id = std::move(entity_id);
  return t;
}

Agent agent_in(std::string group) {
  Agent a;
  a.id = "a1";
  a.groupId = std::move(group);
  return a;
}

// The id "e1" has to match the entity id given to task_of, since the expected scope id and refusal
// texts spell it out.
Entity entity_with(std::vector<std::string> groups) {
  Entity e;
  e.id = "e1";
  e.allowed_agent_groups = std::move(groups);
  return e;
}

TEST(BuildExecutionContext, PrincipalEntityAndRefusals) {
  // The entity admits only "other" while the agent is in "ops", so success here shows that the
  // group list is not applied when the task names no entity.
  auto principal = build_execution_context(task_of(std::nullopt), agent_in("ops"), entity_with({"other"}));
  ASSERT_TRUE(std::holds_alternative<ExecutionContext>(principal));
  const auto& p = std::get<ExecutionContext>(principal);
  EXPECT_EQ(p.scope.scope_type, ScopeType::Principal);
  EXPECT_EQ(p.scope.scope_id, "task:t1");
  EXPECT_EQ(p.scope.resolution_reason, "task-principal-fallback");
  EXPECT_FALSE(p.effective_workspace);

  // `admitted` picks which alternative of the returned variant is expected: a context when true, a
  // refusal text when false.
  struct Case {
    std::vector<std::string> groups;
    std::string agent_group;
    bool admitted;
  };
  // An empty group list admits any group. Names compare with letter case, so "Ops" is refused
  // where "ops" is listed.
  const Case cases[] = {
      {{}, "any", true}, {{"ops"}, "ops", true}, {{"ops"}, "Ops", false}, {{"a", "b"}, "c", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent_group);
    auto r = build_execution_context(task_of("e1"), agent_in(c.agent_group), entity_with(c.groups));
    if (c.admitted) {
      ASSERT_TRUE(std::holds_alternative<ExecutionContext>(r));
      const auto& ctx = std::get<ExecutionContext>(r);
      EXPECT_EQ(ctx.scope.scope_type, ScopeType::Entity);
      EXPECT_EQ(ctx.scope.scope_id, "e1");
      EXPECT_EQ(ctx.scope.resolution_reason, "task-entity-id");
      EXPECT_EQ(ctx.entity_id, "e1");
    } else {
      // std::get throws when the variant holds a context instead, so a group admitted by mistake
      // fails the test here.
      EXPECT_EQ(std::get<std::string>(r),
                "agent group '" + c.agent_group + "' is not allowed for entity 'e1'");
    }
  }
  // A deleted entity refuses even an admitted group.
  EXPECT_EQ(std::get<std::string>(build_execution_context(task_of("e1"), agent_in("ops"), std::nullopt)),
            "task t1 references missing entity 'e1'");
}

TEST(BuildExecutionContext, EntityListsAndWorkspace) {
  Entity e = entity_with({});
  // The two resources differ in all three flags, yet both paths are expected among the roots, in
  // list order.
  e.resources = {EntityResource{"r1", "folder", "/srv/a", false, false, false},
                 EntityResource{"r2", "folder", "/srv/b", true, true, true}};
  // The first list is expected back as the allowed capabilities and the third as those needing
  // approval. The execution level in the middle is not checked here.
  e.execution_policies =
      ExecutionPolicies{{CapabilityId::HttpFetch}, {ExecutionLevel::Draft}, {CapabilityId::FsWrite}};
  e.memory_scope = "m";
  e.preferred_model_tier = "deep";
  auto ctx = std::get<ExecutionContext>(build_execution_context(task_of("e1"), agent_in("x"), e));
  EXPECT_EQ(ctx.allowed_resource_roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  EXPECT_EQ(ctx.allowed_capabilities, std::vector<CapabilityId>{CapabilityId::HttpFetch});
  EXPECT_EQ(ctx.approval_required_capabilities, std::vector<CapabilityId>{CapabilityId::FsWrite});
  // No default workspace root has been set yet, so the first resource's path is used.
  EXPECT_EQ(ctx.effective_workspace, "/srv/a");
  EXPECT_EQ(ctx.memory_scope, "m");
  EXPECT_EQ(ctx.preferred_model_tier, "deep");
  // A blank default root never becomes the workspace: the next candidate is used.
  e.default_workspace_root = "   ";
  ctx = std::get<ExecutionContext>(build_execution_context(task_of("e1"), agent_in("x"), e));
  EXPECT_EQ(ctx.effective_workspace, "/srv/a");
}

TEST(PlanScopedTools, WorkspaceCapabilitiesAndRoots) {
  // The first three fields fill the context; the `planned_` fields and `http` are what the plan
  // must hold.
  struct Case {
    std::optional<std::string> workspace;
    std::vector<CapabilityId> caps;
    std::vector<std::string> roots;
    std::optional<std::string> planned_workspace;
    std::vector<CapabilityId> planned_caps;
    std::vector<std::string> planned_roots;
    bool http;
  };
  const std::vector<CapabilityId> defaults = {CapabilityId::FsRead, CapabilityId::FsWrite,
                                              CapabilityId::ShellExecSafe};
  // A missing, relative or blank workspace empties the whole plan, even when capabilities and
  // roots were given. "  /srv/app  " is trimmed, and with both lists empty it gets the default
  // capabilities and itself as the only root. Lists that are given are kept as they are.
  const Case cases[] = {
      {std::nullopt, {}, {}, std::nullopt, {}, {}, false},
      {"projects/app", {}, {}, std::nullopt, {}, {}, false},
      {"   ", {CapabilityId::HttpFetch}, {"/x"}, std::nullopt, {}, {}, false},
      {"  /srv/app  ", {}, {}, "/srv/app", defaults, {"/srv/app"}, false},
      {"/srv/app",
       {CapabilityId::HttpFetch},
       {"/r1", "/r2"},
       "/srv/app",
       {CapabilityId::HttpFetch},
       {"/r1", "/r2"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workspace.value_or("<none>"));
    ExecutionContext ctx;
    ctx.effective_workspace = c.workspace;
    ctx.allowed_capabilities = c.caps;
    ctx.allowed_resource_roots = c.roots;
    auto plan = plan_scoped_tools(ctx);
    EXPECT_EQ(plan.workspace, c.planned_workspace);
    EXPECT_EQ(plan.capabilities, c.planned_caps);
    EXPECT_EQ(plan.roots, c.planned_roots);
    // Filesystem and shell follow the workspace alone: the last case allows only HttpFetch and
    // still expects both.
    EXPECT_EQ(plan.filesystem, c.planned_workspace.has_value());
    EXPECT_EQ(plan.shell, c.planned_workspace.has_value());
    EXPECT_EQ(plan.http, c.http);
  }
}

// Names keep the registry's listing order, so the comparisons below check order as well as
// membership.
std::vector<std::string> tool_names(const tools::ToolRegistry& registry) {
  std::vector<std::string> names;
  for (const auto& def : registry.list_definitions()) names.push_back(def["name"].get<std::string>());
  return names;
}

TEST(ScopedTools, RegistryFollowsThePlan) {
  // The services hold a plain pointer to this pool, so it must outlive every registry built from
  // them.
  boost::asio::thread_pool files(1);
  const ScopedToolServices services{&files, nullptr};
  // Both search keys are unset first, as a key in the machine's own environment could change the
  // tool lists expected below.
  qv::test::ScopedEnv no_search{{"BRAVE_SEARCH_API_KEY", std::nullopt}, {"TAVILY_API_KEY", std::nullopt}};

  // No workspace, no search key: no tool list at all.
  EXPECT_FALSE(tool_definitions(*build_scoped_tool_registry(ExecutionContext{}, services)));

  ExecutionContext ctx;
  ctx.effective_workspace = "/srv/app";
  EXPECT_EQ(tool_names(*build_scoped_tool_registry(ctx, services)),
            (std::vector<std::string>{"filesystem", "shell"}));
  EXPECT_EQ(tool_names(*build_scoped_tool_registry(ctx, ScopedToolServices{})),
            (std::vector<std::string>{"shell"}))
      << "without a file pool there is no filesystem tool";

  ctx.allowed_capabilities = {CapabilityId::HttpFetch};
  // Declared after `no_search`, so it is destroyed first and the two environment changes unwind in
  // reverse order.
  qv::test::ScopedEnv search{"TAVILY_API_KEY", "tv-key"};
  EXPECT_EQ(tool_names(*build_scoped_tool_registry(ctx, services)),
            (std::vector<std::string>{"filesystem", "shell", "http", "browser", "web_search"}));
  files.join();
}

TEST(ToolTarget, ByToolName) {
  struct Case {
    std::string tool;
    Json args;
    std::optional<std::string> target;
  };
  // A path that is not a string gives no target. The shell prefers `cwd` and falls back to
  // `command` when `cwd` is not a string, so {cwd: 1, command: "ls"} gives "shell:ls". Other tools
  // answer with their bare name, and an empty name gives an empty string, which differs from no
  // target.
  const Case cases[] = {
      {"filesystem", {{"path", "notes/a.md"}}, "filesystem:notes/a.md"},
      {"filesystem", {{"path", 3}}, std::nullopt},
      {"shell", {{"cwd", "/w"}, {"command", "ls"}}, "shell:/w"},
      {"shell", {{"cwd", 1}, {"command", "ls"}}, "shell:ls"},
      {"shell", Json::array(), std::nullopt},
      {"web_search", {{"query", "x"}}, "web_search"},
      {"", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(tool_target(c.tool, c.args), c.target);
  }
}

TEST(MergeTaskKindRoutingEntry, OverrideWinsFieldByField) {
  using E = config::TaskKindRoutingEntry;
  EXPECT_FALSE(merge_task_kind_routing_entry(std::nullopt, std::nullopt));
  // Only `generation_tier` is set on both sides, so it alone shows the override winning; `mode`
  // and `review_tier` must come through from the base.
  E base{.mode = "deep", .generation_tier = "deep", .review_tier = "fast"};
  E over{.generation_tier = "flash", .fallback_tiers = std::vector<std::string>{}};
  auto m = merge_task_kind_routing_entry(base, over);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->generation_tier, "flash");
  EXPECT_EQ(m->review_tier, "fast");
  EXPECT_EQ(m->mode, "deep");
  EXPECT_EQ(m->fallback_tiers, std::vector<std::string>{});  // present though empty
  // With one side absent, the other comes back unchanged.
  EXPECT_EQ(merge_task_kind_routing_entry(std::nullopt, over), over);
  EXPECT_EQ(merge_task_kind_routing_entry(base, std::nullopt), base);
}

}  // namespace
}  // namespace qv::gateway
