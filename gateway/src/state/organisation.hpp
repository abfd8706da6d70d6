#pragma once
// The user's organisation of AI workers as the dashboard shows it: agents, the groups they belong to,
// the message threads kept with them, and departments. Every field is required, read and written.

#include <cstdint>
#include <string>

#include "common/json/record.hpp"

namespace qv::gateway {

struct Agent {
  std::string id;
  std::string groupId;
  std::string name;
  std::string role;
  std::string kind;               // "creative", "coding", … ; any text
  std::string preferredProvider;  // empty when none
  std::string preferredModel;     // empty when none
  std::string mission;
  std::string profile;  // a markdown document, kept as text

  bool operator==(const Agent&) const = default;
};

struct AgentGroup {
  std::string id;
  std::string name;
  std::string icon;
  std::string description;

  bool operator==(const AgentGroup&) const = default;
};

struct AgentMessage {
  std::string id;
  std::string text;
  std::string time;  // "%H:%M" in UTC for messages the user sends; any text is kept
  bool isAgent = false;

  bool operator==(const AgentMessage&) const = default;
};

struct Department {
  std::string id;
  std::string name;
  std::string icon;
  uint32_t agents = 0;
  uint32_t files = 0;
  std::string status;
  std::string color;

  bool operator==(const Department&) const = default;
};

}  // namespace qv::gateway

QV_JSON_CODEC(qv::gateway::Agent);
QV_JSON_CODEC(qv::gateway::AgentGroup);
QV_JSON_CODEC(qv::gateway::AgentMessage);
QV_JSON_CODEC(qv::gateway::Department);
