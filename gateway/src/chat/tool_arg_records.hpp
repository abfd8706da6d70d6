#pragma once
// The argument records of the task, reminder, computer-run, workspace, entity and mission chat
// tools, read with read_tool_args (tool_args.hpp). Field order is the order of the array form.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway::chat {

struct CreateWorkspaceArgs {
  std::string name;
  std::optional<std::string> id;
};

struct CreateEntityArgs {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> department;
};

struct CreateTaskArgs {
  std::string title;
  std::optional<std::string> content;
  std::optional<std::string> priority;
  std::optional<std::string> dept;
};

struct RunOnMyComputerArgs {
  std::string instruction;
  std::optional<std::string> kind;
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
};

struct CreateMissionArgs {
  std::string title;
  std::string goal;
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::optional<std::string> definition_of_done;
  std::optional<uint32_t> max_iterations;
  std::optional<double> budget_usd;
  std::optional<std::string> critic_director_id;
};

struct CreateReminderArgs {
  std::string what;
  std::optional<std::string> when;
  std::optional<double> in_minutes;
};

struct UpdateTaskArgs {
  std::optional<std::string> task_id;
  std::optional<std::string> title;
  std::string action;
  std::optional<std::string> when;
  std::optional<double> in_minutes;
  std::optional<std::string> result;
};

// Every field optional: a short array leaves the rest absent.
struct UpdateEntityArgs {
  std::optional<std::string> entity_id;
  std::optional<std::string> entity_name;
  std::optional<std::string> goals;
  std::optional<std::string> active_context;
  std::optional<std::string> operating_rules;
  std::optional<std::string> notes;
};

}  // namespace qv::gateway::chat

QV_JSON_CODEC(qv::gateway::chat::CreateWorkspaceArgs);
QV_JSON_CODEC(qv::gateway::chat::CreateEntityArgs);
QV_JSON_CODEC(qv::gateway::chat::CreateTaskArgs);
QV_JSON_CODEC(qv::gateway::chat::RunOnMyComputerArgs);
QV_JSON_CODEC(qv::gateway::chat::CreateMissionArgs);
QV_JSON_CODEC(qv::gateway::chat::CreateReminderArgs);
QV_JSON_CODEC(qv::gateway::chat::UpdateTaskArgs);
QV_JSON_CODEC(qv::gateway::chat::UpdateEntityArgs);
