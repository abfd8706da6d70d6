/*
 * Keeps several tables of one shape, an id, a sequence number and a JSON text, and works on
 * whichever table the caller names. Changes pass through `apply`, which upserts or deletes one row
 * inside a transaction that `write` or `fill_and_mark` opens. A separate marks table records which
 * tables have been filled, and its row commits together with the filled rows. The error wording of
 * `apply` is also data: `locked_tables` searches it to learn which table a refused write was
 * waiting for.
 */
#include "gateway/src/store/world_table_store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qv::gateway {
namespace {

namespace asio = boost::asio;

// Only the presence of the row matters; its `marked_at` is never read here.
constexpr const char* kSelectMark = "SELECT name FROM world_table_marks WHERE name = $1";

// SQL cannot bind a table name as a parameter, so the name is formatted into the text as it
// stands, while the id, sequence and data are bound.
std::string upsert_sql(std::string_view table) {
  return fmt::format(
      "INSERT INTO {} (id, seq, data) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET seq = excluded.seq, "
      "data = excluded.data",
      table);
}

std::string delete_sql(std::string_view table) {
  return fmt::format("DELETE FROM {} WHERE id = $1", table);
}

// A change with data is an upsert, one without is a delete, and deleting an absent row succeeds.
// Keep the "upsert <table> row " and "delete <table> row " wording in step with `locked_tables`,
// which would otherwise find nothing.
Status apply(memory::DbConnection& conn, const RowChange& change) {
  if (change.data) {
    auto r = conn.execute(upsert_sql(change.table), DbParams{change.id, change.seq, *change.data});
    if (!r) return fail("upsert {} row {}: {}", change.table, change.id, r.error().joined());
  } else {
    auto r = conn.execute(delete_sql(change.table), DbParams{change.id});
    if (!r) return fail("delete {} row {}: {}", change.table, change.id, r.error().joined());
  }
  return Status{};
}

}  // namespace

WorldTableStore::WorldTableStore(std::shared_ptr<Database> db, std::vector<std::string> tables)
    : db_(std::move(db)), tables_(std::move(tables)) {}

asio::awaitable<Status> WorldTableStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS world_table_marks (name TEXT PRIMARY KEY, marked_at TEXT NOT NULL)"};
  for (const auto& table : tables_) {
    statements.push_back(fmt::format(
        "CREATE TABLE IF NOT EXISTS {} (id TEXT PRIMARY KEY, seq BIGINT NOT NULL, data TEXT NOT NULL)",
        table));
    // A table named "jobs" gets the index "jobs_seq_idx". It serves the ordering in `list` and the
    // range in `delete_before`.
    statements.push_back(fmt::format("CREATE INDEX IF NOT EXISTS {}_seq_idx ON {} (seq)", table, table));
  }
  co_return co_await memory::define_schema(*db_, "world_tables", 1, std::move(statements), "WorldTableStore");
}

asio::awaitable<Result<std::vector<StoredRow>>> WorldTableStore::list(std::string table) {
  auto rows = co_await db_->query(fmt::format("SELECT id, seq, data FROM {} ORDER BY seq, id", table));
  if (!rows) co_return fail("select {}: {}", table, rows.error().joined());
  std::vector<StoredRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    const std::string* id = row.text(0);
    auto seq = row.integer(1);
    const std::string* data = row.text(2);
    // A row with a column that does not read is left out without a warning, so the answer can be
    // shorter than the table.
    if (!id || !seq || !data) continue;
    out.push_back(StoredRow{*id, *seq, *data});
  }
  co_return out;
}

asio::awaitable<Result<bool>> WorldTableStore::is_marked(std::string table) {
  // Named: g++ 12 mishandles a braced list inside a co_await expression.
  DbParams params{table};
  std::string sql = kSelectMark;
  auto rows = co_await db_->query(std::move(sql), std::move(params));
  if (!rows) co_return fail("read table marks: {}", rows.error().joined());
  const bool marked = !rows->empty();
  co_return marked;
}

