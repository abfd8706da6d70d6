#include "gateway/src/chat/tool_support.hpp"

#include <cmath>

#include "common/text.hpp"
#include "common/unicode.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/entity_visibility.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway::chat {

ControlState* ScopedTool::world() const {
  return scope_.state.control_state.get();
}

const WorldServices& ScopedTool::services() const {
  return services_or_none(scope_.state.world_services);
}

tools::ToolResult world_unavailable() {
  return tool_err("the workspace is not available right now");
}

tools::ToolResult invalid_args(const Error& error) {
  return tool_err("invalid args: " + error.message());
}

std::string trimmed(std::string_view text) {
  return std::string(trim_unicode(text));
}

bool blank(const std::optional<std::string>& text) {
  return !text || trim_unicode(*text).empty();
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_iequals(a, b);
}

Json object_schema(std::initializer_list<SchemaProperty> properties,
                   std::initializer_list<std::string_view> required) {
  Json props = Json::object();
  for (const auto& p : properties) {
    Json prop = Json::object();
    prop["type"] = std::string(p.type);
    if (!p.choices.empty()) {
      Json choices = Json::array();
      for (auto c : p.choices) choices.push_back(std::string(c));
      prop["enum"] = std::move(choices);
    }
    if (!p.description.empty()) prop["description"] = std::string(p.description);
    props[std::string(p.name)] = std::move(prop);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (required.size() > 0) {
    Json names = Json::array();
    for (auto r : required) names.push_back(std::string(r));
    schema["required"] = std::move(names);
  }
  return schema;
}

std::optional<std::string> resolve_entity_id(const ControlState& world, const ChatToolScope& scope,
                                             const std::optional<std::string>& entity_id,
                                             const std::optional<std::string>& entity_name) {
  return world.entities.read([&](const std::vector<Entity>& entities) -> std::optional<std::string> {
    std::vector<const Entity*> candidates;
    for (const auto& e : entities) {
      if (is_entity_visible(e, scope.workspace_id, scope.actor)) candidates.push_back(&e);
    }
    if (!blank(entity_id)) {
      const std::string wanted = trimmed(*entity_id);
      for (const Entity* e : candidates) {
        if (e->id == wanted) return e->id;
      }
    }
    if (!blank(entity_name)) {
      const std::string wanted = trimmed(*entity_name);
      for (const Entity* e : candidates) {
        if (same_ignoring_ascii_case(e->name, wanted)) return e->id;
      }
    }
    if (scope.entity_id) {
      for (const Entity* e : candidates) {
        if (e->id == *scope.entity_id) return e->id;
      }
    }
    if (candidates.size() == 1) return candidates.front()->id;
    return std::nullopt;
  });
}

std::optional<Timestamp> minutes_after(Timestamp now, double minutes) {
  if (!std::isfinite(minutes) || minutes < 0) return std::nullopt;
  const double seconds = std::round(minutes * 60.0);
  // Guards only the conversion to whole seconds; `add_checked` decides what the timestamps hold.
  if (!(seconds < 0x1p62)) return std::nullopt;
  return add_checked(now, std::chrono::seconds(static_cast<int64_t>(seconds)));
}

}  // namespace qv::gateway::chat
