#pragma once
// The world's journal of row changes: every change to a collection kept in a table of its own is
// queued here while the collection's lock is held, and committed to the tables in queue order. A
// request is answered only once what it queued is committed (the router's durable layer awaits
// `commit`); a change made outside any request (a loop, a session's callback) is committed by the
// background commit the journal asks for when it first has something to write.
//
// Commits are grouped: one commit takes everything queued so far into one transaction, and a caller
// whose changes went with an earlier commit only collects its outcome. Changes of one row queued
// before a commit takes them are merged into one (the newest row, the oldest "before"), so what waits
// for a commit never outgrows the rows it touches.
//
// A commit that fails refuses its changes: the memory must not keep what the tables do not hold,
// and no later commit may write what its caller was told failed. From the failure on, commits fail at
// once until `settle` has put every row still queued back the way it was before its first uncommitted
// change (each collection restores its own rows under its own lock, newest change first) and marked
// their tickets refused. Then commits go on as usual: nothing is replayed.
//
// A table another session of the database server holds locked refuses every commit that writes it.
// Once a commit was refused so, the changes that touch that table (with the changes queued together
// with them, and those of the same rows) go in a transaction of their own after the others, and only
// they are refused while the lock holds: a lock on one table stalls no other collection.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_rwlock.hpp"
#include "common/result.hpp"
#include "gateway/src/state/pending_changes.hpp"

namespace qv::gateway {

// One row of a world table as it must now be: the record's compact JSON and its place in the list,
// or, with no data, a row to delete. `before` and `before_seq` are the row as it was before the
// change (no `before`: there was no row), for taking a refused change back.
struct RowChange {
  const char* table = "";  // one of the world's table names, never text from outside
  std::string id;
  int64_t seq = 0;
  std::optional<std::string> data{};
  std::optional<std::string> before{};
  int64_t before_seq = 0;
};

// A row of a world table as read back.
struct StoredRow {
  std::string id;
  int64_t seq = 0;
  std::string data;
};

// Where committed changes go (the store layer writes them to the database).
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Writes every change in order, all or nothing; answers once durable. `changes` stays alive and
  // unchanged until the answer.
  virtual boost::asio::awaitable<Status> write(const std::vector<RowChange>& changes) = 0;
  // The rows of `table` with the ids `ids` as stored now (an id without a row is left out).
  virtual boost::asio::awaitable<Result<std::vector<StoredRow>>> read(std::string table,
                                                                      std::vector<std::string> ids);
  // The tables of `changes` that `refusal` (an error `write` answered) says another session of the
  // database holds a lock on; none by default.
  virtual std::vector<std::string> locked_tables(const std::vector<RowChange>& changes,
                                                 const Error& refusal) const;
};

class RowJournal;

// A collection whose changes queue here, as the journal sees it when a commit was refused.
class RowOwner {
 public:
  virtual ~RowOwner() = default;
  // Under the collection's own write lock: takes the collection's queued changes (`take_queued`) and
  // puts each row back as it was before them.
  virtual void undo_refused() = 0;
  // Under the collection's own write lock: puts each row as its `before` says (none: no row), as
  // the table holds it after a commit whose outcome was learned late.
  virtual void put_stored(const std::vector<RowChange>& rows) { (void)rows; }
};

class RowJournal {
 public:
  RowJournal() = default;
  RowJournal(const RowJournal&) = delete;
  RowJournal& operator=(const RowJournal&) = delete;

  // Where changes go from now on, and how to ask for a background commit (called at most once per
  // stretch of queued changes, from whichever thread queued; it must only schedule). Before a sink is
  // attached (start-up before the tables are read, worlds built by tests) queued changes are dropped:
  // there is nothing to write them to.
  void attach(std::shared_ptr<RowSink> sink, std::function<void()> wake);

  // The collection whose rows are in `table` (a name that lives as long as the journal).
  void enroll(const char* table, RowOwner* owner);

  // The rows of `table` (an enrolled one) queued or being committed, each with the image its table
  // holds while they are, for the collection's readers; it lives as long as the journal.
  const PendingRows& pending_rows(const char* table);

