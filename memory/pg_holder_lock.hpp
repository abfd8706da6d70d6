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

class HolderLock {
 public:
  HolderLock(Session& session, Orphans& orphans) : session_(session), orphans_(orphans) {}

  // Takes the lock on the session for `me`, waiting a moment for a holder that is stopping.
  // Nothing when taken (or held already), the holder when another process holds it.
  Result<std::optional<DatabaseHolder>> take(const DatabaseHolder& me);

  // After the connection was opened again: the lock is taken again when this process held it.
  void reopened() {
    if (hold_) retake();
  }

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
