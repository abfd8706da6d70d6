#pragma once
// Running the gateway: start-up, serving until an interrupt or terminate signal, and shutdown.

#include "common/result.hpp"
#include "gateway/src/startup/command_line.hpp"

namespace qv::gateway {

// Where the gateway listens unless told otherwise.
inline constexpr const char* kDefaultBindAddress = "127.0.0.1";
inline constexpr std::uint16_t kDefaultPort = 18800;

// Starts the gateway and serves until SIGINT or SIGTERM; then stops accepting, lets requests in
// flight finish for a few seconds at most, and returns. Fails when start-up cannot complete (for
// example when the port is taken); nothing is left running then.
Status run_gateway(const CommandLine& command_line);

}  // namespace qv::gateway
