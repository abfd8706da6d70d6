#pragma once
// The gateway's own watch over its hold on the database, from the moment the database is opened
// to the end: every second (every quarter second while the hold is not certain) it asks the
// database where the hold stands (`Database::keep_hold`), so that after any loss the lock is taken
// back as soon as the server answers again, not at the next write.
//
// A hold lost to another gateway makes every request refused (DatabaseHold), with the log saying
// so. Once the database is free again this gateway does not take it back, since its world may no
// longer match the database: it stops, and the start ends with status 1 (`exit_reason`), for its
// service manager to start it afresh from what the database holds.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway/src/state/database_hold.hpp"
#include "memory/database.hpp"

namespace qv::gateway {

class DatabaseHoldWatch : public std::enable_shared_from_this<DatabaseHoldWatch> {
 public:
  // Starts the watch on `executor`; `hold` is what the requests read.
  static std::shared_ptr<DatabaseHoldWatch> start(const boost::asio::any_io_executor& executor,
                                                  std::shared_ptr<memory::Database> db,
                                                  std::shared_ptr<DatabaseHold> hold);
  // Ends the watch at its next wait.
  void stop();
  // Once the hold was lost and the database is free again: why the gateway stopped.
  std::optional<std::string> exit_reason() const;

  DatabaseHoldWatch(const boost::asio::any_io_executor& executor, std::shared_ptr<memory::Database> db,
                    std::shared_ptr<DatabaseHold> hold)
      : timer_(executor), db_(std::move(db)), hold_(std::move(hold)) {}

 private:
  boost::asio::awaitable<void> run();
  // Acts on what one look found; whether the watch goes on.
  bool note(const memory::HoldState& state);

  boost::asio::steady_timer timer_;
  std::shared_ptr<memory::Database> db_;
  std::shared_ptr<DatabaseHold> hold_;
  bool stopped_ = false;  // on the executor only
  memory::HoldState::Kind last_ = memory::HoldState::Kind::Held;
  mutable std::mutex mutex_;
  std::optional<std::string> exit_reason_;
};

// The words of every refusal while `state` (Lost) holds: who holds the database, and what follows.
std::string database_lost_words(const memory::HoldState& state);

}  // namespace qv::gateway
