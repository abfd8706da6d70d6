#pragma once
// The mirror's notes after a stop that cut some off: written again at start from the world and the
// database, for the records made since the mirror's mark (mirror/note_repair.hpp), and the mark kept
// moving while the gateway runs.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/time.hpp"

namespace qv::gateway {

class ControlState;
class PeriodicLoop;
struct WorldServices;

// Writes the task notes and chat turns the mirror lacks among the records made since its mark (every
// record when there is no mark), on the world's file pool, then sets the mark to when it began, and
// answers that time. Failures are logged; start-up goes on.
boost::asio::awaitable<Timestamp> repair_mirror_notes(const ControlState& world, const WorldServices& services);

// Moves the mark on while the gateway runs: every period to a minute before then (a note is
// written within moments of its record's commit), and, at a clean stop once no request is left, to
// that moment, so that the next start has nothing to look at.
class NotesMark {
 public:
  // Never sets the mark before `floor` (what the start-up repair covered).
  static std::shared_ptr<NotesMark> start(const boost::asio::any_io_executor& executor, const ControlState& world,
                                          Timestamp floor);
  // Ends the loop and sets the mark to now.
  boost::asio::awaitable<void> stop();

 private:
  explicit NotesMark(const ControlState& world) : world_(world) {}
  const ControlState& world_;
  std::shared_ptr<PeriodicLoop> loop_;
};

}  // namespace qv::gateway
