#pragma once
// How the host writes its policy into a tool call's arguments before the tool runs.

#include <string_view>

#include "common/conversation.hpp"
#include "common/json/value.hpp"

namespace qv::agents {

class ToolPolicyProvider {
 public:
  virtual ~ToolPolicyProvider();
  // The arguments `tool_name` will receive for this call of an agent working in `workspace`, given
  // the message being handled (its metadata names the scope). Answers a new value and never fails;
  // it is called from asynchronous code, so it must not block for long.
  virtual Json enrich_tool_arguments(const Message& message, std::string_view tool_name,
                                     const Json& arguments, std::string_view workspace) const = 0;
};

}  // namespace qv::agents
