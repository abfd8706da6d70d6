/*
 * Creates one named logger on the first call and returns it ever after.
 */
#include "gateway/src/chat/chat_log.hpp"

#include "common/logging.hpp"

namespace qv::gateway::chat {

const std::shared_ptr<spdlog::logger>& chat_log() {
  static const auto log = qv::logger("quorvessan_world::chat");
  return log;
}

}  // namespace qv::gateway::chat
