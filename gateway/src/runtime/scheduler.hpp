#pragma once
// Cron schedules of tasks for the runtime agents: what they are, where they are kept (table
// `scheduled_tasks`, one row per task with its JSON) and the operations the schedule endpoints use.
// Every schedule belongs to the workspace of the caller that added it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "common/time.hpp"

namespace qv::memory {
class Database;
}  // namespace qv::memory

namespace qv::gateway {

struct ScheduledTask {
  std::string id;
  std::string cron_expression;
  Timestamp next_run{};
  std::string agent_id;
  std::string task_description;
  std::optional<std::string> entity_id;
  std::optional<std::string> connection_id;
  std::string workspace_id = "default";
  // The stored next run did not read as a time: `next_run` is then the moment the row was read, so
  // the task can be listed and removed, but it is never due.
  bool next_run_unreadable = false;
};

// Where schedules are kept.
class ScheduleStore {
 public:
  virtual ~ScheduleStore() = default;
  // Every stored task, in the store's order.
  virtual boost::asio::awaitable<Result<std::vector<ScheduledTask>>> load_all() = 0;
  // Creates or replaces the task's row.
  virtual boost::asio::awaitable<Status> save(ScheduledTask task) = 0;
  // Replaces the row of a task that is still stored, in one step; false, with nothing written, when
  // the task is no longer there (removed meanwhile).
  virtual boost::asio::awaitable<Result<bool>> save_existing(ScheduledTask task) = 0;
  // Deletes the row; a missing row is no error.
  virtual boost::asio::awaitable<Status> remove(std::string id) = 0;
};

// The store over the shared database. A row that does not read as a task is skipped with a warning;
// one whose next run alone does not read is kept, marked `next_run_unreadable`.
class SqlScheduleStore final : public ScheduleStore {
 public:
  explicit SqlScheduleStore(std::shared_ptr<memory::Database> db);
  // Creates the table when missing.
  boost::asio::awaitable<Status> init_schema();
  boost::asio::awaitable<Result<std::vector<ScheduledTask>>> load_all() override;
  boost::asio::awaitable<Status> save(ScheduledTask task) override;
  boost::asio::awaitable<Result<bool>> save_existing(ScheduledTask task) override;
  boost::asio::awaitable<Status> remove(std::string id) override;

 private:
  std::shared_ptr<memory::Database> db_;
};

// Why adding a schedule failed: the expression (the caller's fault) or the store (ours).
struct AddScheduleError {
  enum class Kind { InvalidExpression, Store } kind;
  Error error;
};

class ScheduleDispatcher;  // gateway/src/runtime/dispatch.hpp

// How often the scheduler looks for due tasks.
inline constexpr std::chrono::seconds kSchedulerTick{60};

class Scheduler {
 public:
  // Without a dispatcher due tasks are left alone: the scheduler then only keeps the schedules.
  Scheduler(std::shared_ptr<ScheduleStore> store, std::shared_ptr<Clock> clock,
            std::shared_ptr<ScheduleDispatcher> dispatcher = nullptr,
            std::chrono::seconds tick = kSchedulerTick);

  boost::asio::awaitable<Result<std::vector<ScheduledTask>>> list_tasks();
  // Sets the task's next run from its expression (after the clock's now) and saves it; returns the
  // saved task. Nothing is saved on an error.
  boost::asio::awaitable<tl::expected<ScheduledTask, AddScheduleError>> add_task(ScheduledTask task);
  // Deletes the task; succeeds also when no task has that id.
  boost::asio::awaitable<Status> remove_task(std::string id);

  // One pass: every stored task whose next run has come (at or before the clock's now, read before
  // the store) is dispatched, one after the other, each awaited, in the store's order; then its next
  // run is computed from its expression and saved. A failed computation or save is logged and
  // concerns that task alone: it keeps its old next run and the tasks behind it still run. A task
  // removed while it ran is not written back. The store is read once per pass. Fails only when the
  // tasks cannot be loaded.
  boost::asio::awaitable<Status> tick();

  // Runs `tick` every period, the first at once; a pass that outlasts the period is followed by one
  // overdue tick at once and the rhythm resumes on whole periods. A failed pass is logged. Never
  // returns.
  boost::asio::awaitable<void> run();

  // Runs `run` on a strand of `executor` until `stop`. The loop keeps `self` alive while it runs.
  static void start(const std::shared_ptr<Scheduler>& self, const boost::asio::any_io_executor& executor);
  // Ends the started loop at its next suspension point, a dispatch in progress included, so that
  // nothing it would write lands after the final flush of a shutdown. Safe from any thread.
  void stop();

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<ScheduleStore> store_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<ScheduleDispatcher> dispatcher_;
  std::chrono::seconds tick_;
};

}  // namespace qv::gateway
