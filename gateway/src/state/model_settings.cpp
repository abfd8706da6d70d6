#include "gateway/src/state/model_settings.hpp"

#include <algorithm>

#include "common/ids.hpp"

namespace qv::gateway {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

SeededModelSettings seed_model_settings(std::string_view provider_name, std::string_view base_url,
                                        std::string_view default_model) {
  SeededModelSettings s;
  s.provider.id = new_uuid();
  s.provider.name = std::string(provider_name);
  s.provider.provider_type = std::string(provider_name);
  std::transform(s.provider.provider_type.begin(), s.provider.provider_type.end(), s.provider.provider_type.begin(),
                 ascii_lower);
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
  const bool found = std::any_of(models.begin(), models.end(), [&](const LlmModel& m) { return m.id == id; });
  if (!found) return false;
  for (auto& m : models) m.is_default = m.id == id;
  return true;
}

const LlmProvider* find_stored_provider(const std::vector<LlmProvider>& providers, std::string_view name) {
  for (const auto& p : providers) {
    if (equals_ignoring_ascii_case(p.name, name)) return &p;
  }
  return nullptr;
}

}  // namespace qv::gateway
