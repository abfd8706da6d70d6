#pragma once
// What the chat tools of this folder share: the scope they are bound to, argument failures, schema
// building, the entity an action belongs to, and spans of minutes.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/chat/chat_tools.hpp"

namespace qv::gateway {
class ControlState;
struct WorldServices;
}  // namespace qv::gateway

namespace qv::gateway::chat {

// A tool bound to one turn's scope.
class ScopedTool : public tools::Tool {
 public:
  explicit ScopedTool(ChatToolScope scope) : scope_(std::move(scope)) {}

 protected:
  const ChatToolScope& scope() const { return scope_; }
  // The world; null only in a gateway assembled without one.
  ControlState* world() const;
  const WorldServices& services() const;

 private:
  ChatToolScope scope_;
};

// The answer of a tool that has no world to work on.
tools::ToolResult world_unavailable();

// "invalid args: <the reader's message>".
tools::ToolResult invalid_args(const Error& error);

// Unicode white space removed at both ends.
std::string trimmed(std::string_view text);
// Absent, or empty once trimmed.
bool blank(const std::optional<std::string>& text);
// Equal length and equal once ASCII letters are folded; other bytes must match exactly.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b);

// One property of a parameter schema: {"type":…, "enum":[…], "description":…}, each part only when
// given.
struct SchemaProperty {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  std::vector<std::string_view> choices;
};
// {"type":"object","properties":{…},"required":[…]}; "required" left out when `required` is empty.
Json object_schema(std::initializer_list<SchemaProperty> properties,
                   std::initializer_list<std::string_view> required);

// The entity an action belongs to, among the entities visible to the scope, in the world's order:
// the given id (trimmed) when one matches, else the first whose name equals the given name (trimmed,
// ASCII letters folded), else the bound entity, else the only visible entity. None when no rule
// finds one.
std::optional<std::string> resolve_entity_id(const ControlState& world, const ChatToolScope& scope,
                                             const std::optional<std::string>& entity_id,
                                             const std::optional<std::string>& entity_name);

// `now` plus `minutes` rounded to the nearest second (halves away from zero); none when the span is
// negative, not finite, or leaves the representable instants.
std::optional<Timestamp> minutes_after(Timestamp now, double minutes);

}  // namespace qv::gateway::chat
