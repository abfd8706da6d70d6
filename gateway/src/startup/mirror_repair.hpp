#pragma once
// The mirror's notes after a stop that cut some off: written again once the gateway serves, from the
// world and the database, for the records made since the mirror's mark (mirror/note_repair.hpp), and
// the mark kept moving while the gateway runs.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"

namespace qv::gateway {

class ControlState;
class PeriodicLoop;
struct WorldServices;

// Writes again, in the background, the task notes, feed notes and chat turns the mirror lacks among
// the records made since its mark (every record when there is none), in batches on the world's file
// pool, the mark moved after each batch as far as the records it got through (one sync a batch); and
// moves the mark on while the gateway runs: every period to a minute before then (a note is written
// within moments of its record's commit, synced with the mark), and, at a clean stop once no request
// is left, to that moment, so that the next start has nothing to look at. A stop during the repair
// leaves the mark where the repair got to: the next start goes on from there.
class NotesMark {
 public:
  static std::shared_ptr<NotesMark> start(const boost::asio::any_io_executor& executor,
                                          const ControlState& world,
                                          std::shared_ptr<const WorldServices> services);
  // Ends the repair between two notes.
  void halt();
  // Ends the repair and the loop and, when the repair was through, sets the mark to now.
  boost::asio::awaitable<void> stop();

 private:
  explicit NotesMark(const ControlState& world) : world_(world) {}
  boost::asio::awaitable<void> repair(std::shared_ptr<const WorldServices> services);
  // Moves the mark to `at` on the world's file pool; whether it was kept.
  static boost::asio::awaitable<bool> write_mark(const ControlState& world, Timestamp at);

  const ControlState& world_;
  Timestamp began_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> repaired_{false};
  std::shared_ptr<PeriodicLoop> loop_;
};

}  // namespace qv::gateway
