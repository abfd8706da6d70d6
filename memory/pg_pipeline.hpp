#pragma once
// The writer's pipeline: the statements of its transaction sent to the server together. Internal to
// the PostgreSQL backend.
//
// The statements whose outcome nobody waits for on the spot (the writer's BEGIN, savepoints set,
// released or gone back to inside its transaction) wait (`defer`), and go in one pipeline with the
// next statement whose outcome is awaited. A job's savepoint, the fence around each statement and
// the releases after them then ride along with its statements and the commit, instead of each
// costing a round trip of their own.
//
// A failure of a statement that waited, whose caller was answered already, costs the whole
// transaction, as does a lost connection: the transaction is rolled back and every statement is
// refused (`lost`) until the writer ends it or begins another. A commit whose answer was lost is
// handed to the commit's resolution (`Hooks::resolve_commit`), which answers for it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "common/result.hpp"
#include "memory/database.hpp"
#include "memory/pg_session.hpp"
#include "memory/pg_statements.hpp"

namespace qv::memory::pg {

class Pipeline {
 public:
  using Outcomes = std::vector<Result<uint64_t>>;
  struct Hooks {
    // Whether the writer may start work (its connection open, the database's lock held).
    std::function<Status()> writable;
    // The outcome of transaction `txid` whose commit was sent at `sent` and whose answer was lost (`why`).
    std::function<Status(int64_t txid, const std::string& why, Clock::time_point sent)> resolve_commit;
    // The statements run one at a time, as `DbConnection::execute_each` does.
    std::function<Result<Outcomes>(const std::vector<DbStatement>&)> one_by_one;
  };

  Pipeline(Session& session, StatementCache& cache) : session_(session), cache_(cache) {}
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

  // Counts statements that wait to be sent as already run, and a lost transaction as none.
  bool in_transaction() const;
  // Why the open transaction is gone; none while it is not.
  const std::optional<Error>& lost() const { return lost_; }

  // A statement without values: steering the transaction (waits when it may), or run at once.
  Status plain(std::string_view sql);
  // One statement on the writer, prepared once per connection; a savepoint waits.
  tl::expected<PgResult, StatementError> run(std::string_view sql, const DbParams& params);
  // Inside the writer's transaction: every statement in its fence, one pipeline for all of them
  // and what waits; after a failed one (which answers its own error and is gone back from) the rest
  // go one at a time.
  Result<Outcomes> execute_each(const std::vector<DbStatement>& statements);
  // Sends what waits; the first failure, when one failed.
  Status flush();
  // The statement going back to the savepoint that the last statement waiting set or went back to;
  // empty when the last one waiting did something else, or none waits.
  std::string back_to_last_savepoint() const;

 private:
  // One statement sent after those waiting: plain text when `params` is null, else the prepared
  // statement `name`, prepared in the same pipeline when `prepare` says so.
  struct Outgoing {
    std::string_view sql;
    const DbParams* params = nullptr;
    const std::vector<Oid>* types = nullptr;
    std::string name;
    bool prepare = false;
  };
  struct Exchanged {
    // The statement's result (null when only waiting statements were sent), or its error.
    tl::expected<PgResult, StatementError> last = PgResult{};
    bool prepared = false;  // the preparation sent with it held
    bool gone = false;      // the connection was lost on the way
  };
  // What one pipeline gave back: the first result of each statement sent, in order.
  struct Flight {
    std::vector<PgResult> results;
    std::string send_error;
    bool reset = false;  // answers were left unread: the connection is to be opened again
    bool gone = false;   // the connection was lost, with whatever the server had open
  };
  // What each result of `execute_each` answers for, in the order sent.
  enum class Part { Waiting, Fence, Prepare, Statement, Release };
  struct Slot {
    Part part;
    size_t index;  // into `waiting` or the statements
  };
  struct Each {
    std::vector<std::string> waiting;
    std::vector<Slot> slots;
    std::vector<std::pair<std::string, std::string>> preparing;  // signature and name, by statement
  };

  Status end_transaction(std::string_view sql);
  Exchanged exchange(const Outgoing* last);
  size_t send_last(const Outgoing& last);
  Exchanged settle(Flight& flight, const std::vector<std::string>& waiting, const Outgoing* last,
                   size_t expected, bool was_in_transaction);
  template <class Send>
  Flight fly(Send send);
  std::vector<PgResult> end_pipeline(size_t sent, std::string& send_error, bool& reset,
                                     Session::Watched& watched);
  std::vector<PgResult> collect(size_t count, bool& synced);
  size_t send_each(Each& each, const std::vector<DbStatement>& statements, std::string& send_error);
  bool send_one(Each& each, const DbStatement& st, size_t i, std::vector<Oid>& types);
  Result<Outcomes> settle_each(Each& each, const std::vector<DbStatement>& statements, Flight& flight);
  Result<Outcomes> go_on_after(const std::vector<DbStatement>& statements, Flight& flight, size_t failed,
                               Outcomes outcomes, const std::string& why);
  void note_waiting(const std::string& sql, const PGresult* r);
  void roll_back();

  Session& session_;
  StatementCache& cache_;
  Hooks hooks_;
  std::vector<std::string> waiting_;  // statements not yet sent, taken as run
  std::optional<int64_t> txid_;       // the open transaction, once the server named it
  // Why the writer's transaction is gone (its connection lost, or a waiting statement failed):
  // every statement is refused until the writer ends that transaction or begins another.
  std::optional<Error> lost_;
};

}  // namespace qv::memory::pg
