#pragma once
// Keeping the durable copies of the world current: once a minute (the first pass at once) the
// snapshot file and the snapshot record are rewritten, raw captures and external agent runs are
// mirrored into the workspace folders, and the entity and task tables are repaired from memory.
// The same writes, without the mirrors, are the final flush at shutdown.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv::gateway {

class ControlState;
class ControlSnapshotStore;
struct WorldServices;

struct PersistenceTargets {
  std::string snapshot_path;  // the expanded control_state.json path
  std::shared_ptr<ControlState> world;
  std::shared_ptr<ControlSnapshotStore> snapshots;  // may be empty: the record step is left out
  // The entity and task stores the table repairs write to; may be empty: those steps are left out.
  std::shared_ptr<const WorldServices> services;
};

// One pass: file, record, capture mirror, run mirror, entities, tasks. Each step runs whatever
// happened before it; every failure is one warning.
boost::asio::awaitable<void> persistence_pass(const PersistenceTargets& targets);

// The shutdown flush: file, record, entities, tasks (no mirrors), each failure one warning naming
// which write failed on shutdown.
boost::asio::awaitable<void> flush_on_shutdown(const PersistenceTargets& targets);

// The periodic loop. Passes never overlap; ticks are due at start + n * period, and a late pass is
// followed at once by the next (none is skipped).
class PersistenceLoop {
 public:
  static constexpr std::chrono::seconds kPeriod{60};

  PersistenceLoop(boost::asio::any_io_executor executor, PersistenceTargets targets,
                  std::chrono::milliseconds period = kPeriod);
  ~PersistenceLoop();
  PersistenceLoop(const PersistenceLoop&) = delete;
  PersistenceLoop& operator=(const PersistenceLoop&) = delete;

  // Starts the loop; its first pass runs at once. Call once.
  void start();
  // Asks the loop to end and completes once it has: a pass in progress finishes first, so nothing
  // the loop writes is left half done; no pass starts afterwards. Safe from any coroutine.
  boost::asio::awaitable<void> stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::gateway
