#pragma once
// The world's journal of row changes: every change to a collection kept in a table of its own is
// queued here while the collection's lock is held, and committed to the tables in queue order. A
// request is answered only once what it queued is committed (the router's durable layer awaits
// `commit_all`); a change made outside any request (a loop, a session's callback) is committed by the
// background commit the journal asks for when it first has something to write.
//
// Commits are grouped: one commit takes everything queued so far into one transaction, and a caller
// whose changes went with an earlier commit only collects its outcome. A commit that fails puts its
// changes back in front of the queue, so the next commit tries them again in the same order: memory
// never holds a change that no later commit would write.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async_rwlock.hpp"
#include "common/result.hpp"

namespace qv::gateway {

// One row of a world table as it must now be: the record's compact JSON and its place in the list,
// or, with no data, a row to delete.
struct RowChange {
  const char* table = "";  // one of the world's table names, never text from outside
  std::string id;
  int64_t seq = 0;
  std::optional<std::string> data;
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

  // Queues changes; answers the ticket to commit them by. Quick and never waits: called under the
  // lock of the collection the changes come from, so changes of one collection queue in the order they
  // were made. An empty list queues nothing and answers the last ticket.
  uint64_t queue(std::vector<RowChange> changes);

  // Answers once every change queued up to `ticket` is durable, or the commit that carried them
  // failed (its error, the changes kept for the next commit).
  boost::asio::awaitable<Status> commit(uint64_t ticket);
  // `commit` of everything queued so far.
  boost::asio::awaitable<Status> commit_all();

  // The number of changes waiting for a commit.
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  // The changes of the tickets after `durable_` up to `last_ticket_`, in queue order.
  std::vector<RowChange> queued_;
  uint64_t last_ticket_ = 0;
  uint64_t durable_ = 0;  // every ticket up to here is durable
  std::shared_ptr<RowSink> sink_;
  std::function<void()> wake_;
  bool woken_ = false;
  AsyncRwLock committer_;
};

}  // namespace qv::gateway
