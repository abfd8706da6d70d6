#pragma once
// The durable copy of the world's tasks: table `control_tasks`, one row per task holding the task's
// compact JSON. The world is authoritative while the gateway runs; the table is what a restart
// hydrates from.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gateway/src/state/task.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

// A task as its row holds it, with the time the row was last written (RFC 3339, UTC).
struct StoredTask {
  Task task;
  std::string updated_at;
};

class TaskStore {
 public:
  explicit TaskStore(std::shared_ptr<Database> db);

  // Creates the table and its index when missing.
  boost::asio::awaitable<Status> init_schema();
  // Writes the task's row, replacing the whole previous content. Errors: "serialize task",
  // "upsert task <id>: <database error>".
  boost::asio::awaitable<Status> upsert(const Task& task);
  // `upsert` of each in order; stops at the first failure, leaving earlier rows written.
  boost::asio::awaitable<Status> upsert_all(std::vector<Task> tasks);
  // Writes the row of the task `latest` answers (nothing when it answers none), calling it only once
  // no whole-table write is in progress: a row never goes back to a copy older than the one a pass
  // has just written.
  boost::asio::awaitable<Status> upsert_latest(std::function<std::optional<Task>()> latest);
  // Writes a row for every task `current` answers, calling it once every single-row write under way
  // has finished and holding the others back until the pass is done, so the pass's older copies
  // never land over rows written after them. A failing row does not stop the pass; the error names
  // how many failed and the first failure. Never deletes a row.
  boost::asio::awaitable<Status> upsert_each(std::function<std::vector<Task>()> current);
  // Every task that reads, in the database's order. A row whose JSON is not a task is skipped with
  // a warning (and kept in the table); the first success marks the store hydrated.
  boost::asio::awaitable<Result<std::vector<Task>>> list_all();
  // `list_all` with each row's write time, for start-up to tell which copy of a task is newer.
  // With `wanted`, only the rows it accepts (by id and write time) are read as tasks and answered;
  // the others are left out without being read.
  using RowFilter = std::function<bool(const std::string& id, const std::string& updated_at)>;
  boost::asio::awaitable<Result<std::vector<StoredTask>>> list_all_stamped(RowFilter wanted = {});
  // Deletes the task's row; a missing row is no error. Error: "delete task <id>: <database error>".
  boost::asio::awaitable<Status> remove(std::string id);
  // Makes the table equal to the world's tasks, so a task removed from the world loses its row.
  // `current` is called once the store's lock is held and must copy the world's list. Before the
  // first successful `list_all` nothing is deleted; unreadable rows are never deleted. One
  // transaction: on failure nothing of the pass remains.
  boost::asio::awaitable<Status> sync_all(std::function<std::vector<Task>()> current);

 private:
  // The statement alone; the caller holds the pass lock as it needs.
  boost::asio::awaitable<Status> write_row(const Task& task);

  std::shared_ptr<Database> db_;
  std::shared_ptr<ListSync> sync_;
};

}  // namespace qv::gateway
