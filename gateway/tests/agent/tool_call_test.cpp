// How a run's tool call is classified for the audit trail, and what an executed call leaves.

#include <gtest/gtest.h>

#include "gateway/src/agent/tool_call.hpp"
#include "gateway/src/state/control_state.hpp"
#include "testing/run_coro.hpp"

namespace qv::gateway {
namespace {

TEST(ClassifyToolCall, ByNameAndArguments) {
  struct Case {
    std::string tool;
    Json args;
    CapabilityId cap;
    ExecutionLevel level;
  };
  // For "shell" the `capability` argument decides, and the level follows from the capability. A
  // value that is not a string, or not a known name, falls back to `ShellExecSafe`, which still
  // ranks as `SensitiveExec`. Names and actions are case-sensitive: "Write" is read as `FsRead`,
  // and "Shell" takes the same default as an unlisted tool, ignoring its `capability`.
  const Case cases[] = {
      {"shell",
       {{"capability", "shell.exec.privileged"}},
       CapabilityId::ShellExecPrivileged,
       ExecutionLevel::SensitiveExec},
      {"shell", {{"capability", "http.fetch"}}, CapabilityId::HttpFetch, ExecutionLevel::Draft},
      {"shell", {{"capability", "fs.write"}}, CapabilityId::FsWrite, ExecutionLevel::InternalAct},
      {"shell", {{"capability", "fs.read"}}, CapabilityId::FsRead, ExecutionLevel::Observe},
      {"shell", {{"capability", 3}}, CapabilityId::ShellExecSafe, ExecutionLevel::SensitiveExec},
      {"shell",
       {{"capability", "shell.exec.admin"}},
       CapabilityId::ShellExecSafe,
       ExecutionLevel::SensitiveExec},
      {"filesystem", {{"action", "write"}}, CapabilityId::FsWrite, ExecutionLevel::InternalAct},
      {"filesystem", {{"action", "Write"}}, CapabilityId::FsRead, ExecutionLevel::Observe},
      {"Shell", {{"capability", "fs.write"}}, CapabilityId::MessageInternal, ExecutionLevel::Draft},
      {"web_search", Json::object(), CapabilityId::MessageInternal, ExecutionLevel::Draft},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    EXPECT_EQ(classify_tool_call(c.tool, c.args), std::make_pair(c.cap, c.level));
  }
}

// Stands in for the filesystem tool: it gives a preset answer and keeps the arguments it was
// called with. Its name has to match the one in the `ToolCall`, or the registry would not find it.
class Answering final : public tools::Tool {
 public:
  explicit Answering(Result<tools::ToolResult> r) : r_(std::move(r)) {}
  std::string name() const override { return "filesystem"; }
  std::string description() const override { return ""; }
  Json parameters_schema() const override { return Json::object(); }
  boost::asio::awaitable<Result<tools::ToolResult>> execute(Json args) const override {
    *seen = std::move(args);
    co_return r_;
  }
  // Held through a shared pointer for two reasons: `execute` is const yet must write to it, and
  // the test keeps its own handle after the registry takes ownership of the tool.
  std::shared_ptr<Json> seen = std::make_shared<Json>();

 private:
  Result<tools::ToolResult> r_;
};

TEST(ExecuteToolCall, OutcomesAndRecordedEvents) {
  struct Case {
    Result<tools::ToolResult> answer;
    ActionOutcome outcome;
    std::string reason;
  };
  // The reason comes from the target on success, and otherwise from the denial message or the
  // error text. Approval is recognised by the structured denial, not by wording: the third case
  // mentions "needs_human_approval" in plain output and remains `Denied`. The last case is a
  // failed `Result` with no tool output at all, and is handled as a denial as well.
  const Case cases[] = {
      {tools::ToolResult{"x", "content", false}, ActionOutcome::Allowed,
       "tool execution succeeded (filesystem:notes/a.md)"},
      {tools::policy_denied("FS_NEEDS_HUMAN_APPROVAL", "ask first"), ActionOutcome::ApprovalRequired,
       "ask first"},
      {tools::ToolResult{"", "needs_human_approval later", true}, ActionOutcome::Denied,
       "needs_human_approval later"},
      {fail("filesystem tool missing `path`"), ActionOutcome::Denied, "filesystem tool missing `path`"},
  };
  ExecutionContext ctx;
  ctx.scope = {ScopeType::Entity, "e1", std::nullopt};
  ctx.entity_id = "e1";
  ctx.effective_workspace = "/w";
  Task task;
  task.id = "t1";
  Agent agent;
  agent.id = "a1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A new world for each case, so that exactly one recorded event can be expected below.
    ControlState world;
    tools::ToolRegistry registry;
    auto tool = std::make_unique<Answering>(c.answer);
    // Taken before the move on the next line, after which `tool` is null.
    auto seen = tool->seen;
    registry.register_tool(std::move(tool));
    // Carries no `_policy`, so one seen by the tool must have been added during execution. The
    // path becomes part of the recorded target: "filesystem" and "notes/a.md" give
    // "filesystem:notes/a.md".
    const ToolCall call{"id-1", "filesystem", {{"path", "notes/a.md"}, {"action", "read"}}};
    auto done = qv::test::run_coro(execute_tool_call(world, services_or_none(nullptr), call, registry, ctx,
                                                     task, agent, *system_clock()));
    EXPECT_EQ(done.call_id, "id-1");
    EXPECT_EQ(done.outcome, c.outcome);
    // A call waiting for approval also counts as an error, because nothing but `Allowed` is a
    // success.
    EXPECT_EQ(done.is_error, c.outcome != ActionOutcome::Allowed);
    EXPECT_TRUE(seen->contains("_policy"));  // only the tool receives the host's policy
    auto events = world.action_events.copy();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].outcome, c.outcome);
    EXPECT_EQ(events[0].reason, c.reason);
    EXPECT_EQ(events[0].target, "filesystem:notes/a.md");
    // Scope and entity come from the context, not from the task or the agent, which set only their
    // own ids here.
    EXPECT_EQ(events[0].scopeId, "e1");
    EXPECT_EQ(events[0].entityId, "e1");
  }

  // A tool missing from the registry is reported as `Denied` like the others, but the call ends
  // without an action event, so the audit trail stays empty.
  ControlState world;
  tools::ToolRegistry empty;
  auto done = qv::test::run_coro(execute_tool_call(world, services_or_none(nullptr),
                                                   ToolCall{"c", "http", Json::object()}, empty, ctx, task,
                                                   agent, *system_clock()));
  EXPECT_EQ(done.output, "unknown tool: http");
  EXPECT_EQ(done.outcome, ActionOutcome::Denied);
  EXPECT_TRUE(world.action_events.copy().empty());
}

}  // namespace
}  // namespace qv::gateway
