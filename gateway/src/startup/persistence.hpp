#pragma once
// Keeping the durable copies of the world current: once a minute (the first pass at once) the entity
// and task tables are repaired from memory, the snapshot file and the snapshot record are brought up
// to date, and the notes of raw captures and external agent runs in the workspace folders too. The
// same writes, without the notes, are the final flush at shutdown.
//
// Every step writes only what changed since it last wrote: a copy that already holds what the world
// holds is left alone, so an idle world costs a pass next to nothing, and a flush after a quiet
// spell finishes at once (see world/write_through.hpp and persist_world_snapshot).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/src/world/mirror_ledger.hpp"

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
  // What the passes over these targets have written of the notes so far.
  std::shared_ptr<MirrorLedger> notes = std::make_shared<MirrorLedger>();
};

// One pass: entities, tasks, file, record, capture and run notes. Each step runs whatever happened
// before it; every failure is one warning. Once `abandon` is set the pass ends after the step under
// way (the notes stop between two notes): the shutdown flush that follows repeats what is left.
boost::asio::awaitable<void> persistence_pass(const PersistenceTargets& targets,
                                              const std::atomic<bool>* abandon = nullptr);

// The shutdown flush: entities, tasks, file, record (no notes), each failure one warning naming
// which write failed on shutdown. A table step looks again while its list changed under it.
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
  // Asks the loop to end and completes once it has: a pass in progress ends after the step under way,
  // so nothing is left half written, and the rest is the shutdown flush's; no pass starts
  // afterwards. Safe from any coroutine.
  boost::asio::awaitable<void> stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::gateway
