#include "gateway/src/chat/computer_tools.hpp"

#include <fmt/format.h>

#include "common/ids.hpp"
#include "common/unicode.hpp"
#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/chat/tool_support.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/task_creator.hpp"
#include "gateway/src/world/world_counters.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::chat {
namespace {

using boost::asio::awaitable;

constexpr size_t kTitleChars = 120;

// The instruction's first line, trimmed and cut to its first 120 characters.
std::string action_title(std::string_view instruction) {
  std::string_view line = instruction.substr(0, instruction.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_unicode(line);
  const std::vector<Utf8Char> chars = utf8_chars(line);
  if (chars.size() <= kTitleChars) return std::string(line);
  return std::string(line.substr(0, chars[kTitleChars].offset));
}

std::string action_kind(const std::optional<std::string>& kind) {
  if (kind) {
    const std::string k = trimmed(*kind);
    if (k == "files" || k == "shell" || k == "browser") return k;
  }
  return "general";
}

class RunOnMyComputerTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "run_on_computer"; }
  std::string description() const override {
    return "Queue a real action on the user's computer: organise or edit files, run project/shell work, or "
           "drive the "
           "browser. The action waits for the user's explicit approval, then an unattended agent runs it "
           "inside the "
           "entity's project directory. Use when the user asks you to DO something on their machine (not "
           "just record "
           "it). Tell the user it is queued and waiting for their approval.";
  }
  Json parameters_schema() const override {
    return object_schema(
        {{"instruction",
          "string",
          "Exactly what to do, in enough detail for an agent working alone, e.g. 'Move every PDF on the "
          "Desktop into "
          "Documents/Invoices and rename them by date'.",
          {}},
         {"kind",
          "string",
          "What the action mostly touches. Defaults to general.",
          {"files", "shell", "browser", "general"}},
         {"entity_id", "string", "Optional entity id whose project directory the action runs in.", {}},
         {"entity_name",
          "string",
          "Optional entity name, when the user named a project instead of giving an id.",
          {}}},
        {"instruction"});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<RunOnMyComputerArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    const std::string instruction = trimmed(args->instruction);
    if (instruction.empty()) co_return tool_err("instruction is empty");
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    const ChatToolScope& s = scope();
    const std::optional<std::string> entity_id = resolve_entity_id(*w, s, args->entity_id, args->entity_name);
    if (!entity_id)
      co_return tool_err("no entity resolved: ask the user which project/entity this action belongs to");

    const std::string kind = action_kind(args->kind);
    CreateTaskRequest request;
    request.title = action_title(instruction);
    request.dept = "General";
    request.entity_id = entity_id;
    request.task_kind = "machine_action";
    // Nothing runs on the machine until a person approves: the executor and the orchestrator pass
    // over a task that still requires approval, and the approval decision is what clears it.
    request.requires_human_approval = true;
    Json metadata = Json::object();
    metadata["executable"] = true;
    metadata["description"] = instruction;
    metadata["source"] = "chat";
    metadata["actionKind"] = kind;
    request.metadata = std::move(metadata);
    auto created = co_await internal_create_task(*w, services(), s.workspace_id, s.actor, std::move(request));
    if (!created) co_return tool_err(fmt::format("run_on_computer failed: HTTP {}", created.error()));

    // Shown to others once its row commits; refused, it is taken back and the task stays as made.
    std::optional<HeldChange<Task>> queued = change_held_task(*w, created->id, [](Task& t) {
      set_task_status(t, TaskStatus::Queued);
      return true;
    });
    if (queued) {
      const Status saved = co_await commit_held_task(*w, services(), *queued);
      if (!saved) queued.reset();
    }
    const Task& task = queued ? queued->now : *created;

    ApprovalRequest approval;
    approval.id = new_uuid();
    approval.createdAt = now_rfc3339(*system_clock());
    approval.updatedAt = approval.createdAt;
    approval.entityId = *entity_id;
    approval.taskId = task.id;
    approval.action = "run_on_computer";
    approval.status = ApprovalStatus::Pending;
    approval.detail = instruction;
    approval.createdBy = s.actor;
    const std::string approval_id = approval.id;
    co_await enqueue_approval_request(*w, services(), std::move(approval));

    Json out = Json::object();
    out["ok"] = true;
    out["kind"] = "action_request";
    out["taskId"] = task.id;
    out["approvalId"] = approval_id;
    out["actionKind"] = kind;
    out["status"] = "awaiting_approval";
    out["title"] = task.title;
    co_return tool_ok(out);
  }
};

}  // namespace

std::shared_ptr<const tools::Tool> make_run_on_computer_tool(const ChatToolScope& scope) {
  return std::make_shared<RunOnMyComputerTool>(scope);
}

}  // namespace qv::gateway::chat
