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
  std::string kind;  // "creative", "coding", … ; any text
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

template <>
struct qv::json::RecordFields<qv::gateway::Agent> {
  using T = qv::gateway::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("groupId", &T::groupId), required("name", &T::name),
      required("role", &T::role), required("kind", &T::kind), required("preferredProvider", &T::preferredProvider),
      required("preferredModel", &T::preferredModel), required("mission", &T::mission),
      required("profile", &T::profile));
};

template <>
struct qv::json::RecordFields<qv::gateway::AgentGroup> {
  using T = qv::gateway::AgentGroup;
  static constexpr std::string_view name = "AgentGroup";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("name", &T::name),
                                                 required("icon", &T::icon), required("description", &T::description));
};

template <>
struct qv::json::RecordFields<qv::gateway::AgentMessage> {
  using T = qv::gateway::AgentMessage;
  static constexpr std::string_view name = "AgentMessage";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("text", &T::text),
                                                 required("time", &T::time), required("isAgent", &T::isAgent));
};

template <>
struct qv::json::RecordFields<qv::gateway::Department> {
  using T = qv::gateway::Department;
  static constexpr std::string_view name = "Department";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("icon", &T::icon),
      required("agents", &T::agents), required("files", &T::files), required("status", &T::status),
      required("color", &T::color));
};
