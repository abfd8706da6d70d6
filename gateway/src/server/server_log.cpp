/*
 * Creates the frame's logger on first use and hands every caller that instance.
 */
#include "gateway/src/server/server_log.hpp"

#include "common/logging.hpp"

namespace qv::gateway {

const std::shared_ptr<spdlog::logger>& server_log() {
  static const auto log = qv::logger("quorvessan_world::server");
  return log;
}

}  // namespace qv::gateway
