#include "gateway/src/store/task_store.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <thread>
#include <variant>

#include <spdlog/logger.h>

#include "common/allocator.hpp"
#include "common/digest.hpp"
#include "memory/row_stream.hpp"

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

constexpr const char* kUpsertTask =
    "INSERT INTO control_tasks (id, data, updated_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at";
constexpr const char* kTaskUpsertError = "upsert task {}: {}";
// Rows read and decoded at a time: a few megabytes of text, enough to keep the decoding threads busy.
constexpr size_t kReadBatch = 8192;

bool task_readable(const std::string& data) {
  return json::decode<Task>(data).has_value();
}

// The row of a task; stamped when it is made, which is right before it is written.
RowWrite task_row(const Task& task) {
  std::string data = json::to_json(task);
  const uint64_t digest = digest_text(data);
  return RowWrite{task.id, digest, {task.id, std::move(data), store_now()}};
}

// One batch of the task table's rows, taken out of the rows a streamed read reuses: each text is
// swapped for a string this set held two batches before, whose room the read then fills again, so a
// long read neither allocates nor copies a text per row.
struct TaskRowTexts {
  std::vector<std::string> id;
  std::vector<std::string> data;
  std::vector<std::string> updated_at;
  std::vector<char> stamped;  // whether the row has an updated_at
  size_t size = 0;
  std::vector<size_t> chosen;  // the rows to decode
  std::vector<size_t> place;   // per row: its place among `chosen`, or kUnchosen
  std::vector<uint64_t> digests;
  static constexpr size_t kUnchosen = static_cast<size_t>(-1);

  // Error: "list tasks: a row has no id", "list tasks: row control_tasks:<id> has no data".
  Status take(std::span<memory::DbRow> rows) {
    size = rows.size();
    if (id.size() < size) {
      id.resize(size);
      data.resize(size);
      updated_at.resize(size);
      stamped.resize(size);
    }
    for (size_t i = 0; i < size; ++i) {
      auto& cells = rows[i].cells;
      std::string* row_id = cells.size() > 0 ? std::get_if<std::string>(&cells[0]) : nullptr;
      std::string* row_data = cells.size() > 1 ? std::get_if<std::string>(&cells[1]) : nullptr;
      if (!row_id) return fail("list tasks: a row has no id");
      if (!row_data) return fail("list tasks: row control_tasks:{} has no data", *row_id);
      id[i].swap(*row_id);
      data[i].swap(*row_data);
      std::string* stamp = cells.size() > 2 ? std::get_if<std::string>(&cells[2]) : nullptr;
      stamped[i] = stamp != nullptr;
      if (stamp) updated_at[i].swap(*stamp);
    }
    return {};
  }
};

}  // namespace

void StampedTasks::keep_if(const std::function<bool(size_t)>& keep) {
  size_t kept = 0;
  for (size_t k = 0; k < tasks.size(); ++k) {
    if (!keep(k)) continue;
    if (kept != k) {
      tasks[kept] = std::move(tasks[k]);
      updated_at[kept] = std::move(updated_at[k]);
    }
    ++kept;
  }
  tasks.resize(kept);
  updated_at.resize(kept);
}

TaskStore::TaskStore(std::shared_ptr<Database> db)
    : db_(std::move(db)), sync_(std::make_shared<ListSync>()) {}

asio::awaitable<Status> TaskStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS control_tasks (id TEXT PRIMARY KEY, data TEXT, updated_at TEXT NOT NULL)"};
  co_return co_await memory::define_schema(*db_, "control_tasks", 1, std::move(statements), "TaskStore");
}

asio::awaitable<Status> TaskStore::upsert(const Task& task) {
  auto guard = co_await sync_->lock.read();
  std::function<std::optional<RowWrite>(size_t)> row = [&task](size_t) { return task_row(task); };
  co_return co_await qv::gateway::write_rows(*db_, *sync_, kUpsertTask, 1, std::move(row), kTaskUpsertError,
                                             "task");
}

