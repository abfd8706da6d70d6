#pragma once
// Settings the world keeps beside its work: orchestration rules, cloud settings, storage items and
// backends, stored model providers and models, and the gateway's runtime status. Optional values are
// always written, as null when absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/record.hpp"

namespace qv::gateway {

struct OrchestrationRule {
  std::string id;
  std::optional<std::string> match_project;
  std::optional<std::string> match_department;
  std::optional<std::string> match_tag;
  std::optional<std::string> director_id;
  std::optional<std::string> model_id;
  std::optional<uint32_t> retry_count;

  bool operator==(const OrchestrationRule&) const = default;
};

struct CloudConfig {
  std::optional<std::string> provider;
  std::optional<std::string> region;
  std::optional<std::string> compute_profile;

  bool operator==(const CloudConfig&) const = default;
};

struct StorageItem {
  std::string name;
  uint32_t count = 0;
  std::vector<std::string> files;

  bool operator==(const StorageItem&) const = default;
};

// Built at start-up; never stored, never read.
struct RuntimeStatus {
  bool messagingEnabled = false;  // true exactly when agentIds is not empty
  std::vector<std::string> adapters;
  std::vector<std::string> agentIds;
  uint64_t pluginCount = 0;
};

// The world's stored model-provider entry (not the model interface).
struct LlmProvider {
  std::string id;
  std::string name;
  std::string provider_type;
  std::optional<std::string> base_url;
  std::optional<std::string> api_key_env;  // the variable that holds the key, never the key

  bool operator==(const LlmProvider&) const = default;
};

struct LlmModel {
  std::string id;
  std::string provider_id;
  std::string name;
  bool is_default = false;

  bool operator==(const LlmModel&) const = default;
};

struct StorageBackend {
  std::string id;
  std::string name;
  std::string backend_type;
  std::optional<std::map<std::string, std::string>> config;

  bool operator==(const StorageBackend&) const = default;
};

// The status start-up builds from its runtime agents: adapters ["web"], messaging on when any agent
// exists.
RuntimeStatus runtime_status_for(std::vector<std::string> agent_ids, uint64_t plugin_count);

}  // namespace qv::gateway

template <>
struct qv::json::RecordFields<qv::gateway::OrchestrationRule> {
  using T = qv::gateway::OrchestrationRule;
  static constexpr std::string_view name = "OrchestrationRule";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), nullable("match_project", &T::match_project),
      nullable("match_department", &T::match_department), nullable("match_tag", &T::match_tag),
      nullable("director_id", &T::director_id), nullable("model_id", &T::model_id),
      nullable("retry_count", &T::retry_count));
};

template <>
struct qv::json::RecordFields<qv::gateway::CloudConfig> {
  using T = qv::gateway::CloudConfig;
  static constexpr std::string_view name = "CloudConfig";
  static constexpr auto fields = std::make_tuple(nullable("provider", &T::provider), nullable("region", &T::region),
                                                 nullable("compute_profile", &T::compute_profile));
};

template <>
struct qv::json::RecordFields<qv::gateway::StorageItem> {
  using T = qv::gateway::StorageItem;
  static constexpr std::string_view name = "StorageItem";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("name", &T::name), required("count", &T::count), required("files", &T::files));
};

template <>
struct qv::json::RecordFields<qv::gateway::RuntimeStatus> {
  using T = qv::gateway::RuntimeStatus;
  static constexpr std::string_view name = "RuntimeStatus";
  static constexpr auto fields =
      std::make_tuple(required("messagingEnabled", &T::messagingEnabled), required("adapters", &T::adapters),
                      required("agentIds", &T::agentIds), required("pluginCount", &T::pluginCount));
};

template <>
struct qv::json::RecordFields<qv::gateway::LlmProvider> {
  using T = qv::gateway::LlmProvider;
  static constexpr std::string_view name = "LlmProvider";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("name", &T::name), required("provider_type", &T::provider_type),
      nullable("base_url", &T::base_url), nullable("api_key_env", &T::api_key_env));
};

template <>
struct qv::json::RecordFields<qv::gateway::LlmModel> {
  using T = qv::gateway::LlmModel;
  static constexpr std::string_view name = "LlmModel";
  static constexpr bool array_form = true;
  static constexpr auto fields = std::make_tuple(required("id", &T::id), required("provider_id", &T::provider_id),
                                                 required("name", &T::name), required("is_default", &T::is_default));
};

template <>
struct qv::json::RecordFields<qv::gateway::StorageBackend> {
  using T = qv::gateway::StorageBackend;
  static constexpr std::string_view name = "StorageBackend";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name),
                      required("backend_type", &T::backend_type), nullable("config", &T::config));
};
