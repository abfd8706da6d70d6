/*
 * Supplies the field tables behind the JSON codecs of the four organisation records. Each
 * RecordFields specialisation pairs a wire key with a pointer to the member that holds it, and the
 * QV_JSON_RECORD_CODEC line below it names the same type, for which the header declares the codec.
 * A specialisation must be declared before anything that would instantiate it, so each table
 * stands ahead of its macro line.
 */
#include "gateway/src/state/organisation.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::Agent> {
  using T = qv::gateway::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr bool array_form = true;
  // The preferred provider and model are required keys too: an agent without a preference carries
  // an empty string there, not a missing key.
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("groupId", &T::groupId), required("name", &T::name),
      required("role", &T::role), required("kind", &T::kind),
      required("preferredProvider", &T::preferredProvider), required("preferredModel", &T::preferredModel),
      required("mission", &T::mission), required("profile", &T::profile));
};

QV_JSON_RECORD_CODEC(qv::gateway::Agent)

template <>
struct qv::json::RecordFields<qv::gateway::AgentGroup> {
  using T = qv::gateway::AgentGroup;
  static constexpr std::string_view name = "AgentGroup";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("icon", &T::icon),
                      required("description", &T::description));
};

QV_JSON_RECORD_CODEC(qv::gateway::AgentGroup)

template <>
struct qv::json::RecordFields<qv::gateway::AgentMessage> {
  using T = qv::gateway::AgentMessage;
  static constexpr std::string_view name = "AgentMessage";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("text", &T::text), required("time", &T::time),
                      required("isAgent", &T::isAgent));
};

QV_JSON_RECORD_CODEC(qv::gateway::AgentMessage)

template <>
struct qv::json::RecordFields<qv::gateway::Department> {
  using T = qv::gateway::Department;
  static constexpr std::string_view name = "Department";
  static constexpr bool array_form = true;
  // Zero in agents or files is only the member's initial value; both keys are required all the
  // same.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("icon", &T::icon),
                      required("agents", &T::agents), required("files", &T::files),
                      required("status", &T::status), required("color", &T::color));
};

QV_JSON_RECORD_CODEC(qv::gateway::Department)
