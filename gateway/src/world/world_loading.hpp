#pragma once
// Where the world comes from at start-up and how its two durable copies are refreshed.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "common/time.hpp"
#include "gateway/src/config/app_config.hpp"

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace qv::gateway {

class ControlState;
class ControlSnapshotStore;
class TaskStore;
struct WorldServices;

// The world from the snapshot record "main" when it reads, else from the snapshot file at
// `snapshot_path` ("~/" expanded), else a fresh one built from the configuration's provider, base
// URL and default model. `store` may be null (no database snapshot then). Never fails.
//
// A copy that does not read is never left where the next save would replace it: an unreadable
// record is first copied to the row "corrupt-<UTC time>", an unreadable file is moved to
// "<path>.corrupt-<UTC time>", each with an error log. When the record wins, the file is only
// checked for being one well-formed JSON value (its content is not used), and set aside when it is
// not. The world answered does its file work on `file_pool`.
//
// `saved_at`, when given, is set to when the copy the world came from was taken (the record's
// `saved_at`, the file's modification time), or none for a fresh world: the two copies are written
// side by side, so the other copy's time says nothing about this one.
boost::asio::awaitable<std::shared_ptr<ControlState>> load_world(
    std::shared_ptr<ControlSnapshotStore> store, std::string snapshot_path, const config::AppConfig& config,
    boost::asio::thread_pool& file_pool, std::optional<Timestamp>* saved_at = nullptr);

// Which save this is; only the warnings differ.
enum class SnapshotSaveMoment { Periodic, Shutdown };

// Brings the snapshot file and the snapshot record (when `store` is set) up to date with the world,
// both from one reading of it that takes each collection's lock for one record at a time. A copy
// this process saved that still holds what the world holds is left alone (nothing was written to
// the world since, or what was written left it reading the same); a file changed or removed behind
// the process's back is written again. The file's modification time and the record's `saved_at` are
// when the reading began: a change made before then is in the copy. A failing step is logged as a
// warning and the next one still runs; the first failure is returned. Saves run one at a time, in
// the order they were asked for, so the copies on disk never go back to an older world. An empty
// `snapshot_path` leaves the file out. While `task_table` keeps the tasks (TaskStore::keeps_tasks),
// both copies leave them out (`tasks` is []).
boost::asio::awaitable<Status> persist_world_snapshot(
    const ControlState& world, ControlSnapshotStore* store, std::string snapshot_path,
    SnapshotSaveMoment moment = SnapshotSaveMoment::Periodic, const TaskStore* task_table = nullptr);

// Saves both durable copies named by `services` (snapshot file and record) now, for a change of the
// world that must survive a crash before it is acknowledged. Once the task table keeps the tasks
// (TaskStore::keep_tasks), the rows of tasks changed in memory are written first. Services
// naming neither copy (as tests build them) make this a no-op. Returns the first failure.
boost::asio::awaitable<Status> write_world_through(const ControlState& world, const WorldServices& services);

}  // namespace qv::gateway
