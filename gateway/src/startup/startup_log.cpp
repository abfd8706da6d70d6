/*
 * Looks the logger up on the first call and hands out that same pointer afterwards.
 */
#include "gateway/src/startup/startup_log.hpp"

#include "common/logging.hpp"

namespace qv::gateway {

const std::shared_ptr<spdlog::logger>& startup_log() {
  static const auto log = qv::logger("quorvessan_world::startup");
  return log;
}

}  // namespace qv::gateway
