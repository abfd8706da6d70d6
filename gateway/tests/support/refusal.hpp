#pragma once

// The reason of a refusal as a caller reads it: the "error" of a JSON answer, else the text itself.

#include <string>
#include <string_view>

#include "common/json/value.hpp"

namespace qv::gateway::test {

inline std::string refusal_reason(std::string_view body) {
  if (body.empty() || body.front() != '{') return std::string(body);
  try {
    const Json parsed = Json::parse(body);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
      return parsed["error"].get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return std::string(body);
}

}  // namespace qv::gateway::test
