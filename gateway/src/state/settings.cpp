/*
 * Builds the gateway's runtime status and gives each settings record its JSON shape. The one
 * function derives the status from the agent ids and plugin count it is handed. Below it, each
 * record has a field table that pairs JSON keys with member pointers, followed by the codec macro
 * for the same type, which matches a QV_JSON_CODEC line in the header. The records share no state,
 * so one table can change without touching the others.
 */
#include "gateway/src/state/settings.hpp"

#include <utility>

namespace qv::gateway {

RuntimeStatus runtime_status_for(std::vector<std::string> agent_ids, uint64_t plugin_count) {
  RuntimeStatus s;
  // Has to run before the move below, which leaves agent_ids with unspecified content. Ids {"a",
  // "b"} turn messaging on; an empty list leaves it off, though adapters still holds "web".
  s.messagingEnabled = !agent_ids.empty();
  s.adapters = {"web"};
  s.agentIds = std::move(agent_ids);
  s.pluginCount = plugin_count;
  return s;
}

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::OrchestrationRule> {
  using T = qv::gateway::OrchestrationRule;
  static constexpr std::string_view name = "OrchestrationRule";
  // The quoted keys are the JSON names, so renaming a member leaves the JSON alone while editing a
  // string changes it. A rule with only an id set carries six nulls.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), nullable("match_project", &T::match_project),
                      nullable("match_department", &T::match_department),
                      nullable("match_tag", &T::match_tag), nullable("director_id", &T::director_id),
                      nullable("model_id", &T::model_id), nullable("retry_count", &T::retry_count));
};

// Stays below the field table, since a template specialization must be declared before anything
// that would instantiate it.
QV_JSON_RECORD_CODEC(qv::gateway::OrchestrationRule)

template <>
struct qv::json::RecordFields<qv::gateway::CloudConfig> {
  using T = qv::gateway::CloudConfig;
  static constexpr std::string_view name = "CloudConfig";
  static constexpr auto fields =
      std::make_tuple(nullable("provider", &T::provider), nullable("region", &T::region),
                      nullable("compute_profile", &T::compute_profile));
};

QV_JSON_RECORD_CODEC(qv::gateway::CloudConfig)

template <>
struct qv::json::RecordFields<qv::gateway::StorageItem> {
  using T = qv::gateway::StorageItem;
  static constexpr std::string_view name = "StorageItem";
  static constexpr bool array_form = true;
  // The count travels as its own number; it is not computed from the length of files here.
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), required("count", &T::count), required("files", &T::files));
};

QV_JSON_RECORD_CODEC(qv::gateway::StorageItem)

template <>
struct qv::json::RecordFields<qv::gateway::RuntimeStatus> {
  using T = qv::gateway::RuntimeStatus;
  static constexpr std::string_view name = "RuntimeStatus";
  static constexpr auto fields =
      std::make_tuple(required("messagingEnabled", &T::messagingEnabled), required("adapters", &T::adapters),
                      required("agentIds", &T::agentIds), required("pluginCount", &T::pluginCount));
};

QV_JSON_RECORD_CODEC(qv::gateway::RuntimeStatus)

template <>
struct qv::json::RecordFields<qv::gateway::LlmProvider> {
  using T = qv::gateway::LlmProvider;
  static constexpr std::string_view name = "LlmProvider";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("provider_type", &T::provider_type),
      nullable("base_url", &T::base_url), nullable("api_key_env", &T::api_key_env));
};

QV_JSON_RECORD_CODEC(qv::gateway::LlmProvider)

template <>
struct qv::json::RecordFields<qv::gateway::LlmModel> {
  using T = qv::gateway::LlmModel;
  static constexpr std::string_view name = "LlmModel";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("provider_id", &T::provider_id),
                      required("name", &T::name), required("is_default", &T::is_default));
};

QV_JSON_RECORD_CODEC(qv::gateway::LlmModel)

template <>
struct qv::json::RecordFields<qv::gateway::StorageBackend> {
  using T = qv::gateway::StorageBackend;
  static constexpr std::string_view name = "StorageBackend";
  // An absent config and an empty map are different values: operator== tells them apart, and the
  // absent one is written as null.
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name),
                      required("backend_type", &T::backend_type), nullable("config", &T::config));
};

QV_JSON_RECORD_CODEC(qv::gateway::StorageBackend)
