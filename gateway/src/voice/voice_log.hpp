#pragma once
// The voice area's log target. Private to the voice sources.

#include <memory>

#include <spdlog/logger.h>

namespace qv::gateway::voice {

const std::shared_ptr<spdlog::logger>& voice_log();

}  // namespace qv::gateway::voice
