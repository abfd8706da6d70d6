#include "gateway/src/chat/entity_tools.hpp"

#include <functional>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "gateway/src/chat/tool_arg_records.hpp"
#include "gateway/src/chat/tool_args.hpp"
#include "gateway/src/chat/tool_support.hpp"
#include "gateway/src/entity/entity_creator.hpp"
#include "gateway/src/mirror/entity_folder.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/world/feed_appender.hpp"
#include "gateway/src/world/held_change.hpp"
#include "gateway/src/world/write_through.hpp"

namespace qv::gateway::chat {
namespace {

using boost::asio::awaitable;

class CreateEntityTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "create_entity"; }
  std::string description() const override {
    return "Create a new entity \xE2\x80\x94 a project, business, or goal hub \xE2\x80\x94 in the current "
           "workspace. Use "
           "when the user asks to create, start, or set up a new entity/project/venture. Pass the user's "
           "stated goal "
           "or context as the description; it seeds the entity's profile. Not for plain notes or tasks, and "
           "not for a "
           "whole new workspace.";
  }
  Json parameters_schema() const override {
    return object_schema(
        {{"name", "string", "Entity name, e.g. \"Copper Kitchen\".", {}},
         {"description",
          "string",
          "What this entity is and what it is trying to achieve, in the user's words.",
          {}},
         {"department", "string", "Optional grouping, e.g. \"Business\", \"Learning\".", {}}},
        {"name"});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<CreateEntityArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    const std::string name = trimmed(args->name);
    if (name.empty()) co_return tool_err("entity name was empty");
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    CreateEntityRequest request;
    request.name = name;
    request.description = args->description;
    request.department = args->department;
    auto created =
        co_await internal_create_entity(scope().state, *w, scope().workspace_id, std::move(request));
    if (!created) co_return tool_err(fmt::format("create_entity failed: HTTP {}", created.error()));
    Json out = Json::object();
    out["ok"] = true;
    out["id"] = created->id;
    out["name"] = created->name;
    co_return tool_ok(out);
  }
};

class UpdateEntityTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "update_entity"; }
  std::string description() const override {
    return "Update the active entity's durable goals, current context, operating rules, or notes. Use only "
           "when the "
           "user explicitly asks to change what the entity is working toward or remembers.";
  }
  Json parameters_schema() const override {
    return object_schema({{"entity_id", "string", "", {}},
                          {"entity_name", "string", "", {}},
                          {"goals", "string", "", {}},
                          {"active_context", "string", "", {}},
                          {"operating_rules", "string", "", {}},
                          {"notes", "string", "", {}}},
                         {});
  }

  awaitable<Result<tools::ToolResult>> execute(Json arguments) const override {
    auto args = read_tool_args<UpdateEntityArgs>(arguments);
    if (!args) co_return invalid_args(args.error());
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    const ChatToolScope& s = scope();
    const std::optional<std::string> target = args->entity_id ? args->entity_id : s.entity_id;
    const std::optional<std::string> wanted_name =
        args->entity_name ? std::optional<std::string>(trimmed(*args->entity_name)) : std::nullopt;

    // Matching and the change are one critical section of the entity list, so the edit lands on the
    // live record and is visible to the workspace it was checked against.
    std::optional<std::string> refusal;
    // Others are shown it once its row commits; a refused one is taken back and the model told so.
    std::optional<HeldChange<Entity>> held =
        w->entities.write([&](std::vector<Entity>& entities) -> std::optional<HeldChange<Entity>> {
          Entity* match = nullptr;
          size_t count = 0;
          for (auto& e : entities) {
            if (!is_entity_visible(e, s.workspace_id, s.actor)) continue;
            if (target && e.id != *target) continue;
            if (wanted_name && !same_ignoring_ascii_case(e.name, *wanted_name)) continue;
            if (count++ == 0) match = &e;
          }
          if (count == 0) {
            refusal = "entity was not found in this workspace";
            return std::nullopt;
          }
          if (count > 1) {
            refusal = "multiple entities matched; provide entity_id";
            return std::nullopt;
          }
          Entity was = *match;
          if (args->goals) match->goals = trimmed(*args->goals);
          if (args->active_context) match->active_context = trimmed(*args->active_context);
          if (args->operating_rules) match->operating_rules = trimmed(*args->operating_rules);
          if (args->notes) match->notes = trimmed(*args->notes);
          refresh_entity_readiness(*match);
          return hold_change(w->pending_entities, std::move(was), *match);
        });
    if (!held) co_return tool_err(refusal.value_or("the entity could not be changed"));
    if (const Status saved = co_await commit_held_entity(*w, services(), *held); !saved)
      co_return tool_err("the entity change could not be saved; nothing was changed");
    const Entity& changed = held->now;
    // The entity's operating brief in its folder shows the new texts.
    const std::string workspace_id = s.workspace_id;
    const Entity& entity = changed;
    std::function<void()> brief = [&entity, &workspace_id] {
      mirror::ensure_entity_folder(workspace_id, entity);
    };
    co_await run_mirror_work(*w, std::move(brief));

    Json out = Json::object();
    out["ok"] = true;
    out["id"] = changed.id;
    out["kind"] = "entity_update";
    out["name"] = changed.name;
    out["goals"] = text_or_null(changed.goals);
    out["active_context"] = text_or_null(changed.active_context);
    out["readiness_percent"] = changed.readiness.percent;
    co_return tool_ok(out);
  }
};

class ListEntitiesTool final : public ScopedTool {
 public:
  using ScopedTool::ScopedTool;
  std::string name() const override { return "list_entities"; }
  std::string description() const override {
    return "List the projects/hubs (entities) in the user's workspace. Useful when the user asks 'what am I "
           "working "
           "on' or wants to switch context to a specific entity.";
  }
  Json parameters_schema() const override { return object_schema({}, {}); }

  awaitable<Result<tools::ToolResult>> execute(Json) const override {
    ControlState* w = world();
    if (w == nullptr) co_return world_unavailable();
    const ChatToolScope& s = scope();
    Json out = Json::object();
    out["ok"] = true;
    out["entities"] = w->entities.read([&](const std::vector<Entity>& entities) {
      Json list = Json::array();
      for (const auto& e : entities) {
        if (!is_entity_visible(e, s.workspace_id, s.actor)) continue;
        Json item = Json::object();
        item["id"] = e.id;
        item["name"] = e.name;
        item["description"] = text_or_null(e.description);
        item["readiness_percent"] = e.readiness.percent;
        list.push_back(std::move(item));
      }
      return list;
    });
    co_return tool_ok(out);
  }
};

}  // namespace

std::shared_ptr<const tools::Tool> make_create_entity_tool(const ChatToolScope& scope) {
  return std::make_shared<CreateEntityTool>(scope);
}

std::shared_ptr<const tools::Tool> make_update_entity_tool(const ChatToolScope& scope) {
  return std::make_shared<UpdateEntityTool>(scope);
}

std::shared_ptr<const tools::Tool> make_list_entities_tool(const ChatToolScope& scope) {
  return std::make_shared<ListEntitiesTool>(scope);
}

}  // namespace qv::gateway::chat
