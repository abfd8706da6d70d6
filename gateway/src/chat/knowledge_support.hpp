#pragma once
// What the knowledge, heartbeat and file tools share: the plain parts of a tool (name, description,
// schema). Only their .cpp files include this.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json/value.hpp"
#include "tools/tool.hpp"

// Kept in their own namespace so they never meet the other chat tools' helpers of the same name.
namespace qv::gateway::chat::knowledge {

// A tool's fixed parts; subclasses add `execute`.
class FixedTool : public tools::Tool {
 public:
  FixedTool(std::string_view name, std::string_view description, Json (*schema)())
      : name_(name), description_(description), schema_(schema) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json parameters_schema() const override { return schema_(); }

 private:
  std::string name_;
  std::string description_;
  Json (*schema_)();
};

// {"type":"object","properties":{...}} with the properties in the order given, then "required"
// when the list is not empty.
Json object_schema(std::initializer_list<std::pair<std::string_view, Json>> properties,
                   std::vector<std::string> required = {});
// The schema of a tool that takes no arguments: {"type":"object","properties":{}}.
Json empty_object_schema();

// {"type":type,"description":description}.
Json typed_property(std::string_view type, std::string_view description);

}  // namespace qv::gateway::chat::knowledge
