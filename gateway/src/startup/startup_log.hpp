#pragma once
// The logger of the gateway's start and stop.

#include <memory>

namespace spdlog {
class logger;
}

namespace qv::gateway {

const std::shared_ptr<spdlog::logger>& startup_log();

}  // namespace qv::gateway
