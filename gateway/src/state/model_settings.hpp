#pragma once
// The stored model-provider and model entries of the world (records in settings.hpp): the seed of a
// fresh world, and the rules that keep at most one default model.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/src/state/settings.hpp"

namespace qv::gateway {

struct SeededModelSettings {
  LlmProvider provider;
  LlmModel model;
};

// One provider entry named `provider_name` exactly as configured, its type that name in ASCII lower
// case, `base_url` as configured (also when empty) and no key variable; one default model entry
// `default_model` tied to it. Both get fresh random ids.
SeededModelSettings seed_model_settings(std::string_view provider_name, std::string_view base_url,
                                        std::string_view default_model);

// Appends `model`; when it is the default, every other model stops being one first.
void add_model(std::vector<LlmModel>& models, LlmModel model);

// Makes the model with `id` (exact) the only default. False when no model has that id.
bool make_default_model(std::vector<LlmModel>& models, std::string_view id);

// The first stored provider whose name equals `name` ignoring ASCII case.
const LlmProvider* find_stored_provider(const std::vector<LlmProvider>& providers, std::string_view name);

}  // namespace qv::gateway