TaskRowWrite::TaskRowWrite(TaskStore& store, AsyncRwLock::ReadGuard guard,
                           std::function<std::optional<Task>()> latest)
    : store_(store), guard_(std::move(guard)), latest_(std::move(latest)) {}

Status TaskRowWrite::run(memory::DbConnection& c) {
  std::optional<memory::DbStatement> st = statement();
  if (!st) return {};
  return ran(c.execute(st->sql, st->params));
}

std::optional<memory::DbStatement> TaskRowWrite::statement() {
  // Numbered inside the database's job: jobs run one at a time, so the ledger hears rows in the
  // order they were written.
  sequence_ = store_.sync_->ledger.next_sequence();
  written_.reset();
  sent_.reset();
  std::optional<Task> task = latest_();
  if (!task) return std::nullopt;
  sent_ = task_row(*task);
  return memory::DbStatement{kUpsertTask, sent_->params};
}

Status TaskRowWrite::ran(const Result<uint64_t>& outcome) {
  if (!sent_) return {};
  RowWrite row = std::move(*sent_);
  sent_.reset();
  if (!outcome) return fail(fmt::format(fmt::runtime(kTaskUpsertError), row.id, outcome.error().joined()));
  written_ = std::move(row);
  return {};
}

Status TaskRowWrite::settle(const Status& committed) {
  if (!written_) {
    if (committed) return {};
    // `run` failed on its own (its error names the row), or never ran at all.
    return tl::unexpected(committed.error());
  }
  if (!committed) {
    // The statement ran, its transaction did not hold: the row is as it was (or, when the commit's
    // outcome is not known, it may hold the task after all: read back once that is learned).
    store_.sync_->note_if_unknown(committed, {written_->id});
    return fail(fmt::format(fmt::runtime(kTaskUpsertError), written_->id, committed.error().joined()));
  }
  store_.sync_->ledger.note(written_->id, written_->digest, sequence_);
  store_.sync_->release(written_->id);
  return {};
}

asio::awaitable<std::unique_ptr<TaskRowWrite>> TaskStore::prepare_latest(
    std::function<std::optional<Task>()> latest) {
  auto guard = co_await sync_->lock.read();
  co_return std::unique_ptr<TaskRowWrite>(new TaskRowWrite(*this, std::move(guard), std::move(latest)));
}

asio::awaitable<std::vector<std::unique_ptr<TaskRowWrite>>> TaskStore::prepare_latest_rows(
    std::vector<std::function<std::optional<Task>()>> latest) {
  // One hold for all: a second hold asked for while the first is kept would wait behind a pass that
  // waits for the first.
  auto guard = co_await sync_->lock.read();
  std::vector<std::unique_ptr<TaskRowWrite>> rows;
  rows.reserve(latest.size());
  for (auto& one : latest) {
    // NOLINTNEXTLINE(bugprone-use-after-move): the first write holds the store for all of them.
    rows.push_back(std::unique_ptr<TaskRowWrite>(new TaskRowWrite(*this, std::move(guard), std::move(one))));
  }
  co_return rows;
}

asio::awaitable<Result<std::vector<Task>>> TaskStore::read_rows(std::vector<std::string> ids) {
  std::vector<Task> out;
  for (auto& id : ids) {
    DbParams params{id};
    auto rows = co_await db_->query("SELECT data FROM control_tasks WHERE id = $1", std::move(params));
    if (!rows) co_return fail("read task {}: {}", id, rows.error().joined());
    for (const auto& row : *rows) {
      const std::string& data = memory::content_text(row, 0);
      auto task = json::decode<Task>(data);
      if (!task) continue;
      out.push_back(std::move(*task));
    }
  }
  co_return out;
}

asio::awaitable<Status> TaskStore::upsert_latest(std::function<std::optional<Task>()> latest) {
  std::unique_ptr<TaskRowWrite> row = co_await prepare_latest(std::move(latest));
  std::function<Status(memory::DbConnection&)> work = [&row](memory::DbConnection& c) { return row->run(c); };
  const Status committed = co_await db_->transaction(std::move(work));
  co_return row->settle(committed);
}

