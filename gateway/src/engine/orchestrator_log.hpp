#pragma once
// The orchestrator's log, shared by its two files (orchestrator.cpp and orchestrator_pass.cpp, split
// so that neither is too heavy to compile).

#include <spdlog/logger.h>

namespace qv::gateway::orchestrator {

spdlog::logger& orchestrator_log();

}  // namespace qv::gateway::orchestrator
