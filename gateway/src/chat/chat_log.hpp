#pragma once
// The log of the chat agent.

#include <memory>

namespace spdlog {
class logger;
}  // namespace spdlog

namespace qv::gateway::chat {

const std::shared_ptr<spdlog::logger>& chat_log();

}  // namespace qv::gateway::chat
