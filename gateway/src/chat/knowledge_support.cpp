/*
 * Builds the JSON schemas that tools answer as their parameters: typed_property makes one
 * property, object_schema gathers properties by name, and empty_object_schema is the same call
 * with no properties. The functions share no state.
 */
#include "gateway/src/chat/knowledge_support.hpp"

namespace qv::gateway::chat::knowledge {

Json object_schema(std::initializer_list<std::pair<std::string_view, Json>> properties,
                   std::vector<std::string> required) {
  Json props = Json::object();
  // The elements of an initializer_list are const, so each value is copied here and cannot be
  // moved out.
  for (const auto& [key, value] : properties) props[std::string(key)] = value;
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

Json empty_object_schema() {
  return object_schema({});
}

Json typed_property(std::string_view type, std::string_view description) {
  Json p = Json::object();
  p["type"] = std::string(type);
  p["description"] = std::string(description);
  return p;
}

}  // namespace qv::gateway::chat::knowledge
