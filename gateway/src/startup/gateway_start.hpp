#pragma once
// Running the gateway: the start-up sequence, serving until an interrupt or terminate signal, and
// the graceful shutdown.

#include "common/result.hpp"
#include "gateway/src/config/startup_config.hpp"
#include "gateway/src/startup/command_line.hpp"

namespace qv::gateway {

// How long open requests may take to finish once shutdown has begun; then their connections close.
inline constexpr std::chrono::seconds kShutdownDrain{10};

// Runs the gateway with the settled configuration: installs logging, locks the home folder's data
// folder (one gateway per home), settles the token and the bind rules, binds the listener, lays out
// the default workspace, opens the database, defines the stores' schemas, loads and repairs the
// world, recovers interrupted work, starts the loops, opens the dashboard in a browser when asked,
// checks that the configured coding-agent program answers (reporting only) and serves. Nothing of the world
// (database, snapshot, workspace mirror) is touched before the listener is bound. On SIGINT or SIGTERM it
// stops accepting, drains open requests (at most kShutdownDrain), stops the persistence loop, flushes the
// snapshot file, the snapshot record, the entities and the tasks, and returns success. A start-up
// step that cannot complete (another gateway on the home, refused bind rules, port taken, no
// database) is returned.
Status run_gateway(const CommandLine& command_line, config::StartupConfig settled);

}  // namespace qv::gateway