asio::awaitable<Status> WorldTableStore::fill_and_mark(std::string table, std::vector<RowChange> rows) {
  const std::string now = store_now();
  // The rows and the mark share one transaction, so a mark never stands for a half-filled table.
  // The lambda may capture by reference because this coroutine's frame holds the rows, name and
  // time until the await ends.
  auto filled = co_await db_->transaction([&](memory::DbConnection& conn) -> Status {
    for (const auto& row : rows) {
      if (auto s = apply(conn, row); !s) return s;
    }
    // Filling a table that is already marked keeps the time of its first mark.
    auto marked = conn.execute(
        "INSERT INTO world_table_marks (name, marked_at) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
        DbParams{table, now});
    if (!marked) return fail(marked.error());
    return Status{};
  });
  if (!filled) co_return fail("fill {}: {}", table, filled.error().joined());
  co_return Status{};
}

// Runs one query per id and answers in the order of `ids`: asking for b, x and a when x has no row
// gives b, a. The queries are separate, so a write between two of them can show in the later rows
// only.
asio::awaitable<Result<std::vector<StoredRow>>> WorldTableStore::read(std::string table,
                                                                      std::vector<std::string> ids) {
  const std::string sql = fmt::format("SELECT id, seq, data FROM {} WHERE id = $1", table);
  std::vector<StoredRow> out;
  for (auto& id : ids) {
    memory::DbParams params;
    params.emplace_back(std::move(id));
    auto rows = co_await db_->query(sql, std::move(params));
    if (!rows) co_return fail("read {}: {}", table, rows.error().joined());
    for (auto& row : *rows) {
      const std::string* got = row.text(0);
      auto seq = row.integer(1);
      const std::string* data = row.text(2);
      if (got && seq && data) out.push_back(StoredRow{*got, *seq, *data});
    }
  }
  co_return out;
}

// Deletes the oldest rows first, in batches. With sequences 3, 5, 8 and 9, `seq` 9 and `limit` 2,
// the first call removes 3 and 5 and the next removes 8; 9 stays because the bound is exclusive.
// RETURNING makes the delete answer the ids it removed, in no promised order.
asio::awaitable<Result<std::vector<std::string>>> WorldTableStore::delete_before(std::string table,
                                                                                 int64_t seq, size_t limit) {
  std::string sql = fmt::format(
      "DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE seq < $1 ORDER BY seq LIMIT $2) RETURNING id",
      table);
  memory::DbParams params{seq, static_cast<int64_t>(limit)};
  auto rows = co_await db_->query(std::move(sql), std::move(params));
  if (!rows) co_return fail("delete old rows of {}: {}", table, rows.error().joined());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) {
    if (const std::string* id = row.text(0)) ids.push_back(*id);
  }
  co_return ids;
}

// Answers none when the refusal is not about a lock, or when its text names no table from
// `changes`. For "upsert jobs row 7: ..." and changes to jobs and runs it answers jobs alone.
std::vector<std::string> WorldTableStore::locked_tables(const std::vector<RowChange>& changes,
                                                        const Error& refusal) const {
  const std::string text = refusal.joined();
  if (!memory::lock_held_by_another(text)) return {};
  // The statement that waited names its table (`apply`).
  std::vector<std::string> out;
  for (const auto& change : changes) {
    const std::string_view table = change.table;
    if (std::find(out.begin(), out.end(), table) != out.end()) continue;
    // The trailing " row " ends the name, so a refusal about "jobs_old" is not taken for one about
    // "jobs".
    if (text.find(fmt::format("upsert {} row ", table)) != std::string::npos ||
        text.find(fmt::format("delete {} row ", table)) != std::string::npos) {
      out.emplace_back(table);
    }
  }
  return out;
}

// Applies the changes in list order, so an upsert followed by a delete of the same id leaves no
// row. The first failure ends the pass and is returned without a prefix of its own. `changes` is
// only referenced, so the caller must keep it alive until the await completes.
asio::awaitable<Status> WorldTableStore::write(const std::vector<RowChange>& changes) {
  if (changes.empty()) co_return Status{};
  co_return co_await db_->transaction([&changes](memory::DbConnection& conn) -> Status {
    for (const auto& change : changes) {
      if (auto s = apply(conn, change); !s) return s;
    }
    return Status{};
  });
}

}  // namespace qv::gateway
