/*
 * Keeps the whole world as one text in a single database row that each save overwrites. Saving
 * runs from save_current through save to save_text, and loading from load through load_text to the
 * JSON reader. Only save_current takes the lock; direct calls to save or save_text are not ordered
 * against it. A save also forgets the remembered print, so a caller who knows the new one has to
 * set it after the save has succeeded.
 */
#include "gateway/src/store/control_snapshot_store.hpp"

#include "gateway/src/state/control_state.hpp"
#include "gateway/src/state/control_state_snapshot.hpp"

namespace qv::gateway {

namespace asio = boost::asio;

ControlSnapshotStore::ControlSnapshotStore(std::shared_ptr<Database> db)
    : db_(std::move(db)), save_lock_(std::make_shared<AsyncRwLock>()) {}

asio::awaitable<Status> ControlSnapshotStore::save_current(const ControlState& world) {
  // This copy of the pointer keeps the lock alive while the coroutine is suspended. It is declared
  // before the guard, so the guard is released first.
  const std::shared_ptr<AsyncRwLock> lock = save_lock_;
  auto one_at_a_time = co_await lock->write();
  // The copy is taken with the lock held. Taken earlier, an old copy could wait here and then
  // overwrite a newer one.
  ControlStateSnapshot copy = co_await world.snapshot();
  co_return co_await save(copy);
}

asio::awaitable<Status> ControlSnapshotStore::init_schema() {
  std::vector<std::string> statements{
      "CREATE TABLE IF NOT EXISTS control_snapshots (id TEXT PRIMARY KEY, data TEXT, saved_at TEXT NOT "
      "NULL)"};
  co_return co_await memory::define_schema(*db_, "control_snapshots", 1, std::move(statements),
                                           "ControlSnapshotStore");
}

// The print is cleared before the write, not after it, so a save that fails also leaves it
// unknown.
asio::awaitable<Status> ControlSnapshotStore::save_text(std::string document, std::string saved_at) {
  // Whatever the row held before, it now holds what no print describes, until the caller says.
  remember_saved_print(std::nullopt);
  DbParams params{std::string("main"), std::move(document),
                  saved_at.empty() ? store_now() : std::move(saved_at)};
  auto r = co_await db_->execute(
      "INSERT INTO control_snapshots (id, data, saved_at) VALUES ($1, $2, $3) "
      "ON CONFLICT (id) DO UPDATE SET data = excluded.data, saved_at = excluded.saved_at",
      std::move(params));
  if (!r) co_return fail("save control snapshot: {}", r.error().joined());
  co_return Status{};
}

asio::awaitable<Result<bool>> ControlSnapshotStore::copy_main_to(std::string id) {
  DbParams params{std::move(id), std::string("main")};
  // The check and the copy are one statement, and the text never passes through this process. A
  // taken `id` and a missing `main` both make the SELECT yield no row, so zero inserted rows means
  // false.
  auto r = co_await db_->execute(
      "INSERT INTO control_snapshots (id, data, saved_at) SELECT $1, data, saved_at FROM control_snapshots "
      "WHERE id = $2 AND NOT EXISTS (SELECT 1 FROM control_snapshots WHERE id = $1)",
      std::move(params));
  if (!r) co_return fail("keep control snapshot copy: {}", r.error().joined());
  co_return *r > 0;
}

asio::awaitable<Result<std::optional<std::string>>> ControlSnapshotStore::load_text(std::string* saved_at) {
  DbParams params{std::string("main")};
  auto rows =
      co_await db_->query("SELECT data, saved_at FROM control_snapshots WHERE id = $1", std::move(params));
  if (!rows) co_return fail("load control snapshot: {}", rows.error().joined());
  if (rows->empty()) co_return std::optional<std::string>{};
  // Moved out of the row: the whole world is one text, too large to copy.
  auto* data = std::get_if<std::string>(&(*rows)[0].cells[0]);
  // The data column allows NULL, and such a row is an error here, distinct from the empty result
  // for no row at all.
  if (!data) co_return fail("load control snapshot: the record has no data");
  if (saved_at) {
    // The caller's string is set only when a document is returned; on an error or a missing row it
    // keeps its old value.
    const std::string* stamp = (*rows)[0].text(1);
    *saved_at = stamp ? *stamp : std::string();
  }
  co_return std::optional<std::string>(std::move(*data));
}

asio::awaitable<Status> ControlSnapshotStore::save(const ControlStateSnapshot& snapshot) {
  co_return co_await save_text(snapshot_to_json(snapshot, false));
}

asio::awaitable<Result<std::optional<ControlStateSnapshot>>> ControlSnapshotStore::load() {
  auto text = co_await load_text();
  if (!text) co_return tl::unexpected(std::move(text.error()));
  if (!*text) co_return std::optional<ControlStateSnapshot>{};
  // Only parse errors get this prefix, as errors from load_text already carry their own.
  auto snap = with_context(snapshot_from_json(**text), "parse control snapshot");
  if (!snap) co_return tl::unexpected(std::move(snap.error()));
  co_return std::optional<ControlStateSnapshot>(std::move(*snap));
}

}  // namespace qv::gateway