  // Holds back every commit and every settle while it lives, so that what a writer queues meanwhile
  // on several collections (a record and the event that tells of it) goes to the tables in one
  // transaction and is refused or taken back as one. For the synchronous writes of one change only:
  // never kept across a co_await (it holds a thread's lock), and a thread that holds one may open
  // another (it nests).
  class Together {
   public:
    explicit Together(RowJournal& journal);
    ~Together();
    Together(const Together&) = delete;
    Together& operator=(const Together&) = delete;

   private:
    RowJournal* journal_;
    bool outermost_ = false;
  };

  // Queues changes; answers the ticket to commit them by. Quick and never waits: called under the
  // lock of the collection the changes come from, so changes of one collection queue in the order they
  // were made. An empty list queues nothing and answers the last ticket.
  uint64_t queue(std::vector<RowChange> changes);

  // Answers once every change queued up to `ticket` is durable; the error of the commit that refused
  // them otherwise (also while a refusal is not yet settled, and for a ticket refused earlier).
  boost::asio::awaitable<Status> commit(uint64_t ticket);
  // `commit` of everything queued so far.
  boost::asio::awaitable<Status> commit_all();
  // `commit_all`, with a refusal settled, answered by the fate of the changes queued in the running
  // scope since it was last cleared: those may have gone with an earlier commit that held while the
  // last one failed (on disk, so not refused), or been refused by an earlier one while the last held.
  // In no scope, or one that queued nothing or lost count, the last commit answers.
  boost::asio::awaitable<Status> commit_own();

  // Takes back every change a failed commit refused, and every change queued on top of them since,
  // and lets commits go on. Does nothing when no commit failed since the last settle.
  boost::asio::awaitable<void> settle();

  // After the database learned what became of a commit answered as not known (its error of kind
  // NoAnswerAfterSend, taken back as refused): the rows that commit and its like held are read again
  // from the tables and put in the world as stored, so that a change the server kept after all shows
  // at once. A row with a change queued on top keeps it (the next commit writes it whole). With
  // `none_left` (no outcome remains unknown) the rows are forgotten afterwards.
  boost::asio::awaitable<void> reread_unknown(bool none_left);

  // The last ticket handed out.
  uint64_t last_ticket() const;
  // Whether any ticket after `after` and up to `upto` was refused (true when that is no longer known).
  bool refused_between(uint64_t after, uint64_t upto) const;
  // Whether a change of a request that queued `own` (its scope's tickets) while the tickets after
  // `after` up to `upto` were handed out may have been refused: one of its own tickets was refused or
  // is not yet decided, or a ticket handed out in no scope in that stretch was refused (it may have
  // been queued for the request by code running outside it). Tickets of other requests do not count.
  bool refused_for(const std::vector<uint64_t>& own, uint64_t after, uint64_t upto) const;
  // Whether a change of that request is on disk: one of its own tickets after `after` up to `upto`
  // was committed, not refused.
  bool kept_for(const std::vector<uint64_t>& own, uint64_t after, uint64_t upto) const;
  // Why the latest refused commit failed ("" before any).
  std::string last_refusal() const;

  // For `RowOwner::undo_refused`: removes this table's queued changes and answers them in queue order.
  std::vector<RowChange> take_queued(std::string_view table);

  // The number of changes waiting for a commit.
  size_t pending() const;

 private:
  // Adds `change` of the changes grouped as `group` at the back, or merges it into a queued change
  // of the same row (whose group joins `group`).
  void push_locked(RowChange change, uint64_t group = 0);
  void reindex_locked();
  // Forgets the tickets in no scope that a commit up to `upto` decided.
  void drop_unscoped_upto_locked(uint64_t upto);
  // `refused_between` with the lock held.
  bool refused_locked(uint64_t after, uint64_t upto) const;

