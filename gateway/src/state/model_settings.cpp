/*
 * Builds the first provider and model entries, and edits a model list in place so that setting a
 * default clears the others. Nothing here locks, so callers must guard the lists they pass.
 */
#include "gateway/src/state/model_settings.hpp"

#include <algorithm>

#include "common/ids.hpp"
#include "common/text.hpp"

namespace qv::gateway {
SeededModelSettings seed_model_settings(std::string_view provider_name, std::string_view base_url,
                                        std::string_view default_model) {
  SeededModelSettings s;
  s.provider.id = new_uuid();
  s.provider.name = std::string(provider_name);
  s.provider.provider_type = ascii_lower(provider_name);
  s.provider.base_url = std::string(base_url);
  s.model.id = new_uuid();
  s.model.provider_id = s.provider.id;
  s.model.name = std::string(default_model);
  s.model.is_default = true;
  return s;
}

void add_model(std::vector<LlmModel>& models, LlmModel model) {
  if (model.is_default) {
    for (auto& m : models) m.is_default = false;
  }
  models.push_back(std::move(model));
}

bool make_default_model(std::vector<LlmModel>& models, std::string_view id) {
  // The id is looked up before a flag changes, so an unknown id leaves the present default
  // standing.
  const bool found = std::any_of(models.begin(), models.end(), [&](const LlmModel& m) { return m.id == id; });
  if (!found) return false;
  for (auto& m : models) m.is_default = m.id == id;
  return true;
}

// The pointer leads into the caller's vector and dangles once that vector reallocates or is
// destroyed.
const LlmProvider* find_stored_provider(const std::vector<LlmProvider>& providers, std::string_view name) {
  for (const auto& p : providers) {
    if (ascii_iequals(p.name, name)) return &p;
  }
  return nullptr;
}

}  // namespace qv::gateway
