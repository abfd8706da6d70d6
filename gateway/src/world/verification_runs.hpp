#pragma once
// Keeping the world's verification runs and their table in step. A run is written through before its
// caller answers, and taken back when its row is refused; of both, each workspace keeps its newest
// `kVerificationRetention` runs.

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/world/world_services.hpp"

namespace qv::gateway {

// The logs a run gets when a restart cut it off while it was running.
inline constexpr const char* kVerificationInterrupted = "interrupted by a gateway restart";

// For every workspace holding more than `limit` runs in `runs`, removes its first ones (the list is
// oldest first) until it holds `limit`; the others keep their order. Answers the ids removed, in
// list order.
std::vector<std::string> trim_verifications(std::vector<VerificationRun>& runs, size_t limit);

// Puts `run` into the world (replacing the run with its id, else appended) and writes its row. A
// refused row puts the world's copy back as it was (a new run taken out again) unless a later write
// overtook it, and answers the error. Once the row is kept, the oldest runs of its workspace past the
// retention limit are dropped (and that workspace's rows pruned). No verification store: success.
boost::asio::awaitable<Status> record_verification(ControlState& world, const WorldServices& services,
                                                   VerificationRun run);

// Start-up: table rows replace the world's copy of a run with the same id, and rows the world lacks
// are added (in creation order); an empty table receives the world's runs once. Either way the
// world is trimmed to the retention limit of each workspace, and so is the table. Then every run still
// "running" can never finish: it becomes "failed" with `kVerificationInterrupted` as its logs and
// now as its completion, and is written through. Answers the store's first error; the marking is
// done regardless.
boost::asio::awaitable<Status> hydrate_verifications(ControlState& world, const WorldServices& services,
                                                     const Clock& clock = *system_clock());

}  // namespace qv::gateway
