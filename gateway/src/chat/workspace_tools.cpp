#include "gateway/src/chat/workspace_tools.hpp"

#include <fmt/format.h>

#include "common/blocking_pools.hpp"
#include "common/text.hpp"
#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/chat/tool_support.hpp"
#include "gateway/src/identity/workspace_creator.hpp"
#include "gateway/src/mirror/paths.hpp"

namespace qv::gateway::chat {
namespace {

using boost::asio::awaitable;

tools::ToolResult refused(int status) {
  return tool_err(fmt::format("create_workspace failed: HTTP {}", status));
}

class CreateWorkspaceTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "create_workspace"; }
  std::string description() const override {
    return "Create a new top-level Quorvessan workspace/tenant. Use when the user explicitly asks for a new "
           "workspace, tenant, area, or separate space. Do not use this for normal notes, tasks, or "
           "project/entity "
           "creation.";
  }
  Json parameters_schema() const override {
    return object_schema(
        {{"name", "string", "Human-readable workspace name.", {}},
         {"id", "string", "Optional stable slug/id. If omitted, the backend derives it from the name.", {}}},
        {"name"});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<CreateWorkspaceArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    const std::string name = trimmed(args->name);
    if (name.empty()) co_return tool_err("workspace name was empty");
    const std::string seed = blank(args->id) ? name : trimmed(*args->id);
    const ChatToolScope& s = scope();
    // A workspace is a tenant of the whole gateway: only the operator (the workspace "default") may
    // add one, as at POST /api/workspaces for the whole gateway.
    if (s.workspace_id != "default") co_return refused(403);
    if (!s.state.tenant_store || s.state.blocking_pools == nullptr) co_return refused(503);
    auto created = co_await internal_create_workspace(*s.state.tenant_store, s.state.control_state.get(),
                                                      seed, name, std::nullopt, s.state.blocking_pools->io());
    if (!created) {
      switch (created.error().kind) {
        case CreateWorkspaceError::Kind::Exists:
          co_return tool_err(
              fmt::format("create_workspace failed: HTTP 409 ({})", created.error().error.message()));
        case CreateWorkspaceError::Kind::Invalid:
          co_return refused(422);
        case CreateWorkspaceError::Kind::Store:
          break;
      }
      co_return refused(500);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = created->id;
    out["name"] = created->name;
    out["status"] = created->status;
    out["local_path"] = lossy_utf8(mirror::workspace_root(created->id).string());
    out["current_workspace"] = s.workspace_id;
    co_return tool_ok(out);
  }
};

}  // namespace

std::shared_ptr<const tools::Tool> make_create_workspace_tool(const ChatToolScope& scope) {
  return std::make_shared<CreateWorkspaceTool>(scope);
}

}  // namespace qv::gateway::chat
