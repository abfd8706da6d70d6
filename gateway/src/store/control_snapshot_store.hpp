#pragma once
// The database copy of the world snapshot: the one row `main` of table `control_snapshots`, holding
// the snapshot's compact JSON text and the time it was saved. The text is kept as given; `save` and
// `load` add the snapshot's JSON step (control_state_snapshot.hpp) on top.

#include <memory>
#include <optional>
#include <string>

#include "common/async_rwlock.hpp"
#include "common/guarded.hpp"
#include "gateway/src/state/control_state.hpp"
#include "gateway/src/store/store_support.hpp"

namespace qv::gateway {

struct ControlStateSnapshot;

class ControlSnapshotStore {
 public:
  explicit ControlSnapshotStore(std::shared_ptr<Database> db);

  // Creates the table when missing.
  boost::asio::awaitable<Status> init_schema();
  // Replaces the row `main` with `document` and `saved_at` (RFC 3339; empty: the current time).
  // Error: "save control snapshot: <database error>".
  boost::asio::awaitable<Status> save_text(std::string document, std::string saved_at = {});
  // The stored document; none when no snapshot was ever saved.
  // Error: "load control snapshot: <database error>" (also for a row without its document).
  // With `saved_at`, also when the stored document was taken (its `saved_at` column).
  boost::asio::awaitable<Result<std::optional<std::string>>> load_text(std::string* saved_at = nullptr);

  // Copies the row `main`, as stored, to a new row `id` that nothing reads back as the world, so a
  // document that could not be read survives the next save. False when `id` is already taken or
  // there is no row `main`. Error: "keep control snapshot copy: <database error>".
  boost::asio::awaitable<Result<bool>> copy_main_to(std::string id);

  // `save_text` of the snapshot's compact JSON.
  boost::asio::awaitable<Status> save(const ControlStateSnapshot& snapshot);
  // Copies `world` and saves the copy, one caller at a time: a copy is never saved over one taken
  // after it, so the record always ends as the latest copy anyone saved.
  boost::asio::awaitable<Status> save_current(const ControlState& world);
  // `load_text` read as a snapshot; a document that does not read fails with "parse control snapshot"
  // over the reader's error.
  boost::asio::awaitable<Result<std::optional<ControlStateSnapshot>>> load();

  // The print of what this process last saved as row `main` (nothing: not known, as after any save
  // that came without one). Set by whoever saved, after the save held.
  std::optional<WorldPrint> saved_print() const { return saved_print_.copy(); }
  void remember_saved_print(std::optional<WorldPrint> print) {
    saved_print_.write([&](auto& p) { p = print; });
  }

 private:
  std::shared_ptr<Database> db_;
  std::shared_ptr<AsyncRwLock> save_lock_;
  Guarded<std::optional<WorldPrint>> saved_print_;
};

}  // namespace qv::gateway