asio::awaitable<Status> TaskStore::write_rows(std::vector<RowRef> refs,
                                              std::function<std::optional<Task>(const RowRef&)> current) {
  return write_record_rows<Task>(*db_, *sync_, kUpsertTask, std::move(refs), std::move(current), task_row,
                                 kTaskUpsertError, "task");
}

asio::awaitable<Status> TaskStore::upsert_all(std::vector<Task> tasks) {
  // In order, each chunk one transaction; a chunk with a failing row ends it.
  for (size_t begin = 0; begin < tasks.size(); begin += kRowsPerWrite) {
    const size_t end = std::min(tasks.size(), begin + kRowsPerWrite);
    std::function<std::optional<RowWrite>(size_t)> row = [&](size_t i) { return task_row(tasks[begin + i]); };
    auto s = co_await qv::gateway::write_rows(*db_, *sync_, kUpsertTask, end - begin, std::move(row),
                                              kTaskUpsertError, "task");
    if (!s) co_return s;
  }
  co_return Status{};
}

asio::awaitable<Result<std::vector<Task>>> TaskStore::list_all() {
  auto stamped = co_await list_all_stamped();
  if (!stamped) co_return tl::unexpected(std::move(stamped.error()));
  co_return std::move(stamped->tasks);
}

asio::awaitable<Result<StampedTasks>> TaskStore::list_all_stamped(RowFilter wanted) {
  // Every task is read from here at a start: the rows are streamed, a batch at a time, and each
  // batch is decoded on several threads straight into its place in the answer, so that neither the
  // table's text nor a second list of tasks is ever held whole.
  // The list keeps room for the tasks to come: start-up takes it whole as the world's list, which
  // then grows in place. The room is only address space until it is used.
  StampedTasks out;
  auto counted = co_await db_->query("SELECT COUNT(*) FROM control_tasks");
  if (!counted) co_return fail("list tasks: {}", counted.error().joined());
  const auto expected =
      static_cast<size_t>(std::max<int64_t>(0, counted->empty() ? 0 : (*counted)[0].integer(0).value_or(0)));
  // Small pages: asking for huge ones made every fault of a large home wait for the system to
  // compact its memory into 2 MB pieces, which cost more than all the small faults it spared.
  out.tasks.reserve(expected + expected / 4 + 64);
  static const std::string kNoTime;
  const size_t threads = std::clamp<size_t>(usable_cores(), 1, 8);
  // The tasks that are there will be made in this room batch by batch by the decoding; its pages are
  // made ready meanwhile on other threads, while the first rows are read. The room kept for tasks to come
  // stays address space only.
  const PrefaultPages ready(out.tasks.data(), expected * sizeof(Task), threads);
  out.updated_at.reserve(expected);
  sync_->ledger.reserve(expected);

  // Each batch is decoded while the next is read. The reading thread takes a batch's texts out of
  // the rows the read reuses (into one of two sets that take turns) and chooses the rows to decode;
  // meanwhile the batch before is digested and decoded on the other threads, straight into its place
  // in the answer, and its digests are noted in the ledger. Each text is digested as it is decoded,
  // while it is in the processor's cache: digested by the reading thread a batch at a time, every
  // text was fetched from memory twice, and that thread was the one the whole read waited for.
  struct Unreadable {
    size_t at;  // position in the answer
    std::string id;
    std::string error;
  };
  std::vector<Unreadable> unreadable;  // in table order
  std::vector<char> readable;
  constexpr size_t kParallelFrom = 1024;
  const auto decode_batch = [&](TaskRowTexts& batch) {
    const size_t base = out.tasks.size();
    const size_t n = batch.chosen.size();
    out.tasks.resize(base + n);
    out.updated_at.resize(base + n);
    readable.assign(n, 1);
    batch.digests.resize(batch.size);
    const auto decode = [&](size_t first, size_t last) {
      json::JsonReader reader({});
      for (size_t i = first; i < last; ++i) {
        // Written by this code, the row's text is the task's compact JSON, so its digest is the
        // task's; a row left unread is noted too, or the first pass would write back every row it
        // skipped.
        batch.digests[i] = digest_text(batch.data[i]);
        const size_t k = batch.place[i];
        if (k == TaskRowTexts::kUnchosen) continue;
        reader.reset(batch.data[i]);
        if (!json::read(reader, out.tasks[base + k]) || !reader.finish()) {
          readable[k] = 0;
          continue;
        }
        if (batch.stamped[i]) out.updated_at[base + k] = batch.updated_at[i];
      }
    };
    in_parts(batch.size, threads, kParallelFrom, decode);
    sync_->ledger.note_read_back(std::span(batch.id.data(), batch.size), batch.digests);
    // A row that is no task is left out (and kept in the table); why is kept while its text is at
    // hand. A task whose id is not its row's key is noted.
    for (size_t k = 0; k < n; ++k) {
      const size_t i = batch.chosen[k];
      if (readable[k]) {
        if (out.tasks[base + k].id != batch.id[i]) out.ids_are_keys = false;
        continue;
      }
      unreadable.push_back({base + k, batch.id[i], json::decode<Task>(batch.data[i]).error().render()});
    }
  };
  std::array<TaskRowTexts, 2> texts;
  size_t filling = 0;
  std::jthread decoding;  // the batch in flight, if any; joined however the read ends
  const auto wait_for_decoding = [&] {
    if (decoding.joinable()) decoding.join();
  };
  memory::RowBatchTaker take = [&](std::span<memory::DbRow> rows) -> Status {
    TaskRowTexts& batch = texts[filling];
    if (auto taken = batch.take(rows); !taken) {
      wait_for_decoding();
      return taken;
    }
    batch.chosen.clear();
    batch.place.resize(batch.size);
    for (size_t i = 0; i < batch.size; ++i) {
      if (wanted && !wanted(batch.id[i], batch.stamped[i] ? batch.updated_at[i] : kNoTime)) {
        batch.place[i] = TaskRowTexts::kUnchosen;
        continue;
      }
      batch.place[i] = batch.chosen.size();
      batch.chosen.push_back(i);
    }
    wait_for_decoding();
    decoding = std::jthread([&decode_batch, &batch] { decode_batch(batch); });
    filling ^= 1;
    return {};
  };
  auto read = co_await memory::query_batches(*db_, "SELECT id, data, updated_at FROM control_tasks", {},
                                             kReadBatch, std::move(take));
  wait_for_decoding();
  if (!read) co_return fail("list tasks: {}", read.error().joined());
  for (const auto& row : unreadable) {
    store_log()->warn("TaskStore: dropping malformed task row row_id=control_tasks:{} error={}", row.id,
                      row.error);
    sync_->quarantine(row.id);
  }

  // The others keep their order.
  if (!unreadable.empty()) {
    size_t next = 0;  // the first of `unreadable` not yet passed
    out.keep_if([&](size_t k) {
      if (next < unreadable.size() && unreadable[next].at == k) {
        ++next;
        return false;
      }
      return true;
    });
  }
  sync_->hydrated = true;
  co_return out;
}

asio::awaitable<Status> TaskStore::remove(std::string id) {
  auto guard = co_await sync_->lock.read();
  co_return co_await remove_row(*db_, *sync_, "DELETE FROM control_tasks WHERE id = $1", std::move(id),
                                "delete task {}: {}");
}

asio::awaitable<Status> TaskStore::sync_all(std::function<std::vector<Task>()> current) {
  auto guard = co_await sync_->lock.write();
  SyncPlan plan;
  for (const auto& t : current()) {
    RowWrite w = task_row(t);
    plan.upserts.push_back({std::move(w.id), kUpsertTask, std::move(w.params), w.digest});
  }
  plan.upsert_error = kTaskUpsertError;
  plan.prune.select_sql = "SELECT id, data FROM control_tasks";
  plan.prune.delete_sql = "DELETE FROM control_tasks WHERE id = $1";
  plan.prune.readable = task_readable;
  plan.prune.store_name = "TaskStore";
  plan.prune.select_error = "select tasks for prune: {}";
  plan.prune.delete_error = "delete task {}: {}";
  co_return co_await run_sync(*db_, *sync_, std::move(plan));
}

}  // namespace qv::gateway
