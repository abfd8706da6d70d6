#pragma once
// One gateway per PostgreSQL database: the server's session lock that the writer's session holds
// for the process, and the holder's name beside it. Internal to the PostgreSQL backend.
//
// The lock is an advisory session lock on a key made from the database's name and the schema the
// tables are in, stable from release to release; the holder (host, process, since) is kept in the
// table `gateway_holder`, for the message of a process refused. After the writer's connection was
// lost and opened again the lock is taken again (`retake`) before any write: held by another
// process meanwhile, this one stops writing for good (`stopped`); still held by this process's own
// earlier session, writes wait until it is taken (`ensure_held`).

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "memory/database.hpp"
#include "memory/pg_orphans.hpp"
#include "memory/pg_session.hpp"

namespace qv::memory::pg {

// Whether the holder's row names a process of this host that is gone (no process has the number, or
// one running another program has it). A holder of another host is never known gone.
bool holder_gone(const DatabaseHolder& holder);

class HolderLock {
 public:
  HolderLock(Session& session, Orphans& orphans) : session_(session), orphans_(orphans) {}

  // Takes the lock on the session for `me`, waiting a moment for a holder that is stopping, or,
  // when the lock is free and the holder's row names another that may live, for that one to take it
  // back. The session of a holder found gone (`holder_gone`) is ended and the lock taken. Nothing
  // when taken (or held already), the holder when another process holds it.
  Result<std::optional<DatabaseHolder>> take(const DatabaseHolder& me);

  // After the connection was opened again: the lock is taken again when this process held it (and
  // has not lost it to another).
  void reopened() {
    if (hold_ && !stopped_) retake();
  }

  // Where the hold stands now (see `Database::keep_hold`): the session asked with a round trip,
  // opened again when it was lost, and the lock taken again when it is not yet taken back. Lost
  // names the process that holds the database instead, when its row does, and whether the lock is
  // free now.
  Result<HoldState> keep();

  // The clean end of the hold: the holder's row removed and the lock let go, so that the next
  // start, from any host, need not wait to see whether this holder comes back.
  void release();

  // Why this process no longer writes (another took the database); none while it may.
  const std::optional<Error>& stopped() const { return stopped_; }
  // Whether writes may go, taking the lock again first when it is not yet taken back.
  Status ensure_held();

 private:
  struct Hold {
    int64_t key = 0;
    DatabaseHolder me;
  };

  void retake();
  // The server process whose session holds the lock on `key`; 0 when none does; none when the
  // server did not say.
  std::optional<int> locker_pid(int64_t key);
  void end_dead_holder(const DatabaseHolder& holder, int locker);
  // After a retake found the lock held: who holds it, and what that means for this process.
  void judge_locker();
  Status record_holder(int64_t key, const DatabaseHolder& me);
  std::optional<DatabaseHolder> read_holder(int64_t key);
  void stop_writing(const std::string& why);

  Session& session_;
  Orphans& orphans_;
  std::optional<Hold> hold_;      // the database's lock, as this process holds it
  std::optional<Error> unheld_;   // not taken again since the connection was lost: writes wait
  std::optional<Error> stopped_;  // another process has the database: no more writes
};

}  // namespace qv::memory::pg
