#pragma once
// The built-in configuration template, written on first run. Loading it gives no warning.

#include <string_view>

namespace qv::gateway::config {

extern const std::string_view kConfigTemplate;

}  // namespace qv::gateway::config
