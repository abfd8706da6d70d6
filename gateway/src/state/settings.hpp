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

QV_JSON_CODEC(qv::gateway::OrchestrationRule);
QV_JSON_CODEC(qv::gateway::CloudConfig);
QV_JSON_CODEC(qv::gateway::StorageItem);
QV_JSON_CODEC(qv::gateway::RuntimeStatus);
QV_JSON_CODEC(qv::gateway::LlmProvider);
QV_JSON_CODEC(qv::gateway::LlmModel);
QV_JSON_CODEC(qv::gateway::StorageBackend);
