#pragma once
// The durable copy of the world's tasks: table `control_tasks`, one row per task holding the task's
// compact JSON. The world is authoritative while the gateway runs; the table is what a restart
// hydrates from.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/state/task.hpp"
#include "gateway/src/store/store_support.hpp"
#include "memory/database.hpp"

namespace qv::gateway {

// Tasks as their rows hold them, each with the time its row was last written (RFC 3339, UTC):
// two lists of one length, so that start-up can take the tasks whole without moving each one.
struct StampedTasks {
  std::vector<Task> tasks;
  std::vector<std::string> updated_at;
  // Whether every task's id is its row's key, so that the table's key makes every id unique. A row
  // whose text names another id (a table edited by hand) could repeat a task.
  bool ids_are_keys = true;

  // Leaves out the tasks at the positions `keep` refuses, the others keeping their order; `keep`
  // is asked about each position once, in order, before anything is moved there.
  void keep_if(const std::function<bool(size_t)>& keep);
};

class TaskStore;

// One task's row as `upsert_latest` writes it, made to run in a transaction that the caller chooses
// (another store's, so that the row commits with that store's rows: a task and the event announcing
// it cost one commit). It holds the store as a write-through does, from `TaskStore::prepare_latest`
// until it is destroyed, so it must not outlive the store.
class TaskRowWrite {
 public:
  // Inside the transaction: writes the row of the task `latest` answers now (none: nothing is
  // written, which is no error). Error: "upsert task <id>: <database error>".
  Status run(memory::DbConnection& c);
  // `run` in two halves, for a caller that sends the statement itself: the statement that writes
  // the row of the task `latest` answers now (none: nothing to write), and, once it has run, its
  // outcome, answered as `run` answers.
  std::optional<memory::DbStatement> statement();
  Status ran(const Result<uint64_t>& outcome);
  // Once the transaction's outcome is known: `committed` is the outcome of `run` as the transaction
  // kept it (success only when `run` succeeded and its transaction committed). The row is noted in
  // the store's ledger when it holds; answers the row's outcome, worded as `upsert_latest` words it.
  Status settle(const Status& committed);

 private:
  friend class TaskStore;
  TaskRowWrite(TaskStore& store, AsyncRwLock::ReadGuard guard, std::function<std::optional<Task>()> latest);

  TaskStore& store_;
  AsyncRwLock::ReadGuard guard_;
  std::function<std::optional<Task>()> latest_;
  std::optional<RowWrite> written_;  // what `run` wrote
  std::optional<RowWrite> sent_;     // what `statement` handed over, until `ran`
  uint64_t sequence_ = 0;
};

class TaskStore {
 public:
  explicit TaskStore(std::shared_ptr<Database> db);

  // Creates the table and its index when missing.
  boost::asio::awaitable<Status> init_schema();
  // Writes the task's row, replacing the whole previous content. Errors: "serialize task",
  // "upsert task <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const Task& task);
  // The tasks' rows in order, in transactions of at most kRowsPerWrite rows; stops after the
  // transaction in which a row failed, leaving the rows written so far.
  boost::asio::awaitable<Status> upsert_all(std::vector<Task> tasks);
  // Writes the row of the task `latest` answers (nothing when it answers none). `latest` is asked
  // inside the database's job, in the order the writes run, so a row never goes back to an older
  // copy than one written before it.
  boost::asio::awaitable<Status> upsert_latest(std::function<std::optional<Task>()> latest);
  // The write of `upsert_latest`, for a transaction the caller runs (see TaskRowWrite); the store
  // waits for it as for a write-through under way.
  boost::asio::awaitable<std::unique_ptr<TaskRowWrite>> prepare_latest(
      std::function<std::optional<Task>()> latest);
  // `prepare_latest` for several tasks, under one hold of the store, for a transaction that carries
  // all of their rows (a mission's cancel and every task it stops). The writes are destroyed together.
  boost::asio::awaitable<std::vector<std::unique_ptr<TaskRowWrite>>> prepare_latest_rows(
      std::vector<std::function<std::optional<Task>()>> latest);
  // The database the rows go to: a transaction carrying a TaskRowWrite must be one of its.
  const Database* database() const { return db_.get(); }
  // Writes the row of each task `current` answers for `refs` (asked inside the database's jobs, right
  // before each row, so the row gets the task as it stands then; none: left alone), at most
  // kRowsPerWrite rows per transaction. A failing row does not stop the others; the error names how
  // many failed and the first failure ("1 of 3 task rows failed to write: upsert task b: …"). Never
  // deletes a row.
  boost::asio::awaitable<Status> write_rows(std::vector<RowRef> refs,
                                            std::function<std::optional<Task>(const RowRef&)> current);
  // Every task that reads, in the database's order. A row whose JSON is not a task is skipped with
  // a warning (and kept in the table); the first success marks the store hydrated. What each row
  // holds is noted in the ledger.
  boost::asio::awaitable<Result<std::vector<Task>>> list_all();
  // `list_all` with each row's write time, for start-up to tell which copy of a task is newer.
  // With `wanted`, only the rows it accepts (by id and write time) are read as tasks and answered;
  // the others are left out without being read. The table is streamed, never held whole.
  using RowFilter = std::function<bool(const std::string& id, const std::string& updated_at)>;
  boost::asio::awaitable<Result<StampedTasks>> list_all_stamped(RowFilter wanted = {});
  // The tasks whose rows have the ids `ids` (a few), as stored now; an id without a readable row is
  // left out. Error: "read task <id>: <database error>".
  boost::asio::awaitable<Result<std::vector<Task>>> read_rows(std::vector<std::string> ids);
  // Deletes the task's row; a missing row is no error. Error: "delete task <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string id);
  // Makes the table equal to the world's tasks, so a task removed from the world loses its row.
  // `current` is called once the store's lock is held and must copy the world's list. Before the
  // first successful `list_all` nothing is deleted; unreadable rows are never deleted. One
  // transaction: on failure nothing of the pass remains.
  boost::asio::awaitable<Status> sync_all(std::function<std::vector<Task>()> current);

  // What this store knows of its rows, and the marks of its passes.
  ListSync& sync() { return *sync_; }

  // Whether the table is the tasks' durable copy, so that a saved snapshot leaves them out (its
  // `tasks` empty) and a start reads them from here alone. Start-up makes it so once the table holds
  // every task (`keep_tasks`); while the last pass failed to bring the table up to the world's list
  // (`set_behind`), the snapshot carries the tasks again.
  void keep_tasks() { keeps_tasks_.store(true); }
  bool took_tasks() const { return keeps_tasks_.load(); }
  void set_behind(bool behind) { behind_.store(behind); }
  bool keeps_tasks() const { return keeps_tasks_.load() && !behind_.load(); }

 private:
  friend class TaskRowWrite;
  std::shared_ptr<Database> db_;
  std::shared_ptr<ListSync> sync_;
  std::atomic<bool> keeps_tasks_{false};
  std::atomic<bool> behind_{false};
};

}  // namespace qv::gateway