  // What a commit took, with the groups its changes and tickets belong to (see `locked_tables_`).
  struct Taken;
  // Writes `taken` when a table of it is locked by another session: the changes that touch such a
  // table (and those grouped with them) after the others, in a transaction of their own. None when
  // no change of the batch touches such a table (the batch goes whole), else the outcome for the
  // caller's `ticket` with every ticket of the batch decided.
  // A write of the others that failed is left in `failed` (none answered): the batch is refused whole.
  boost::asio::awaitable<std::optional<Status>> write_apart(Taken& taken, RowSink& sink, uint64_t ticket,
                                                            std::optional<Status>& failed);
  // After the changes `held` of the tickets `held_tickets` were written apart (`held_written`):
  // notes the tables still locked; when refused, decides the tickets up to `upto` and takes `held`
  // back (with what was queued on top of them, through `settle`). The outcome for the caller's `ticket`.
  Status settle_apart(std::vector<RowChange> held, const std::set<uint64_t>& held_tickets, uint64_t upto,
                      const Status& held_written, const std::vector<std::string>& still_locked,
                      uint64_t ticket);
  // Decides the tickets up to `upto`: those of `held_tickets` refused with `refusal`, the others durable.
  void decide_apart_locked(const std::set<uint64_t>& held_tickets, uint64_t upto, const Status& refusal);
  // Takes `table` off the tables known locked by another session.
  void unlock_table_locked(std::string_view table);
  // Puts the rows of refused changes back as they were before them, each collection under its lock.
  void put_back(const std::vector<RowChange>& refused);
  // The readers' index (`pending_rows`): a row queued; rows of a commit decided, kept or taken back
  // (a row queued again since then holds the image of its queued change's `before`).
  void index_queued_locked(const RowChange& change);
  void index_decided_locked(const std::vector<RowChange>& rows);
  PendingRows* index_of_locked(std::string_view table);

  mutable std::mutex mutex_;
  // Taken shared by a Together, exclusively while a commit takes its batch and while a settle takes
  // changes back; always before any collection's lock and before `mutex_`.
  std::shared_mutex together_;
  // The changes of the tickets after `durable_` up to `last_ticket_`, in queue order, one per row.
  std::vector<RowChange> queued_;
  // Where each row's change is in `queued_`, by table and id.
  std::unordered_map<std::string, size_t> where_;
  uint64_t last_ticket_ = 0;
  uint64_t durable_ = 0;  // every ticket up to here is durable or refused
  std::shared_ptr<RowSink> sink_;
  std::function<void()> wake_;
  bool woken_ = false;
  // Set by a failed commit until `settle` took its changes back.
  std::optional<Status> failure_;
  // The latest refused ranges of tickets (after, upto], oldest first; a range dropped from the front
  // leaves its upper end in `forgotten_upto_`.
  std::deque<std::pair<uint64_t, uint64_t>> refused_;
  uint64_t forgotten_upto_ = 0;
  // Tickets handed out in no scope and not yet decided, in order; those of them refused, the latest
  // kept, with the last forgotten one in `unscoped_forgotten_`.
  std::deque<uint64_t> unscoped_pending_;
  std::deque<uint64_t> unscoped_refused_;
  uint64_t unscoped_forgotten_ = 0;
  Status last_refusal_;
  // The rows of refused commits whose outcome was not known, by table (see `reread_unknown`).
  std::map<std::string, std::set<std::string>, std::less<>> unknown_rows_;
  std::map<std::string, RowOwner*, std::less<>> owners_;
  std::map<std::string, std::unique_ptr<PendingRows>, std::less<>> pending_rows_;
  // Tables whose last write was refused because another session holds a lock on them; a write of
  // one that commits takes it off.
  std::set<std::string, std::less<>> locked_tables_;
  // The group of each change queued since the last commit took its batch: the changes of one `queue`
  // call or one Together, joined with the groups of the changes merged into the same rows (roots in
  // `group_parent_`), and the group of each ticket handed out meanwhile.
  std::unordered_map<std::string, uint64_t> row_group_;
  std::vector<std::pair<uint64_t, uint64_t>> ticket_group_;
  std::unordered_map<uint64_t, uint64_t> group_parent_;
  AsyncRwLock committer_;
};

}  // namespace qv::gateway
