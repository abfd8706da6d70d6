#pragma once
// What became of a commit whose answer was lost. Internal to the PostgreSQL backend.
//
// The writer takes its transaction's id (`kTransactionId`) with the transaction's first statement.
// When the connection is lost after the COMMIT went and before its answer came, the server may
// have kept the transaction or not; `resolve` asks the server on a new connection (`txid_status`)
// until it answers or the look-up window ends. Where it cannot learn the outcome the transaction is
// kept as unresolved and looked up again after each later reconnect (`check_unresolved`).

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "memory/pg_session.hpp"

namespace qv::memory::pg {

// Where the writer's transaction takes its id, for finding out afterwards what became of it.
inline constexpr const char* kTransactionId = "SELECT txid_current()";

// How long after a commit was sent, when its answer was lost, a new connection is still asked what
// became of it: long enough for a server that went down at the commit to come back (a restart, with
// its recovery, takes seconds), since an answer given without the server's word can be wrong either
// way. Counted from the sending, so that a commit that already waited out a silent path's bound is
// not held that long again.
inline constexpr auto kResolveFor = std::chrono::seconds(10);

class CommitResolver {
 public:
  explicit CommitResolver(Session& session) : session_(session) {}

  // Answers what became of transaction `txid`, whose commit was sent before the connection was lost
  // (`why`): kept (success), or not kept (an error saying so). The connection is opened again for
  // the question, which ends the session that ran the transaction where the server still runs it,
  // so that the answer is final. Where no answer can be had by `until`, an error of kind
  // `NoAnswerAfterSend` whose text holds `kCommitOutcomeUnknown`, and the transaction is looked up
  // again after later reconnects.
  Status resolve(int64_t txid, const std::string& why, Clock::time_point until);

  // Looks up again, on the open connection, the transactions whose outcome was not learned, and
  // tells the listener of each one the server settled (kept, not kept, or no longer known to it).
  void check_unresolved();
  // Whether some commit's outcome is still not known.
  bool any_unresolved() const { return !unresolved_.empty(); }

  void set_listener(Database::OutcomeListener listener) { listener_ = std::move(listener); }

 private:
  Session& session_;
  Database::OutcomeListener listener_;
  std::vector<int64_t> unresolved_;
};

}  // namespace qv::memory::pg
