#pragma once
// The HTTP frame's log target. Private to the server's sources.

#include <memory>

#include <spdlog/logger.h>

namespace qv::gateway {

const std::shared_ptr<spdlog::logger>& server_log();

}  // namespace qv::gateway
