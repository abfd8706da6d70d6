#include "gateway/src/config/app_config.hpp"

namespace qv::gateway::config {

std::map<std::string, ModePreset> builtin_mode_presets() {
  return {
      {"deep", ModePreset{0.2f, 8192}},
      {"fast", ModePreset{0.2f, 2048}},
      {"balance", ModePreset{0.3f, 4096}},
      {"sleeping", ModePreset{0.2f, 2048}},
  };
}

}  // namespace qv::gateway::config
