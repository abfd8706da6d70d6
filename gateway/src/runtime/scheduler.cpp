/*
 * Keeps cron tasks as JSON rows in a SQL table and runs the due ones from a loop. Once started, a
 * coroutine on its own strand makes a pass, waits out the tick and repeats; a pass loads the table
 * anew, so the database is the state the loop shares with the calls that add, list and remove
 * tasks. A due task is handed to the dispatcher and awaited, then its next run is computed and
 * written back. Tasks run one after another, so a long one delays those behind it. The table has
 * to exist first, so init_schema comes before the other store calls.
 */
#include "gateway/src/runtime/scheduler.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/logging.hpp"
#include "common/tick_schedule.hpp"
#include "gateway/src/runtime/dispatch.hpp"
#include "gateway/src/store/cron.hpp"
#include "memory/database.hpp"

namespace qv::gateway {
namespace {

// A task as its row's JSON holds it.
struct ScheduledTaskRow {
  std::string id;
  std::string cron_expression;
  std::string next_run;
  std::string agent_id;
  std::string task_description;
  std::optional<std::string> entity_id;
  std::optional<std::string> connection_id;
  std::string workspace_id = "default";
};

}  // namespace
}  // namespace qv::gateway

// The specialization cannot stand inside qv::gateway and must come before the first from_json or
// to_json of the row, hence the namespaces closed and reopened around it. The quoted names are
// keys in stored data: renaming a required one makes existing rows unreadable, and load_all then
// skips them.
template <>
struct qv::json::RecordFields<qv::gateway::ScheduledTaskRow> {
  using T = qv::gateway::ScheduledTaskRow;
  static constexpr std::string_view name = "ScheduledTask";
  static constexpr auto fields = std::make_tuple(
      required("id", &T::id), required("cron_expression", &T::cron_expression),
      required("next_run", &T::next_run), required("agent_id", &T::agent_id),
      required("task_description", &T::task_description), optional("entity_id", &T::entity_id),
      optional("connection_id", &T::connection_id), defaulted("workspace_id", &T::workspace_id));
};

namespace qv::gateway {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = qv::logger("quorvessan_world::scheduler");
  return logger;
}

// An unparsable next_run does not fail the row: the task stays in the list with the current time
// filled in and next_run_unreadable set, which makes tick pass it over.
Result<ScheduledTask> from_row(std::string_view text) {
  auto row = json::from_json<ScheduledTaskRow>(text);
  if (!row) return fail(row.error());
  const auto next_run = parse_rfc3339(row->next_run);
  return ScheduledTask{row->id,
                       row->cron_expression,
                       next_run.value_or(system_clock()->now()),
                       row->agent_id,
                       row->task_description,
                       row->entity_id,
                       row->connection_id,
                       row->workspace_id,
                       !next_run.has_value()};
}

// next_run_unreadable is not written, so saving a flagged task would turn its filled-in time into
// a real due time; tick skips such tasks before it gets to a save.
std::string to_row(const ScheduledTask& t) {
  return json::to_json(ScheduledTaskRow{t.id, t.cron_expression, format_rfc3339(t.next_run), t.agent_id,
                                        t.task_description, t.entity_id, t.connection_id, t.workspace_id});
}

}  // namespace

SqlScheduleStore::SqlScheduleStore(std::shared_ptr<memory::Database> db) : db_(std::move(db)) {}

asio::awaitable<Status> SqlScheduleStore::init_schema() {
  std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS scheduled_tasks (id TEXT PRIMARY KEY, workspace_id TEXT, data TEXT NOT "
      "NULL)"};
  co_return co_await memory::define_schema(*db_, "scheduled_tasks", 1, std::move(statements),
                                           "ScheduleStore");
}

asio::awaitable<Result<std::vector<ScheduledTask>>> SqlScheduleStore::load_all() {
  auto rows = co_await db_->query("SELECT id, data FROM scheduled_tasks");
  if (!rows) co_return fail(rows.error().context("load scheduled tasks"));
  std::vector<ScheduledTask> tasks;
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    const std::string* data = row.text(1);
    // The id is selected apart from the JSON so that an unreadable row can still be named in the
    // log. Such a row costs only itself, while a failed query fails the whole load.
    auto task = data ? from_row(*data) : Result<ScheduledTask>(fail("no data"));
    if (!task) {
      log()->warn("ScheduleStore: skipping unreadable row id={} error={}", id ? *id : "",
                  task.error().joined());
      continue;
    }
    tasks.push_back(std::move(*task));
  }
  co_return tasks;
}

asio::awaitable<Status> SqlScheduleStore::save(ScheduledTask task) {
  // The workspace is stored twice, in its column and inside the JSON, and from_row reads only the
  // JSON; both are written together here and in save_existing so that they agree.
  memory::DbParams params{task.id, task.workspace_id, to_row(task)};
  auto done = co_await db_->execute(
      "INSERT INTO scheduled_tasks (id, workspace_id, data) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET workspace_id = excluded.workspace_id, data = excluded.data",
      std::move(params));
  if (!done) co_return fail(done.error().context("save scheduled task " + task.id));
  co_return Status{};
}

// Unlike the upsert in save, an UPDATE leaves a missing id missing: no row changes, the count is 0
// and the result is false, which is not an error.
asio::awaitable<Result<bool>> SqlScheduleStore::save_existing(ScheduledTask task) {
  memory::DbParams params{task.id, task.workspace_id, to_row(task)};
  auto changed = co_await db_->execute(
      "UPDATE scheduled_tasks SET workspace_id = $2, data = $3 WHERE id = $1", std::move(params));
  if (!changed) co_return fail(changed.error().context("save scheduled task " + task.id));
  co_return *changed > 0;
}

