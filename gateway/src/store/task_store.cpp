#include "gateway/src/store/task_store.hpp"

#include <spdlog/logger.h>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr const char* kUpsert =
    "INSERT INTO control_tasks (id, data, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at";

bool task_readable(const std::string& data) { return json::decode<Task>(data).has_value(); }

}  // namespace

TaskStore::TaskStore(std::shared_ptr<Database> db) : db_(std::move(db)), sync_(std::make_shared<ListSync>()) {}

asio::awaitable<Status> TaskStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS control_tasks (id TEXT PRIMARY KEY, data TEXT, updated_at TEXT NOT NULL)"};
  co_return co_await memory::define_schema(*db_, "control_tasks", 1, std::move(statements), "TaskStore");
}

asio::awaitable<Status> TaskStore::write_row(const Task& task) {
  DbParams params{task.id, json::to_json(task), store_now()};
  auto r = co_await db_->execute(kUpsert, std::move(params));
  if (!r) co_return fail("upsert task {}: {}", task.id, r.error().joined());
  sync_->release(task.id);
  co_return Status{};
}

asio::awaitable<Status> TaskStore::upsert(const Task& task) {
  auto guard = co_await sync_->lock.read();
  co_return co_await write_row(task);
}

asio::awaitable<Status> TaskStore::upsert_latest(std::function<std::optional<Task>()> latest) {
  auto guard = co_await sync_->lock.read();
  std::optional<Task> task = latest();
  if (!task) co_return Status{};
  co_return co_await write_row(*task);
}

asio::awaitable<Status> TaskStore::upsert_each(std::function<std::vector<Task>()> current) {
  auto guard = co_await sync_->lock.write();
  const std::vector<Task> tasks = current();
  size_t failed = 0;
  std::optional<Error> first;
  for (const auto& task : tasks) {
    auto s = co_await write_row(task);
    if (s) continue;
    ++failed;
    if (!first) first = std::move(s.error());
  }
  if (failed == 0) co_return Status{};
  co_return fail(std::move(*first).context(fmt::format("{} of {} task rows failed to write", failed, tasks.size())));
}

asio::awaitable<Status> TaskStore::upsert_all(std::vector<Task> tasks) {
  for (const auto& t : tasks) {
    auto s = co_await upsert(t);
    if (!s) co_return s;
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<Task>>> TaskStore::list_all() {
  auto stamped = co_await list_all_stamped();
  if (!stamped) co_return tl::unexpected(std::move(stamped.error()));
  std::vector<Task> out;
  out.reserve(stamped->size());
  for (auto& row : *stamped) out.push_back(std::move(row.task));
  co_return out;
}

asio::awaitable<Result<std::vector<StoredTask>>> TaskStore::list_all_stamped(RowFilter wanted) {
  auto rows = co_await db_->query("SELECT id, data, updated_at FROM control_tasks");
  if (!rows) co_return fail("list tasks: {}", rows.error().joined());
  static const std::string kNoTime;
  std::vector<StoredTask> out;
  for (const auto& row : *rows) {
    const std::string* id = row.text(0);
    const std::string* data = row.text(1);
    if (!id) co_return fail("list tasks: a row has no id");
    if (!data) co_return fail("list tasks: row control_tasks:{} has no data", *id);
    const std::string* updated_at = row.text(2);
    if (wanted && !wanted(*id, updated_at ? *updated_at : kNoTime)) continue;
    auto task = json::decode<Task>(*data);
    if (!task) {
      store_log()->warn("TaskStore: dropping malformed task row row_id=control_tasks:{} error={}", *id,
                        task.error().render());
      sync_->quarantine(*id);
      continue;
    }
    out.push_back({std::move(*task), updated_at ? *updated_at : std::string()});
  }
  sync_->hydrated = true;
  co_return out;
}

asio::awaitable<Status> TaskStore::remove(std::string id) {
  auto guard = co_await sync_->lock.read();
  DbParams params{id};
  auto r = co_await db_->execute("DELETE FROM control_tasks WHERE id = $1", std::move(params));
  if (!r) co_return fail("delete task {}: {}", id, r.error().joined());
  co_return Status{};
}

asio::awaitable<Status> TaskStore::sync_all(std::function<std::vector<Task>()> current) {
  auto guard = co_await sync_->lock.write();
  SyncPlan plan;
  auto now = store_now();
  for (const auto& t : current()) plan.upserts.push_back({t.id, kUpsert, {t.id, json::to_json(t), now}});
  plan.select_sql = "SELECT id, data FROM control_tasks";
  plan.delete_sql = "DELETE FROM control_tasks WHERE id = $1";
  plan.readable = task_readable;
  plan.store_name = "TaskStore";
  plan.upsert_error = "upsert task {}: {}";
  plan.select_error = "select tasks for prune: {}";
  plan.delete_error = "delete task {}: {}";
  co_return co_await run_sync(*db_, *sync_, std::move(plan));
}

}  // namespace qv::gateway
