/*
 * The first call creates the voice logger; later calls return the same one.
 */
#include "gateway/src/voice/voice_log.hpp"

#include "common/logging.hpp"

namespace qv::gateway::voice {

const std::shared_ptr<spdlog::logger>& voice_log() {
  static const auto log = qv::logger("quorvessan_world::voice");
  return log;
}

}  // namespace qv::gateway::voice
