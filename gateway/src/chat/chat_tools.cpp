#include "gateway/src/chat/chat_tools.hpp"

#include <fmt/format.h>

#include "common/unicode.hpp"
#include "gateway/src/chat/computer_tools.hpp"
#include "gateway/src/chat/entity_tools.hpp"
#include "gateway/src/chat/knowledge_tools.hpp"
#include "gateway/src/chat/mission_tools.hpp"
#include "gateway/src/chat/reminder_tools.hpp"
#include "gateway/src/chat/task_tools.hpp"
#include "gateway/src/chat/workspace_tools.hpp"

namespace qv::gateway::chat {
namespace {

using ToolFactory = std::shared_ptr<const tools::Tool> (*)(const ChatToolScope&);

// The order in which the model is offered the tools.
constexpr ToolFactory kWorkspaceTools[] = {
    make_create_workspace_tool, make_create_entity_tool,    make_create_note_tool,  make_record_lesson_tool,
    make_create_task_tool,      make_create_mission_tool,   make_set_reminder_tool, make_list_entities_tool,
    make_recall_recent_tool,    make_review_today_tool,     make_update_task_tool,  make_update_entity_tool,
    make_list_heartbeats_tool,  make_manage_heartbeat_tool,
};

// Tools that act on the user's own computer.
constexpr ToolFactory kMachineTools[] = {
    make_save_note_to_desktop_tool,
    make_create_folder_tool,
    make_write_local_file_tool,
    make_run_on_computer_tool,
};

struct EffectRow {
  std::string_view tool;
  std::string_view action;
  std::string_view ok_text;  // "{}" takes `member` (or `fallback`)
  std::string_view failed_text;
  std::string_view member;
  std::string_view fallback;
};

constexpr EffectRow kEffects[] = {
    {"create_note", "create_note", "Note captured", "Note capture failed", "", ""},
    {"create_task", "create_task", "Task created: {}", "Task creation failed", "title", "task"},
    {"update_task", "task_update", "Task updated", "Task update failed", "", ""},
    {"set_reminder", "set_reminder", "Reminder set", "Reminder failed", "", ""},
    {"record_lesson", "record_lesson", "Lesson recorded", "Lesson recording failed", "", ""},
    {"create_entity", "create_entity", "Entity created: {}", "Entity creation failed", "name", "entity"},
    {"update_entity", "entity_update", "Entity context updated", "Entity update failed", "", ""},
    {"create_mission", "create_mission", "Mission created: {} ({} tasks planned)", "Mission creation failed",
     "title", "mission"},
    {"run_on_computer", "action_request", "Waiting for your approval: {}", "Machine action failed to queue",
     "title", "machine action"},
    {"manage_heartbeat", "heartbeat_update", "Heartbeat automation updated", "Heartbeat update failed", "",
     ""},
    {"create_workspace", "create_workspace", "Workspace created: {}", "Workspace creation failed", "name",
     "workspace"},
};

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool offers_machine_tools(const ChatToolScope& scope) {
  // Only a caller the host rule admits (the operator, or a workspace named in `[host]
  // allowed_workspaces`), in a gateway that keeps the local-file jail (loopback binds), may have
  // anything done on the computer; a request that came through the relay never does.
  return scope.state.local_files && scope.local_machine_allowed;
}

std::vector<std::shared_ptr<const tools::Tool>> build_workspace_tools(const ChatToolScope& scope) {
  // Every factory here makes its tool; the set depends on `offers_machine_tools` alone, which is
  // what the offered definitions are kept by.
  std::vector<std::shared_ptr<const tools::Tool>> out;
  auto add = [&](ToolFactory make) {
    if (auto tool = make(scope)) out.push_back(std::move(tool));
  };
  for (ToolFactory make : kWorkspaceTools) add(make);
  if (offers_machine_tools(scope)) {
    for (ToolFactory make : kMachineTools) add(make);
  }
  return out;
}

llm::ToolList WorkspaceToolOffers::definitions_for(const ChatToolScope& scope) {
  std::optional<llm::ToolList>& list = lists_[offers_machine_tools(scope) ? 1 : 0];
  std::lock_guard lock(m_);
  if (!list) {
    std::vector<llm::ToolDefinition> defs;
    for (const auto& tool : build_workspace_tools(scope)) {
      defs.push_back(llm::ToolDefinition{tool->name(), tool->description(), tool->parameters_schema()});
    }
    list.emplace(std::move(defs));
  }
  return *list;
}

tools::ToolResult tool_ok(const Json& value) {
  return tools::ToolResult{"", json::to_text(value), false};
}

tools::ToolResult tool_err(std::string_view message) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = std::string(message);
  return tools::ToolResult{"", json::to_text(out), true};
}

std::optional<ChatAction> tool_effect_from_output(std::string_view tool_name, std::string_view output) {
  const EffectRow* row = nullptr;
  for (const auto& r : kEffects) {
    if (r.tool == tool_name) row = &r;
  }
  if (row == nullptr) return std::nullopt;
  Json parsed = Json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  if (!parsed.is_object()) parsed = Json::object();

  const auto ok_member = parsed.find("ok");
  const bool ok = ok_member != parsed.end() && ok_member->is_boolean() && ok_member->get<bool>();
  ChatAction action;
  action.action = std::string(row->action);
  action.result_id = string_member(parsed, "id");
  action.status = ok ? "completed" : "failed";
  if (row->tool == "run_on_computer") {
    if (auto approval = string_member(parsed, "approvalId")) action.result_id = std::move(approval);
    if (ok) action.status = "awaiting_approval";
  }
  if (!ok) {
    // The tool's own reason, so the person reads why and not only that it failed.
    action.description = std::string(row->failed_text);
    if (auto why = string_member(parsed, "error"); why && !trim_unicode(*why).empty()) {
      action.description += ": " + std::string(trim_unicode(*why));
    }
    return action;
  }
  if (row->member.empty()) {
    action.description = std::string(row->ok_text);
    return action;
  }
  const std::string shown = string_member(parsed, row->member).value_or(std::string(row->fallback));
  if (row->tool == "create_mission") {
    uint64_t count = 0;
    if (auto it = parsed.find("tasks_created"); it != parsed.end() && it->is_number_unsigned()) {
      count = it->get<uint64_t>();
    }
    action.description = fmt::format(fmt::runtime(row->ok_text), shown, count);
  } else {
    action.description = fmt::format(fmt::runtime(row->ok_text), shown);
  }
  return action;
}

}  // namespace qv::gateway::chat