asio::awaitable<Status> SqlScheduleStore::remove(std::string id) {
  memory::DbParams params{id};
  // Deleting an id that has no row succeeds too, as the count is not looked at.
  auto done = co_await db_->execute("DELETE FROM scheduled_tasks WHERE id = $1", std::move(params));
  if (!done) co_return fail(done.error().context("delete scheduled task " + id));
  co_return Status{};
}

Scheduler::Scheduler(std::shared_ptr<ScheduleStore> store, std::shared_ptr<Clock> clock,
                     std::shared_ptr<ScheduleDispatcher> dispatcher, std::chrono::seconds tick)
    : store_(std::move(store)), clock_(std::move(clock)), dispatcher_(std::move(dispatcher)), tick_(tick) {}

asio::awaitable<Result<std::vector<ScheduledTask>>> Scheduler::list_tasks() {
  co_return co_await store_->load_all();
}

// Computing the next run doubles as the check of the expression, so a bad one is refused before
// anything is stored. The next_run passed in is overwritten, and a stored task with the same id is
// replaced, as save upserts.
asio::awaitable<tl::expected<ScheduledTask, AddScheduleError>> Scheduler::add_task(ScheduledTask task) {
  auto next = next_run_from_cron(task.cron_expression, clock_->now());
  if (!next)
    co_return tl::unexpected(AddScheduleError{AddScheduleError::Kind::InvalidExpression, next.error()});
  task.next_run = *next;
  auto saved = co_await store_->save(task);
  if (!saved) co_return tl::unexpected(AddScheduleError{AddScheduleError::Kind::Store, saved.error()});
  co_return task;
}

asio::awaitable<Status> Scheduler::remove_task(std::string id) {
  co_return co_await store_->remove(std::move(id));
}

asio::awaitable<Status> Scheduler::tick() {
  if (!dispatcher_) co_return Status{};
  // One reading serves the whole pass: a task due exactly now runs, one that falls due while an
  // earlier task runs waits for the next pass.
  const Timestamp now = clock_->now();
  auto tasks = co_await store_->load_all();
  if (!tasks) co_return fail(std::move(tasks.error()));
  for (auto& task : *tasks) {
    if (task.next_run_unreadable || task.next_run > now) continue;
    // A task whose expression never parses would otherwise run at every pass, as if always due.
    if (auto valid = CronSchedule::parse(task.cron_expression); !valid) {
      log()->warn("scheduler: skipping task with a malformed cron expression task_id={} error={}", task.id,
                  valid.error().joined());
      continue;
    }
    // Named before the co_await: g++ 12 destroys a temporary inside a co_await expression twice.
    ScheduledDispatchParams params{task.agent_id,  task.task_description, "schedule-" + task.id,
                                   task.entity_id, task.connection_id,    task.workspace_id};
    co_await dispatcher_->dispatch(std::move(params));
    // One task's failure is its own: the tasks behind it still run in this pass.
    auto next = next_run_from_cron(task.cron_expression, clock_->now());
    if (!next) {
      log()->warn("scheduler: next run not computed; the task keeps its old one task_id={} error={}", task.id,
                  next.error().joined());
      continue;
    }
    task.next_run = *next;
    // The endpoints may have removed the task while it ran; saving it then would bring it back.
    const std::string id = task.id;
    auto saved = co_await store_->save_existing(std::move(task));
    // A result of false means the task was removed meanwhile and is not logged. After a real
    // failure the stored next_run is still in the past, so the next pass finds the task due again.
    if (!saved) log()->warn("scheduler: next run not saved task_id={} error={}", id, saved.error().joined());
  }
  co_return Status{};
}

asio::awaitable<void> Scheduler::run() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Passes are paced by the steady clock, so setting the system time does not shift them; whether
  // a task is due is judged by clock_. The first pass comes at once, before any wait.
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (true) {
    auto passed = co_await tick();
    if (!passed) log()->warn("scheduler tick error: {}", passed.error().joined());
    // Ticks missed during a long pass are dropped: at most one overdue tick, then whole periods.
    next = next_tick_due(start, next, tick_, std::chrono::steady_clock::now(), MissedTicks::Skip);
    timer.expires_at(next);
    // as_tuple hands back a cancelled wait as an error code, which is dropped; the loop still
    // ends, because the next co_await in a cancelled coroutine throws.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// Shared, so that the strand and the signal outlive a stop that is posted but has not run yet.
struct Scheduler::Loop {
  explicit Loop(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on the strand, where the loop runs: the signal is not thread-safe.
  asio::cancellation_signal cancel;
};

void Scheduler::start(const std::shared_ptr<Scheduler>& self, const asio::any_io_executor& executor) {
  auto loop = std::make_shared<Loop>(executor);
  self->loop_ = loop;
  // The coroutine holds self, so the scheduler lives at least as long as its loop, and with it the
  // signal whose slot is bound here.
  asio::co_spawn(
      loop->strand, [self]() -> asio::awaitable<void> { co_await self->run(); },
      asio::bind_cancellation_slot(loop->cancel.slot(), asio::detached));
}

// Does nothing before start. Otherwise it returns at once, without waiting for the loop to end;
// the request reaches whatever the loop is awaiting then, be it the timer or a task's run.
void Scheduler::stop() {
  auto loop = loop_;
  if (!loop) return;
  asio::post(loop->strand, [loop] { loop->cancel.emit(asio::cancellation_type::terminal); });
}

}  // namespace qv::gateway
