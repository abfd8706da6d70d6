#pragma once
// Building the world at start-up from its durable copies, joining it to its stores, seeding it, and
// repairing the work that the previous process left half done.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "gateway/src/config/app_config.hpp"
#include "gateway/src/startup/store_schemas.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway {

class ControlState;
struct WorldServices;

// The services the world's operations write through, over the stores start-up created: entities,
// feed, tasks, missions, heartbeats, devices and the snapshot record, with the snapshot file at
// `snapshot_path`. No director store and no notification channel yet.
WorldServices world_services_from(const StoreHandles& stores, std::string snapshot_path);

// The world from the snapshot record (`stores.snapshots`), else the snapshot file at
// `snapshot_path`, else a fresh one; tasks, entities and missions hydrated from their tables through
// `services`; the entities seed, the default heartbeats, the agents seed and the director states
// applied; its file work on `file_pool`. Never fails: each step that cannot complete logs a warning
// and start-up goes on with what it has.
boost::asio::awaitable<std::shared_ptr<ControlState>> load_world_at_startup(
    const config::AppConfig& config, const StoreHandles& stores, const WorldServices& services,
    std::string snapshot_path, boost::asio::thread_pool& file_pool);

// Repairs interrupted work: coding-agent programs the dead process left running are ended, runs of
// the task executor or of mission beats that their task no longer names are closed, a cut-off beat is
// handed to the engine's next beat, tasks of the executor whose run ended are settled by its rules,
// interrupted runs without a session id are failed with their tasks, orphaned external agent runs
// are marked interrupted (resumable) or stale, in-progress tasks are requeued or failed by their
// attempt count (never one whose run is being resumed), and the runs it repaired are saved and
// mirrored with their new statuses. The runs with a session id are left for `resume_interrupted`,
// unless the host rule of `host` no longer lets them run here (they are failed with their tasks).
// Never fails.
boost::asio::awaitable<void> recover_interrupted_work(std::shared_ptr<ControlState> world,
                                                      std::shared_ptr<const WorldServices> services,
                                                      const config::HostSettings& host);

}  // namespace qv::gateway
